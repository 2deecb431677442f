// SPDX-License-Identifier: GPL-3.0-or-later
// What netdelay does to the datagrams of one link, apart from any queue or socket: the
// options it takes, and for each arriving datagram whether it is dropped or when it leaves.
// Single-threaded; nothing here reads a clock (times are given, in nanoseconds of any one
// monotonic clock).
//
// Delay. A datagram that arrives at t leaves at t + max(0, D + U), U drawn uniformly in
// [-J, +J] (D the delay, J the jitter), but never before the datagram before it has left:
// the link keeps order, as one path through one router does. Where datagrams come closer
// together than 2J, some are held longer than drawn.
//
// Loss. A Gilbert-Elliott chain with a good state that passes every datagram and a bad state
// that drops every one. Each datagram first moves the chain (good -> bad with probability p,
// bad -> good with r), then is dropped if the chain is bad. A burst (a run of drops) then
// lasts 1/r datagrams on average, and the chain is bad for p / (p + r) of all datagrams; for
// a loss rate L (0 <= L < 1) and a mean burst B (>= 1 datagram):
//
//     r = 1 / B        p = L / (B (1 - L))
//
// B = 1 gives independent losses. Since p <= 1, a rate needs long enough bursts:
// L <= B / (B + 1) (at most 50 % with bursts of 1).
//
// Loss and jitter draw from two generators seeded from one seed, so the same seed gives the
// same drops whatever the delay.
//
// Holds. What the link really held each datagram, from its arrival to its release, gathered
// in steps of 0.1 ms: the link's own delay, which a measurement across the link subtracts to
// find what the ends added. It is more than the draw where the order made a datagram wait, or
// where the program released it late.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace netdelay {

struct Options {
    int queue = 0;          // netfilter queue number, 0 to 65535
    double delayMs = 0;     // D
    double jitterMs = 0;    // J: U in [-J, +J]
    double lossPercent = 0; // L, in percent
    double meanBurst = 1;   // B, in datagrams
    std::uint64_t seed = 0; // drawn from the system when not given
    bool seeded = false;    // --seed was given
    bool help = false;      // --help: print the usage, nothing else
};

// The longest hold the options allow (D + J), in milliseconds: a datagram waits at most this.
constexpr double MaxHoldMs = 10000;

// The usage text, for --help and after an error.
std::string Usage();

// Reads the options (without the program's name): `--name VALUE` or `--name=VALUE`. nullopt
// with `error` set (one line, naming the option) when an option is unknown, lacks its value,
// or its value is not a number in range, or the loss rate cannot have bursts that short.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

// The chain's transition probabilities for a loss rate (0 to 1) and a mean burst, as above.
struct Transitions {
    double goodToBad; // p
    double badToGood; // r
};
Transitions TransitionsFor(double lossRate, double meanBurst);

struct Counters {
    std::uint64_t passed = 0;
    std::uint64_t dropped = 0;
    std::uint64_t bursts = 0; // runs of consecutive drops
};

class Link {
public:
    explicit Link(const Options& options);

    // A datagram arrives at `arrivalNs`: nullopt if it is dropped, else when it leaves (never
    // before `arrivalNs`, never before the one that passed before it). Arrivals must not go
    // back in time.
    std::optional<std::int64_t> Arrive(std::int64_t arrivalNs);

    const Counters& Count() const { return counters_; }

private:
    Transitions transitions_;
    std::int64_t delayNs_;
    std::int64_t jitterNs_;
    std::mt19937_64 lossRandom_;
    std::mt19937_64 jitterRandom_;
    bool bad_ = false;
    std::int64_t lastRelease_ = std::numeric_limits<std::int64_t>::min();
    Counters counters_;
};

// The holds of the datagrams that passed, for their median and percentiles. Memory stays the
// same however many are added: a count per step of HoldStepNs up to MaxHoldMs and a second
// more; a longer hold counts in the last step.
class Holds {
public:
    static constexpr std::int64_t HoldStepNs = 100000;

    Holds();

    // One datagram held `ns` (a negative hold counts as none).
    void Add(std::int64_t ns);

    std::uint64_t Count() const { return count_; }

    // The smallest hold, in milliseconds, that at least `percent` % of the holds do not
    // exceed (the nearest rank; 50 for the median), to the step; nullopt before the first.
    std::optional<double> PercentileMs(double percent) const;

private:
    std::vector<std::uint64_t> steps_;
    std::uint64_t count_ = 0;
};

} // namespace netdelay
