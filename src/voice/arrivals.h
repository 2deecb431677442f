// SPDX-License-Identifier: GPL-3.0-or-later
// How late each datagram of a stream arrives, against the stream's own rhythm.
//
// A sender sends one datagram per capture buffer, so on a perfect link datagrams of `n` frames
// arrive exactly n frames apart. Against that rhythm each arrival has a phase: its time less
// the time of the frames that came before it, modulo one datagram. A datagram lost on the way,
// or dropped on purpose by either side, shifts what comes after by whole datagrams, which
// leaves every phase as it was; so the phases of the last couple of seconds show the link's
// jitter whatever the losses. The shortest stretch of phases that holds 95 % of them gives the
// spread; where it starts stands for "on time", and an arrival's lateness is how far its phase
// lies after that start.
//
// A sender whose clock runs fast or slow moves the phases steadily; over the window that reads
// as a little more spread. Lateness beyond a whole datagram cannot be told from a loss; the
// playout meets such stalls by other means.
//
// Plain data work for the playout: no thread, no allocation once the window is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vorela::voice {

class ArrivalJitter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ArrivalJitter(std::uint32_t sampleRate);

    // Forgets every arrival.
    void Reset();

    // A datagram of `frames` frames arrived at `now`. Returns its lateness in frames, 0 while
    // too few arrivals are known to tell.
    double Add(TimePoint now, std::size_t frames);

    // Frames of lateness that 95 % of the recent arrivals stay within; empty while too few
    // arrivals are known to tell.
    std::optional<double> Spread() const;

    // The arrivals the estimate rests on: those of the last Window.
    static constexpr std::chrono::milliseconds Window{2000};
    // Fewer arrivals than this tell nothing yet.
    static constexpr std::size_t MinArrivals = 6;

private:
    struct Arrival {
        TimePoint at;
        double phase; // frames, in [0, period_)
    };

    void Estimate();

    std::uint32_t rate_;
    double period_ = 0; // frames of one datagram
    double phase_ = 0;  // of the last arrival
    TimePoint last_{};  // time of the last arrival
    std::deque<Arrival> arrivals_;
    std::vector<double> sorted_;
    std::optional<double> spread_;
    double onTime_ = 0; // the phase that stands for "on time"
};

} // namespace vorela::voice
