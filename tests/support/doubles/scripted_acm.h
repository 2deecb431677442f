// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted stand-ins for tests, installed the same way the real ones are.
//
// ScriptedAcmDriver passes every stream call to the real streams and records it with its
// arguments; a call the test has chosen to fail returns its code instead and has no effect.
// ScriptedFormatChooser answers as the test says and records what it was offered.
// UI thread only; uninstall them before they go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/acm/driver.h"

namespace vorela::acm {

enum class AcmCall { Open, Size, PrepareHeader, UnprepareHeader, Convert, Close };

class ScriptedAcmDriver final : public AcmDriver {
public:
    struct Record {
        AcmCall call;
        HACMSTREAM stream = nullptr; // the handle passed (Open: the one given out, if any)
        std::uint32_t flags = 0;
        std::vector<std::uint8_t> source{}, dest{}; // Open: the two 18-byte records
        std::uint32_t input = 0;                    // Size: cbInput
        std::uint32_t output = 0;                   // Size: the answer
        ACMSTREAMHEADER* header = nullptr;
        ACMSTREAMHEADER headerSeen{}; // the header as it was passed
        MMRESULT result = MMSYSERR_NOERROR;
    };

    explicit ScriptedAcmDriver(AcmDriver& passTo = RealAcmDriver()) : passTo_(passTo) {}

    // The next `times` calls of `call` return `code`; times < 0: every one from now on.
    void Fail(AcmCall call, MMRESULT code, int times = 1) { failures_[call] = {code, times}; }
    void ClearFailures() { failures_.clear(); }

    const std::vector<Record>& Calls() const { return calls_; }
    std::vector<AcmCall> Sequence() const;
    int Count(AcmCall call) const;
    void ClearCalls() { calls_.clear(); }

    MMRESULT StreamOpen(HACMSTREAM* stream, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                        std::uint32_t flags) override;
    MMRESULT StreamSize(HACMSTREAM stream, std::uint32_t cbInput, std::uint32_t* cbOutput,
                        std::uint32_t flags) override;
    MMRESULT StreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                 std::uint32_t flags) override;
    MMRESULT StreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                   std::uint32_t flags) override;
    MMRESULT StreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header,
                           std::uint32_t flags) override;
    MMRESULT StreamClose(HACMSTREAM stream, std::uint32_t flags) override;

private:
    struct Failure {
        MMRESULT code;
        int times;
    };
    // The code the test chose for this call, or 0 to pass it on.
    MMRESULT Injected(AcmCall call);
    template <class F> MMRESULT Run(Record record, F&& passOn);

    AcmDriver& passTo_;
    std::map<AcmCall, Failure> failures_;
    std::vector<Record> calls_;
};

class ScriptedFormatChooser final : public FormatChooser {
public:
    // Confirm this format (the 18-byte record and its extra bytes).
    void Answer(std::vector<std::uint8_t> format) {
        answer_ = std::move(format);
        code_ = MMSYSERR_NOERROR;
    }
    // Return this code (ACMERR_CANCELED: the user cancelled) without a format.
    void Refuse(MMRESULT code) { code_ = code; }

    std::vector<ChooserOffer> offers; // every offer, in order
    // Runs while the "dialog is open", before it answers: what the event loop would run then.
    std::function<void()> whileOpen;

    MMRESULT Choose(const ChooserOffer& offer, std::vector<std::uint8_t>& chosen) override {
        offers.push_back(offer);
        const MMRESULT code = code_;
        const std::vector<std::uint8_t> answer = answer_;
        if (auto run = std::exchange(whileOpen, nullptr)) run();
        if (code == MMSYSERR_NOERROR) chosen = answer;
        return code;
    }

private:
    std::vector<std::uint8_t> answer_;
    MMRESULT code_ = ACMERR_CANCELED;
};

} // namespace vorela::acm
