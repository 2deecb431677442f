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
    spread_.reset();
    onTime_ = 0;
}

double ArrivalJitter::Add(TimePoint now, std::size_t frames) {
    if (frames == 0) return 0;
    if (arrivals_.empty() || static_cast<double>(frames) != period_) {
        // A stream of datagrams of another length has another rhythm: start over.
        Reset();
        period_ = static_cast<double>(frames);
        phase_ = 0;
    } else {
        const auto elapsed = std::max(now - last_, TimePoint::duration::zero());
        const double elapsedFrames =
            std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate_);
        phase_ = std::fmod(phase_ + elapsedFrames - period_, period_);
        if (phase_ < 0) phase_ += period_;
    }
    last_ = now;
    arrivals_.push_back({now, phase_});
    while (arrivals_.front().at + Window < now)
        arrivals_.pop_front();
    Estimate();
    if (!spread_) return 0;
    const double after = std::fmod(phase_ - onTime_ + period_, period_);
    // A phase outside the stretch belongs to whichever end is nearer: just past its end it is
    // late, just before its start it is early.
    if (after > *spread_ && period_ - after < after - *spread_) return 0;
    return after;
}

std::optional<double> ArrivalJitter::Spread() const {
    return spread_;
}

void ArrivalJitter::Estimate() {
    const std::size_t n = arrivals_.size();
    if (n < MinArrivals) {
        spread_.reset();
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
    spread_ = best;
    onTime_ = start;
}

} // namespace vorela::voice
