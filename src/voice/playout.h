// SPDX-License-Identifier: GPL-3.0-or-later
// The playout: what waits between the played buffers and the speaker, kept short and whole.
//
//   Push (one decoded buffer) --> queue --Pull (the device asks)--> speaker
//                                   |  held near a target that follows the arrivals' jitter;
//                                   |  a standing surplus taken out, a cap above it all;
//                                   `- ran dry: fill-in from the concealer in place of silence
//
// The target is the headroom a datagram finds when it arrives: the sound still waiting ahead
// of it, plus how late it came against the stream's rhythm (ArrivalJitter). It is set to the
// recent spread of lateness plus a small margin, between MinTargetMs and MaxTargetMs, so that
// nearly every datagram arrives before the speaker needs it and little more waits than that.
// What waits is counted less what the device has played since it last asked, which reads short
// by up to one pull (the device may not need the datagram before its next pull but one): the
// target is kept with that much to spare.
//
// - Surplus: when the headroom of every datagram over SurplusWindow stayed more than
//   HysteresisMs above the target, the excess (at most MaxDiscardMs at a time, at most once per
//   DiscardSpacing) is taken out: from a quiet stretch as it reaches the head of the queue if
//   one comes within QuietWait, else with a CrossFadeMs cross-fade at a point where the sound
//   before and after the cut match best. A sender stall, a burst or a sender whose clock runs fast
//   is worked off so, within about a second.
// - Start: the first pull that finds sound (after construction or Reset) keeps only the newest
//   target plus one datagram of it and drops the rest: the components' start-up cushion.
// - Cap: a push that leaves more than CapMs waiting drops the oldest down to the target plus
//   that datagram at once.
// - Gap: when the queue runs dry the concealer fills in (see concealment.h). When sound arrives
//   again, the fill-in goes on until the headroom is back where it was before the gap (at
//   least the target): after a lost datagram the next one plays exactly where it would have,
//   so the fill-in is exactly as long as the sound lost and the delay does not move.
//
// Not thread-safe: the driver calls it under its own lock, from whichever thread it likes.
// Pull does no allocation once it has seen its largest request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "voice/arrivals.h"
#include "voice/concealment.h"

namespace vorela::voice {

class Playout {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::uint32_t MinTargetMs = 2;
    static constexpr std::uint32_t MaxTargetMs = 120;
    static constexpr std::uint32_t InitialTargetMs = 20; // until the jitter is known
    static constexpr std::uint32_t JitterMarginMs = 2;
    static constexpr std::uint32_t HysteresisMs = 10;
    static constexpr std::uint32_t MaxDiscardMs = 120;
    static constexpr std::uint32_t CapMs = 250;
    static constexpr std::uint32_t CrossFadeMs = 3;
    static constexpr std::chrono::milliseconds SurplusWindow{500};
    static constexpr std::chrono::milliseconds DiscardSpacing{200};
    static constexpr std::chrono::milliseconds QuietWait{200};
    // A frame whose samples all stay within this is quiet enough to drop unheard.
    static constexpr std::int16_t QuietAmplitude = 256;

    // 16-bit signed samples, channels interleaved.
    Playout(std::uint32_t sampleRate, std::uint16_t channels);

    // The sound of one played buffer, already decoded, arrives at `now`.
    void Push(const std::int16_t* frames, std::size_t count, TimePoint now);
    // The device asks for `count` frames at `now`: all of them are written, from the queue,
    // fill-in or silence (before any sound came).
    void Pull(std::int16_t* out, std::size_t count, TimePoint now);

    // Frames of pushed sound that have left the queue, played or discarded; never decreases.
    // Reset drops what waits, and those frames count as consumed too, so right after Reset
    // Consumed() equals every frame ever pushed: a driver finishes a written buffer once
    // Consumed() reaches the count of frames pushed up to its end.
    std::uint64_t Consumed() const { return played_ + discarded_; }
    // Frames waiting now.
    std::size_t Level() const { return frames_; }
    // Frames a datagram's first sound waited for in the playout: what was ahead of the last
    // one pushed (fill-in included, less what the device played since it last asked). A
    // datagram's sound plays in step with how it was recorded, so this, not the level between
    // arrivals (which sinks by a whole datagram from one to the next), is the playout's share
    // of the delay.
    double AheadAtLastPush() const { return aheadAtPush_; }
    // Drops everything waiting and starts over as if new (the counters go on).
    void Reset();

    // What the playout aims for and did, in frames; for tests and the bench.
    std::size_t Target() const { return target_; }
    std::size_t Cap() const { return capFrames_; }
    std::uint64_t Pushed() const { return pushed_; }
    std::uint64_t Played() const { return played_; }
    std::uint64_t Discarded() const { return discarded_; }
    // Frames of fill-in given in place of missing sound, once sound had started.
    std::uint64_t Concealed() const { return concealed_; }
    // Frames of silence given before any sound came (after construction or Reset).
    std::uint64_t Silent() const { return silent_; }

private:
    struct Sample {
        TimePoint at;
        double headroom; // frames
    };

    std::size_t Frames(std::uint32_t ms) const;
    std::int16_t* At(std::size_t frame) { return buffer_.data() + head_ + frame * channels_; }
    void Append(const std::int16_t* frames, std::size_t count);
    void DropOldest(std::size_t count);
    // Takes frames out at the head, blending the sound before and after the cut over `fade`
    // frames; the length is chosen in [shortest, longest] where the two match best. Returns
    // the frames taken out (0 when the queue is too short).
    std::size_t Cut(std::size_t shortest, std::size_t longest, std::size_t fade);
    void Taken(std::size_t frames, TimePoint now);
    double SincePull(TimePoint now) const;
    double Headroom(TimePoint now, double lateness) const;
    void Observe(TimePoint now, double lateness);
    void DiscardSurplus(std::size_t pulling, TimePoint now);
    void CutQuietHead(std::size_t pulling, TimePoint now);
    void Restart(TimePoint now);

    std::uint32_t rate_;
    std::uint16_t channels_;
    std::size_t capFrames_;
    std::size_t fadeFrames_;
    std::size_t pitchFrames_; // how far a cut may move to match the sound on both sides

    std::vector<std::int16_t> buffer_; // the queue, from head_, frames_ frames
    std::size_t head_ = 0;
    std::size_t frames_ = 0;

    Concealer concealer_;
    ArrivalJitter jitter_;

    std::size_t target_;
    bool started_ = false;  // sound has been played since construction or Reset
    bool dry_ = false;      // the queue ran dry since the last push
    std::size_t extra_ = 0; // frames of fill-in still to play before the queue
    std::size_t lastCount_ = 0;
    TimePoint lastPull_{};
    std::deque<Sample> samples_;
    TimePoint windowStart_{};
    std::optional<double> headroom_;
    std::size_t pending_ = 0; // surplus frames to take out
    double aheadAtPush_ = 0;
    TimePoint pendingSince_{};
    std::optional<TimePoint> lastDiscard_;

    std::uint64_t pushed_ = 0;
    std::uint64_t played_ = 0;
    std::uint64_t discarded_ = 0;
    std::uint64_t concealed_ = 0;
    std::uint64_t silent_ = 0;
};

} // namespace vorela::voice
