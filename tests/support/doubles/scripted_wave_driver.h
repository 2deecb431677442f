// SPDX-License-Identifier: GPL-3.0-or-later
// A wave driver for tests: no sound, no threads, no clock of its own. It records every call with
// its arguments, fills capture buffers and finishes playback buffers only when the test says
// so, and can make any chosen call return any chosen code. Install it with InstallWaveDriver
// (and uninstall it before it goes); the components cannot tell it from the real one.
//
// It keeps the rules every wave driver keeps (the contract test holds each driver to the same
// table): buffers in queue order, headers marked prepared / in queue / done in dwFlags, one
// notice per returned buffer (wParam the device handle, lParam the header), and refusals of an
// open without a notify object to report to (MMSYSERR_INVALFLAG, MMSYSERR_INVALPARAM), of a
// device other than 0 or WAVE_MAPPER (MMSYSERR_BADDEVICEID), a header not prepared
// (WAVERR_UNPREPARED), a queued header given again or unprepared (WAVERR_STILLPLAYING), a
// header of the wrong size or without data (MMSYSERR_INVALPARAM), a handle that is not open
// (MMSYSERR_INVALHANDLE), and closing a device that still holds buffers (WAVERR_STILLPLAYING).
// A failed call has no effect. Formats are recorded, not checked: any format opens.
//
// On request (pullPlayback) its playback devices play as a sound server's device does: what is
// written goes through the device's coder into a Playout, and the test takes the sound out at
// times of its choosing, on a clock of its own.
//
// Runs on the UI thread only. Handles stay distinct for the driver's whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wave/wave.h"
#include "voice/playout.h"

namespace vorela::wave {

enum class WaveCall {
    InOpen,
    InPrepareHeader,
    InAddBuffer,
    InStart,
    InUnprepareHeader,
    InReset,
    InClose,
    OutOpen,
    OutPrepareHeader,
    OutWrite,
    OutUnprepareHeader,
    OutReset,
    OutClose,
    OutGetVolume,
    OutSetVolume,
};

// The API name of a call, for example "waveInAddBuffer".
const char* WaveCallName(WaveCall call);

class ScriptedWaveDriver final : public WaveDriver {
public:
    struct Record {
        WaveCall call;
        const void* device = nullptr; // the handle passed (for opens: the one given out, if any)
        WAVEHDR* header = nullptr;
        std::uint32_t size = 0;
        int deviceId = 0;
        std::uint32_t flags = 0;
        NotifyWindow* callback = nullptr;
        std::uintptr_t instance = 0;
        const WAVEFORMATEX* formatAddress = nullptr;
        std::vector<std::uint8_t> format; // opens: the format's 18 + cbSize bytes (18 for PCM)
        std::uint32_t volume = 0;         // SetVolume: the word passed
        MMRESULT result = MMSYSERR_NOERROR;
    };

    ScriptedWaveDriver();
    ~ScriptedWaveDriver() override;

    // --- Failures ---------------------------------------------------------------------------
    // The next `times` calls of `call` after `skip` successful ones return `code`; times < 0
    // means every one from then on. A later rule for the same call replaces the earlier one.
    void Fail(WaveCall call, MMRESULT code, int times = 1, int skip = 0);
    void FailAlways(WaveCall call, MMRESULT code) { Fail(call, code, -1); }
    void ClearFailures();
    // Unpreparing a header that is not prepared succeeds, as on the real services, unless this
    // is set: then it returns WAVERR_UNPREPARED.
    bool strictUnprepare = false;

    // --- What happened ----------------------------------------------------------------------
    const std::vector<Record>& Calls() const { return calls_; }
    std::vector<Record> CallsOf(WaveCall call) const;
    int Count(WaveCall call) const;
    std::vector<WaveCall> Sequence() const; // the calls in order, without arguments
    void ClearCalls() { calls_.clear(); }
    // Forgets the calls and the bytes written and played so far (long runs).
    void ClearRecords();

    // Devices open now, capture or playback.
    int OpenCaptureDevices() const;
    int OpenPlaybackDevices() const;

    // --- Capture ----------------------------------------------------------------------------
    // Headers queued at the newest open capture device, in queue order.
    std::vector<WAVEHDR*> CaptureQueue() const;
    // The device fills the head buffer with `bytes` (cut to its length), marks it done and
    // posts MM_WIM_DATA. False when no capture device is open and started or nothing is queued.
    bool FillCapture(const std::vector<std::uint8_t>& bytes);
    // The same at a given open capture device (for tests with more than one telephone).
    bool FillCapture(HWAVEIN device, const std::vector<std::uint8_t>& bytes);
    // The same with `count` bytes of the pattern PatternByte(0), PatternByte(1), ...
    bool FillCaptureCount(std::uint32_t count);
    static std::uint8_t PatternByte(std::uint32_t i) {
        return static_cast<std::uint8_t>(i * 7 + 3);
    }

    // --- Playback ---------------------------------------------------------------------------
    // Headers written to the newest open playback device and not finished, in play order.
    std::vector<WAVEHDR*> PlaybackQueue() const;
    // The bytes of every buffer written so far, copied when written, in write order.
    const std::vector<std::vector<std::uint8_t>>& Written() const { return written_; }
    // The bytes of every buffer written to one playback device, open or closed since.
    std::vector<std::vector<std::uint8_t>> WrittenTo(HWAVEOUT device) const;
    // The bytes of every buffer finished so far, copied when finished.
    const std::vector<std::vector<std::uint8_t>>& Played() const { return played_; }
    // Finishes the first `n` queued buffers (fewer if fewer are queued), posting MM_WOM_DONE for
    // each; returns how many were finished.
    int FinishPlayback(int n);

    // --- Pulling playback --------------------------------------------------------------------
    // While set, playback devices opened from then on play through a playout: a format no coder
    // plays is refused at open (WAVERR_BADFORMAT); every written buffer is recorded as always,
    // decoded on its own through the device's coder and pushed into the device's Playout at
    // `clock`; Pull takes sound out, and a buffer is finished once its last frame has left the
    // playout, played or discarded (one that decodes to nothing, at once). FinishPlayback
    // still finishes buffers when told (their sound stays in the playout); a reset finishes
    // every buffer and empties the playout.
    bool pullPlayback = false;
    // The time of every write and pull from now on; the test moves it.
    std::chrono::steady_clock::time_point clock{};
    // The newest open playback device is asked for `frames` frames at `clock`: returns them
    // (16-bit, channels interleaved) and finishes the buffers that have left its playout.
    // Empty when no playback device is open or it was opened without pullPlayback.
    std::vector<std::int16_t> Pull(std::size_t frames);
    // The playout of the newest open playback device; null as for Pull.
    voice::Playout* PlaybackPlayout() const;

    // The volume word behind waveOutGetVolume / waveOutSetVolume (one for all devices).
    std::uint32_t volume = 0xFFFFFFFF;

    // --- WaveDriver -------------------------------------------------------------------------
    MMRESULT InOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                    NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags) override;
    MMRESULT InPrepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT InAddBuffer(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT InStart(HWAVEIN device) override;
    MMRESULT InUnprepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT InReset(HWAVEIN device) override;
    MMRESULT InClose(HWAVEIN device) override;

    MMRESULT OutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags) override;
    MMRESULT OutPrepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT OutWrite(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT OutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override;
    MMRESULT OutReset(HWAVEOUT device) override;
    MMRESULT OutClose(HWAVEOUT device) override;
    MMRESULT OutGetVolume(HWAVEOUT device, std::uint32_t* volume) override;
    MMRESULT OutSetVolume(HWAVEOUT device, std::uint32_t volume) override;
    // The playout's figures of a device opened with pullPlayback; MMSYSERR_NOTSUPPORTED for
    // any other. Not recorded among the calls.
    MMRESULT OutFigures(HWAVEOUT device, PlaybackFigures* figures) override;
    // What ServerAnswers says (true until a test says otherwise).
    bool ServerAnswers() override { return serverAnswers; }
    bool serverAnswers = true;

private:
    struct Device;
    struct Rule {
        MMRESULT code;
        int times;
        int skip;
    };

    Record& Begin(WaveCall call, const void* device, WAVEHDR* header = nullptr,
                  std::uint32_t size = 0);
    Record& BeginOpen(WaveCall call, int deviceId, const WAVEFORMATEX* format,
                      NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags);
    std::optional<MMRESULT> Injected(WaveCall call);
    MMRESULT Finish(Record& record, MMRESULT result);
    Device* Find(const void* handle, bool capture) const;
    Device* Newest(bool capture) const;
    MMRESULT Open(Record& r, void** handle, bool capture, const WAVEFORMATEX* format,
                  NotifyWindow* callback, std::uint32_t flags);
    MMRESULT Prepare(Record& r, bool capture, WAVEHDR* header);
    MMRESULT Queue(Record& r, bool capture, WAVEHDR* header);
    MMRESULT Unprepare(Record& r, bool capture, WAVEHDR* header);
    MMRESULT Reset(Record& r, bool capture);
    MMRESULT Close(Record& r, bool capture);
    void Return(Device& device, unsigned message);
    void FinishConsumed(Device& device);

    std::vector<Record> calls_;
    std::vector<std::unique_ptr<Device>> devices_; // never shrinks, so handles stay distinct
    std::vector<std::optional<Rule>> rules_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::vector<std::vector<std::uint8_t>> played_;
};

} // namespace vorela::wave
