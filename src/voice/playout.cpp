// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/playout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace vorela::voice {

namespace {

// The longest pitch period of a voice (about 66 Hz): a cut may move this far to land where the
// sound on both sides matches.
constexpr std::uint32_t LongestPitchMs = 15;
// A quiet stretch is worth cutting into when this much of it can go.
constexpr std::uint32_t ShortestQuietCutMs = 5;

} // namespace

Playout::Playout(std::uint32_t sampleRate, std::uint16_t channels)
    : rate_(std::max<std::uint32_t>(1, sampleRate)),
      channels_(std::max<std::uint16_t>(1, channels)), capFrames_(Frames(CapMs)),
      fadeFrames_(std::max<std::size_t>(1, Frames(CrossFadeMs))),
      pitchFrames_(Frames(LongestPitchMs)), concealer_(channels_), jitter_(rate_),
      target_(Frames(InitialTargetMs)) {
    capFrames_ = std::max(capFrames_, Frames(MaxTargetMs) + 1);
    // Room for the cap and one more push of its size; Append only grows past that for the
    // moment a larger push is cut down.
    buffer_.resize(2 * capFrames_ * channels_);
}

std::size_t Playout::Frames(std::uint32_t ms) const {
    return static_cast<std::size_t>(std::uint64_t{rate_} * ms / 1000);
}

void Playout::Reset() {
    discarded_ += frames_;
    frames_ = 0;
    head_ = 0;
    concealer_.Reset();
    jitter_.Reset();
    target_ = Frames(InitialTargetMs);
    started_ = false;
    dry_ = false;
    extra_ = 0;
    lastCount_ = 0;
    lastDiscard_.reset();
    Restart({});
}

void Playout::Restart(TimePoint now) {
    samples_.clear();
    headroom_.reset();
    windowStart_ = now;
    pending_ = 0;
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

void Playout::DropOldest(std::size_t count) {
    count = std::min(count, frames_);
    head_ += count * channels_;
    frames_ -= count;
    discarded_ += count;
    if (frames_ == 0) head_ = 0;
}

void Playout::Push(const std::int16_t* frames, std::size_t count, TimePoint now) {
    if (!frames || count == 0) return;
    pushed_ += count;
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
        if (started_) Taken(taken, now);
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
        const double extra = want - lateness + SincePull(now) - owed;
        extra_ = extra > 0 ? static_cast<std::size_t>(std::lround(extra)) : 0;
        Restart(now);
        samples_.push_back({now, Headroom(now, lateness)});
        headroom_ = samples_.back().headroom;
        return;
    }
    samples_.push_back({now, Headroom(now, lateness)});
    while (samples_.front().at + SurplusWindow < now)
        samples_.pop_front();
    headroom_ = std::numeric_limits<double>::max();
    for (const Sample& s : samples_)
        headroom_ = std::min(*headroom_, s.headroom);

    const double over = *headroom_ - static_cast<double>(target_);
    if (pending_ == 0 && now - windowStart_ >= SurplusWindow &&
        (!lastDiscard_ || now - *lastDiscard_ >= DiscardSpacing) &&
        over > static_cast<double>(Frames(HysteresisMs))) {
        pending_ = std::min(static_cast<std::size_t>(over), Frames(MaxDiscardMs));
        pendingSince_ = now;
    }
}

double Playout::SincePull(TimePoint now) const {
    const auto since = std::max(now - lastPull_, TimePoint::duration::zero());
    return std::chrono::duration<double>(since).count() * static_cast<double>(rate_);
}

double Playout::Headroom(TimePoint now, double lateness) const {
    // What waits ahead of the datagram, less what the device has played since it last asked
    // (so the figure does not depend on where between two pulls the datagram came), plus how
    // late it came: the same for every datagram while the delay stays as it is.
    return static_cast<double>(frames_ + extra_ + concealer_.Owed()) - SincePull(now) + lateness;
}

void Playout::Taken(std::size_t frames, TimePoint now) {
    pending_ -= std::min(pending_, frames);
    for (Sample& s : samples_)
        s.headroom -= static_cast<double>(frames);
    if (headroom_) *headroom_ -= static_cast<double>(frames);
    lastDiscard_ = now;
}

std::size_t Playout::Cut(std::size_t shortest, std::size_t longest, std::size_t fade) {
    if (fade >= frames_) return 0;
    longest = std::min(longest, frames_ - fade);
    shortest = std::max<std::size_t>(1, shortest);
    if (shortest > longest) return 0;

    // Where the sound after the cut is most like the sound it replaces, the blend neither
    // cancels nor beats. Ties, and silence, go to the shortest.
    const std::size_t width = fade * channels_;
    std::int16_t* before = At(0);
    double energyBefore = 0;
    for (std::size_t i = 0; i < width; ++i)
        energyBefore += before[i] * before[i];
    std::size_t length = shortest;
    if (energyBefore > 0 && shortest < longest) {
        double best = -std::numeric_limits<double>::max();
        for (std::size_t n = shortest; n <= longest; ++n) {
            const std::int16_t* after = At(n);
            double dot = 0;
            double energyAfter = 0;
            for (std::size_t i = 0; i < width; ++i) {
                dot += before[i] * after[i];
                energyAfter += after[i] * after[i];
            }
            const double score = dot / std::sqrt(energyBefore * energyAfter + 1.0);
            if (score > best + 1e-6) {
                best = score;
                length = n;
            }
        }
    }

    std::int16_t* after = At(length);
    for (std::size_t i = 0; i < fade; ++i) {
        const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i + 1) /
                                              static_cast<double>(fade + 1));
        for (std::size_t c = 0; c < channels_; ++c) {
            const std::size_t k = i * channels_ + c;
            after[k] = static_cast<std::int16_t>(std::lround((1 - w) * before[k] + w * after[k]));
        }
    }
    DropOldest(length);
    return length;
}

void Playout::CutQuietHead(std::size_t pulling, TimePoint now) {
    // Only at the head, so that what leaves the queue always leaves from its front and
    // Consumed() stays the place of the next frame to play. Every stretch passes the head on
    // its way out, a pull at a time.
    std::size_t run = 0;
    for (; run < frames_; ++run) {
        const std::int16_t* frame = At(run);
        bool quiet = true;
        for (std::size_t c = 0; c < channels_ && quiet; ++c)
            quiet = frame[c] >= -QuietAmplitude && frame[c] <= QuietAmplitude;
        if (!quiet) break;
    }
    // What this pull takes must stay.
    const std::size_t spare = frames_ > pulling ? frames_ - pulling : 0;
    const std::size_t length =
        std::min({pending_, run > fadeFrames_ ? run - fadeFrames_ : 0, spare});
    if (length >= std::max<std::size_t>(1, Frames(ShortestQuietCutMs)))
        Taken(Cut(length, length, fadeFrames_), now);
}

void Playout::DiscardSurplus(std::size_t pulling, TimePoint now) {
    if (pending_ == 0) return;
    CutQuietHead(pulling, now);
    if (pending_ == 0 || now - pendingSince_ < QuietWait) return;
    // No quiet stretch came in time: cut where the sound matches best, short of what this
    // pull takes, at most a pitch period (or half) short of the surplus. What is left of it
    // is too little to cut again by itself; it counts towards the next surplus.
    if (frames_ <= pulling + fadeFrames_) return;
    const std::size_t longest = std::min(pending_, frames_ - pulling - fadeFrames_);
    const std::size_t shortest = longest - std::min(pitchFrames_, longest / 2);
    if (const std::size_t taken = Cut(shortest, longest, fadeFrames_)) Taken(taken, now);
    pending_ = 0;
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
    DiscardSurplus(count, now);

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
        played_ += real;
        done += real;
    }
    if (done < count) {
        concealer_.Fill(out + done * channels_, count - done);
        concealed_ += count - done;
        dry_ = true;
        pending_ = 0;
    }
}

} // namespace vorela::voice
