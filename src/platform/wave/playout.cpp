/*
 * Keeps waiting sound in one vector read from a moving head. Pull, Reset and an overfull Push all
 * take frames off the front through Drop, which moves the head and the consumed count together.
 */
#include "platform/wave/playout.h"

#include <algorithm>
#include <cstring>

#include "platform/wave/pulse_driver.h"

namespace vorela::wave {

// Both limits are at least 1; zero channels would make Level divide by zero.
Playout::Playout(std::uint32_t sampleRate, std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(1, channels)),
      maxFrames_(std::max<std::size_t>(1, std::size_t{sampleRate} * MaxWaitingPlaybackMs / 1000)) {}

void Playout::Push(const std::int16_t* frames, std::size_t count,
                   std::chrono::steady_clock::time_point) {
    if (count > maxFrames_) { // only the newest part of an oversized push can wait
        // The skipped frames never enter the queue, yet count as consumed so the total still
        // matches what was pushed.
        consumed_ += count - maxFrames_;
        frames += (count - maxFrames_) * channels_;
        count = maxFrames_;
    }
    // With a cap of 100, 90 waiting and 30 pushed, the oldest 20 go.
    if (Level() + count > maxFrames_) Drop(Level() + count - maxFrames_);
    // Move what waits to the front before the vector grows, so it never keeps played sound.
    if (head_ > 0 && samples_.size() + count * channels_ > samples_.capacity()) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    samples_.insert(samples_.end(), frames, frames + count * channels_);
}

void Playout::Pull(std::int16_t* out, std::size_t count, std::chrono::steady_clock::time_point) {
    const std::size_t taken = std::min(count, Level());
    // An empty vector may have a null data pointer, which memcpy must not get.
    if (taken) std::memcpy(out, samples_.data() + head_, taken * channels_ * sizeof(std::int16_t));
    std::fill(out + taken * channels_, out + count * channels_, std::int16_t{0});
    Drop(taken);
}

void Playout::Reset() {
    Drop(Level());
}

void Playout::Drop(std::size_t frames) {
    head_ += frames * channels_;
    consumed_ += frames;
    if (head_ == samples_.size()) {
        samples_.clear();
        head_ = 0;
    }
}

} // namespace vorela::wave
