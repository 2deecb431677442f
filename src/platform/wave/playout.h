// What waits for the speaker: the sound of the written playback buffers, as 16-bit frames, from
// the moment a buffer is written until the sound server asks for it.
//
// This one is a plain bounded queue: Pull hands out the oldest frames and pads with silence when
// the queue runs dry, so the stream never stops; Push drops the oldest waiting frames once more
// than MaxWaitingPlaybackMs would wait. Consumed counts every pushed frame that has left the queue,
// played or dropped, which is what the driver finishes its buffers by.
//
// Not thread-safe: the playback device calls it from the UI thread (Push, Reset) and from the
// sound server's thread (Pull) under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorela::wave {

class Playout {
public:
    Playout(std::uint32_t sampleRate, std::uint16_t channels);

    // Queues `count` frames (count * channels samples) from `frames`.
    void Push(const std::int16_t* frames, std::size_t count,
              std::chrono::steady_clock::time_point now);
    // Fills all `count` frames at `out`: the oldest waiting frames, then silence.
    void Pull(std::int16_t* out, std::size_t count, std::chrono::steady_clock::time_point now);

    // Frames of pushed sound that have left the queue (played or dropped) since construction.
    std::uint64_t Consumed() const { return consumed_; }
    // Frames waiting.
    std::size_t Level() const { return (samples_.size() - head_) / channels_; }
    // Drops everything waiting; it counts as consumed.
    void Reset();

private:
    void Drop(std::size_t frames);

    std::uint16_t channels_;
    std::size_t maxFrames_;
    std::vector<std::int16_t> samples_; // waiting from head_ on
    std::size_t head_ = 0;
    std::uint64_t consumed_ = 0;
};

} // namespace vorela::wave
