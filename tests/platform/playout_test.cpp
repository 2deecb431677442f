// SPDX-License-Identifier: GPL-3.0-or-later
// The playout's parts on their own: the arrival jitter, the concealer and the playout's
// bookkeeping. How they behave together under patterns of arrivals is in
// playout_patterns_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "voice/arrivals.h"
#include "voice/codec.h"
#include "voice/concealment.h"
#include "voice/playout.h"

namespace vorela::voice {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Ms(double ms) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

std::vector<std::int16_t> Tone(double hz, std::size_t from, std::size_t count, double amplitude,
                               std::uint32_t rate = 8000) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz *
                                             static_cast<double>(from + i) / rate)));
    return out;
}

int LargestStep(const std::vector<std::int16_t>& s) {
    int largest = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        largest = std::max(largest, std::abs(s[i] - s[i - 1]));
    return largest;
}

// --- Arrival jitter -----------------------------------------------------------------------

struct ArrivalCase {
    const char* name;
    double jitterMs;   // each arrival late by a uniform draw in [0, this], never overtaking
    int lostEvery;     // every this-many-th datagram never comes (0: none)
    double fastBy;     // the sender's clock runs fast by this share
    double spreadLoMs; // the spread found, within
    double spreadHiMs;
};

TEST(ArrivalJitterTest, SpreadFollowsTheLinkWhateverIsLost) {
    const ArrivalCase cases[] = {
        {"steady", 0, 0, 0, 0, 0.01},
        {"steady with every 7th lost", 0, 7, 0, 0, 0.01},
        {"every 3rd lost", 0, 3, 0, 0, 0.01},
        {"jitter 10 ms", 10, 0, 0, 7, 10},
        {"jitter 10 ms, every 5th lost", 10, 5, 0, 7, 10},
        {"jitter 30 ms", 30, 0, 0, 22, 30},
        // The phases move by 1 % of the time between them. Coming ever earlier, a fast sender's
        // datagrams are never late against "on time", which follows the earliest arrivals of
        // the last two seconds; a slow sender's are late by what the phases moved over them.
        {"sender 1 % fast", 0, 0, 0.01, 0, 0.5},
        {"sender 1 % slow", 0, 0, -0.01, 18, 21},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivalJitter jitter(8000);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> late(0, c.jitterMs);
        double last = 0;
        for (int k = 0; k < 200; ++k) {
            if (c.lostEvery && k % c.lostEvery == c.lostEvery - 1) continue;
            last = std::max(last, (k + 1) * 40.0 * (1 - c.fastBy) + late(random));
            jitter.Add(Ms(last), 320);
        }
        ASSERT_TRUE(jitter.Spread());
        EXPECT_GE(*jitter.Spread() / 8, c.spreadLoMs);
        EXPECT_LE(*jitter.Spread() / 8, c.spreadHiMs);
    }
}

TEST(ArrivalJitterTest, LatenessIsMeasuredFromTheEarliestArrivals) {
    ArrivalJitter jitter(8000);
    EXPECT_FALSE(jitter.Spread());
    // Two seconds are not remembered (the stream's start), then sixty more are.
    for (int k = 0; k < 110; ++k)
        EXPECT_EQ(jitter.Add(Ms(1000 + 40.0 * k), 320), 0) << k;
    ASSERT_TRUE(jitter.Spread());
    // Late by 15 ms, then one lost and the next on time, then late by 10 ms: a few late ones
    // among sixty leave the spread alone.
    EXPECT_NEAR(jitter.Add(Ms(1000 + 40.0 * 110 + 15), 320), 120, 0.5);
    EXPECT_NEAR(jitter.Add(Ms(1000 + 40.0 * 112), 320), 0, 0.5);
    EXPECT_NEAR(jitter.Add(Ms(1000 + 40.0 * 113 + 10), 320), 80, 0.5);
    EXPECT_NEAR(*jitter.Spread(), 0, 0.5);
    // Slightly early is on time, not most of a datagram late.
    EXPECT_NEAR(jitter.Add(Ms(1000 + 40.0 * 114 - 3), 320), 0, 0.5);

    // Datagrams of another length are another stream: nothing is known of it yet.
    jitter.Add(Ms(6000), 400);
    EXPECT_FALSE(jitter.Spread());
    EXPECT_EQ(jitter.Add(Ms(6050), 400), 0);
}

// A long call in spells: a datagram of `frames` frames every datagram's length, each late by a
// uniform draw up to jitterMs, and every spikeEveryS seconds (at its end) one late by spikeMs.
struct Spell {
    double seconds;
    double jitterMs = 0;
    double spikeMs = 0;
    double spikeEveryS = 0;
};

struct MemoryCase {
    const char* name;
    std::size_t frames;
    std::vector<Spell> spells;
    double watchS; // over the last this-many seconds, the spread stays within
    double loMs;
    double hiMs;
};

TEST(ArrivalJitterTest, SpreadRemembersTheLinkForLong) {
    const MemoryCase cases[] = {
        {"30 ms of jitter for 20 s, then 5 s calm", 320, {{20, 30}, {5}}, 0.5, 20, 30},
        {"30 ms of jitter for 20 s, then 60 s calm", 320, {{20, 30}, {60}}, 1, 0, 5},
        {"calm for 30 s, then 2 s of 30 ms jitter", 320, {{30}, {2, 30}}, 0.2, 15, 30},
        {"20 ms datagrams: 15 ms of jitter, then 5 s calm", 160, {{20, 15}, {5}}, 0.5, 10, 15},
        {"20 ms datagrams: 15 ms of jitter, then 40 s calm", 160, {{20, 15}, {40}}, 1, 0, 3},
        {"20 ms datagrams: calm, then 2 s of 15 ms jitter", 160, {{30}, {2, 15}}, 0.2, 8, 15},
        {"a 35 ms spike every 3 s: held between them", 320, {{10}, {30, 0, 35, 3}}, 12, 33, 35.5},
        {"one 35 ms spike: no rise", 320, {{10}, {2, 0, 35, 2}, {30}}, 30, 0, 1},
        {"two 35 ms spikes, then calm: let go", 320, {{10}, {6, 0, 35, 3}, {20}}, 12, 0, 1},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivalJitter jitter(8000);
        std::mt19937 random(11);
        const double periodMs = static_cast<double>(c.frames) / 8;
        double totalS = 0;
        for (const Spell& spell : c.spells)
            totalS += spell.seconds;
        double sentMs = 0;
        double last = 0;
        double lowest = 1e9;
        double highest = 0;
        for (const Spell& spell : c.spells) {
            std::uniform_real_distribution<double> late(0, spell.jitterMs);
            const auto count = std::lround(spell.seconds * 1000 / periodMs);
            const auto spikeEvery = std::lround(spell.spikeEveryS * 1000 / periodMs);
            for (long k = 1; k <= count; ++k) {
                sentMs += periodMs;
                double lateMs = late(random);
                if (spikeEvery > 0 && k % spikeEvery == 0) lateMs = spell.spikeMs;
                last = std::max(last, sentMs + lateMs);
                jitter.Add(Ms(last), c.frames);
                if (sentMs < (totalS - c.watchS) * 1000) continue;
                ASSERT_TRUE(jitter.Spread());
                lowest = std::min(lowest, *jitter.Spread() / 8);
                highest = std::max(highest, *jitter.Spread() / 8);
            }
        }
        EXPECT_GE(lowest, c.loMs);
        EXPECT_LE(highest, c.hiMs);
    }
}

// --- Concealer ----------------------------------------------------------------------------

// Plays `before` frames of a tone, then fills `gap` frames, then plays the tone again from
// where the sender's stream has got to (the gap was lost sound).
std::vector<std::int16_t> ToneWithGap(double hz, std::size_t before, std::size_t gap,
                                      std::size_t after) {
    Concealer concealer(1);
    std::vector<std::int16_t> out = Tone(hz, 0, before, 8000);
    concealer.Real(out.data(), before);
    std::vector<std::int16_t> fill(gap);
    concealer.Fill(fill.data(), gap);
    out.insert(out.end(), fill.begin(), fill.end());
    std::vector<std::int16_t> rest = Tone(hz, before + gap, after, 8000);
    concealer.Real(rest.data(), after);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(ConcealerTest, GapsJoinWithoutAClick) {
    for (double hz : {200.0, 300.0, 437.0}) {
        // The tone's own steepest step; a cut between two random points of it jumps up to
        // 16000.
        const int own = LargestStep(Tone(hz, 0, 8000, 8000));
        for (std::size_t gap : {30u, 100u, 320u, 640u}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz, gap " << gap);
            const std::vector<std::int16_t> out = ToneWithGap(hz, 800, gap, 400);
            EXPECT_LE(LargestStep(out), own * 3 / 2);
            // The fill-in carries the tone on at first, instead of silence.
            int early = 0;
            for (std::size_t i = 800; i < 800 + std::min<std::size_t>(gap, 40); ++i)
                early = std::max(early, std::abs(out[i]));
            EXPECT_GT(early, 2000);
        }
    }
}

TEST(ConcealerTest, FillInFadesToSilence) {
    Concealer concealer(1);
    std::vector<std::int16_t> tone = Tone(300, 0, 800, 8000);
    concealer.Real(tone.data(), tone.size());
    std::vector<std::int16_t> fill(1000);
    concealer.Fill(fill.data(), 300);
    EXPECT_FALSE(concealer.Faded());
    concealer.Fill(fill.data() + 300, 700);
    EXPECT_TRUE(concealer.Faded());
    const auto peak = [&](std::size_t from, std::size_t to) {
        int p = 0;
        for (std::size_t i = from; i < to; ++i)
            p = std::max(p, std::abs(fill[i]));
        return p;
    };
    EXPECT_GT(peak(0, 100), 6000);
    EXPECT_LT(peak(300, 400), peak(0, 100) / 2);
    EXPECT_EQ(peak(Concealer::FadeSamples, 1000), 0);

    // The next real sound fades in from the silence.
    std::vector<std::int16_t> next = Tone(300, 5000, 200, 8000);
    concealer.Real(next.data(), next.size());
    EXPECT_LT(std::abs(next[0]), 2000);
    EXPECT_LE(LargestStep(next), LargestStep(Tone(300, 0, 800, 8000)) * 3 / 2);
}

TEST(ConcealerTest, AShortFirstFillOwesTheRestOfItsOpening) {
    // Fill-in asked for in small pieces is the very fill-in made in a piece as long as the
    // opening and then the rest.
    std::vector<std::int16_t> whole(100);
    std::vector<std::int16_t> pieces(100);
    Concealer once(1);
    Concealer bits(1);
    std::vector<std::int16_t> tone = Tone(250, 0, 600, 8000);
    std::vector<std::int16_t> copy = tone;
    once.Real(tone.data(), tone.size());
    bits.Real(copy.data(), copy.size());
    once.Fill(whole.data(), Concealer::MinFirstFill);
    once.Fill(whole.data() + Concealer::MinFirstFill, 100 - Concealer::MinFirstFill);

    bits.Fill(pieces.data(), 10);
    EXPECT_EQ(bits.Owed(), Concealer::MinFirstFill - 10);
    bits.Fill(pieces.data() + 10, 5);
    EXPECT_EQ(bits.Owed(), Concealer::MinFirstFill - 15);
    bits.Fill(pieces.data() + 15, 85);
    EXPECT_EQ(bits.Owed(), 0u);
    EXPECT_EQ(pieces, whole);
}

TEST(ConcealerTest, ChannelsAreFilledApart) {
    Concealer concealer(2);
    std::vector<std::int16_t> left = Tone(300, 0, 800, 8000);
    std::vector<std::int16_t> stereo(1600, 0);
    for (std::size_t i = 0; i < 800; ++i)
        stereo[2 * i] = left[i];
    concealer.Real(stereo.data(), 800);
    std::vector<std::int16_t> fill(std::size_t{2} * 200);
    concealer.Fill(fill.data(), 200);
    int leftPeak = 0;
    int rightPeak = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        leftPeak = std::max(leftPeak, std::abs(fill[2 * i]));
        rightPeak = std::max(rightPeak, std::abs(fill[2 * i + 1]));
    }
    EXPECT_GT(leftPeak, 4000);
    EXPECT_EQ(rightPeak, 0);
}

// --- Playout bookkeeping ------------------------------------------------------------------

class PlayoutTest : public ::testing::Test {
protected:
    void Push(std::size_t frames, double ms) {
        const std::vector<std::int16_t> sound = Tone(300, sent, frames, 8000);
        sent += frames;
        playout.Push(sound.data(), frames, Ms(ms));
        Check();
    }
    std::vector<std::int16_t> Pull(std::size_t frames, double ms) {
        std::vector<std::int16_t> out(frames, 12345);
        playout.Pull(out.data(), frames, Ms(ms));
        pulled += frames;
        Check();
        return out;
    }
    void Check() {
        EXPECT_EQ(playout.Consumed() + playout.Level(), playout.Pushed());
        EXPECT_EQ(playout.Played() + playout.Concealed() + playout.Silent(), pulled);
        EXPECT_LE(playout.Level(), playout.Cap());
    }

    Playout playout{8000, 1};
    std::size_t sent = 0;
    std::uint64_t pulled = 0;
};

TEST_F(PlayoutTest, SilenceUntilSoundComesThenOnlyTheNewestOfTheCushion) {
    const std::vector<std::int16_t> quiet = Pull(80, 0);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(playout.Silent(), 80u);

    for (int k = 0; k < 5; ++k) // the start-up cushion: five buffers at once
        Push(320, 200);
    EXPECT_EQ(playout.Level(), 1600u);
    Pull(80, 203);
    EXPECT_EQ(playout.Level(), playout.Target() + 320 - 80);
    EXPECT_EQ(playout.Discarded(), 1600 - playout.Target() - 320);
    EXPECT_EQ(playout.Played(), 80u);
    EXPECT_EQ(playout.Concealed(), 0u);
}

// A steady call, a 40 ms datagram every 40 ms pulled 10 ms at a time: the level between two
// arrivals sinks by a whole datagram, but each datagram's first sound waits only for what was
// ahead of it when it came, and that is what the playout reports as its share of the delay.
TEST_F(PlayoutTest, ItsShareOfTheDelayIsWhatADatagramFindsAheadOfIt) {
    Push(320, 0);
    double levelSum = 0;
    int levels = 0;
    for (int k = 1; k <= 50; ++k) {
        for (int p = 0; p < 4; ++p) {
            Pull(80, 40.0 * k - 39 + 10 * p);
            levelSum += static_cast<double>(playout.Level());
            ++levels;
        }
        // The device has played 9 ms (72 frames) of what it took at its last pull.
        const double ahead = std::max(0.0, static_cast<double>(playout.Level()) - 72);
        Push(320, 40.0 * k);
        EXPECT_NEAR(playout.AheadAtLastPush(), ahead, 1) << "datagram " << k;
    }
    EXPECT_LT(playout.AheadAtLastPush(), levelSum / levels - 80)
        << "the level between arrivals runs most of a datagram higher on average";
}

TEST_F(PlayoutTest, ResetDropsWhatWaitsAndCountsItConsumed) {
    Push(320, 0);
    Pull(80, 1);
    Push(320, 40);
    playout.Reset();
    EXPECT_EQ(playout.Level(), 0u);
    EXPECT_EQ(playout.Consumed(), 640u);
    Check();
    // As new: silence, not fill-in, until sound comes again, which fades in.
    Pull(80, 50);
    EXPECT_EQ(playout.Silent(), 80u);
    EXPECT_EQ(playout.Concealed(), 0u);
    const std::vector<std::int16_t> loud(320, 8000);
    playout.Push(loud.data(), loud.size(), Ms(60));
    std::vector<std::int16_t> out = Pull(80, 61);
    out.insert(out.begin(), 0); // the silence before
    EXPECT_LE(LargestStep(out), 1000);
    EXPECT_EQ(out.back(), 8000);
    EXPECT_EQ(playout.Consumed(), 720u);
}

TEST_F(PlayoutTest, TheCapHoldsWhateverArrives) {
    Push(320, 0);
    Pull(80, 0);
    // The device stops asking; sound goes on arriving.
    for (int k = 1; k <= 20; ++k)
        Push(320, 40.0 * k);
    EXPECT_LE(playout.Level(), playout.Cap());
    EXPECT_GT(playout.Discarded(), 0u);
    // A buffer larger than the cap: only its newest part could ever play.
    Push(3 * playout.Cap(), 900);
    EXPECT_LE(playout.Level(), playout.Cap());
    EXPECT_GE(playout.Discarded(), 2 * playout.Cap());
}

TEST_F(PlayoutTest, NothingAskedNothingDone) {
    playout.Push(nullptr, 320, Ms(0));
    std::vector<std::int16_t> sound(320, 1);
    playout.Push(sound.data(), 0, Ms(0));
    EXPECT_EQ(playout.Pushed(), 0u);
    playout.Pull(sound.data(), 0, Ms(1));
    playout.Pull(nullptr, 80, Ms(1));
    EXPECT_EQ(sound, std::vector<std::int16_t>(320, 1));
    EXPECT_EQ(playout.Silent(), 0u);
}

// Steering changes the pace, not the pitch: a tone squeezed or stretched by whole periods stays
// a tone of its own loudness, with no dip where two periods were blended and no click, and a
// sender 0.3 % fast or slow (more than two hosts' clocks differ by) is followed without a gap.
// A device with a queue of its own (the sound server), fed as each datagram comes and with
// short pieces of fill-in when its queue runs low, as the real driver feeds it; the playout
// reads its headroom from that queue. A lost datagram is filled in for exactly as long as its
// sound: the datagrams after it play as late as those before it did, not a piece later.
TEST(PlayoutDeviceQueueTest, ALostDatagramIsFilledInExactlyAndTheDelayStays) {
    constexpr int Lost = 100;
    constexpr std::size_t Datagram = 320, Piece = 16; // 40 ms, 2 ms
    Playout playout(8000, 1);
    double queue = 0; // frames waiting in the device
    double played = 0;
    int ranDry = 0;
    std::vector<double> delays(200, -1); // frames from a datagram's sending to its playing
    std::vector<std::int16_t> out;
    const auto hand = [&](std::size_t n, Clock::time_point now) {
        out.resize(n);
        playout.Pull(out.data(), n, now);
        queue += static_cast<double>(n);
    };
    std::uint64_t concealedBefore = 0;
    for (int ms = 0; ms < 8000; ++ms) {
        const Clock::time_point now = Ms(ms);
        if (ms % 40 == 3 && ms / 40 != Lost) {
            const int k = ms / 40;
            const std::vector<std::int16_t> sound = Tone(300, k * Datagram, Datagram, 8000);
            const double ahead = queue + static_cast<double>(playout.Ready());
            if (k == Lost - 1) concealedBefore = playout.Concealed();
            playout.Push(sound.data(), Datagram, now, queue);
            if (playout.Started() && k < static_cast<int>(delays.size()))
                delays[static_cast<std::size_t>(k)] = played + ahead - k * Datagram;
            while (playout.Ready() > 0)
                hand(std::min<std::size_t>(40, playout.Ready()), now);
        }
        played += 8;
        queue -= 8;
        if (queue < 0 && playout.Started()) {
            ++ranDry;
            queue = 0;
        }
        if (playout.Started() && queue < Piece) hand(std::max(Piece, playout.Ready()), now);
    }
    const auto mean = [&](int from, int to) {
        double sum = 0;
        for (int k = from; k < to; ++k)
            sum += delays[static_cast<std::size_t>(k)];
        return sum / (to - from);
    };
    EXPECT_EQ(ranDry, 0);
    EXPECT_NEAR(mean(Lost + 1, Lost + 40), mean(Lost - 40, Lost), 8) << "a frame is 1/8 ms";
    EXPECT_NEAR(static_cast<double>(playout.Concealed() - concealedBefore), Datagram, Piece);
    // Steady, the headroom rests near the target: the device's queue is counted in it.
    EXPECT_LT(
        playout.AheadAtLastPush(),
        static_cast<double>(playout.Target() + std::size_t{Playout::SurplusBandMs} * 8 + Piece));
}

TEST(PlayoutSteeringTest, ATonePlaysWholeWhileADriftIsWorkedOff) {
    struct Case {
        const char* name;
        double hz;
        double senderPeriodMs; // between datagrams of 40 ms of sound
    };
    const Case cases[] = {
        {"200 Hz, the sender 0.3 % fast", 200, 39.88},
        {"200 Hz, the sender 0.3 % slow", 200, 40.12},
        {"310 Hz (no whole period in frames), fast", 310, 39.88},
        {"310 Hz, slow", 310, 40.12},
    };
    constexpr double Amplitude = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playout playout(8000, 1);
        std::size_t sent = 0;
        double next = 0;
        std::vector<std::int16_t> out;
        std::uint64_t discardedAtStart = 0;
        for (double now = 53; now < 12000; now += 10) { // after a cushion of two datagrams
            for (; next <= now; next += c.senderPeriodMs) {
                const std::vector<std::int16_t> sound = Tone(c.hz, sent, 320, Amplitude);
                sent += sound.size();
                playout.Push(sound.data(), sound.size(), Ms(next));
            }
            std::vector<std::int16_t> pulled(80);
            playout.Pull(pulled.data(), pulled.size(), Ms(now));
            if (playout.Played() == 0) continue;
            if (out.empty()) discardedAtStart = playout.Discarded();
            out.insert(out.end(), pulled.begin(), pulled.end());
        }
        // The drift comes to 36 ms over the call: most of it is worked off.
        constexpr std::uint64_t TwentyMs = 160;
        const bool fast = c.senderPeriodMs < 40;
        if (fast) {
            EXPECT_GT(playout.Discarded(), discardedAtStart + TwentyMs) << "squeezed";
        } else {
            EXPECT_GT(playout.Inserted(), TwentyMs) << "stretched";
        }
        EXPECT_EQ(playout.Concealed(), 0u);
        // Every 10 ms holds at least one crest near the tone's own height.
        for (std::size_t at = 0; at + 80 <= out.size(); at += 80) {
            int crest = 0;
            for (std::size_t i = at; i < at + 80; ++i)
                crest = std::max(crest, std::abs(static_cast<int>(out[i])));
            if (crest < 0.9 * Amplitude) {
                ADD_FAILURE() << "a dip to " << crest << " at frame " << at;
                break;
            }
        }
        EXPECT_LE(LargestStep(out), LargestStep(Tone(c.hz, 0, 800, Amplitude)) * 11 / 10);
    }
}

TEST(ToSamples, DevicePcmBecomesSigned16Bit) {
    struct Case {
        const char* name;
        DevicePcm pcm;
        std::vector<std::uint8_t> bytes;
        std::vector<std::int16_t> samples;
    };
    const Case cases[] = {
        {"8-bit", {8000, 1, 8}, {0, 128, 255, 1}, {-32768, 0, 32512, -32512}},
        {"16-bit little-endian",
         {8000, 2, 16},
         {0x34, 0x12, 0xff, 0xff, 0x00, 0x80},
         {0x1234, -1, -32768}},
        {"16-bit, a partial sample at the end", {8000, 1, 16}, {1, 0, 7}, {1}},
        {"nothing", {8000, 1, 16}, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToSamples(c.pcm, c.bytes.data(), c.bytes.size()), c.samples) << c.name;
}

} // namespace
} // namespace vorela::voice
