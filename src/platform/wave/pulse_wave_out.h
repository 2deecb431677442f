// SPDX-License-Identifier: GPL-3.0-or-later
// One open playback device of the real driver. The driver checks handles, headers and flags
// before it calls in here; this class does the device work.
//
// Threads: every member function runs on the UI thread. Write decodes a buffer, pushes its
// sound into the Playout and wakes the loop's thread, which hands what waits on to the server
// (Feed), applies the volume and gives the result to the voice processing as the echo reference
// (EchoLink::Rendered). The loop's thread also feeds when the server's queue is about to run
// short (fill-in, or sound the playout held back). Buffers whose sound has left are finished by
// the UI thread when it writes the next one (Service); the loop's thread wakes it for them only
// when no write has come for FinishLateMs, as at the end of a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pulse/mainloop-api.h>

#include "platform/wave/coder.h"
#include "platform/wave/pulse_driver.h"
#include "platform/wave/pulse_stream.h"
#include "voice/playout.h"

namespace vorela::wave {

class PulseWaveOut {
public:
    // Opens the stream, which plays nothing until buffers come. Returns nullptr and sets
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
    using Clock = std::chrono::steady_clock;
    struct Written {
        WAVEHDR* header;
        std::uint64_t end; // the voice::Playout's Consumed() once its last frame has left
    };

    PulseWaveOut(std::unique_ptr<Coder> coder, NoticeTarget notices, double volume);
    // On the loop's thread, from the events below.
    static void Kicked(pa_mainloop_api* api, pa_defer_event* event, void* self);
    static void Due(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                    void* self);
    static void RanDry(pa_stream* stream, void* self);
    // With the loop's lock: hands on to the server what the playout has ready, as far as the
    // server's queue should reach, or fill-in when it is about to run short; then sets the
    // deadline for the next feed.
    void Feed();
    // With the loop's lock, on the queue model below: moves it towards the server's figure
    // (once a feed); the frames it holds at `now`; and of them, what lies beyond what the sink
    // takes at a time and ServerSlackMs (negative when it holds less; none before the first
    // sound was handed on).
    void Follow(pa_stream* stream, Clock::time_point now);
    double Modelled(Clock::time_point now) const;
    std::optional<double> Spare(Clock::time_point now) const;
    void Service();

    std::unique_ptr<Coder> coder_;
    NoticeTarget notices_;
    std::uint32_t frameBytes_; // of the stream: 16-bit samples
    double perMs_;             // frames a millisecond
    std::deque<Written> queue_;

    // Shared with the loop's thread.
    struct Shared {
        Shared(std::uint32_t rate, std::uint16_t channels, double volume)
            : playout(rate, channels), gain(volume) {}
        mutable std::mutex lock;
        voice::Playout playout;
        double gain;
        std::uint64_t wakeAt = UINT64_MAX; // Consumed() that finishes the oldest buffer
        // When the loop's thread first saw Consumed() reach wakeAt; none while it has not.
        std::optional<Clock::time_point> finishedSince;
        // When sound first came after opening or Reset: the server gets it a little later,
        // once a burst of buffers written together has all arrived.
        std::optional<Clock::time_point> firstSound;
    } shared_;

    // The loop thread's alone (with the loop's lock).
    EchoLink* echo_ = nullptr; // the connection's, which outlives the stream
    pa_mainloop_api* api_ = nullptr;
    pa_defer_event* kick_ = nullptr;
    pa_time_event* due_ = nullptr;
    std::vector<std::int16_t> scratch_; // what one feed hands on
    // The server's queue, modelled: every frame handed on, less what its sink has played at
    // the nominal rate since `origin_`. The server's own figure (its latency less its sink's)
    // moves in steps of the blocks its sink takes and with each timing update, and runs on
    // across a stop; the model follows it slowly (QueueFollow of the difference at each
    // reading), which keeps those steps out of the playout's steering and still follows a sink
    // whose clock runs apart from ours. It never holds less than nothing, and it is empty
    // when the server says it ran dry (the stream then waits for the next frame).
    std::uint64_t handed_ = 0;
    std::optional<Clock::time_point> origin_;
    std::uint64_t ranDry_ = 0;  // the server's underflows
    bool restartModel_ = false; // set by an underflow

    Waker waker_;
    std::unique_ptr<PulseStream> stream_; // goes first: no callback runs after that
};

} // namespace vorela::wave
