// SPDX-License-Identifier: GPL-3.0-or-later
// Playback: every written buffer is decoded on its own and pushed into the Playout, which the
// server's write requests drain (about every 10 ms, exactly what it asks for, filled in when
// nothing waits), so the stream runs without a break from open to close and never stops and
// starts again on its start-up amount in the middle of a call. A buffer is done once all of its
// sound has left the Playout, played or dropped, and is given back when the UI thread next
// writes (or after FinishLateMs, when nothing is written any more); the Playout keeps the delay
// short and the memory bounded however buffers come (playout.h).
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

} // namespace

PulseWaveOut::PulseWaveOut(std::unique_ptr<Coder> coder, NoticeTarget notices, double volume)
    : coder_(std::move(coder)), notices_(std::move(notices)),
      frameBytes_(2u * coder_->Pcm().channels),
      heldBytes_(Bytes(coder_->Pcm().sampleRate, PlaybackHeldMs, frameBytes_)),
      shared_(coder_->Pcm().sampleRate, coder_->Pcm().channels, volume),
      waker_([this] { Service(); }) {}

PulseWaveOut::~PulseWaveOut() = default;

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
    // Plays as soon as anything is queued: the server never holds more than PlaybackHeldMs.
    setup.attributes.prebuf = out->frameBytes_;
    setup.attributes.minreq = Bytes(rate, PlaybackRequestMs, out->frameBytes_);
    setup.attributes.fragsize = UINT32_MAX;
    // The server sizes the sink's latency to what we ask; the timing flags let it be read.
    setup.flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    setup.mediaName = StreamName;
    setup.request = &PulseWaveOut::Writable;
    setup.underflow = &PulseWaveOut::RanDry;
    setup.userdata = out.get();
    out->echo_ = &connection->Echo();
    out->stream_ = PulseStream::Open(std::move(connection), setup, result);
    if (!out->stream_) return nullptr;
    return out;
}

// On the loop's thread.
void PulseWaveOut::Writable(pa_stream* stream, std::size_t bytes, void* self) {
    auto* out = static_cast<PulseWaveOut*>(self);
    Shared& shared = out->shared_;
    bool wake = false;
    // The server asks for what fills its queue to tlength; what it holds is tlength less what
    // it asked for and was not given. Only enough to hold PlaybackHeldMs goes.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
        const std::size_t queued = granted->tlength > bytes ? granted->tlength - bytes : 0;
        bytes = out->heldBytes_ > queued ? out->heldBytes_ - queued : 0;
    }
    while (bytes >= out->frameBytes_) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) break;
        size = std::min(size, bytes);
        size -= size % out->frameBytes_;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            break;
        }
        auto* samples = static_cast<std::int16_t*>(data);
        double gain;
        {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(shared.lock);
            shared.playout.Pull(samples, size / out->frameBytes_, now);
            if (shared.playout.Consumed() >= shared.wakeAt) {
                if (!shared.finishedSince) shared.finishedSince = now;
                wake =
                    wake || now - *shared.finishedSince >= std::chrono::milliseconds(FinishLateMs);
            }
            gain = shared.gain;
        }
        if (gain != 1.0) Scale(samples, size / 2, gain);
        const DevicePcm& pcm = out->coder_->Pcm();
        out->echo_->Rendered(stream, samples, size / out->frameBytes_, pcm.sampleRate,
                             pcm.channels);
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
        bytes -= size;
    }
    if (wake) out->waker_.Post();
}

// On the loop's thread.
void PulseWaveOut::RanDry(pa_stream*, void* self) {
    static_cast<PulseWaveOut*>(self)->ranDry_.fetch_add(1, std::memory_order_relaxed);
}

MMRESULT PulseWaveOut::Write(WAVEHDR* header) {
    if (!stream_->Alive()) return MMSYSERR_NODRIVER;
    const std::vector<std::uint8_t> pcm = DecodeBuffer(
        *coder_, reinterpret_cast<const std::uint8_t*>(header->lpData), header->dwBufferLength);
    const std::vector<std::int16_t> samples =
        voice::ToSamples(coder_->Pcm(), pcm.data(), pcm.size());
    std::uint64_t end;
    {
        std::lock_guard lock(shared_.lock);
        shared_.playout.Push(samples.data(), samples.size() * 2 / frameBytes_,
                             std::chrono::steady_clock::now());
        end = shared_.playout.Consumed() + shared_.playout.Level();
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
    f.serverMs = stream_->LatencyMs();
    f.serverRanDry = ranDry_.load(std::memory_order_relaxed);
    return f;
}

} // namespace vorela::wave
