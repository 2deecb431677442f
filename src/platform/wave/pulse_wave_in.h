// SPDX-License-Identifier: GPL-3.0-or-later
// One open capture device of the real driver. The driver checks handles, headers and flags
// before it calls in here; this class does the device work.
//
// Threads: every member function runs on the UI thread. The stream's read callback runs on the
// loop's thread; it runs the voice processing on what it reads (when the echo cancellation
// switch was on at the opening), appends it to the shared store and wakes the UI thread
// (Service) once the store holds enough to complete the buffer at the head of the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wave/coder.h"
#include "platform/wave/pulse_stream.h"
#include "voice/voiceprocessing.h"

namespace vorela::wave {

class PulseWaveIn {
public:
    // Opens the stream, paused until Start. Returns nullptr and sets `result` on failure.
    static std::unique_ptr<PulseWaveIn> Open(std::shared_ptr<PulseConnection> connection,
                                             std::unique_ptr<Coder> coder, NoticeTarget notices,
                                             MMRESULT* result);
    ~PulseWaveIn();

    // The header is checked (prepared, not queued, room for a block).
    MMRESULT Add(WAVEHDR* header);
    MMRESULT Start();
    // Stops recording and returns every queued buffer, each with its own notice.
    void Reset();
    bool HasQueued() const { return !queue_.empty(); }
    std::uint32_t BlockBytes() const { return coder_->BlockBytes(); }
    CaptureFigures Figures() const;

private:
    PulseWaveIn(std::unique_ptr<Coder> coder, NoticeTarget notices);
    static void Readable(pa_stream* stream, std::size_t bytes, void* self);
    void Service();
    void Deliver();
    std::size_t SamplesToFillHead() const;
    // The capture fragment for the head buffer: its span in bytes of device PCM, or 0 to keep
    // the fragments as they are.
    std::uint32_t FragmentBytes() const;

    std::unique_ptr<Coder> coder_;
    NoticeTarget notices_;
    std::size_t samplesPerBlock_;      // 16-bit samples of one coded block
    std::size_t maxWaitingSamples_;    // MaxWaitingCaptureMs of sound
    std::vector<std::uint8_t> narrow_; // blocks turned into 8-bit device PCM for the coder
    std::deque<WAVEHDR*> queue_;
    std::vector<std::int16_t> pcm_; // recorded, taken from the store, not yet in a buffer
    bool running_ = false;

    // Shared with the read callback.
    struct Shared {
        std::mutex lock;
        bool running = false;
        std::vector<std::int16_t> store;
        // Samples in the store that complete the head buffer; SIZE_MAX when nothing is queued.
        std::size_t wakeAt = SIZE_MAX;
    } shared_;

    // Echo cancellation, noise suppression and level control, fresh for each opening (each
    // call) and attached to the connection's EchoLink while the device is open; nullptr when
    // switched off. Used on the loop's thread, or with its lock held.
    std::unique_ptr<voice::VoiceProcessing> processing_;
    std::vector<std::int16_t> processed_; // the read callback's copy of what it processes
    // The connection's, which outlives the stream; set before the stream opens.
    EchoLink* echo_ = nullptr;

    Waker waker_;
    std::unique_ptr<PulseStream> stream_; // goes first: no callback runs after that
};

} // namespace vorela::wave
