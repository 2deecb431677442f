// SPDX-License-Identifier: GPL-3.0-or-later
// TACMConvertor: the format chooser and a conversion stream from FormatIn to FormatOut.
//
// ChooseFormat shows the format dialog and hands back the user's choice as a whole block. While
// Active, the component holds an open stream with one source buffer (InputBufferSize bytes) and
// one destination buffer (as large as the stream asks for) prepared on it. FormatIn and
// FormatOut are stored with the component as "ACMFormatIn" and "ACMFormatOut".
//
// Failing calls raise EACMConvertor naming the call. UI thread only; ChooseFormat returns when
// the dialog closes, and the event loop keeps running meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/codecprofiles.h"
#include "platform/acm/headers.h"
#include "platform/component.h"

namespace vorela {

class TACMConvertor : public TComponent {
public:
    explicit TACMConvertor(TComponent* owner);
    ~TACMConvertor() override;

    void DefineProperties(TFiler& filer) override;
    const PropertyTable& Properties() const override;

    // True with `format` replaced (all 129 bytes) when the user confirmed a choice; false with
    // `format` unchanged when the user cancelled. UseCurrent opens the dialog at `format`, else
    // at GSM 6.10, 8000 Hz, mono.
    bool ChooseFormat(TCodecFormat& format, bool useCurrent);

    std::uint32_t InputBufferSize() const { return inputBufferSize_; }
    void SetInputBufferSize(std::uint32_t size);

    bool Active() const { return active_; }
    void SetActive(bool active);

    const TCodecFormat& FormatIn() const { return formatIn_; }
    const TCodecFormat& FormatOut() const { return formatOut_; }
    std::uint32_t OutputBufferSize() const { return outputBufferSize_; }
    acm::HACMSTREAM StreamHandle() const { return streamHandle_; }
    // While Active: the two buffers and the header that binds them to the open stream, for
    // converting through it (fill SourceBuffer, then acmStreamConvert with StreamHeader).
    std::uint8_t* SourceBuffer() { return sourceBuffer_.get(); }
    std::uint8_t* DestBuffer() { return destBuffer_.get(); }
    acm::ACMSTREAMHEADER& StreamHeader() { return streamHeader_; }

    // Raises EACMConvertor for a non-zero code, with the call name and the code's text.
    [[noreturn]] static void Raise(const AnsiString& callName, std::int32_t code);
    static void RaiseError(const AnsiString& callName, std::int32_t code) {
        if (code != 0) Raise(callName, code);
    }

private:
    void OpenStream();
    void CloseStream();
    void ReleaseBuffers();

    acm::ACMFORMATCHOOSEA chooseRecord_{};
    bool active_ = false;
    std::unique_ptr<std::uint8_t[]> sourceBuffer_;
    std::unique_ptr<std::uint8_t[]> destBuffer_;
    std::uint32_t inputBufferSize_ = 0;
    std::uint32_t outputBufferSize_ = 0;
    acm::HACMSTREAM streamHandle_ = nullptr;
    acm::ACMSTREAMHEADER streamHeader_{};
    TCodecFormat formatIn_{};
    TCodecFormat formatOut_{};
};

} // namespace vorela
