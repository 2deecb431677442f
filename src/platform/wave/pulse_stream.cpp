// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/pulse_stream.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/timeval.h>

#include "platform/application.h"
#include "platform/wave/pulse_driver.h"

namespace vorela::wave {

namespace {

const QEvent::Type WakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

constexpr char PhoneRole[] = "phone";
constexpr char EchoCanceller[] = "echo-cancel";

// The server's own echo canceller is kept off our streams: PulseAudio with its filter modules
// (as desktops load them) would otherwise put a "phone" stream's pair through its canceller,
// and the echo would be cancelled twice, once there and once in the program (or, with the
// program's processing switched off, against the user's wish). A request of the user's own in
// PULSE_PROP (which the server merges into every stream of ours) is left alone.
void SuppressServerCanceller(pa_proplist* properties) {
    if (const char* user = std::getenv("PULSE_PROP")) {
        pa_proplist* own = pa_proplist_from_string(user);
        const bool decided = own && (pa_proplist_contains(own, PA_PROP_FILTER_WANT) == 1 ||
                                     pa_proplist_contains(own, PA_PROP_FILTER_SUPPRESS) == 1);
        if (own) pa_proplist_free(own);
        if (decided) return;
    }
    pa_proplist_sets(properties, PA_PROP_FILTER_SUPPRESS, EchoCanceller);
}

bool Settled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

} // namespace

void NoticeTarget::Finish(unsigned message, WAVEHDR* header) const {
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    if (window_) window_->Post(message, handle_, reinterpret_cast<std::uintptr_t>(header));
}

void Waker::Post() {
    if (!pending_.exchange(true, std::memory_order_acq_rel))
        QCoreApplication::postEvent(this, new QEvent(WakeEventType));
}

bool Waker::event(QEvent* e) {
    if (e->type() != WakeEventType) return QObject::event(e);
    pending_.store(false, std::memory_order_release);
    Application::Instance().Guard([this] { handler_(); });
    return true;
}

std::unique_ptr<PulseStream> PulseStream::Open(std::shared_ptr<PulseConnection> connection,
                                               const StreamSetup& setup, MMRESULT* result) {
    std::unique_ptr<PulseStream> s(new PulseStream(std::move(connection)));
    const PulseConnection& c = *s->connection_;
    PulseConnection::Lock lock(c);

    const pa_sample_spec spec{PA_SAMPLE_S16LE, setup.sampleRate,
                              static_cast<std::uint8_t>(setup.channels)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, setup.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, PhoneRole);
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, setup.mediaName);
    SuppressServerCanceller(properties);
    s->stream_ = pa_stream_new_with_proplist(c.Context(), setup.mediaName, &spec, &map, properties);
    pa_proplist_free(properties);
    if (!s->stream_) {
        *result = MMSYSERR_NOMEM;
        return nullptr;
    }
    pa_stream_set_state_callback(s->stream_, &PulseStream::StateChanged, s.get());
    // No device is named, so the server takes the user's default and moves the stream along
    // when the default changes.
    int connected;
    if (setup.capture) {
        pa_stream_set_read_callback(s->stream_, setup.request, setup.userdata);
        connected = pa_stream_connect_record(s->stream_, nullptr, &setup.attributes, setup.flags);
    } else {
        pa_stream_set_write_callback(s->stream_, setup.request, setup.userdata);
        pa_stream_set_underflow_callback(s->stream_, setup.underflow, setup.userdata);
        connected = pa_stream_connect_playback(s->stream_, nullptr, &setup.attributes, setup.flags,
                                               nullptr, nullptr);
    }
    const bool ready = connected == 0 &&
                       c.WaitUntil([&] { return Settled(pa_stream_get_state(s->stream_)); }) &&
                       pa_stream_get_state(s->stream_) == PA_STREAM_READY;
    if (ready) {
        *result = MMSYSERR_NOERROR;
        return s;
    }
    *result =
        pa_context_errno(c.Context()) == PA_ERR_NOENTITY ? MMSYSERR_BADDEVICEID : MMSYSERR_ERROR;
    return nullptr; // the lock goes first, then the stream, which takes it again
}

PulseStream::~PulseStream() {
    if (stream_) {
        PulseConnection::Lock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        // Whatever way it goes (also a failed opening), nobody asks it for its latency again.
        connection_->Echo().Forget(stream_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    connection_.reset(); // the last stream on a connection closes it
}

void PulseStream::Cork(bool on, bool flush) {
    PulseConnection::Lock lock(*connection_);
    if (!Alive()) return;
    if (pa_operation* op = pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
    if (!flush) return;
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseStream::SetFragmentBytes(std::uint32_t bytes) {
    PulseConnection::Lock lock(*connection_);
    if (!Alive()) return;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (!granted || granted->fragsize == bytes) return;
    // The rest left to the server, as at the opening.
    pa_buffer_attr wanted{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, bytes};
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &wanted, nullptr, nullptr))
        pa_operation_unref(op);
}

double PulseStream::LatencyMs() const {
    PulseConnection::Lock lock(*connection_);
    pa_usec_t usec = 0;
    int negative = 0;
    if (!Alive() || pa_stream_get_latency(stream_, &usec, &negative) < 0) return -1;
    return negative ? 0.0 : static_cast<double>(usec) / PA_USEC_PER_MSEC;
}

void PulseStream::StateChanged(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->alive_.store(pa_stream_get_state(stream) == PA_STREAM_READY, std::memory_order_release);
    s->connection_->Signal();
}

} // namespace vorela::wave
