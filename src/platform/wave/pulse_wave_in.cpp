// SPDX-License-Identifier: GPL-3.0-or-later
// Capture: the server delivers the default source to the read callback in fragments as long as
// the buffer at the head of the queue when the device starts (a telephone's 40 ms; 10 ms until
// a buffer is known), which appends them to the shared store and wakes the UI thread once the
// store holds enough to complete the head buffer (or once a long buffer's worth piles up), so a
// telephone's 40 ms buffers cost the sound thread one wake-up each and the UI thread one. The UI
// thread codes whole blocks straight into the queued buffers and returns each one as soon as it has
// no room for another block. Recorded sound that finds no buffer queued waits a little
// (MaxWaitingCaptureMs); beyond that the oldest is lost, as on any device that has nowhere to put
// it.
//
// With the echo cancellation switch on, the read callback first runs the voice processing on
// each fragment, so that the echo of the speaker, the noise and the level are dealt with before
// anything is coded; it gives back whole 10 ms chunks at once, so a fragment made of them
// reaches the store whole, with no delay. It starts afresh with each Start, and a stream the
// server moves to another device or that loses sound for a while just goes on: the canceller
// finds the new path by itself.
#include "platform/wave/pulse_wave_in.h"

#include <algorithm>
#include <bit>

#include "platform/wave/pulse_driver.h"

namespace vorela::wave {

static_assert(std::endian::native == std::endian::little, "the streams carry S16LE");

namespace {

constexpr char StreamName[] = "Call: microphone";

} // namespace

PulseWaveIn::PulseWaveIn(std::unique_ptr<Coder> coder, NoticeTarget notices)
    : coder_(std::move(coder)), notices_(std::move(notices)), waker_([this] { Service(); }) {
    const DevicePcm& pcm = coder_->Pcm();
    samplesPerBlock_ = coder_->PcmBlockBytes() / (pcm.bitsPerSample / 8u);
    maxWaitingSamples_ =
        std::max<std::size_t>(1, std::size_t{pcm.sampleRate} * MaxWaitingCaptureMs / 1000) *
        pcm.channels;
}

PulseWaveIn::~PulseWaveIn() {
    if (!stream_) return;
    PulseConnection::Lock lock(stream_->Connection());
    echo_->Detach(processing_.get());
}

std::unique_ptr<PulseWaveIn> PulseWaveIn::Open(std::shared_ptr<PulseConnection> connection,
                                               std::unique_ptr<Coder> coder, NoticeTarget notices,
                                               MMRESULT* result) {
    std::unique_ptr<PulseWaveIn> in(new PulseWaveIn(std::move(coder), std::move(notices)));
    const DevicePcm& pcm = in->coder_->Pcm();
    if (EchoCancellation()) {
        in->processing_ = std::make_unique<voice::VoiceProcessing>(pcm.sampleRate, pcm.channels);
        if (!in->processing_->Active()) in->processing_.reset();
    }
    const std::uint32_t frameBytes = 2u * pcm.channels;
    StreamSetup setup;
    setup.capture = true;
    setup.sampleRate = pcm.sampleRate;
    setup.channels = pcm.channels;
    setup.attributes.maxlength = UINT32_MAX;
    setup.attributes.tlength = UINT32_MAX;
    setup.attributes.prebuf = UINT32_MAX;
    setup.attributes.minreq = UINT32_MAX;
    setup.attributes.fragsize =
        std::max<std::uint32_t>(1, pcm.sampleRate * CaptureFragmentMs / 1000) * frameBytes;
    // Paused until the component starts it; the latency flags make the server honour fragsize.
    setup.flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    setup.mediaName = StreamName;
    setup.request = &PulseWaveIn::Readable;
    setup.userdata = in.get();
    in->echo_ = &connection->Echo();
    in->stream_ = PulseStream::Open(std::move(connection), setup, result);
    if (!in->stream_) return nullptr;
    if (in->processing_) {
        PulseConnection::Lock lock(in->stream_->Connection());
        in->echo_->Attach(in->processing_.get());
    }
    return in;
}

// On the loop's thread.
void PulseWaveIn::Readable(pa_stream* stream, std::size_t, void* self) {
    auto* in = static_cast<PulseWaveIn*>(self);
    Shared& shared = in->shared_;
    bool wake = false;
    // Until peek finds nothing more; each call into the library costs a system call of its own
    // (its check for a fork), and the server may hand sound over a few ms at a time.
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (data) { // else a hole in the recording: nothing to keep
            const auto* samples = static_cast<const std::int16_t*>(data);
            std::size_t count = bytes / 2;
            if (in->processing_) {
                in->echo_->Release();
                in->processed_.clear();
                in->processing_->Capture(samples, count / in->coder_->Pcm().channels,
                                         in->echo_->DelayMs(stream), in->processed_);
                samples = in->processed_.data();
                count = in->processed_.size();
            }
            std::lock_guard lock(shared.lock);
            if (shared.running) {
                shared.store.insert(shared.store.end(), samples, samples + count);
                if (shared.store.size() > in->maxWaitingSamples_)
                    shared.store.erase(shared.store.begin(),
                                       shared.store.end() -
                                           static_cast<std::ptrdiff_t>(in->maxWaitingSamples_));
                // A buffer longer than the store may hold is filled piece by piece.
                wake = shared.wakeAt != SIZE_MAX &&
                       (shared.store.size() >= shared.wakeAt ||
                        shared.store.size() >= in->maxWaitingSamples_ / 2);
            }
        }
        pa_stream_drop(stream);
    }
    if (wake) in->waker_.Post();
}

MMRESULT PulseWaveIn::Add(WAVEHDR* header) {
    if (!stream_->Alive()) return MMSYSERR_NODRIVER;
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    queue_.push_back(header);
    if (running_) Service(); // sound may be waiting for it
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveIn::Start() {
    if (!stream_->Alive()) return MMSYSERR_NODRIVER;
    if (running_) return MMSYSERR_NOERROR;
    coder_->ResetEncoder();
    pcm_.clear();
    if (processing_) {
        PulseConnection::Lock lock(stream_->Connection());
        processing_->Reset();
    }
    {
        std::lock_guard lock(shared_.lock);
        shared_.store.clear();
        shared_.running = true;
        shared_.wakeAt = SamplesToFillHead();
    }
    running_ = true;
    if (const std::uint32_t bytes = FragmentBytes()) stream_->SetFragmentBytes(bytes);
    stream_->Cork(false, false);
    return MMSYSERR_NOERROR;
}

void PulseWaveIn::Reset() {
    if (running_) {
        // What was recorded before the reset still goes into the buffers it fits.
        {
            std::lock_guard lock(shared_.lock);
            pcm_.insert(pcm_.end(), shared_.store.begin(), shared_.store.end());
            shared_.store.clear();
            shared_.running = false;
            shared_.wakeAt = SIZE_MAX;
        }
        Deliver();
        running_ = false;
        stream_->Cork(true, true);
    }
    pcm_.clear();
    // Whatever is in a buffer already stays there and is counted in dwBytesRecorded.
    while (!queue_.empty()) {
        WAVEHDR* header = queue_.front();
        queue_.pop_front();
        notices_.Finish(MM_WIM_DATA, header);
    }
}

void PulseWaveIn::Service() {
    if (!running_) return;
    for (;;) {
        {
            std::lock_guard lock(shared_.lock);
            pcm_.insert(pcm_.end(), shared_.store.begin(), shared_.store.end());
            shared_.store.clear();
        }
        Deliver();
        const std::size_t wakeAt = SamplesToFillHead();
        std::lock_guard lock(shared_.lock);
        shared_.wakeAt = wakeAt;
        if (shared_.store.size() < wakeAt) return;
    }
}

std::uint32_t PulseWaveIn::FragmentBytes() const {
    if (queue_.empty()) return 0;
    const DevicePcm& pcm = coder_->Pcm();
    const std::size_t blocks = queue_.front()->dwBufferLength / coder_->BlockBytes();
    const std::size_t frames = blocks * samplesPerBlock_ / pcm.channels;
    // The processing gives back whole chunks only: a buffer that is not made of them keeps the
    // small fragments, or its last chunk would wait for the next fragment.
    if (frames == 0 || (processing_ && frames % processing_->ChunkFrames() != 0)) return 0;
    // A long buffer is filled piece by piece from smaller fragments, so that no fragment
    // overruns what the store may hold.
    if (frames * 1000 > std::size_t{pcm.sampleRate} * MaxCaptureFragmentMs) return 0;
    return static_cast<std::uint32_t>(frames * 2u * pcm.channels);
}

std::size_t PulseWaveIn::SamplesToFillHead() const {
    if (queue_.empty()) return SIZE_MAX;
    const WAVEHDR* head = queue_.front();
    const std::size_t room = (head->dwBufferLength - head->dwBytesRecorded) / coder_->BlockBytes();
    const std::size_t wanted = room * samplesPerBlock_;
    return wanted > pcm_.size() ? wanted - pcm_.size() : 1;
}

void PulseWaveIn::Deliver() {
    const std::size_t block = coder_->BlockBytes();
    const bool narrow = coder_->Pcm().bitsPerSample == 8;
    std::size_t used = 0;
    while (pcm_.size() - used >= samplesPerBlock_) {
        const std::size_t recorded = (pcm_.size() - used) / samplesPerBlock_;
        if (queue_.empty()) {
            const std::size_t keep =
                std::max<std::size_t>(1, maxWaitingSamples_ / samplesPerBlock_);
            if (recorded > keep) used += (recorded - keep) * samplesPerBlock_;
            break;
        }
        WAVEHDR* header = queue_.front();
        const std::size_t room = (header->dwBufferLength - header->dwBytesRecorded) / block;
        const std::size_t blocks = std::min(room, recorded);
        const std::size_t samples = blocks * samplesPerBlock_;
        const auto* pcm = reinterpret_cast<const std::uint8_t*>(pcm_.data() + used);
        if (narrow) {
            narrow_.resize(samples);
            voice::ToUnsigned8(pcm_.data() + used, samples, narrow_.data());
            pcm = narrow_.data();
        }
        coder_->Encode(pcm, blocks,
                       reinterpret_cast<std::uint8_t*>(header->lpData) + header->dwBytesRecorded);
        header->dwBytesRecorded += static_cast<std::uint32_t>(blocks * block);
        used += samples;
        if (header->dwBufferLength - header->dwBytesRecorded < block) {
            queue_.pop_front();
            notices_.Finish(MM_WIM_DATA, header);
        }
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
}

CaptureFigures PulseWaveIn::Figures() const {
    CaptureFigures f;
    f.serverMs = stream_->LatencyMs();
    const DevicePcm& pcm = coder_->Pcm();
    f.processingMs = 0;
    if (processing_) {
        PulseConnection::Lock lock(stream_->Connection());
        f.processingMs =
            static_cast<double>(processing_->WaitingFrames()) * 1000.0 / pcm.sampleRate +
            processing_->LibraryDelayMs();
    }
    return f;
}

} // namespace vorela::wave
