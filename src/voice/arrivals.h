// SPDX-License-Identifier: GPL-3.0-or-later
// How late each datagram of a stream arrives, against the stream's own rhythm, and how much
// lateness the playout should be ready for.
//
// Measuring. A sender sends one datagram per capture buffer, so on a perfect link datagrams of
// `n` frames arrive exactly n frames apart. Against that rhythm each arrival has a phase: its
// time less the time of the frames that came before it, modulo one datagram. A datagram lost
// on the way, or dropped on purpose by either side, shifts what comes after by whole
// datagrams, which leaves every phase as it was. Over the last couple of seconds the shortest
// stretch of phases that holds 95 % of them starts at what stands for "on time", and an
// arrival's lateness is how far its phase lies after that start. The window is short so that
// "on time" follows a sender whose clock runs fast or slow.
//
// A phase just before that start is an early arrival, or one nearly a whole datagram late. A
// little before it, it is early; further, and if the time since the arrival before allows it
// to be the datagram after that one, it is late: the link does not suddenly turn much quicker
// than all of the last couple of seconds, but a spike can hold up a single datagram.
//
// Lateness beyond a whole datagram cannot be told from a loss; the playout meets such stalls
// by other means.
//
// Estimating. A couple of seconds of arrivals say little about the link: a calm moment after a
// burst of jitter would let the playout shrink its cushion only to be caught out by the next
// burst. So the spread the playout aims for is the lateness that 95 % of a long, fading memory
// of arrivals stayed within: a histogram of lateness (about a millisecond a bin) in which each
// arrival first fades what came before by a factor and then adds its own weight. The factor
// forgets with a time constant of Memory whatever the datagram length, so a calm spell lowers
// the spread over twenty to thirty seconds, while jitter that sets in pushes more than 5 % of
// the weight up within about a second. Until the memory is full every arrival counts alike, so
// the first one does not stand for the first seconds. The first Window of a stream is not
// remembered at all: a sender's first datagrams leave as its devices start, unevenly, and while
// they are in the short window they make every later arrival look late; meanwhile the spread
// is the short window's own stretch.
//
// A link that stalls now and then (a spike every few seconds, quiet in between) hides in that
// 5 %. So an arrival far later than that 95 % (twice it and PeakMarginMs more) is remembered
// as a peak, and while such peaks recur (two or more within PeakWindow, the last no older than
// twice the longest gap between those remembered) the spread is at least the highest of them.
// A single spike leaves it alone; so do late arrivals within PeakMerge of a peak, which belong
// to the same spike.
//
// Plain data work for the playout, on whatever thread feeds it: no thread of its own, no
// allocation per arrival once a stream's datagram length is known.
#pragma once

#include <array>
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
    // too few arrivals are known to tell. Datagrams of another length than the last start the
    // estimate over.
    double Add(TimePoint now, std::size_t frames);

    // Frames of lateness the playout should be ready for (see above); empty while too few
    // arrivals are known to tell.
    std::optional<double> Spread() const;

    // The arrivals that tell what "on time" is: those of the last Window.
    static constexpr std::chrono::milliseconds Window{2000};
    // Fewer arrivals than this tell nothing yet.
    static constexpr std::size_t MinArrivals = 6;
    // An arrival before "on time" by more than this and half the stretch, that can be the
    // datagram after the last arrival, is that datagram, late.
    static constexpr double EarlyMs = 2;
    // The share of the remembered lateness the spread covers.
    static constexpr double Covered = 0.95;
    // How long the memory of lateness lasts: the time constant of its fading.
    static constexpr std::chrono::seconds Memory{10};
    // The width of one bin of the histogram.
    static constexpr double BinMs = 1;
    // A peak is later than twice the spread and this much more.
    static constexpr double PeakMarginMs = 5;
    // Peaks recur when at least two fell within this.
    static constexpr std::chrono::seconds PeakWindow{20};
    // Late arrivals this close after a peak belong to it.
    static constexpr std::chrono::milliseconds PeakMerge{1000};
    // The peaks remembered.
    static constexpr std::size_t Peaks = 4;

private:
    struct Arrival {
        TimePoint at;
        double phase; // frames, in [0, period_)
    };
    struct Peak {
        TimePoint at;
        double height; // frames of lateness
    };

    void Start(std::size_t frames);
    double Lateness(double elapsed);
    void OnTime();
    std::optional<double> Quantile() const;
    void Remember(double lateness);
    void Estimate();

    std::uint32_t rate_;
    double period_ = 0; // frames of one datagram
    double phase_ = 0;  // of the last arrival
    TimePoint last_{};  // time of the last arrival
    TimePoint first_{}; // time of the stream's first arrival

    // The short window, for "on time".
    std::deque<Arrival> arrivals_;
    std::vector<double> sorted_;
    std::optional<double> stretch_;  // the shortest stretch holding 95 % of the window's phases
    double onTime_ = 0;              // where it starts
    std::optional<double> previous_; // the last arrival's lateness, less than 0 if early

    // The fading memory of lateness.
    double binFrames_ = 1;
    double fade_ = 1;               // per arrival, once the memory is full
    std::vector<double> weight_;    // per bin; they add up to 1
    std::vector<double> lateness_;  // per bin, weighted like weight_
    std::uint64_t remembered_ = 0;  // arrivals in the histogram
    std::array<Peak, Peaks> peaks_; // the newest at peakCount_ - 1
    std::size_t peakCount_ = 0;
    std::optional<double> quantile_; // the histogram's 95 % point
    std::optional<double> spread_;
};

} // namespace vorela::voice
