// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/pulse_connection.h"

#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include "platform/wave/pulse_driver.h"

namespace vorela::wave {

namespace {

// What a desktop shows for our streams and acts on.
constexpr char ApplicationName[] = "Vorela";
constexpr char ApplicationIcon[] = "vorela";

// Lives on WaitUntil's stack and is touched only with the loop's lock held.
struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

void DeadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

// Failure settles it too, so a refused connection does not wait out the full time.
bool Settled(pa_context_state_t state) {
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

} // namespace

// The error for each stage is set beforehand; an early return destroys the half-built connection,
// whose destructor checks how far it got.
std::shared_ptr<PulseConnection> PulseConnection::Open(MMRESULT* result) {
    std::shared_ptr<PulseConnection> c(new PulseConnection);
    *result = MMSYSERR_NOMEM;
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, ApplicationName);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, ApplicationIcon);
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_),
                                               ApplicationName, properties);
    pa_proplist_free(properties);
    if (!c->context_) return nullptr;
    // Set before the loop's thread starts, so no lock is needed yet.
    pa_context_set_state_callback(c->context_, &PulseConnection::StateChanged, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    c->running_ = true;

    *result = MMSYSERR_BADDEVICEID;
    // Declared after c, so an early return unlocks before the destructor stops the loop.
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return nullptr;
    c->WaitUntil([&] { return Settled(pa_context_get_state(c->context_)); });
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) return nullptr;
    *result = MMSYSERR_NOERROR;
    return c;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        Lock lock(*this);
        // Disconnecting changes the state, which would otherwise call back into an object being
        // destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    // Stopping waits for the loop's thread, which needs the lock to finish.
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::WaitUntil(const std::function<bool()>& done) const {
    Deadline deadline{loop_};
    // The clock counts microseconds: 3000 ms becomes 3,000,000.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + pa_usec_t{ServerWaitMs} * PA_USEC_PER_MSEC, &DeadlinePassed,
        &deadline);
    if (!timer) return done(); // no way to bound the wait: do not wait
    // Any signal on the loop ends a wait, so both conditions are tested again each time.
    while (!done() && !deadline.passed)
        pa_threaded_mainloop_wait(loop_);
    // Freed under the lock, so the timer cannot fire on a deadline that has left the stack.
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asked afresh, so a condition met just as time ran out still succeeds.
    return done();
}

void PulseConnection::StateChanged(pa_context* context, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    // Atomic, so Alive needs no lock.
    c->alive_.store(pa_context_get_state(context) == PA_CONTEXT_READY, std::memory_order_release);
    c->Signal();
}

} // namespace vorela::wave
