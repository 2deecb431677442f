// SPDX-License-Identifier: GPL-3.0-or-later
// The playout: what waits between the played buffers and the speaker, kept short and whole.
//
//   Push (one decoded buffer) --> queue --Pull (the device asks)--> speaker
//                                   |  held near a target that follows the arrivals' jitter,
//                                   |  steered there by stretching or squeezing time a little;
//                                   |  a cap above it all;
//                                   `- ran dry: fill-in from the concealer in place of silence
//
// The target is the headroom a datagram finds when it arrives: the sound still waiting ahead
// of it, plus how late it came against the stream's rhythm (ArrivalJitter). It is set to the
// spread of lateness the arrivals have shown plus a small margin, between MinTargetMs and
// MaxTargetMs, so that nearly every datagram arrives before the speaker needs it and little
// more waits than that. What waits is counted less what the device has played since it last
// asked, which reads short by up to one pull (the device may not need the datagram before its
// next pull but one): the target is kept with that much to spare.
//
// - Steering: the headroom that every datagram of the last SurplusWindow found at least, and
//   the one that half of the latest few found, are compared with the target. The least more than
//   SurplusBandMs above it, the sound is squeezed: a
//   quiet stretch at the head of the queue is cut out, else one pitch period (the length at
//   which the sound best repeats itself, LongestPitchMs at most) is folded into the one after
//   it by an overlap-add. The median more than ShortfallBandMs below it, the sound is
//   stretched: a pitch
//   period is played twice, its repeat blended in the same way. One such step at a time, each
//   followed by a stretch of plain sound that is the longer the nearer the target is (the pace
//   runs from about a tenth faster or slower to twice as fast for a large surplus), so a burst,
//   a stall, a target that moved or a sender whose clock runs fast or slow is worked off
//   without a gap and without cutting speech. A step never takes the headroom past the target
//   by more than the other band, so steering does not swing.
// - Start: the first pull that finds sound (after construction or Reset) keeps only the newest
//   target plus one datagram of it and drops the rest: the components' start-up cushion.
// - Cap: a push that leaves more than CapMs waiting drops the oldest down to the target plus
//   that datagram at once (with a CrossFadeMs blend where the sound before and after matches
//   best): the only cut into speech.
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
    static constexpr std::uint32_t SurplusBandMs = 4;
    // Less than JitterMarginMs: the latest datagrams the target allows for still find sound.
    static constexpr std::uint32_t ShortfallBandMs = 1;
    static constexpr std::uint32_t CapMs = 250;
    static constexpr std::uint32_t CrossFadeMs = 3;
    static constexpr std::uint32_t ShortestPitchMs = 2; // about 400 Hz
    static constexpr std::uint32_t LongestPitchMs = 15; // about 66 Hz
    static constexpr std::chrono::milliseconds SurplusWindow{500};
    // A frame whose samples all stay within this is quiet enough to drop unheard.
    static constexpr std::int16_t QuietAmplitude = 256;

    // 16-bit signed samples, channels interleaved.
    Playout(std::uint32_t sampleRate, std::uint16_t channels);

    // The sound of one played buffer, already decoded, arrives at `now`. A device that hands
    // sound on to a queue of its own as soon as it comes (rather than pulling it in step with
    // the speaker) gives what that queue still holds beyond what it needs for itself, in
    // frames (`device`); the headroom is then counted from it, where it is otherwise counted
    // from the time since the last pull.
    void Push(const std::int16_t* frames, std::size_t count, TimePoint now,
              std::optional<double> device = std::nullopt);
    // The device asks for `count` frames at `now`: all of them are written, from the queue,
    // fill-in or silence (before any sound came).
    void Pull(std::int16_t* out, std::size_t count, TimePoint now);

    // Frames of pushed sound that have left the queue, played or discarded (a stretch's
    // repeats not counted); never decreases.
    // Reset drops what waits, and those frames count as consumed too, so right after Reset
    // Consumed() equals every frame ever pushed: a driver finishes a written buffer once
    // Consumed() reaches the count of frames pushed up to its end.
    std::uint64_t Consumed() const { return played_ + discarded_ - syntheticGone_; }
    // Frames of pushed sound waiting now (a stretch's repeats not counted):
    // Consumed() + Level() == Pushed().
    std::size_t Level() const { return frames_ - synthetic_; }
    // Frames a pull can take now without running dry (a stretch's repeats and the fill-in still
    // owed after a gap included).
    std::size_t Ready() const { return frames_ + extra_ + concealer_.Owed(); }
    // Sound has been pulled since construction or Reset.
    bool Started() const { return started_; }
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
    // Frames of the last push (after the cap): a datagram's sound.
    std::size_t LastCount() const { return lastCount_; }
    std::uint64_t Pushed() const { return pushed_; }
    // Frames played from the queue, a stretch's repeats included.
    std::uint64_t Played() const { return played_; }
    // Frames taken out: the start-up cushion, squeezing and the cap.
    std::uint64_t Discarded() const { return discarded_; }
    // Frames added by stretching: Played() + Discarded() + what waits ==
    // Pushed() + Inserted().
    std::uint64_t Inserted() const { return inserted_; }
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
    const std::int16_t* At(std::size_t frame) const {
        return buffer_.data() + head_ + frame * channels_;
    }
    void Append(const std::int16_t* frames, std::size_t count);
    void DropOldest(std::size_t count);
    // Counts `count` frames leaving the queue's head as played or discarded.
    void Leave(std::size_t count, std::uint64_t& counter);
    // Takes frames out at the head, blending the sound before and after the cut over `fade`
    // frames; the length is chosen in [shortest, longest] where the two match best. Returns
    // the frames taken out (0 when the queue is too short).
    std::size_t Cut(std::size_t shortest, std::size_t longest, std::size_t fade);
    // The headroom of every datagram seen moved by `frames` (taken out: negative).
    void Moved(double frames);
    double SincePull(TimePoint now) const;
    // How much of what waits the device has used up by `now`: what it played since it last
    // pulled, or, for a device with a queue of its own, less what that queue still holds.
    double Behind(TimePoint now) const;
    double Headroom(TimePoint now, double lateness) const;
    void Observe(TimePoint now, double lateness);
    // One squeezing or stretching step, when one is due, before a pull of `pulling` frames.
    void Steer(std::size_t pulling, TimePoint now);
    // Sum of squares of the first `frames` frames at the head.
    double HeadEnergy(std::size_t frames) const;
    // The length in [shortest, longest] at which the `frames` frames that far on are most like
    // those at the head (`energy` theirs), by normalised correlation; a longer one has to score
    // more than `margin` better.
    std::size_t Match(std::size_t shortest, std::size_t longest, std::size_t frames, double energy,
                      double margin) const;
    // The pitch period, at most `longest` (and LongestPitchMs), at which the sound at the head
    // best repeats itself: the longest allowed when it is too quiet to tell; 0 when the queue
    // holds too little to find one.
    std::size_t Period(std::size_t longest) const;
    // Folds the first `period` frames into the next `period` (one period fewer).
    void Squeeze(std::size_t period);
    // Plays the first `period` frames twice, the second time blended into what follows.
    void Stretch(std::size_t period);
    std::size_t QuietHead() const;
    void Restart(TimePoint now);

    std::uint32_t rate_;
    std::uint16_t channels_;
    std::size_t capFrames_;
    std::size_t fadeFrames_;
    std::size_t pitchFrames_; // how far a cut may move to match the sound on both sides
    std::size_t shortestPitch_;
    std::size_t matchFrames_; // the stretch compared to find a period

    std::vector<std::int16_t> buffer_; // the queue, from head_, frames_ frames
    std::size_t head_ = 0;
    std::size_t frames_ = 0;
    std::size_t synthetic_ = 0; // of frames_, a stretch's repeats (counted at the head)

    Concealer concealer_;
    ArrivalJitter jitter_;

    std::size_t target_;
    bool started_ = false;  // sound has been played since construction or Reset
    bool dry_ = false;      // the queue ran dry since the last push
    std::size_t extra_ = 0; // frames of fill-in still to play before the queue
    std::size_t lastCount_ = 0;
    TimePoint lastPull_{};
    std::optional<double> device_; // the device's own queue, as the last push found it
    std::deque<Sample> samples_;
    TimePoint windowStart_{};
    std::optional<double> headroom_; // the least of samples_
    std::optional<double> typical_;  // the median of the latest TypicalOf of them
    static constexpr std::size_t TypicalOf = 5;
    double aheadAtPush_ = 0;
    std::size_t plainLeft_ = 0; // frames to play before the next steering step

    std::uint64_t pushed_ = 0;
    std::uint64_t played_ = 0;
    std::uint64_t discarded_ = 0;
    std::uint64_t inserted_ = 0;
    std::uint64_t syntheticGone_ = 0; // repeats that left the queue
    std::uint64_t concealed_ = 0;
    std::uint64_t silent_ = 0;
};

} // namespace vorela::voice
