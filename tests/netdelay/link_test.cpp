// SPDX-License-Identifier: GPL-3.0-or-later
// The figures of netdelay's link, drawn many times over: the options it accepts and refuses,
// the loss chain's rate and bursts, the hold's delay, spread and order, and the percentiles of
// the holds it reports.
#include "link.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netdelay {
namespace {

constexpr std::int64_t Ms = 1000000; // nanoseconds

Options Figures(double delayMs, double jitterMs, double lossPercent, double meanBurst,
                std::uint64_t seed = 1) {
    Options options;
    options.delayMs = delayMs;
    options.jitterMs = jitterMs;
    options.lossPercent = lossPercent;
    options.meanBurst = meanBurst;
    options.seed = seed;
    options.seeded = true;
    return options;
}

// --- Options ---

TEST(NetdelayOptions, ReadsEveryOptionInBothForms) {
    std::string error;
    const auto options = ParseOptions(
        {"--queue", "3", "--delay=40", "--jitter", "15.5", "--loss=2", "--burst", "2", "--seed=77"},
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->queue, 3);
    EXPECT_EQ(options->delayMs, 40);
    EXPECT_EQ(options->jitterMs, 15.5);
    EXPECT_EQ(options->lossPercent, 2);
    EXPECT_EQ(options->meanBurst, 2);
    EXPECT_EQ(options->seed, 77u);
    EXPECT_TRUE(options->seeded);
    EXPECT_FALSE(options->help);

    const auto none = ParseOptions({}, error);
    ASSERT_TRUE(none) << error;
    EXPECT_EQ(none->queue, 0);
    EXPECT_EQ(none->delayMs, 0);
    EXPECT_EQ(none->lossPercent, 0);
    EXPECT_EQ(none->meanBurst, 1);
    EXPECT_FALSE(none->seeded);

    const auto help = ParseOptions({"--help"}, error);
    ASSERT_TRUE(help) << error;
    EXPECT_TRUE(help->help);
}

TEST(NetdelayOptions, RefusesWhatItCannotDoWithAReason) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error; // a part of the message
    };
    const Case cases[] = {
        {"unknown option", {"--rate", "5"}, "unknown option '--rate'"},
        {"value missing at the end", {"--delay"}, "--delay needs a value"},
        {"not a number", {"--delay", "soon"}, "bad value 'soon' for --delay"},
        {"trailing text", {"--jitter=5ms"}, "bad value '5ms' for --jitter"},
        {"empty value", {"--loss="}, "bad value '' for --loss"},
        {"not finite", {"--delay=inf"}, "bad value 'inf' for --delay"},
        {"negative delay", {"--delay=-1"}, "bad value '-1' for --delay"},
        {"negative jitter", {"--jitter=-0.5"}, "bad value '-0.5' for --jitter"},
        {"everything lost", {"--loss=100", "--burst=1000"}, "bad value '100' for --loss"},
        {"bursts shorter than one", {"--burst=0.5"}, "bad value '0.5' for --burst"},
        {"queue out of range", {"--queue=65536"}, "bad value '65536' for --queue"},
        {"fractional queue", {"--queue=1.5"}, "bad value '1.5' for --queue"},
        {"negative seed", {"--seed=-3"}, "bad value '-3' for --seed"},
        {"held too long", {"--delay=9000", "--jitter=1001"}, "at most 10000 ms"},
        {"too much loss for single drops", {"--loss=51", "--burst=1"}, "needs bursts longer"},
        {"too much loss for bursts of 2", {"--loss=67", "--burst=2"}, "needs bursts longer"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    // The edges themselves are allowed.
    std::string error;
    EXPECT_TRUE(ParseOptions({"--loss=50", "--burst=1", "--delay=9000", "--jitter=1000"}, error))
        << error;
    EXPECT_TRUE(ParseOptions({"--loss=66", "--burst=2", "--queue=65535"}, error)) << error;
}

// --- Loss ---

TEST(NetdelayLoss, TransitionsFollowFromRateAndBurst) {
    struct Case {
        double loss, burst, p, r;
    };
    const Case cases[] = {
        {0.01, 1, 0.01 / 0.99, 1},    // independent losses
        {0.02, 2, 0.01 / 0.98, 0.5},  // the "internet" profile
        {0.10, 4, 0.025 / 0.9, 0.25}, // long bursts
        {0, 3, 0, 1.0 / 3},           // no loss: never leaves the good state
        {0.5, 1, 1, 1},               // the most bursts of 1 allow
    };
    for (const Case& c : cases) {
        const Transitions t = TransitionsFor(c.loss, c.burst);
        EXPECT_NEAR(t.goodToBad, c.p, 1e-12) << c.loss << " / " << c.burst;
        EXPECT_NEAR(t.badToGood, c.r, 1e-12) << c.loss << " / " << c.burst;
    }
}

struct LossFigures {
    double rate;      // dropped / all
    double meanBurst; // dropped / bursts, from the drops as they came
    int longestBurst;
};

LossFigures DrawLoss(Link& link, int datagrams) {
    int dropped = 0, bursts = 0, run = 0, longest = 0;
    for (int i = 0; i < datagrams; ++i) {
        if (!link.Arrive(i * Ms)) {
            ++dropped;
            if (run++ == 0) ++bursts;
            longest = std::max(longest, run);
        } else {
            run = 0;
        }
    }
    // The program's own counters tell the same story.
    EXPECT_EQ(link.Count().dropped, static_cast<std::uint64_t>(dropped));
    EXPECT_EQ(link.Count().bursts, static_cast<std::uint64_t>(bursts));
    EXPECT_EQ(link.Count().passed, static_cast<std::uint64_t>(datagrams - dropped));
    return {static_cast<double>(dropped) / datagrams,
            bursts == 0 ? 0 : static_cast<double>(dropped) / bursts, longest};
}

TEST(NetdelayLoss, DropsTheRateInBurstsOfTheMeanLength) {
    struct Case {
        double lossPercent, burst;
    };
    // A million datagrams each: the rate and the mean burst within 5 %.
    const Case cases[] = {{1, 1}, {2, 2}, {10, 3}, {30, 1.5}, {5, 8}};
    for (const Case& c : cases) {
        Link link(Figures(0, 0, c.lossPercent, c.burst, 42));
        const LossFigures got = DrawLoss(link, 1000000);
        EXPECT_NEAR(got.rate, c.lossPercent / 100, c.lossPercent / 100 * 0.05)
            << c.lossPercent << " % / " << c.burst;
        EXPECT_NEAR(got.meanBurst, c.burst, c.burst * 0.05) << c.lossPercent << " % / " << c.burst;
    }
}

TEST(NetdelayLoss, BurstsOfOneAreSingleDropsAndLongerOnesVary) {
    Link single(Figures(0, 0, 1, 1));
    EXPECT_EQ(DrawLoss(single, 200000).longestBurst, 1);
    // A mean of 2 is a mix of lengths (geometric: half of the bursts are single drops), not
    // pairs.
    Link pairs(Figures(0, 0, 2, 2));
    EXPECT_GT(DrawLoss(pairs, 200000).longestBurst, 4);
}

TEST(NetdelayLoss, NoLossPassesEverything) {
    Link link(Figures(0, 0, 0, 1));
    const LossFigures got = DrawLoss(link, 100000);
    EXPECT_EQ(got.rate, 0);
    EXPECT_EQ(link.Count().bursts, 0u);
}

// The drops a seed gives: one bit per datagram.
std::vector<bool> DropPattern(const Options& options, int datagrams) {
    Link link(options);
    std::vector<bool> dropped;
    dropped.reserve(static_cast<std::size_t>(datagrams));
    for (int i = 0; i < datagrams; ++i)
        dropped.push_back(!link.Arrive(std::int64_t{i} * 20 * Ms));
    return dropped;
}

TEST(NetdelayLoss, TheSeedAloneChoosesTheDrops) {
    const auto base = DropPattern(Figures(0, 0, 5, 2, 7), 5000);
    EXPECT_EQ(DropPattern(Figures(40, 15, 5, 2, 7), 5000), base) << "the delay changed the drops";
    EXPECT_NE(DropPattern(Figures(0, 0, 5, 2, 8), 5000), base) << "another seed, the same drops";
}

// --- Hold ---

std::vector<double> HoldsMs(Link& link, int datagrams, std::int64_t spacingNs) {
    std::vector<double> holds;
    for (int i = 0; i < datagrams; ++i) {
        const std::int64_t arrival = i * spacingNs;
        const auto release = link.Arrive(arrival);
        if (release) holds.push_back(static_cast<double>(*release - arrival) / Ms);
    }
    return holds;
}

double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

TEST(NetdelayHold, SpreadsUniformlyAroundTheDelay) {
    struct Case {
        double delay, jitter;
    };
    // Datagrams a second apart never wait for each other: the holds are the draws.
    const Case cases[] = {{40, 15}, {5, 5}, {100, 1}};
    for (const Case& c : cases) {
        Link link(Figures(c.delay, c.jitter, 0, 1));
        const std::vector<double> holds = HoldsMs(link, 100000, 1000 * Ms);
        const auto [low, high] = std::minmax_element(holds.begin(), holds.end());
        EXPECT_GE(*low, c.delay - c.jitter) << c.delay << " +- " << c.jitter;
        EXPECT_LE(*high, c.delay + c.jitter) << c.delay << " +- " << c.jitter;
        // Uniform: the extremes are reached, and the quartiles sit half-way out (a normal
        // spread of the same reach would put them nearer the middle).
        EXPECT_LT(*low, c.delay - 0.99 * c.jitter);
        EXPECT_GT(*high, c.delay + 0.99 * c.jitter);
        EXPECT_NEAR(Quantile(holds, 0.5), c.delay, 0.02 * c.jitter);
        EXPECT_NEAR(Quantile(holds, 0.25), c.delay - c.jitter / 2, 0.03 * c.jitter);
        EXPECT_NEAR(Quantile(holds, 0.75), c.delay + c.jitter / 2, 0.03 * c.jitter);
    }
}

TEST(NetdelayHold, WithoutJitterEveryDatagramWaitsTheDelay) {
    Link link(Figures(12.5, 0, 0, 1));
    for (double hold : HoldsMs(link, 1000, 3 * Ms))
        ASSERT_EQ(hold, 12.5);
}

TEST(NetdelayHold, AJitterLargerThanTheDelayNeverReleasesEarly) {
    // 2 ms +- 5 ms: draws below zero leave at once, 3 in 10 of them.
    Link link(Figures(2, 5, 0, 1));
    const std::vector<double> holds = HoldsMs(link, 100000, 1000 * Ms);
    EXPECT_EQ(*std::min_element(holds.begin(), holds.end()), 0);
    const auto atOnce = std::count(holds.begin(), holds.end(), 0.0);
    EXPECT_NEAR(static_cast<double>(atOnce) / static_cast<double>(holds.size()), 0.3, 0.01);
}

TEST(NetdelayHold, NoDatagramOvertakesAnother) {
    // 1 ms apart with 40 +- 15 ms, and drops in between: every one leaves after the one before
    // it, and no earlier than the shortest hold.
    Link link(Figures(40, 15, 5, 2));
    std::int64_t previous = 0;
    int waited = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t arrival = i * Ms;
        const auto release = link.Arrive(arrival);
        if (!release) continue;
        ASSERT_GE(*release, previous) << "datagram " << i << " overtook";
        ASSERT_GE(*release, arrival + 25 * Ms) << "datagram " << i;
        ASSERT_LE(*release, arrival + 55 * Ms) << "datagram " << i;
        if (*release == previous) ++waited;
        previous = *release;
    }
    // So close together, many had to wait for the one before.
    EXPECT_GT(waited, 10000);
}

// --- What it reports of the holds ---

TEST(NetdelayHolds, PercentilesAreNearestRanksToTheStep) {
    struct Case {
        const char* name;
        std::vector<double> holdsMs;
        double median, p95;
    };
    const Case cases[] = {
        {"one hold", {40}, 40, 40},
        {"odd count: the middle one", {30, 10, 50, 20, 40}, 30, 50},
        {"even count: the lower middle", {10, 20, 30, 40}, 20, 40},
        // 95 of 100 at 5 ms, 5 at 80 ms: the 95th is the last at 5 ms, one more is not.
        {"a tail of 5 %",
         [] {
             std::vector<double> v(95, 5.0);
             v.insert(v.end(), 5, 80.0);
             return v;
         }(),
         5, 5},
        {"a tail of 6 %",
         [] {
             std::vector<double> v(94, 5.0);
             v.insert(v.end(), 6, 80.0);
             return v;
         }(),
         5, 80},
        {"below a step: counted in it", {12.34, 12.36, 12.39}, 12.3, 12.3},
        {"a negative hold counts as none", {-3, -1, 2}, 0, 2},
        {"beyond the longest hold: the last step",
         {20000, 30000, 40000},
         MaxHoldMs + 1000,
         MaxHoldMs + 1000},
    };
    for (const Case& c : cases) {
        Holds holds;
        for (double ms : c.holdsMs)
            holds.Add(std::llround(ms * Ms));
        EXPECT_EQ(holds.Count(), c.holdsMs.size()) << c.name;
        ASSERT_TRUE(holds.PercentileMs(50)) << c.name;
        EXPECT_NEAR(*holds.PercentileMs(50), c.median, 1e-9) << c.name;
        EXPECT_NEAR(*holds.PercentileMs(95), c.p95, 1e-9) << c.name;
    }
    EXPECT_FALSE(Holds().PercentileMs(50)) << "a median of nothing";
}

TEST(NetdelayHolds, ReportTheLinksOwnDelay) {
    // What the link drew, gathered as netdelay gathers it: the median is the delay, the 95th
    // percentile 0.9 of the jitter above it (a uniform draw in +-J).
    Link link(Figures(40, 15, 2, 2));
    Holds holds;
    for (double hold : HoldsMs(link, 100000, 1000 * Ms))
        holds.Add(std::llround(hold * Ms));
    EXPECT_NEAR(*holds.PercentileMs(50), 40, 0.3);
    EXPECT_NEAR(*holds.PercentileMs(95), 40 + 0.9 * 15, 0.3);
    EXPECT_EQ(holds.Count(), link.Count().passed);
}

} // namespace
} // namespace netdelay
