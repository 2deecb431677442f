// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/arrivals.h"

#include <algorithm>
#include <cmath>

namespace vorela::voice {

ArrivalJitter::ArrivalJitter(std::uint32_t sampleRate) : rate_(sampleRate) {}

void ArrivalJitter::Reset() {
    period_ = 0;
    phase_ = 0;
    arrivals_.clear();
    stretch_.reset();
    onTime_ = 0;
    previous_.reset();
    std::fill(weight_.begin(), weight_.end(), 0.0);
    std::fill(lateness_.begin(), lateness_.end(), 0.0);
    remembered_ = 0;
    peakCount_ = 0;
    quantile_.reset();
    spread_.reset();
}

void ArrivalJitter::Start(std::size_t frames) {
    Reset();
    period_ = static_cast<double>(frames);
    binFrames_ = std::max(1.0, BinMs * static_cast<double>(rate_) / 1000);
    // Lateness lies within one datagram.
    const auto bins = static_cast<std::size_t>(period_ / binFrames_) + 1;
    weight_.assign(bins, 0.0);
    lateness_.assign(bins, 0.0);
    const double periodSeconds = period_ / std::max<double>(rate_, 1);
    fade_ = std::exp(-periodSeconds / std::chrono::duration<double>(Memory).count());
}

double ArrivalJitter::Add(TimePoint now, std::size_t frames) {
    if (frames == 0) return 0;
    double elapsed = 0; // frames since the last arrival
    if (arrivals_.empty() || static_cast<double>(frames) != period_) {
        // A stream of datagrams of another length has another rhythm: start over.
        Start(frames);
        first_ = now;
    } else {
        const auto since = std::max(now - last_, TimePoint::duration::zero());
        elapsed = std::chrono::duration<double>(since).count() * static_cast<double>(rate_);
        phase_ = std::fmod(phase_ + elapsed - period_, period_);
        if (phase_ < 0) phase_ += period_;
    }
    last_ = now;
    arrivals_.push_back({now, phase_});
    while (arrivals_.front().at + Window < now)
        arrivals_.pop_front();
    OnTime();
    if (!stretch_) {
        previous_.reset();
        Estimate();
        return 0;
    }
    const double late = Lateness(elapsed);
    if (now - first_ < Window) {
        // "On time" still rests on the stream's first arrivals, which come as the sender's
        // devices start, unevenly: what they make of the lateness is not remembered.
        spread_ = stretch_;
        return late;
    }
    Remember(late);
    Estimate();
    return late;
}

std::optional<double> ArrivalJitter::Spread() const {
    return spread_;
}

double ArrivalJitter::Lateness(double elapsed) {
    double after = std::fmod(phase_ - onTime_ + period_, period_);
    // A phase outside the stretch belongs to whichever end is nearer: just past its end it is
    // late, just before its start it is early. Only a little early, though: a whole stretch
    // of arrivals that came later says the link is not that much quicker than it was. Further
    // before the start it is a datagram nearly a whole one late, if it can be the one after
    // the last arrival (or after a few lost ones): then the time since that arrival is whole
    // datagrams and this lateness, less the last one's.
    if (after > *stretch_ && period_ - after < after - *stretch_) {
        const double early = period_ - after;
        const double little = EarlyMs * static_cast<double>(rate_) / 1000 + *stretch_ / 2;
        const bool next = early > little && previous_ &&
                          std::lround((elapsed - after + *previous_) / period_) >= 1;
        if (!next) after -= period_;
    }
    previous_ = after;
    return std::max(after, 0.0);
}

void ArrivalJitter::OnTime() {
    const std::size_t n = arrivals_.size();
    if (n < MinArrivals) {
        stretch_.reset();
        return;
    }
    sorted_.clear();
    for (const Arrival& a : arrivals_)
        sorted_.push_back(a.phase);
    std::sort(sorted_.begin(), sorted_.end());
    // The shortest stretch, going round the period, that holds 95 % of the phases.
    const std::size_t held = n - n / 20;
    double best = period_;
    double start = sorted_[0];
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = i + held - 1;
        const double length =
            j < n ? sorted_[j] - sorted_[i] : sorted_[j - n] + period_ - sorted_[i];
        if (length < best) {
            best = length;
            start = sorted_[i];
        }
    }
    stretch_ = best;
    onTime_ = start;
}

std::optional<double> ArrivalJitter::Quantile() const {
    if (remembered_ == 0) return std::nullopt;
    double total = 0;
    for (double w : weight_)
        total += w;
    const double wanted = Covered * total;
    double below = 0;
    double mean = 0;
    for (std::size_t b = 0; b < weight_.size(); ++b) {
        if (weight_[b] <= 0) continue;
        below += weight_[b];
        // The bin's own mean, not its edge: a steady stream keeps a spread of nothing.
        mean = lateness_[b] / weight_[b];
        if (below >= wanted) break;
    }
    return mean;
}

void ArrivalJitter::Remember(double lateness) {
    // The 95 % point before this arrival, as the last one left it.
    const std::optional<double> before = quantile_;
    const double margin = PeakMarginMs * static_cast<double>(rate_) / 1000;
    if (before && lateness > 2 * *before + margin) {
        if (peakCount_ > 0 && last_ - peaks_[peakCount_ - 1].at < PeakMerge) {
            Peak& same = peaks_[peakCount_ - 1];
            same.height = std::max(same.height, lateness);
        } else {
            if (peakCount_ == Peaks) {
                std::move(peaks_.begin() + 1, peaks_.end(), peaks_.begin());
                --peakCount_;
            }
            peaks_[peakCount_++] = {last_, lateness};
        }
    }

    // Evenly while the memory fills, then fading at the rate of Memory.
    ++remembered_;
    const double fade = std::min(fade_, 1 - 1 / static_cast<double>(remembered_));
    for (std::size_t b = 0; b < weight_.size(); ++b) {
        weight_[b] *= fade;
        lateness_[b] *= fade;
    }
    const auto bin = std::min(weight_.size() - 1, static_cast<std::size_t>(lateness / binFrames_));
    weight_[bin] += 1 - fade;
    lateness_[bin] += (1 - fade) * lateness;
}

void ArrivalJitter::Estimate() {
    quantile_ = Quantile();
    spread_ = quantile_;
    if (!spread_ || peakCount_ < 2) return;
    std::size_t recent = 0;
    TimePoint::duration longest{};
    double highest = 0;
    for (std::size_t i = 0; i < peakCount_; ++i) {
        if (i > 0) longest = std::max(longest, peaks_[i].at - peaks_[i - 1].at);
        if (last_ - peaks_[i].at > PeakWindow) continue;
        ++recent;
        highest = std::max(highest, peaks_[i].height);
    }
    if (recent >= 2 && last_ - peaks_[peakCount_ - 1].at <= 2 * longest)
        spread_ = std::max(*spread_, highest);
}

} // namespace vorela::voice
