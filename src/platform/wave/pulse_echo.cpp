// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/pulse_echo.h"

#include <algorithm>

#include <pulse/timeval.h>

namespace vorela::wave {

namespace {

// A stream's latency as the server reports it, in µs; 0 while it has no timing yet. A capture
// stream's figure is how long ago the first sound waiting in it was recorded, a playback
// stream's how long a sample written now waits until it is heard.
pa_usec_t Latency(pa_stream* stream) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (!stream || pa_stream_get_latency(stream, &usec, &negative) < 0 || negative) return 0;
    return usec;
}

} // namespace

void EchoLink::Rendered(pa_stream* playback, const std::int16_t* samples, std::size_t frames,
                        std::uint32_t rate, std::uint16_t channels, double queuedMs) {
    if (playback != playback_) {
        held_.clear();
        head_ = 0;
    }
    playback_ = playback;
    if (!processing_ || rate != processing_->SampleRate() || channels != processing_->Channels())
        return;
    if (head_ == held_.size()) {
        held_.clear();
        head_ = 0;
        firstAt_ = Clock::now() + std::chrono::microseconds(
                                      static_cast<std::int64_t>(std::max(0.0, queuedMs) * 1000));
    }
    held_.insert(held_.end(), samples, samples + frames * channels);
}

void EchoLink::Release() {
    if (!processing_ || head_ == held_.size()) return;
    const std::uint32_t channels = processing_->Channels();
    const double perUs = processing_->SampleRate() / 1e6;
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - firstAt_).count();
    if (since < 0) return;
    const auto due = std::min<std::size_t>((held_.size() - head_) / channels,
                                           static_cast<std::size_t>(since * perUs) + 1);
    processing_->Render(held_.data() + head_, due);
    head_ += due * channels;
    firstAt_ += std::chrono::microseconds(static_cast<std::int64_t>(due / perUs));
    if (head_ == held_.size() || head_ > held_.size() / 2) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

int EchoLink::DelayMs(pa_stream* capture) const {
    // What waits in the server's queue and is still held here does not count: it goes to the
    // processing when it leaves the queue.
    const double heldUs = processing_ && head_ < held_.size()
                              ? static_cast<double>(held_.size() - head_) /
                                    processing_->Channels() / processing_->SampleRate() * 1e6
                              : 0.0;
    const double playbackUs = std::max(0.0, static_cast<double>(Latency(playback_)) - heldUs);
    return static_cast<int>((playbackUs + static_cast<double>(Latency(capture))) /
                            PA_USEC_PER_MSEC);
}

} // namespace vorela::wave
