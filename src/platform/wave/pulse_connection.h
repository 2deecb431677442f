// SPDX-License-Identifier: GPL-3.0-or-later
// One connection to the sound server: a threaded main loop and a context on it.
//
// Made on the UI thread at a device's opening and shared by the devices opened while it is alive
// (shared_ptr); the last device to let go of it tears it down, in the order the library
// prescribes so that no quit, signal or error path can abort inside the library: lock; clear the
// context's callback; disconnect and unref the context; unlock; stop the loop without the lock;
// free it. Streams on it must be gone by then (each device closes its own first).
//
// The loop's own thread runs every callback with the loop's lock held; the UI thread takes the
// lock (Lock) around every call into the library.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include "platform/wave/pulse_echo.h"
#include "platform/wave/wave.h"

namespace vorela::wave {

class PulseConnection {
public:
    // Connects to the server the environment names (or the user's default one), waiting at most
    // ServerWaitMs. On failure returns nullptr and sets `result` (MMSYSERR_BADDEVICEID when no
    // server answers, MMSYSERR_NOMEM when the library cannot set up).
    static std::shared_ptr<PulseConnection> Open(MMRESULT* result);
    ~PulseConnection();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // False once the server has gone away (or the connection failed otherwise).
    bool Alive() const { return alive_.load(std::memory_order_acquire); }

    pa_context* Context() const { return context_; }
    pa_threaded_mainloop* Loop() const { return loop_; }

    // Holds the loop's lock for its life. Never on the loop's own thread.
    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : loop_(c.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held: waits until `done` holds or ServerWaitMs pass, letting the loop run
    // meanwhile; callbacks that change what `done` looks at must call Signal. Returns done().
    bool WaitUntil(const std::function<bool()>& done) const;
    // From a callback: wakes a waiting WaitUntil.
    void Signal() const { pa_threaded_mainloop_signal(loop_, 0); }

    // Where this connection's playback and capture meet for the voice processing. On the
    // loop's thread or with the lock held.
    EchoLink& Echo() { return echo_; }

private:
    PulseConnection() = default;
    static void StateChanged(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false; // the loop's thread was started
    std::atomic<bool> alive_{false};
    EchoLink echo_;
};

} // namespace vorela::wave
