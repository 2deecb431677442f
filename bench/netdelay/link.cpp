// SPDX-License-Identifier: GPL-3.0-or-later
#include "link.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace netdelay {

namespace {

// Parses all of `text` as a number of type T; false on anything else.
template <typename T> bool ParseNumber(std::string_view text, T& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    // from_chars skips no leading blanks and stops at the first character it cannot use, so "40ms"
    // converts but leaves ptr short of end and is refused.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return false;
    // from_chars also reads "inf" and "nan", which would slip through or confuse the range checks
    // in ParseOptions.
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(value);
    return true;
}

std::int64_t ToNs(double ms) {
    return std::llround(ms * 1e6);
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

std::string Usage() {
    return "usage: netdelay [--queue N] [--delay MS] [--jitter MS] [--loss PERCENT]\n"
           "                [--burst DATAGRAMS] [--seed N]\n"
           "Holds each datagram of netfilter queue N (default 0) for MS milliseconds plus a\n"
           "jitter drawn uniformly in +-MS, never letting one overtake another, and drops\n"
           "PERCENT of them in bursts of DATAGRAMS on average (a Gilbert-Elliott chain).\n"
           "Prints \"ready\" once bound to the queue, and when it ends (SIGTERM, SIGINT\n"
           "or SIGHUP; it lets through what it still holds) its counters and the median\n"
           "and 95th percentile of what it held the datagrams that passed.\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool known = name == "--queue" || name == "--delay" || name == "--jitter" ||
                           name == "--loss" || name == "--burst" || name == "--seed";
        // Checked before a value is looked for, so a misspelt last option is reported as unknown,
        // not as lacking a value.
        if (!known) {
            error = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like: "--delay --loss" fails with
            // '--loss' as a bad value.
            value = args[++i];
        }
        const std::string bad = "bad value '" + std::string(*value) + "' for " + std::string(name);
        bool ok = false;
        if (name == "--queue") {
            ok = ParseNumber(*value, options.queue) && options.queue >= 0 && options.queue <= 65535;
        } else if (name == "--seed") {
            ok = ParseNumber(*value, options.seed);
            options.seeded = true;
        } else if (name == "--delay") {
            ok = ParseNumber(*value, options.delayMs) && options.delayMs >= 0;
        } else if (name == "--jitter") {
            ok = ParseNumber(*value, options.jitterMs) && options.jitterMs >= 0;
        } else if (name == "--loss") {
            // A loss of exactly 100 is refused because TransitionsFor divides by 1 - L.
            ok = ParseNumber(*value, options.lossPercent) && options.lossPercent >= 0 &&
                 options.lossPercent < 100;
        } else {
            ok = ParseNumber(*value, options.meanBurst) && options.meanBurst >= 1;
        }
        if (!ok) {
            error = bad;
            return std::nullopt;
        }
    }
    // Tested after the loop, so the order of the options does not matter. Exactly MaxHoldMs still
    // passes.
    if (options.delayMs + options.jitterMs > MaxHoldMs) {
        error = "--delay and --jitter together may hold a datagram at most " +
                std::to_string(static_cast<int>(MaxHoldMs)) + " ms";
        return std::nullopt;
    }
    const double loss = options.lossPercent / 100;
    // Beyond this limit p would exceed 1. A loss of 60 % with B = 1 is refused (0.6 > 0.5), but
    // with B = 2 it passes (0.6 < 0.667) and gives p = 0.6 / (2 * 0.4) = 0.75.
    if (loss > options.meanBurst / (options.meanBurst + 1)) {
        error = "a loss of " + Number(options.lossPercent) + " % needs bursts longer than " +
                Number(options.meanBurst) + " (at most B / (B + 1) of the datagrams can be lost)";
        return std::nullopt;
    }
    return options;
}

Transitions TransitionsFor(double lossRate, double meanBurst) {
    const double r = 1 / meanBurst;
    const double p = lossRate == 0 ? 0 : lossRate / (meanBurst * (1 - lossRate));
    // At the limit itself p is 1, and rounding could carry it just above; min keeps it a
    // probability.
    return {std::min(p, 1.0), r};
}

// The XOR with a non-zero constant gives the jitter generator a seed that differs from the loss
// generator's.
Link::Link(const Options& options)
    : transitions_(TransitionsFor(options.lossPercent / 100, options.meanBurst)),
      delayNs_(ToNs(options.delayMs)), jitterNs_(ToNs(options.jitterMs)), lossRandom_(options.seed),
      jitterRandom_(options.seed ^ 0x9e3779b97f4a7c15ULL) {}

std::optional<std::int64_t> Link::Arrive(std::int64_t arrivalNs) {
    const bool wasBad = bad_;
    // Exactly one loss draw per datagram in either state, so the drops depend on the seed and the
    // probabilities, not on times or jitter.
    const double move = std::uniform_real_distribution<double>(0, 1)(lossRandom_);
    // With r = 0.5, a draw of 0.7 keeps a bad chain bad, while 0.3 turns it good and this same
    // datagram passes.
    bad_ = wasBad ? move >= transitions_.badToGood : move < transitions_.goodToBad;
    if (bad_) {
        if (!wasBad) ++counters_.bursts;
        ++counters_.dropped;
        // A dropped datagram leaves lastRelease_ alone, so it never delays the ones behind it.
        return std::nullopt;
    }
    ++counters_.passed;

    std::int64_t hold = delayNs_;
    if (jitterNs_ > 0) {
        hold += std::uniform_int_distribution<std::int64_t>(-jitterNs_, jitterNs_)(jitterRandom_);
    }
    // The inner max stops a jitter larger than the delay from releasing before arrival; the outer
    // one keeps order. With D = 40 ms, a datagram arriving at 0 and drawing +10 leaves at 50; the
    // next, arriving at 5 and drawing -10, would leave at 35 and is held until 50.
    const std::int64_t release =
        std::max(arrivalNs + std::max<std::int64_t>(hold, 0), lastRelease_);
    lastRelease_ = release;
    return release;
}

// 11000 ms in steps of 0.1 ms makes 110000 steps, plus one last step that collects anything
// longer.
Holds::Holds() : steps_(static_cast<std::size_t>(ToNs(MaxHoldMs + 1000) / HoldStepNs) + 1, 0) {}

void Holds::Add(std::int64_t ns) {
    const auto step = static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / HoldStepNs);
    ++steps_[std::min(step, steps_.size() - 1)];
    ++count_;
}

std::optional<double> Holds::PercentileMs(double percent) const {
    if (count_ == 0) return std::nullopt;
    const double wanted = std::ceil(std::clamp(percent, 0.0, 100.0) / 100 * count_);
    // At 0 percent the rank would be 0, which the first step meets even when empty; rank 1 finds
    // the smallest hold. Of 4 holds, the median is rank 2 and the 95th percentile is rank 4.
    const auto rank = std::max<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1);
    std::uint64_t seen = 0;
    for (std::size_t step = 0; step < steps_.size(); ++step) {
        seen += steps_[step];
        // Add rounds down, so this is the lower edge of the step: step 402 reads 40.2 ms for holds
        // from 40.2 up to 40.3.
        if (seen >= rank) return static_cast<double>(step) * HoldStepNs / 1e6;
    }
    return static_cast<double>(steps_.size() - 1) * HoldStepNs / 1e6;
}

} // namespace netdelay
