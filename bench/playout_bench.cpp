// SPDX-License-Identifier: GPL-3.0-or-later
// The playout alone over emulated links, on a simulated clock: what it adds to the delay, how
// often the delay steps, and how much of the speech becomes fill-in, is cut or squeezed out, or is
// added by stretching; with senders whose clocks run 1 % and 0.2 % fast or slow on a clean link.
//
//   sender (one datagram per capture buffer, the drop rule) --link (delay, jitter, loss,
//   never reordering)--> receiver (the drop rule) --Push--> Playout --Pull every 10 ms-->
//
// The sender sends a tone; every frame's place in the sender's stream is tracked, so the
// delay of each pull is exact: from the moment the frame at the head of the queue was
// captured to the moment it is handed to the device (the sound server's own buffer and the
// capture side are not in these figures). A step is a change of that delay by more than 2 ms
// between two pulls that both play real sound.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORELA_BENCH=ON
//   cmake --build build-bench --target vorela_playout_bench &&
//   build-bench/bench/vorela_playout_bench
//
// Options: --seconds N (simulated length of each run, default 600), --seed N.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "voice/playout.h"

namespace {

using vorela::voice::Playout;
using Clock = std::chrono::steady_clock;

struct Link {
    const char* name;
    double delayMs;
    double jitterMs; // uniform in +- this
    double lossPercent;
    int lossBurst; // datagrams lost together
};

struct Codec {
    const char* name;
    std::uint32_t rate;
    std::size_t frames; // per datagram
};

// The random drop rule: each side drops this share of the buffers it sends and, again, of
// those it receives.
constexpr double DropRulePercent = 1.75;
constexpr double PullMs = 10;

struct Figures {
    std::vector<double> delays; // ms, one per pull that played real sound
    int steps = 0;
    std::uint64_t sent = 0;      // frames the sender captured
    std::uint64_t lost = 0;      // frames that never reached the playout
    std::uint64_t concealed = 0; // frames of fill-in
    std::uint64_t discarded = 0;
    std::uint64_t inserted = 0; // by stretching
    std::uint64_t pulled = 0;
    std::size_t maxLevel = 0;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Figures Run(const Link& link, const Codec& codec, double clockFactor, double seconds,
            unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    Figures f;
    Playout playout(codec.rate, 1);
    const double periodMs = 1000.0 * static_cast<double>(codec.frames) / codec.rate;

    // Datagrams in flight: arrival time (ms) and first frame in the sender's stream.
    struct Datagram {
        double arrival;
        std::uint64_t first;
    };
    std::deque<Datagram> flight;
    // What was pushed, in order: first sender frame of each push and its length.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> pushed; // (sender frame, pushed offset)
    std::uint64_t pushedFrames = 0;

    std::vector<std::int16_t> samples(codec.frames);
    std::vector<std::int16_t> out(static_cast<std::size_t>(codec.rate * PullMs / 1000));
    const Clock::time_point origin{};
    auto at = [&](double ms) {
        return origin + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(ms));
    };

    double lastRelease = 0;
    int burstLeft = 0;
    std::uint64_t next = 0; // datagrams captured
    double previousDelay = -1;
    const double endMs = seconds * 1000;
    for (double now = 0; now < endMs; now += PullMs) {
        // Datagrams the sender completed by now, through the link.
        while ((static_cast<double>(next) + 1) * periodMs * clockFactor <= now) {
            const double sent = (static_cast<double>(next) + 1) * periodMs * clockFactor;
            const std::uint64_t first = next * codec.frames;
            ++next;
            f.sent += codec.frames;
            bool lost = unit(random) * 100 < DropRulePercent;
            if (!lost && burstLeft > 0) {
                --burstLeft;
                lost = true;
            } else if (!lost && unit(random) * 100 < link.lossPercent / link.lossBurst) {
                burstLeft = link.lossBurst - 1;
                lost = true;
            }
            if (!lost && unit(random) * 100 < DropRulePercent) lost = true; // at the receiver
            if (lost) {
                f.lost += codec.frames;
                continue;
            }
            const double delay = link.delayMs + link.jitterMs * (2 * unit(random) - 1);
            lastRelease = std::max(lastRelease, sent + delay);
            flight.push_back({lastRelease, first});
        }
        // Arrivals up to now, each at its own time.
        while (!flight.empty() && flight.front().arrival <= now) {
            const Datagram d = flight.front();
            flight.pop_front();
            for (std::size_t i = 0; i < codec.frames; ++i)
                samples[i] = static_cast<std::int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * 300.0 *
                                    static_cast<double>(d.first + i) / codec.rate));
            playout.Push(samples.data(), codec.frames, at(d.arrival));
            pushed.emplace_back(d.first, pushedFrames);
            pushedFrames += codec.frames;
            f.maxLevel = std::max(f.maxLevel, playout.Level());
        }
        // The frame at the head of the queue, in the sender's stream.
        const std::uint64_t consumed = playout.Consumed();
        while (pushed.size() > 1 && pushed[1].second <= consumed)
            pushed.pop_front();
        const bool real = playout.Level() > 0 && !pushed.empty();
        double delay = 0;
        if (real) {
            const std::uint64_t senderFrame =
                pushed.front().first + (consumed - pushed.front().second);
            // Captured at the time its frame was recorded.
            const double captured =
                static_cast<double>(senderFrame) * 1000.0 / codec.rate * clockFactor;
            delay = now - captured;
        }
        const std::uint64_t concealedBefore = playout.Concealed();
        playout.Pull(out.data(), out.size(), at(now));
        f.pulled += out.size();
        if (real && playout.Concealed() == concealedBefore && now > 3000) {
            f.delays.push_back(delay);
            if (previousDelay >= 0 && std::fabs(delay - previousDelay) > 2) ++f.steps;
            previousDelay = delay;
        }
    }
    f.concealed = playout.Concealed();
    f.discarded = playout.Discarded();
    f.inserted = playout.Inserted();
    return f;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    const Link links[] = {{"clean", 0, 0, 0, 1}, {"wifi", 5, 5, 1, 1}, {"internet", 40, 15, 2, 2}};
    const Codec codecs[] = {{"GSM610", 8000, 320}, {"PCM8", 8000, 400}};
    std::printf("%-9s %-7s %-7s | %7s %7s %7s | %9s | %8s %8s %8s %8s | %9s\n", "link", "codec",
                "sender", "median", "p95", "max", "steps/min", "lost %", "filled %", "cut %",
                "added %", "max level");
    for (const Codec& codec : codecs)
        for (const Link& link : links)
            for (double clock : {1.0, 0.99, 1.01, 0.998, 1.002}) {
                if (clock != 1.0 && std::strcmp(link.name, "clean") != 0) continue;
                const Figures f = Run(link, codec, clock, seconds, seed);
                const double minutes = (seconds - 3) / 60;
                // The sender's periods last `clock` of the receiver's: shorter is faster.
                const char* sender = clock == 1.0    ? ""
                                     : clock == 0.99 ? "1% fast"
                                     : clock == 1.01 ? "1% slow"
                                     : clock < 1     ? ".2% fast"
                                                     : ".2% slow";
                std::printf(
                    "%-9s %-7s %-7s | %7.1f %7.1f %7.1f | %9.1f | %8.2f %8.2f %8.2f %8.2f | %6.1f "
                    "ms\n",
                    link.name, codec.name, sender, Percentile(f.delays, 0.5),
                    Percentile(f.delays, 0.95), Percentile(f.delays, 1.0), f.steps / minutes,
                    100.0 * f.lost / f.sent, 100.0 * f.concealed / f.pulled,
                    100.0 * f.discarded / f.sent, 100.0 * f.inserted / f.sent,
                    1000.0 * f.maxLevel / codec.rate);
            }
}
