// SPDX-License-Identifier: GPL-3.0-or-later
// Playback: every written buffer is decoded on its own and pushed into the Playout, and the
// loop's thread hands the sound on to the server at once, where it waits in the server's queue
// until its sink plays it. That queue is the only one on the way: the Playout sets how much it
// may hold, from what the server measures (its latency, less its sink's and ServerSlackMs),
// so the jitter margin is kept once, not once in the Playout and again in the server. While
// nothing comes, fill-in goes to the server just before its queue would run short (a deadline
// on the loop, FillPieceMs at a time), so the stream runs without a break from the first
// sound to the close. The server's own requests are not waited for.
//
// A buffer is done once all of its sound has left the Playout, played or dropped, and is given
// back when the UI thread next writes (or after FinishLateMs, when nothing is written any
// more); the Playout keeps the delay short and the memory bounded however buffers come
// (playout.h): what the server's queue need not hold waits in the Playout, where the cap and
// the steering reach it.
//
// The decoder keeps its history from one buffer to the next (speech codecs predict from the
// sound before; starting each 40 ms block from silence ruins it), but every buffer starts at
// its own first byte, so a lost buffer never shifts the blocks of the next one.
//
// The volume is applied here, to the samples handed to the server, so that what the server gets
// is exactly what is heard; that is also what the capture's echo canceller gets as the sound
// whose echo it takes out.
#include "platform/wave/pulse_wave_out.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <pulse/context.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include "platform/wave/figures.h"

namespace vorela::wave {

namespace {

constexpr char StreamName[] = "Call: speaker";

std::uint32_t Bytes(std::uint32_t rate, std::uint32_t ms, std::uint32_t frameBytes) {
    return std::max<std::uint32_t>(1, rate * ms / 1000) * frameBytes;
}

void Scale(std::int16_t* samples, std::size_t count, double gain) {
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(samples[i] * gain));
}

// What the queue model moves towards the server's figure at each feed: about once a datagram,
// so it follows over about a second.
constexpr double QueueFollow = 0.04;

// Sets a time event of the loop `after` from now.
void Arm(pa_context* context, pa_time_event* event, std::chrono::steady_clock::duration after) {
    pa_context_rttime_restart(
        context, event,
        pa_rtclock_now() +
            static_cast<pa_usec_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(after).count()));
}

} // namespace

PulseWaveOut::PulseWaveOut(std::unique_ptr<Coder> coder, NoticeTarget notices, double volume)
    : coder_(std::move(coder)), notices_(std::move(notices)),
      frameBytes_(2u * coder_->Pcm().channels), perMs_(coder_->Pcm().sampleRate / 1000.0),
      shared_(coder_->Pcm().sampleRate, coder_->Pcm().channels, volume),
      waker_([this] { Service(); }) {}

PulseWaveOut::~PulseWaveOut() {
    if (!api_) return;
    PulseConnection::Lock lock(stream_->Connection());
    api_->defer_free(kick_);
    api_->time_free(due_);
}

std::unique_ptr<PulseWaveOut> PulseWaveOut::Open(std::shared_ptr<PulseConnection> connection,
                                                 std::unique_ptr<Coder> coder, NoticeTarget notices,
                                                 double volume, MMRESULT* result) {
    std::unique_ptr<PulseWaveOut> out(
        new PulseWaveOut(std::move(coder), std::move(notices), volume));
    const std::uint32_t rate = out->coder_->Pcm().sampleRate;
    StreamSetup setup;
    setup.capture = false;
    setup.sampleRate = rate;
    setup.channels = out->coder_->Pcm().channels;
    setup.attributes.maxlength = UINT32_MAX;
    setup.attributes.tlength = Bytes(rate, PlaybackBufferMs, out->frameBytes_);
    // Plays as soon as anything is queued, and stops only when the queue runs dry.
    setup.attributes.prebuf = out->frameBytes_;
    setup.attributes.minreq = Bytes(rate, PlaybackRequestMs, out->frameBytes_);
    setup.attributes.fragsize = UINT32_MAX;
    // The server sizes the sink's latency to what we ask; the timing flags let it be read.
    setup.flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    setup.mediaName = StreamName;
    setup.underflow = &PulseWaveOut::RanDry;
    setup.userdata = out.get();
    out->echo_ = &connection->Echo();
    pa_threaded_mainloop* loop = connection->Loop();
    out->stream_ = PulseStream::Open(std::move(connection), setup, result);
    if (!out->stream_) return nullptr;
    PulseConnection::Lock lock(out->stream_->Connection());
    out->api_ = pa_threaded_mainloop_get_api(loop);
    out->kick_ = out->api_->defer_new(out->api_, &PulseWaveOut::Kicked, out.get());
    out->api_->defer_enable(out->kick_, 0);
    out->due_ = pa_context_rttime_new(out->stream_->Connection().Context(), PA_USEC_INVALID,
                                      &PulseWaveOut::Due, out.get());
    return out;
}

// On the loop's thread.
void PulseWaveOut::Kicked(pa_mainloop_api* api, pa_defer_event* event, void* self) {
    api->defer_enable(event, 0);
    static_cast<PulseWaveOut*>(self)->Feed();
}

// On the loop's thread.
void PulseWaveOut::Due(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<PulseWaveOut*>(self)->Feed();
}

// On the loop's thread.
void PulseWaveOut::RanDry(pa_stream*, void* self) {
    auto* out = static_cast<PulseWaveOut*>(self);
    ++out->ranDry_;
    out->restartModel_ = true;
}

double PulseWaveOut::Modelled(Clock::time_point now) const {
    return static_cast<double>(handed_) -
           std::chrono::duration<double, std::milli>(now - *origin_).count() * perMs_;
}

void PulseWaveOut::Follow(pa_stream* stream, Clock::time_point now) {
    if (!origin_) return;
    const auto setQueue = [&](double frames) {
        origin_ = now - std::chrono::microseconds(std::llround(
                            (static_cast<double>(handed_) - frames) / perMs_ * 1000.0));
    };
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    pa_usec_t usec = 0;
    int negative = 0;
    if (restartModel_) {
        // The queue ran dry, and the stream waits for the next frame to play on: the queue is
        // empty now, whatever the server's timing (which runs on across the stop) says.
        restartModel_ = false;
        setQueue(0);
    } else if (Modelled(now) < 0) {
        // Nothing can be played that was not handed on.
        setQueue(0);
    } else if (timing && !timing->write_index_corrupt && !timing->read_index_corrupt &&
               pa_stream_get_latency(stream, &usec, &negative) >= 0) {
        // The latency counts the sink's share as it was at the last timing update; less that,
        // it is the queue. Followed a little at each reading: its steps, and a reading gone
        // astray, move the model by a twenty-fifth.
        const double measured = ((negative ? -1.0 : 1.0) * static_cast<double>(usec) -
                                 static_cast<double>(timing->sink_usec)) /
                                1000.0 * perMs_;
        setQueue(Modelled(now) + QueueFollow * (measured - Modelled(now)));
    }
}

std::optional<double> PulseWaveOut::Spare(Clock::time_point now) const {
    if (!origin_) return std::nullopt;
    // Of the queue, the sink takes a whole block of its latency at a time.
    return std::max(0.0, Modelled(now)) - (PlaybackSinkMs + ServerSlackMs) * perMs_;
}

// On the loop's thread.
void PulseWaveOut::Feed() {
    pa_stream* stream = stream_->Handle();
    const DevicePcm& pcm = coder_->Pcm();
    const auto frames = [&](std::uint32_t ms) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(ms * perMs_));
    };
    const auto now = Clock::now();
    Follow(stream, now);
    const double spare = Spare(now).value_or(0.0);
    std::size_t handed = 0;
    bool wake = false;
    double gain;
    {
        std::lock_guard lock(shared_.lock);
        voice::Playout& playout = shared_.playout;
        if (!playout.Started()) {
            if (playout.Level() == 0) return; // no sound yet, and no deadline
            const auto first = shared_.firstSound.value_or(now);
            const auto feedAt = first + std::chrono::milliseconds(FirstFeedMs);
            if (now < feedAt) {
                Arm(stream_->Connection().Context(), due_, feedAt - now);
                return;
            }
        }
        // The server's queue reaches as far as the target and a datagram, and HandOnMs more;
        // what the playout holds beyond that stays where its cap and steering reach it.
        const auto reach =
            static_cast<double>(playout.Target() + playout.LastCount() + frames(HandOnMs));
        const std::size_t piece = frames(HandOnMs);
        while (spare + static_cast<double>(handed) < reach) {
            const std::size_t n = std::min(piece, playout.Ready());
            if (n == 0) break;
            scratch_.resize((handed + n) * pcm.channels);
            playout.Pull(scratch_.data() + handed * pcm.channels, n, now);
            handed += n;
        }
        const auto fill = static_cast<double>(frames(FillPieceMs));
        if (spare + static_cast<double>(handed) < fill / 2) {
            // Too little came, and the server's queue is about to run short: what the playout
            // gives now is filled in to a piece.
            const auto n = static_cast<std::size_t>(fill - spare) - handed;
            scratch_.resize((handed + n) * pcm.channels);
            playout.Pull(scratch_.data() + handed * pcm.channels, n, now);
            handed += n;
        }
        if (playout.Consumed() >= shared_.wakeAt) {
            if (!shared_.finishedSince) shared_.finishedSince = now;
            wake = now - *shared_.finishedSince >= std::chrono::milliseconds(FinishLateMs);
        }
        gain = shared_.gain;
    }
    if (handed > 0) {
        auto* samples = scratch_.data();
        if (gain != 1.0) Scale(samples, handed * pcm.channels, gain);
        // The first of it leaves the server's queue once what the queue held has gone.
        echo_->Rendered(stream, samples, handed, pcm.sampleRate, pcm.channels,
                        (spare / perMs_) + PlaybackSinkMs + ServerSlackMs);
        if (pa_stream_write(stream, samples, handed * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE) ==
            0) {
            // The stream starts playing with its first frame.
            if (!origin_) origin_ = now;
            handed_ += handed;
        }
    }
    // Next, when the server's queue is down to its own share.
    const double left = std::max(perMs_, spare + static_cast<double>(handed));
    Arm(stream_->Connection().Context(), due_,
        std::chrono::microseconds(std::llround(left / perMs_ * 1000.0)));
    if (wake) waker_.Post();
}

MMRESULT PulseWaveOut::Write(WAVEHDR* header) {
    if (!stream_->Alive()) return MMSYSERR_NODRIVER;
    const std::vector<std::uint8_t> pcm = DecodeBuffer(
        *coder_, reinterpret_cast<const std::uint8_t*>(header->lpData), header->dwBufferLength);
    const std::vector<std::int16_t> samples =
        voice::ToSamples(coder_->Pcm(), pcm.data(), pcm.size());
    std::uint64_t end;
    {
        PulseConnection::Lock loop(stream_->Connection());
        const auto now = Clock::now();
        // The model as the last feed left it: the feed this write wakes reads the server.
        const std::optional<double> spare = Spare(now);
        {
            std::lock_guard lock(shared_.lock);
            if (!shared_.playout.Started() && !shared_.firstSound) shared_.firstSound = now;
            shared_.playout.Push(samples.data(), samples.size() * 2 / frameBytes_, now, spare);
            end = shared_.playout.Consumed() + shared_.playout.Level();
        }
        api_->defer_enable(kick_, 1);
    }
    queue_.push_back({header, end});
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    Service(); // what no longer fits has left already
    return MMSYSERR_NOERROR;
}

void PulseWaveOut::Service() {
    for (;;) {
        std::uint64_t consumed;
        {
            std::lock_guard lock(shared_.lock);
            consumed = shared_.playout.Consumed();
        }
        while (!queue_.empty() && queue_.front().end <= consumed) {
            WAVEHDR* header = queue_.front().header;
            queue_.pop_front();
            notices_.Finish(MM_WOM_DONE, header);
        }
        std::lock_guard lock(shared_.lock);
        shared_.wakeAt = queue_.empty() ? UINT64_MAX : queue_.front().end;
        shared_.finishedSince.reset();
        if (shared_.playout.Consumed() < shared_.wakeAt) return;
    }
}

void PulseWaveOut::Reset() {
    {
        std::lock_guard lock(shared_.lock);
        shared_.playout.Reset();
        shared_.wakeAt = UINT64_MAX;
        shared_.finishedSince.reset();
        shared_.firstSound.reset();
    }
    while (!queue_.empty()) {
        WAVEHDR* header = queue_.front().header;
        queue_.pop_front();
        notices_.Finish(MM_WOM_DONE, header);
    }
    coder_->ResetDecoder();
}

void PulseWaveOut::SetVolume(double linear) {
    std::lock_guard lock(shared_.lock);
    shared_.gain = linear;
}

PlaybackBacklog PulseWaveOut::Backlog() const {
    std::lock_guard lock(shared_.lock);
    const std::uint64_t frames = shared_.playout.Level();
    return {queue_.size(), static_cast<std::uint32_t>(frames * 1000 / coder_->Pcm().sampleRate)};
}

PlaybackFigures PulseWaveOut::Figures() const {
    PlaybackFigures f;
    {
        std::lock_guard lock(shared_.lock);
        f = PlayoutFigures(shared_.playout, coder_->Pcm().sampleRate);
    }
    {
        // The server's share is what it keeps for itself; the rest of its queue is the
        // playout's margin, counted in the playout's share.
        PulseConnection::Lock loop(stream_->Connection());
        const pa_timing_info* timing =
            stream_->Alive() ? pa_stream_get_timing_info(stream_->Handle()) : nullptr;
        if (timing)
            f.serverMs =
                static_cast<double>(timing->sink_usec) / 1000.0 + PlaybackSinkMs + ServerSlackMs;
        f.serverRanDry = ranDry_;
    }
    return f;
}

} // namespace vorela::wave
