// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/playout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace vorela::voice {

namespace {

// A quiet stretch is worth cutting into when this much of it can go.
constexpr std::uint32_t ShortestQuietCutMs = 5;
// How much sound is compared to find where it repeats itself.
constexpr std::uint32_t MatchMs = 5;
// The pace of steering: after a step of one period, plain sound for this many milliseconds
// divided by the distance to the target in milliseconds, as a multiple of the period, within
// the bounds below. Far off (60 ms and more) a period is folded away after every period
// played: twice as fast; near the target, one period in ten.
constexpr double PaceMs = 60;
constexpr double FewestPlainPeriods = 1;
constexpr double MostPlainPeriods = 9;
// Stretching adds at most one period in three: a listener hears slowed speech sooner than
// hurried.
constexpr double FewestPlainPeriodsStretching = 2;

// The surplus and shortfall bands widen by these shares of the arrivals' spread.
constexpr double BandShare = 4;
constexpr double ShortfallBandShare = 8;

// A weight rising smoothly from near 0 to near 1 over `n` frames.
double Rise(std::size_t i, std::size_t n) {
    return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i + 1) /
                                static_cast<double>(n + 1));
}

} // namespace

Playout::Playout(std::uint32_t sampleRate, std::uint16_t channels)
    : rate_(std::max<std::uint32_t>(1, sampleRate)),
      channels_(std::max<std::uint16_t>(1, channels)), capFrames_(Frames(CapMs)),
      fadeFrames_(std::max<std::size_t>(1, Frames(CrossFadeMs))),
      pitchFrames_(std::max<std::size_t>(2, Frames(LongestPitchMs))),
      shortestPitch_(std::max<std::size_t>(1, Frames(ShortestPitchMs))),
      matchFrames_(std::max<std::size_t>(1, Frames(MatchMs))), concealer_(channels_),
      jitter_(rate_), target_(Frames(InitialTargetMs)) {
    capFrames_ = std::max(capFrames_, Frames(MaxTargetMs) + 1);
    // Room for the cap and one more push of its size; Append only grows past that for the
    // moment a larger push is cut down.
    buffer_.resize(2 * capFrames_ * channels_);
}

std::size_t Playout::Frames(std::uint32_t ms) const {
    return static_cast<std::size_t>(std::uint64_t{rate_} * ms / 1000);
}

void Playout::Reset() {
    Leave(frames_, discarded_);
    frames_ = 0;
    head_ = 0;
    concealer_.Reset();
    jitter_.Reset();
    target_ = Frames(InitialTargetMs);
    started_ = false;
    dry_ = false;
    extra_ = 0;
    lastCount_ = 0;
    device_.reset();
    Restart({});
}

void Playout::Restart(TimePoint now) {
    samples_.clear();
    headroom_.reset();
    typical_.reset();
    windowStart_ = now;
    plainLeft_ = 0;
}

void Playout::Append(const std::int16_t* frames, std::size_t count) {
    const std::size_t need = (frames_ + count) * channels_;
    if (head_ + need > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + head_,
                     frames_ * channels_ * sizeof(std::int16_t));
        head_ = 0;
        if (need > buffer_.size()) buffer_.resize(need);
    }
    std::memcpy(At(frames_), frames, count * channels_ * sizeof(std::int16_t));
    frames_ += count;
}

void Playout::Leave(std::size_t count, std::uint64_t& counter) {
    const std::size_t repeats = std::min(count, synthetic_);
    synthetic_ -= repeats;
    syntheticGone_ += repeats;
    counter += count;
}

void Playout::DropOldest(std::size_t count) {
    count = std::min(count, frames_);
    head_ += count * channels_;
    frames_ -= count;
    Leave(count, discarded_);
    if (frames_ == 0) head_ = 0;
}

void Playout::Push(const std::int16_t* frames, std::size_t count, TimePoint now,
                   std::optional<double> device) {
    if (!frames || count == 0) return;
    pushed_ += count;
    device_ = device;
    const double lateness = jitter_.Add(now, count);
    const std::size_t margin = Frames(JitterMarginMs);
    if (const auto spread = jitter_.Spread())
        target_ = std::clamp(static_cast<std::size_t>(std::lround(*spread)) + margin,
                             Frames(MinTargetMs), Frames(MaxTargetMs));
    if (count > capFrames_) {
        // More than the cap in one go: only its newest part could ever be played.
        discarded_ += count - capFrames_;
        frames += (count - capFrames_) * channels_;
        count = capFrames_;
    }
    lastCount_ = count;
    if (started_) Observe(now, lateness);
    aheadAtPush_ = std::max(0.0, Headroom(now, 0));
    Append(frames, count);

    if (frames_ > capFrames_) {
        const std::size_t keep = std::min(capFrames_, target_ + count);
        const std::size_t excess = frames_ - keep;
        std::size_t taken = 0;
        if (started_) taken = Cut(excess, excess + pitchFrames_, fadeFrames_);
        if (taken == 0) {
            DropOldest(excess);
            taken = excess;
        }
        if (started_) Moved(-static_cast<double>(taken));
    }
}

void Playout::Observe(TimePoint now, double lateness) {
    if (dry_) {
        // This arrival ends a gap. Had a datagram been lost, this one comes on time and the
        // headroom the lost one would have found is what it should find too: go on filling in
        // until it has that (or the target, if the gap showed that was missing). A late one
        // has used its headroom up and plays at once.
        dry_ = false;
        const double want = std::max(static_cast<double>(target_), headroom_.value_or(0));
        const auto owed = static_cast<double>(concealer_.Owed());
        const double extra = want - lateness + Behind(now) - owed;
        extra_ = extra > 0 ? static_cast<std::size_t>(std::lround(extra)) : 0;
        Restart(now);
        samples_.push_back({now, Headroom(now, lateness)});
        headroom_ = samples_.back().headroom;
        typical_ = headroom_;
        return;
    }
    samples_.push_back({now, Headroom(now, lateness)});
    while (samples_.front().at + SurplusWindow < now)
        samples_.pop_front();
    headroom_ = std::numeric_limits<double>::max();
    for (const Sample& s : samples_)
        headroom_ = std::min(*headroom_, s.headroom);
    // The median of the latest few: a sender whose clock runs slow lowers every datagram's
    // headroom a little more than the one before, and a median over the whole window would lag.
    std::array<double, TypicalOf> latest{};
    const std::size_t n = std::min(TypicalOf, samples_.size());
    std::transform(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end(), latest.begin(),
                   [](const Sample& s) { return s.headroom; });
    const auto middle = latest.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(latest.begin(), middle, latest.begin() + static_cast<std::ptrdiff_t>(n));
    typical_ = *middle;
}

double Playout::SincePull(TimePoint now) const {
    const auto since = std::max(now - lastPull_, TimePoint::duration::zero());
    return std::chrono::duration<double>(since).count() * static_cast<double>(rate_);
}

double Playout::Behind(TimePoint now) const {
    return device_ ? -*device_ : SincePull(now);
}

double Playout::Headroom(TimePoint now, double lateness) const {
    // What waits ahead of the datagram, less what the device has played since it last asked
    // (so the figure does not depend on where between two pulls the datagram came), plus how
    // late it came: the same for every datagram while the delay stays as it is.
    return static_cast<double>(Ready()) - Behind(now) + lateness;
}

void Playout::Moved(double frames) {
    for (Sample& s : samples_)
        s.headroom += frames;
    if (headroom_) *headroom_ += frames;
    if (typical_) *typical_ += frames;
}

std::size_t Playout::Cut(std::size_t shortest, std::size_t longest, std::size_t fade) {
    if (fade >= frames_) return 0;
    longest = std::min(longest, frames_ - fade);
    shortest = std::max<std::size_t>(1, shortest);
    if (shortest > longest) return 0;

    // Where the sound after the cut is most like the sound it replaces, the blend neither
    // cancels nor beats. Ties, and silence, go to the shortest.
    const double energy = HeadEnergy(fade);
    const std::size_t length =
        energy > 0 && shortest < longest ? Match(shortest, longest, fade, energy, 1e-6) : shortest;

    const std::int16_t* before = At(0);
    std::int16_t* after = At(length);
    for (std::size_t i = 0; i < fade; ++i) {
        const double w = Rise(i, fade);
        for (std::size_t c = 0; c < channels_; ++c) {
            const std::size_t k = i * channels_ + c;
            after[k] = static_cast<std::int16_t>(std::lround((1 - w) * before[k] + w * after[k]));
        }
    }
    DropOldest(length);
    return length;
}

std::size_t Playout::QuietHead() const {
    std::size_t run = 0;
    for (; run < frames_; ++run) {
        const std::int16_t* frame = At(run);
        bool quiet = true;
        for (std::size_t c = 0; c < channels_ && quiet; ++c)
            quiet = frame[c] >= -QuietAmplitude && frame[c] <= QuietAmplitude;
        if (!quiet) break;
    }
    return run;
}

double Playout::HeadEnergy(std::size_t frames) const {
    const std::int16_t* head = At(0);
    double energy = 0;
    for (std::size_t i = 0; i < frames * channels_; ++i)
        energy += head[i] * head[i];
    return energy;
}

std::size_t Playout::Match(std::size_t shortest, std::size_t longest, std::size_t frames,
                           double energy, double margin) const {
    const std::size_t width = frames * channels_;
    const std::int16_t* head = At(0);
    std::size_t length = shortest;
    double best = -std::numeric_limits<double>::max();
    for (std::size_t n = shortest; n <= longest; ++n) {
        const std::int16_t* later = At(n);
        double dot = 0;
        double energyLater = 0;
        for (std::size_t i = 0; i < width; ++i) {
            dot += head[i] * later[i];
            energyLater += later[i] * later[i];
        }
        const double score = dot / std::sqrt(energy * energyLater + 1.0);
        if (score > best + margin) {
            best = score;
            length = n;
        }
    }
    return length;
}

std::size_t Playout::Period(std::size_t longest) const {
    longest = std::min({pitchFrames_, longest, frames_ / 2});
    if (frames_ < longest + matchFrames_ || longest < shortestPitch_) return 0;
    // Where the sound one period on is most like the sound at the head. A much longer period
    // has to match clearly better, so that a multiple of the true period does not win by a
    // hair; too quiet to tell, the longest.
    const double energy = HeadEnergy(matchFrames_);
    const auto quiet =
        static_cast<double>(matchFrames_ * channels_) * QuietAmplitude * QuietAmplitude;
    if (energy < quiet) return longest;
    return Match(shortestPitch_, longest, matchFrames_, energy, 0.02);
}

void Playout::Squeeze(std::size_t period) {
    // The second period fades in over the first, which then goes.
    for (std::size_t i = 0; i < period; ++i) {
        const double w = Rise(i, period);
        std::int16_t* first = At(i);
        std::int16_t* second = At(period + i);
        for (std::size_t c = 0; c < channels_; ++c)
            second[c] = static_cast<std::int16_t>(std::lround((1 - w) * first[c] + w * second[c]));
    }
    DropOldest(period);
}

void Playout::Stretch(std::size_t period) {
    // Room for one period more in front of the head.
    const std::size_t room = period * channels_;
    if (head_ < room) {
        const std::size_t need = room + frames_ * channels_;
        if (need > buffer_.size()) buffer_.resize(need);
        std::memmove(buffer_.data() + room, buffer_.data() + head_,
                     frames_ * channels_ * sizeof(std::int16_t));
        head_ = room;
    }
    head_ -= room;
    // The first period again, then a blend from the sound after it back into its own start,
    // after which the sound goes on from the end of the first period as before.
    std::memcpy(At(0), At(period), room * sizeof(std::int16_t));
    for (std::size_t i = 0; i < period; ++i) {
        const double w = Rise(i, period);
        std::int16_t* blend = At(period + i);
        const std::int16_t* after = At(2 * period + i);
        for (std::size_t c = 0; c < channels_; ++c)
            blend[c] = static_cast<std::int16_t>(std::lround((1 - w) * after[c] + w * blend[c]));
    }
    frames_ += period;
    synthetic_ += period;
    inserted_ += period;
}

void Playout::Steer(std::size_t pulling, TimePoint now) {
    if (!headroom_ || now - windowStart_ < SurplusWindow) return;
    if (plainLeft_ > 0) return;
    // A surplus is what every datagram found more than the target; a shortfall what most found
    // less (one that found less alone is a lateness misread, not a queue too short).
    const double surplus = *headroom_ - static_cast<double>(target_);
    const double shortfall = static_cast<double>(target_) - typical_.value_or(*headroom_);
    const double off = surplus > 0 ? surplus : shortfall > 0 ? -shortfall : 0;
    const double msPerFrame = 1000.0 / rate_;
    // On a jittery link every datagram's headroom is read with the error of its lateness: the
    // surplus band widens with the spread so that steering does not chase that error back and
    // forth. The shortfall band stays narrow: below it the latest datagrams run out of sound.
    const double spread = static_cast<double>(target_ - std::min(target_, Frames(JitterMarginMs)));
    const double surplusBand = static_cast<double>(Frames(SurplusBandMs)) + spread / BandShare;
    const double shortfallBand =
        static_cast<double>(Frames(ShortfallBandMs)) + spread / ShortfallBandShare;
    const auto pace = [&](double fewest) {
        return std::clamp(PaceMs / (std::fabs(off) * msPerFrame), fewest, MostPlainPeriods);
    };
    if (off > surplusBand) {
        // Squeeze, never below the target: at most this much goes.
        const auto most = static_cast<std::size_t>(off);
        // What this pull takes must stay.
        const std::size_t spare = frames_ > pulling ? frames_ - pulling : 0;
        const std::size_t quiet = QuietHead();
        const std::size_t quietCut =
            std::min({most, quiet > fadeFrames_ ? quiet - fadeFrames_ : 0, spare});
        if (quietCut >= std::max<std::size_t>(1, Frames(ShortestQuietCutMs))) {
            const std::size_t taken = Cut(quietCut, quietCut, fadeFrames_);
            Moved(-static_cast<double>(taken));
            return;
        }
        const std::size_t period = Period(std::min(most, spare));
        if (period == 0) return;
        Squeeze(period);
        Moved(-static_cast<double>(period));
        plainLeft_ =
            static_cast<std::size_t>(pace(FewestPlainPeriods) * static_cast<double>(period));
    } else if (off < -shortfallBand) {
        // Stretch, never above the target by as much as its band.
        const auto most = static_cast<std::size_t>(-off + surplusBand);
        const std::size_t period = Period(most);
        if (period == 0) return;
        Stretch(period);
        Moved(static_cast<double>(period));
        plainLeft_ = static_cast<std::size_t>(pace(FewestPlainPeriodsStretching) *
                                              static_cast<double>(period));
    }
}

void Playout::Pull(std::int16_t* out, std::size_t count, TimePoint now) {
    if (!out || count == 0) return;
    lastPull_ = now;
    if (!started_) {
        if (frames_ == 0) {
            std::fill(out, out + count * channels_, std::int16_t{0});
            silent_ += count;
            return;
        }
        // Sound flows: of what piled up before (the components' start-up cushion, or more if
        // the device started late), only the newest is worth its delay.
        started_ = true;
        const std::size_t keep = target_ + lastCount_;
        if (frames_ > keep) DropOldest(frames_ - keep);
        Restart(now);
    }
    Steer(count, now);

    std::size_t done = std::min(count, concealer_.Owed() + extra_);
    if (done > 0) {
        const std::size_t owed = concealer_.Owed();
        concealer_.Fill(out, done);
        extra_ -= done > owed ? done - owed : 0;
        concealed_ += done;
    }
    const std::size_t real = std::min(frames_, count - done);
    if (real > 0) {
        std::int16_t* to = out + done * channels_;
        std::memcpy(to, At(0), real * channels_ * sizeof(std::int16_t));
        concealer_.Real(to, real);
        head_ += real * channels_;
        frames_ -= real;
        if (frames_ == 0) head_ = 0;
        Leave(real, played_);
        plainLeft_ -= std::min(plainLeft_, real);
        done += real;
    }
    if (done < count) {
        concealer_.Fill(out + done * channels_, count - done);
        concealed_ += count - done;
        dry_ = true;
    }
}

} // namespace vorela::voice
