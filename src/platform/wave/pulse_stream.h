// SPDX-License-Identifier: GPL-3.0-or-later
// What the real capture and playback devices share: one stream of ours on a server connection,
// the object that wakes the UI thread, and where a device's notices go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

#include <pulse/stream.h>

#include "platform/wave/pulse_connection.h"
#include "platform/wave/wave.h"

namespace vorela::wave {

// Where a device's notices go: the component's notify object, if it still exists. UI thread.
class NoticeTarget {
public:
    NoticeTarget(NotifyWindow* window, std::uintptr_t handle) : window_(window), handle_(handle) {}
    // Marks the header done and posts `message` for it.
    void Finish(unsigned message, WAVEHDR* header) const;

private:
    QPointer<NotifyWindow> window_;
    std::uintptr_t handle_;
};

// Lives on the UI thread and runs `handler` there (through the application's guard) after Post
// was called from any thread. Wakes coalesce: posts made before the handler starts bring one run.
// Whoever posts from the loop's thread must be stopped (its stream's callbacks cleared under the
// loop's lock) before this object goes; posts still queued then are dropped with it.
class Waker final : public QObject {
public:
    explicit Waker(std::function<void()> handler) : handler_(std::move(handler)) {}
    void Post();

protected:
    bool event(QEvent* e) override;

private:
    std::function<void()> handler_;
    std::atomic<bool> pending_{false};
};

// How a device wants its stream.
struct StreamSetup {
    bool capture = false;
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    pa_buffer_attr attributes{};
    pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
    const char* mediaName = "";
    // The read (capture) or write (playback) callback; runs on the loop's thread with the lock.
    pa_stream_request_cb_t request = nullptr;
    // Playback: the server found nothing queued; same thread and userdata.
    pa_stream_notify_cb_t underflow = nullptr;
    void* userdata = nullptr;
};

// One 16-bit stream on the default source or sink, with the properties a desktop acts on (our
// application's name and icon, a stream name, the role "phone", and the server's echo canceller
// suppressed, since the program cancels the echo itself). Made and destroyed on the UI thread.
class PulseStream {
public:
    // Sets the stream up and waits until the server has it running, at most ServerWaitMs. On
    // failure returns nullptr and sets `result`: MMSYSERR_BADDEVICEID when the server has no
    // such device, MMSYSERR_ERROR when it refuses the stream or does not answer in time.
    static std::unique_ptr<PulseStream> Open(std::shared_ptr<PulseConnection> connection,
                                             const StreamSetup& setup, MMRESULT* result);
    // Under the loop's lock: clears every callback, disconnects and unrefs the stream; then lets
    // go of the connection. No callback of this stream runs after it.
    ~PulseStream();

    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // False once the stream or its connection has died.
    bool Alive() const { return alive_.load(std::memory_order_acquire) && connection_->Alive(); }
    // Pauses (true) or resumes the stream; `flush` also drops what the server holds for it.
    void Cork(bool on, bool flush);
    // Asks the server to hand a capture stream's sound over in fragments of `bytes` from now on
    // (it may grant another size). Does not wait for the answer.
    void SetFragmentBytes(std::uint32_t bytes);

    PulseConnection& Connection() const { return *connection_; }
    // The library's stream, for calls made with the loop's lock held; null once closed.
    pa_stream* Handle() const { return stream_; }

    // The stream's latency as the server reports it now, in ms (a capture stream's: how long
    // ago the first sound waiting in it was recorded; a playback stream's: how long a sample
    // written now waits until it is heard); negative while it has no timing. Takes the lock.
    double LatencyMs() const;

private:
    explicit PulseStream(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}
    static void StateChanged(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> alive_{false};
};

} // namespace vorela::wave
