// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/voiceprocessing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <tuple>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace vorela::voice {

namespace {

// The library's range for the echo's delay; outside it, it would clip the figure and warn.
constexpr int MaxDelayMs = 500;
constexpr float SampleScale = 32768.0f;
// The library resamples any rate to its own, but aborts the process on chunks too short for
// its resampler (1000 Hz already): it gets only the span of its own rates.
constexpr std::uint32_t MinRate = 8000;
constexpr std::uint32_t MaxRate = 48000;

// The level control steers a microphone volume from 0 to 255. The program plays that volume
// itself, on the recorded samples, so that the user's own setting on the sound server is left
// alone: 128 passes the sound as it is, each step up or down is a quarter of a dB, which spans
// -32 dB to +31.75 dB.
constexpr int MaxVolume = 255;
constexpr int UnityVolume = 128;
constexpr double DbPerVolumeStep = 0.25;

std::unique_ptr<webrtc::AudioProcessing> MakeLibrary() {
    webrtc::Config config;
    // The full canceller, not the mobile one: it suits a computer's speakers and microphone,
    // and the mobile one left the echo of speech only 6 to 25 dB down through a sound server.
    // Its long filter (128 ms instead of 48 ms at 16 kHz) with its more careful delay handling
    // covers what the driver's figure leaves out: the sound server's own share of the path and
    // whatever a device adds that it does not report.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    // It places the echo by the driver's figure, steadied in Capture, not by its own estimate
    // from the two signals: on speech through PipeWire's pulse server that estimate moved now
    // and then, and each move cost the filter what it had learned (the echo came out 29 to
    // 38 dB down, against 32 to 40 dB by the figure).
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    // The level control that follows a loudness estimate of the talker: it brings a quiet or a
    // loud microphone to a normal level within a few seconds, where the plain digital one took
    // some twenty seconds. It starts from the volume that passes the sound unchanged.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(true, UnityVolume));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return nullptr;

    apm->high_pass_filter()->Enable(true);

    webrtc::EchoCancellation& echo = *apm->echo_cancellation();
    // Playback and capture of one device share a clock; the delay estimate follows the rest.
    echo.enable_drift_compensation(false);
    // Beyond what the filter takes out, the lowest level of suppression leaves a talker heard
    // best while the other side talks too; in a room with reflections and a speaker that
    // distorts, the higher levels took out no more echo while the other side alone talked.
    echo.set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
    echo.Enable(true);

    webrtc::NoiseSuppression& noise = *apm->noise_suppression();
    noise.set_level(webrtc::NoiseSuppression::kHigh);
    noise.Enable(true);

    // It steers a volume (see MaxVolume), and its digital stage compresses and limits what
    // comes out to peaks 3 dB below full scale.
    webrtc::GainControl& gain = *apm->gain_control();
    gain.set_mode(webrtc::GainControl::kAdaptiveAnalog);
    gain.set_analog_level_limits(0, MaxVolume);
    gain.set_target_level_dbfs(3);
    gain.enable_limiter(true);
    gain.Enable(true);
    return apm;
}

} // namespace

// The library with the layout of both streams and room for one chunk, one plane per channel,
// since its float interface takes channels apart.
struct VoiceProcessing::Library {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream;
    std::vector<std::vector<float>> planes;
    std::vector<float*> planePointers;
    // The volume the level control asked for, and the gain it stands for.
    int volume = UnityVolume;
    float volumeGain = 1.0f;

    void SetVolume(int level) {
        volume = std::clamp(level, 0, MaxVolume);
        volumeGain =
            static_cast<float>(std::pow(10.0, (volume - UnityVolume) * DbPerVolumeStep / 20.0));
    }

    void Deinterleave(const std::int16_t* chunk, float gain = 1.0f) {
        const std::size_t channels = planes.size();
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < stream.num_frames(); ++i)
                planes[c][i] =
                    std::clamp(chunk[i * channels + c] * gain / SampleScale, -1.0f, 1.0f);
    }
    void Interleave(std::int16_t* chunk) const {
        const std::size_t channels = planes.size();
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < stream.num_frames(); ++i) {
                const float scaled = std::round(planes[c][i] * SampleScale);
                chunk[i * channels + c] =
                    static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
            }
    }
};

VoiceProcessing::VoiceProcessing(std::uint32_t sampleRate, std::uint16_t channels)
    : rate_(sampleRate), channels_(channels) {
    if (sampleRate < MinRate || sampleRate > MaxRate || channels < 1 || channels > 2) return;
    const webrtc::StreamConfig stream(static_cast<int>(sampleRate), channels);
    chunk_ = stream.num_frames();
    auto library = std::make_unique<Library>();
    library->apm = MakeLibrary();
    library->stream = stream;
    if (!library->apm) return;
    webrtc::ProcessingConfig layout;
    for (webrtc::StreamConfig* s :
         {&layout.input_stream(), &layout.output_stream(), &layout.reverse_input_stream(),
          &layout.reverse_output_stream()})
        *s = stream;
    if (library->apm->Initialize(layout) != webrtc::AudioProcessing::kNoError) return;
    library->planes.assign(channels, std::vector<float>(chunk_));
    for (auto& plane : library->planes)
        library->planePointers.push_back(plane.data());
    apm_ = std::move(library);
    ForgetPending();
}

VoiceProcessing::~VoiceProcessing() = default;

double VoiceProcessing::LibraryDelayMs() const {
    if (!Active()) return 0;
    // 19.9 ms at 8000 Hz; 14.2 to 15.3 ms at the rates it resamples to its own.
    return rate_ == MinRate ? 20.0 : 15.0;
}

void VoiceProcessing::ForgetPending() {
    renderPending_.clear();
    capturePending_.clear();
    delayCount_ = delayNext_ = 0;
    rendered_ = captured_ = 0;
}

void VoiceProcessing::RecordDelay(int delayMs) {
    delays_[delayNext_] = delayMs;
    delayNext_ = (delayNext_ + 1) % delays_.size();
    delayCount_ = std::min(delayCount_ + 1, delays_.size());
}

int VoiceProcessing::SteadyDelay() const {
    std::array<int, std::tuple_size_v<decltype(delays_)>> sorted;
    std::copy_n(delays_.begin(), delayCount_, sorted.begin());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(delayCount_ / 2);
    std::nth_element(sorted.begin(), middle,
                     sorted.begin() + static_cast<std::ptrdiff_t>(delayCount_));
    return *middle;
}

void VoiceProcessing::Reset() {
    if (!Active()) return;
    apm_->apm->Initialize();
    apm_->SetVolume(UnityVolume);
    ForgetPending();
}

void VoiceProcessing::Render(const std::int16_t* frames, std::size_t count) {
    if (!Active()) return;
    rendered_ += count;
    const std::size_t chunkSamples = chunk_ * channels_;
    const std::int16_t* from = frames;
    const std::int16_t* const end = frames + count * channels_;
    while (from != end) {
        const std::size_t take =
            std::min<std::size_t>(chunkSamples - renderPending_.size(), end - from);
        renderPending_.insert(renderPending_.end(), from, from + take);
        from += take;
        if (renderPending_.size() < chunkSamples) break;
        apm_->Deinterleave(renderPending_.data());
        float* const* planes = apm_->planePointers.data();
        // A chunk the library refuses only leaves the canceller without that bit of reference.
        apm_->apm->ProcessReverseStream(planes, apm_->stream, apm_->stream, planes);
        renderPending_.clear();
    }
}

void VoiceProcessing::Capture(const std::int16_t* frames, std::size_t count, int delayMs,
                              std::vector<std::int16_t>& out) {
    if (!Active()) {
        out.insert(out.end(), frames, frames + count * channels_);
        return;
    }
    if (count == 0) return;
    // The driver's figure moves with how far the speaker's sound runs ahead of the
    // microphone's, which is known here to the frame; only the rest is steadied.
    const auto aheadMs =
        static_cast<int>(std::lround(static_cast<double>(rendered_ - captured_) * 1000.0 / rate_));
    RecordDelay(delayMs - aheadMs);
    // The median only once a chunk is complete: a server that hands over a few ms at a time
    // calls here several times a chunk.
    std::optional<int> steadyMs;
    captured_ += count;
    const std::size_t chunkSamples = chunk_ * channels_;
    // Where the chunk being filled starts, in frames from the first of `frames`: before it
    // when part of it came with an earlier call.
    long long chunkStart = -static_cast<long long>(capturePending_.size() / channels_);
    const auto renderWaiting = static_cast<long long>(renderPending_.size() / channels_);
    const std::int16_t* from = frames;
    const std::int16_t* const end = frames + count * channels_;
    while (from != end) {
        const std::size_t take =
            std::min<std::size_t>(chunkSamples - capturePending_.size(), end - from);
        capturePending_.insert(capturePending_.end(), from, from + take);
        from += take;
        if (capturePending_.size() < chunkSamples) break;
        // The library wants the time until the first frame of the speaker's last analysed
        // chunk is heard plus the time since the first frame of this chunk was recorded. The
        // driver measures the first to the next frame it hands over, which follows the partial
        // chunk still waiting here and the analysed chunk itself, and the second from the first
        // of `frames`, where this chunk may start earlier or later.
        const long long shift = static_cast<long long>(chunk_) + renderWaiting + chunkStart;
        if (!steadyMs) steadyMs = SteadyDelay() + aheadMs;
        const int chunkDelay =
            *steadyMs - static_cast<int>(std::llround(shift * 1000.0 / static_cast<double>(rate_)));
        ProcessChunk(capturePending_.data(), chunkDelay);
        out.insert(out.end(), capturePending_.begin(), capturePending_.end());
        capturePending_.clear();
        chunkStart += static_cast<long long>(chunk_);
    }
}

void VoiceProcessing::ProcessChunk(std::int16_t* chunk, int delayMs) {
    webrtc::AudioProcessing& apm = *apm_->apm;
    // The volume goes on before everything else, as a microphone's own would: a loud talker
    // turned up clips, which the level control sees and turns down again.
    apm_->Deinterleave(chunk, apm_->volumeGain);
    apm.set_stream_delay_ms(std::clamp(delayMs, 0, MaxDelayMs));
    apm.gain_control()->set_stream_analog_level(apm_->volume);
    float* const* planes = apm_->planePointers.data();
    // Should the library refuse a chunk, it goes out as it was recorded.
    if (apm.ProcessStream(planes, apm_->stream, apm_->stream, planes) !=
        webrtc::AudioProcessing::kNoError)
        return;
    apm_->SetVolume(apm.gain_control()->stream_analog_level());
    apm_->Interleave(chunk);
}

} // namespace vorela::voice
