// SPDX-License-Identifier: GPL-3.0-or-later
// One open playback device of the real driver. The driver checks handles, headers and flags
// before it calls in here; this class does the device work.
//
// Threads: every member function runs on the UI thread. The stream's write callback runs on the
// loop's thread; it only pulls what the server asks for out of the Playout, applies the volume and
// hands the result on as the echo reference (EchoLink::Rendered). Buffers whose sound has left
// are finished by the UI thread when it writes the next one (Service); the write callback wakes
// it for them only when no write has come for FinishLateMs, as at the end of a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wave/coder.h"
#include "platform/wave/pulse_driver.h"
#include "platform/wave/pulse_stream.h"
#include "voice/playout.h"

namespace vorela::wave {

class PulseWaveOut {
public:
    // Opens the stream, which plays silence until buffers come. Returns nullptr and sets
    // `result` on failure. `volume` is the linear gain, 0 to 1.
    static std::unique_ptr<PulseWaveOut> Open(std::shared_ptr<PulseConnection> connection,
                                              std::unique_ptr<Coder> coder, NoticeTarget notices,
                                              double volume, MMRESULT* result);
    ~PulseWaveOut();

    // The header is checked (prepared, not queued).
    MMRESULT Write(WAVEHDR* header);
    // Drops what waits and returns every written buffer as done.
    void Reset();
    void SetVolume(double linear);
    bool HasQueued() const { return !queue_.empty(); }
    PlaybackBacklog Backlog() const;
    PlaybackFigures Figures() const;

private:
    struct Written {
        WAVEHDR* header;
        std::uint64_t end; // the voice::Playout's Consumed() once its last frame has left
    };

    PulseWaveOut(std::unique_ptr<Coder> coder, NoticeTarget notices, double volume);
    static void Writable(pa_stream* stream, std::size_t bytes, void* self);
    static void RanDry(pa_stream* stream, void* self);
    void Service();

    std::unique_ptr<Coder> coder_;
    NoticeTarget notices_;
    std::uint32_t frameBytes_; // of the stream: 16-bit samples
    std::uint32_t heldBytes_;  // PlaybackHeldMs of them
    std::deque<Written> queue_;

    // Shared with the write callback.
    struct Shared {
        Shared(std::uint32_t rate, std::uint16_t channels, double volume)
            : playout(rate, channels), gain(volume) {}
        mutable std::mutex lock;
        voice::Playout playout;
        double gain;
        std::uint64_t wakeAt = UINT64_MAX; // Consumed() that finishes the oldest buffer
        // When the write callback first saw Consumed() reach wakeAt; none while it has not.
        std::optional<std::chrono::steady_clock::time_point> finishedSince;
    } shared_;

    // The connection's, which outlives the stream; the write callback's alone (it may run
    // before stream_ is set).
    EchoLink* echo_ = nullptr;
    std::atomic<std::uint64_t> ranDry_{0}; // the server's underflows

    Waker waker_;
    std::unique_ptr<PulseStream> stream_; // goes first: no callback runs after that
};

} // namespace vorela::wave
