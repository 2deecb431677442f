// SPDX-License-Identifier: GPL-3.0-or-later
// Received sound on its way to the speaker under patterns of arrivals:
//
//   datagrams at scripted times --TACMOut::Play--> scripted device (pulling) --Playout-->
//   the test pulls 10 ms every 10 ms, as a sound server asks
//
// The sender's sound is known frame by frame (a smooth sound that never repeats), so every
// stretch of what was played is traced back to the frames it came from: nothing is played
// twice, the fill-in's and the discards' counts are exactly the frames that went missing or
// were taken out, and no join clicks.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/soundout.h"
#include "audio/wave_fixture.h"
#include "platform/wave/coder.h"
#include "voice/playout.h"

namespace vorela {
namespace {

using namespace wave;
using Clock = std::chrono::steady_clock;

Clock::time_point Ms(double ms) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(ms));
}

// --- The sender ---------------------------------------------------------------------------

struct SoundFormat {
    const char* name;
    TCodecFormat codec;
    std::size_t frames; // per datagram: one capture buffer
};

TCodecFormat Pcm16(std::uint32_t rate, std::uint16_t channels) {
    TCodecFormat f;
    const auto align = static_cast<std::uint16_t>(2 * channels);
    f.format = {WAVE_FORMAT_PCM, channels, rate, rate * align, align, 16, 0};
    return f;
}

const SoundFormat Pcm16Mono8k{"16-bit 8000 Hz mono", Pcm16(8000, 1), 320};
const SoundFormat Pcm16Stereo22k{"16-bit 22050 Hz stereo", Pcm16(22050, 2), 1100};
const SoundFormat Pcm8{"PCM8", *CodecProfile(Tverbinding::PCM8), 400};
const SoundFormat Gsm{"GSM610", *CodecProfile(Tverbinding::GSM610), 320};

// Two tones a little apart in each channel, slowly swelling: smooth, and no stretch of it comes
// back, so a few frames of it tell where in the stream they are.
double Sound(std::size_t frame, std::uint16_t channel, std::uint32_t rate) {
    const double t = static_cast<double>(frame) / rate;
    const double a = channel == 0 ? 211.37 : 263.91;
    const double b = channel == 0 ? 317.13 : 389.77;
    const double swell = 1 + 0.3 * std::sin(2 * std::numbers::pi * 0.71 * t);
    return swell * (6000 * std::sin(2 * std::numbers::pi * a * t) +
                    3000 * std::sin(2 * std::numbers::pi * b * t + 1));
}

// The sender's whole stream, cut into datagrams, and the frames the playout is given for each
// (as the device decodes them).
struct Stream {
    Stream(const SoundFormat& format, std::size_t datagrams) : format(format) {
        const WAVEFORMATEX& wf = format.codec.format;
        rate = wf.nSamplesPerSec;
        channels = wf.nChannels;
        const std::size_t total = datagrams * format.frames;
        std::vector<std::int16_t> sound(total * channels);
        for (std::size_t i = 0; i < total; ++i)
            for (std::uint16_t c = 0; c < channels; ++c)
                sound[i * channels + c] = static_cast<std::int16_t>(std::lround(Sound(i, c, rate)));
        if (wf.wFormatTag == WAVE_FORMAT_GSM610) {
            auto coder = MakeCoder(&format.codec.format);
            for (std::size_t k = 0; k < datagrams; ++k) {
                std::vector<std::uint8_t> bytes(GsmBlockBytes);
                coder->Encode(
                    reinterpret_cast<const std::uint8_t*>(sound.data() + k * format.frames), 1,
                    bytes.data());
                bytesOf.push_back(std::move(bytes));
            }
            traceable = false; // coded sound is not the sound sent, frame for frame
            return;
        }
        const bool eightBit = wf.wBitsPerSample == 8;
        for (std::size_t k = 0; k < datagrams; ++k) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i < format.frames * channels; ++i) {
                const std::int16_t s = sound[k * format.frames * channels + i];
                if (eightBit) {
                    bytes.push_back(static_cast<std::uint8_t>((s >> 8) + 128));
                } else {
                    bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
                    bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
                }
            }
            bytesOf.push_back(std::move(bytes));
        }
        const DevicePcm pcm{rate, channels, wf.wBitsPerSample};
        for (const auto& bytes : bytesOf) {
            const auto samples = voice::ToSamples(pcm, bytes.data(), bytes.size());
            heard.insert(heard.end(), samples.begin(), samples.end());
        }
    }

    double PeriodMs() const { return 1000.0 * static_cast<double>(format.frames) / rate; }

    const SoundFormat& format;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::vector<std::uint8_t>> bytesOf; // per datagram
    std::vector<std::int16_t> heard;                // the whole stream as the playout takes it
    bool traceable = true;
};

// --- Arrival patterns ---------------------------------------------------------------------

struct Arrival {
    std::size_t datagram;
    double ms;
};
using Pattern = std::function<std::vector<Arrival>(std::size_t datagrams, double periodMs)>;

// Datagram k leaves when its buffer is full, at (k + 1) periods of the sender's clock, which
// runs `rate` times as fast as the receiver's; `late` delays each by a draw of its own, and
// none overtakes the one before. Datagrams in `lost` never arrive.
Pattern Link(double rate, const std::function<double(std::size_t, double)>& late = nullptr,
             const std::vector<std::size_t>& lost = {}) {
    return [=](std::size_t datagrams, double periodMs) {
        std::vector<Arrival> out;
        double last = 0;
        for (std::size_t k = 0; k < datagrams; ++k) {
            if (std::find(lost.begin(), lost.end(), k) != lost.end()) continue;
            const double sent = static_cast<double>(k + 1) * periodMs / rate;
            last = std::max(last, sent + (late ? late(k, sent) : 0));
            out.push_back({k, last});
        }
        return out;
    };
}

std::vector<std::size_t> DropRule(std::size_t datagrams, unsigned seed) {
    // Each side drops 1.75 % at random: what it sends and what it receives.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::size_t> lost;
    for (std::size_t k = 10; k < datagrams; ++k)
        if (unit(random) < 0.0175 || unit(random) < 0.0175) lost.push_back(k);
    return lost;
}

std::function<double(std::size_t, double)> Uniform(double ms, unsigned seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    return
        [=](std::size_t, double) { return std::uniform_real_distribution<double>(0, ms)(*random); };
}

// Nothing gets through from `from` for `ms`: what was sent meanwhile comes at once after.
std::function<double(std::size_t, double)> Stall(double from, double ms) {
    return [=](std::size_t, double sent) {
        return sent >= from && sent < from + ms ? from + ms - sent : 0;
    };
}

// Datagrams come in threes: each group when its last one is sent.
std::function<double(std::size_t, double)> Threes(double periodMs) {
    return [=](std::size_t k, double) { return static_cast<double>(2 - k % 3) * periodMs; };
}

// --- Playing a pattern through --------------------------------------------------------------

constexpr double PullMs = 10;
constexpr double FirstPullMs = 3; // pulls fall between arrivals

struct Segment {
    std::size_t out;  // first frame in what was played
    std::size_t sent; // the frame of the sender's stream it is
    std::size_t length;
};

struct Played {
    std::vector<std::int16_t> out; // everything pulled
    std::vector<double> pullMs;
    std::vector<std::size_t> levelAfter;        // frames waiting after each pull
    std::vector<std::size_t> targetAfter;       // the target then
    std::vector<std::uint64_t> concealedBefore; // fill-in given before each pull
    std::vector<std::uint64_t> playedIn;        // queued frames each pull played
    std::vector<std::uint64_t> discardedAfter;  // taken out so far, after each pull
    std::size_t largestLevel = 0;
    std::uint64_t concealed = 0;        // fill-in once sound had started
    std::uint64_t discarded = 0;        // taken out after the start
    std::uint64_t discardedAtStart = 0; // the start-up cushion
    std::uint64_t inserted = 0;         // by stretching
    std::uint64_t consumed = 0;
    std::uint64_t pushed = 0;
    std::size_t firstSoundPull = 0; // the first pull that played sound
    std::size_t cap = 0;
    std::size_t buffersLeft = 0; // still held by the component at the end
    std::size_t written = 0;
    std::size_t finished = 0;
    std::vector<bool> arrived; // per datagram
};

class PlayoutPatternsTest : public test::WaveFixture {
protected:
    Played Play(const Stream& stream, const std::vector<Arrival>& arrivals) {
        driver.pullPlayback = true;
        TACMOut player(nullptr);
        player.Open(stream.format.codec);
        voice::Playout* playout = driver.PlaybackPlayout();
        EXPECT_NE(playout, nullptr);
        Played p;
        if (!playout) return p;
        p.cap = playout->Cap();
        p.arrived.assign(stream.bytesOf.size(), false);
        const double endMs = arrivals.back().ms + 1000; // then it drains
        std::size_t next = 0;
        bool sounding = false;
        std::uint64_t asked = 0;
        for (double now = FirstPullMs; now < endMs; now += PullMs) {
            // 10 ms each time, to the frame, however many frames that is at the rate.
            const auto due = static_cast<std::uint64_t>(
                std::llround((now - FirstPullMs + PullMs) * stream.rate / 1000));
            const std::size_t pullFrames = due - asked;
            asked = due;
            for (; next < arrivals.size() && arrivals[next].ms <= now; ++next) {
                driver.clock = Ms(arrivals[next].ms);
                const auto& bytes = stream.bytesOf[arrivals[next].datagram];
                player.Play(bytes.data(), static_cast<int>(bytes.size()));
                p.arrived[arrivals[next].datagram] = true;
                p.largestLevel = std::max(p.largestLevel, playout->Level());
            }
            driver.clock = Ms(now);
            p.concealedBefore.push_back(playout->Concealed());
            const std::uint64_t playedBefore = playout->Played();
            const std::vector<std::int16_t> out = driver.Pull(pullFrames);
            p.playedIn.push_back(playout->Played() - playedBefore);
            p.out.insert(p.out.end(), out.begin(), out.end());
            DeliverNotices();
            p.pullMs.push_back(now);
            p.levelAfter.push_back(playout->Level());
            p.discardedAfter.push_back(playout->Discarded());
            p.targetAfter.push_back(playout->Target());
            if (!sounding && playout->Played() > 0) {
                sounding = true;
                p.firstSoundPull = p.pullMs.size() - 1;
                p.discardedAtStart = playout->Discarded();
            }
        }
        p.concealed = playout->Concealed();
        p.discarded = playout->Discarded() - p.discardedAtStart;
        p.inserted = playout->Inserted();
        p.consumed = playout->Consumed();
        p.pushed = playout->Pushed();
        p.buffersLeft = player.Buffers().size();
        p.written = driver.Written().size();
        p.finished = driver.Played().size();
        player.Close();
        return p;
    }
};

// The stretches of what was played that are the sender's own frames, unchanged, in order.
std::vector<Segment> Trace(const Stream& stream, const std::vector<std::int16_t>& out) {
    constexpr std::size_t Key = 32; // frames that tell their place, even in 8 bits
    const std::size_t ch = stream.channels;
    const auto key = [&](const std::int16_t* s) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < Key * ch; ++i)
            h = (h ^ static_cast<std::uint16_t>(s[i])) * 1099511628211ull;
        return h;
    };
    const std::size_t sentFrames = stream.heard.size() / ch;
    std::map<std::uint64_t, std::size_t> where;
    for (std::size_t i = 0; i + Key <= sentFrames; ++i)
        where.emplace(key(&stream.heard[i * ch]), i);

    std::vector<Segment> segments;
    const std::size_t outFrames = out.size() / ch;
    std::size_t j = 0;
    while (j + Key <= outFrames) {
        const auto found = where.find(key(&out[j * ch]));
        if (found == where.end()) {
            ++j;
            continue;
        }
        std::size_t n = 0;
        const std::size_t i = found->second;
        while (j + n < outFrames && i + n < sentFrames &&
               std::equal(&out[(j + n) * ch], &out[(j + n + 1) * ch], &stream.heard[(i + n) * ch]))
            ++n;
        if (n < Key) {
            ++j;
            continue;
        }
        segments.push_back({j, i, n});
        j += n;
    }
    return segments;
}

int LargestStep(const std::vector<std::int16_t>& s, std::size_t channels, std::size_t from) {
    int largest = 0;
    for (std::size_t i = (from + 1) * channels; i < s.size(); ++i)
        largest = std::max(largest, std::abs(s[i] - s[i - channels]));
    return largest;
}

struct PatternCase {
    const char* name;
    Pattern pattern;
    double seconds;
    // Every frame that went missing is filled in exactly, and once settled no sound is taken
    // out: the delay does not move.
    bool fillIsLoss = false;
    // At most this much fill-in beyond what was lost, in all (late arrivals, stalls), ms.
    double extraFillMs = 0;
    // From then on (ms) the level, at the lowest of each SurplusWindow, stays within the
    // target, its hysteresis and one pull (and a little): no standing surplus.
    double settledByMs = 1500;
    // The target in the end lies within these (ms).
    double targetLoMs = voice::Playout::MinTargetMs;
    double targetHiMs = 10;
};

void CheckPlayed(const Stream& stream, const PatternCase& c, const Played& p) {
    const std::size_t ch = stream.channels;
    const std::size_t n = stream.format.frames;
    const auto msToFrames = [&](double ms) {
        return static_cast<std::size_t>(ms * stream.rate / 1000);
    };
    const std::size_t pullFrames = msToFrames(PullMs);

    // Bounded, and the start-up cushion gone at the first pull that played.
    EXPECT_LE(p.largestLevel, p.cap);
    EXPECT_LE(p.levelAfter[p.firstSoundPull] + pullFrames, p.targetAfter[p.firstSoundPull] + n);
    EXPECT_GT(p.discardedAtStart, 0u) << "the cushion";

    // No standing surplus once settled.
    const auto window = static_cast<std::size_t>(
        std::chrono::duration<double, std::milli>(voice::Playout::SurplusWindow).count() / PullMs);
    for (std::size_t i = window; i < p.pullMs.size(); ++i) {
        if (p.pullMs[i - window] < c.settledByMs) continue;
        const std::size_t lowest =
            *std::min_element(p.levelAfter.begin() + static_cast<std::ptrdiff_t>(i - window),
                              p.levelAfter.begin() + static_cast<std::ptrdiff_t>(i));
        // A surplus that grows steadily (a fast sender) grows a little more while its cut
        // waits for a quiet stretch.
        const std::size_t bound = p.targetAfter[i] + msToFrames(voice::Playout::SurplusBandMs) +
                                  pullFrames + msToFrames(5);
        if (lowest > bound) {
            ADD_FAILURE() << "up to " << p.pullMs[i] << " ms at least " << lowest
                          << " frames waited, more than " << bound;
            break;
        }
    }
    EXPECT_GE(p.targetAfter.back(), msToFrames(c.targetLoMs));
    EXPECT_LE(p.targetAfter.back(), msToFrames(c.targetHiMs));

    // Once settled, only a standing surplus is taken out.
    std::size_t settled = 0;
    while (settled < p.pullMs.size() && p.pullMs[settled] < c.settledByMs)
        ++settled;
    if (c.fillIsLoss) {
        EXPECT_EQ(p.discardedAfter.back(), p.discardedAfter[settled]);
    }

    // Every buffer finished once its sound had left: all of them, in the end.
    EXPECT_EQ(p.consumed, p.pushed);
    EXPECT_EQ(p.finished, p.written);
    EXPECT_EQ(p.buffersLeft, 0u);

    const std::size_t outFrames = p.out.size() / ch;
    if (!stream.traceable) {
        // Coded sound cannot be traced frame by frame: the counts, up to the last pull that
        // played (the fill-in after it is the end of the stream, not a gap).
        std::size_t lastReal = p.playedIn.size() - 1;
        while (p.playedIn[lastReal] == 0)
            --lastReal;
        std::size_t lost = 0;
        std::size_t k = 0;
        while (!p.arrived[k])
            ++k;
        for (; k < p.arrived.size(); ++k)
            if (!p.arrived[k]) lost += n;
        const std::uint64_t fill = p.concealedBefore[lastReal];
        if (c.fillIsLoss) {
            EXPECT_EQ(fill, lost);
        }
        EXPECT_LE(static_cast<double>(fill) - static_cast<double>(lost),
                  static_cast<double>(msToFrames(c.extraFillMs)));
        return;
    }

    const std::vector<Segment> segments = Trace(stream, p.out);
    ASSERT_FALSE(segments.empty());
    // Stretching plays one period again, blended: the blend's first frames may still be the
    // sender's own, which the sound after the blend then repeats. Nothing else comes twice.
    const std::size_t repeat = p.inserted > 0 ? msToFrames(voice::Playout::LongestPitchMs) : 0;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment& a = segments[i - 1];
        const Segment& b = segments[i];
        EXPECT_GE(b.sent + repeat, a.sent + a.length) << "sound played twice, at frame " << b.out;
    }
    // From the first traced frame to the last, the frames played and those of the sender's
    // stream differ exactly by the fill-in and what stretching added, less what never came and
    // what was taken out.
    const Segment& first = segments.front();
    const Segment& last = segments.back();
    const std::size_t lastOut = last.out + last.length;
    const std::size_t lastSent = last.sent + last.length;
    std::size_t lostFrames = 0;
    for (std::size_t k = first.sent / n; k < lastSent / n; ++k)
        if (!p.arrived[k]) lostFrames += n;
    const std::uint64_t tailFill = outFrames - lastOut;
    const std::uint64_t fill = p.concealed - tailFill;
    EXPECT_EQ(static_cast<std::int64_t>(lastOut - first.out) -
                  static_cast<std::int64_t>(lastSent - first.sent),
              static_cast<std::int64_t>(fill) - static_cast<std::int64_t>(lostFrames) -
                  static_cast<std::int64_t>(p.discarded) + static_cast<std::int64_t>(p.inserted));
    if (c.fillIsLoss) {
        EXPECT_EQ(fill, lostFrames);
    }
    EXPECT_LE(static_cast<double>(fill) - static_cast<double>(lostFrames),
              static_cast<double>(msToFrames(c.extraFillMs)));

    // No click: no step between two frames steeper than the sound's own steepest by much.
    const int own = LargestStep(stream.heard, ch, 0);
    EXPECT_LE(LargestStep(p.out, ch, first.out), own * 3 / 2);
}

// Datagrams of 40 ms; the calls last a few seconds.
const PatternCase Cases[] = {
    {"steady", Link(1), 6, true},
    {"the start-up cushion, then nothing", Link(1), 1, true},
    {"a lost datagram", Link(1, nullptr, {60}), 6, true},
    {"two lost in a row", Link(1, nullptr, {60, 61}), 6, true},
    {"the drop rule, both sides", Link(1, nullptr, DropRule(250, 3)), 10, true},
    {"jitter 0-10 ms", Link(1, Uniform(10, 5)), 10, false, 50, 1500, 8, 14},
    {"jitter 0-30 ms, and the drop rule", Link(1, Uniform(30, 6), DropRule(250, 4)), 10, false, 100,
     2500, 24, 34},
    {"datagrams in threes", Link(1, Threes(40)), 10, false, 100},
    {"a stall of 200 ms, then all at once", Link(1, Stall(3000, 200)), 8, false, 220, 4400},
    {"a stall of 600 ms", Link(1, Stall(3000, 600)), 8, false, 620, 4800},
    // Its spread reads 20 ms in the first two seconds, then nothing: the target falls then.
    {"the sender's clock 1 % fast", Link(1.01), 10, false, 0, 3500, 2, 4},
    {"the sender's clock 1 % slow", Link(0.99), 10, false, 20, 1500, 18, 25},
    // A long call between two hosts whose clocks differ as much as cheap ones do.
    {"the sender's clock 0.2 % fast, a minute", Link(1.002), 60, false, 0, 1500, 2, 10},
    {"the sender's clock 0.2 % slow, a minute", Link(0.998), 60, false, 0, 1500, 2, 10},
};

TEST_F(PlayoutPatternsTest, ArrivalPatterns) {
    for (const PatternCase& c : Cases) {
        SCOPED_TRACE(c.name);
        Stream stream(Pcm16Mono8k, static_cast<std::size_t>(c.seconds * 25));
        CheckPlayed(stream, c, Play(stream, c.pattern(stream.bytesOf.size(), stream.PeriodMs())));
    }
}

// The formats a call plays in, and one picked by hand, under the main patterns.
TEST_F(PlayoutPatternsTest, EveryFormat) {
    for (const SoundFormat* format : {&Gsm, &Pcm8, &Pcm16Stereo22k}) {
        for (const PatternCase& c : {Cases[0], Cases[2], Cases[5], Cases[8]}) {
            SCOPED_TRACE(testing::Message() << format->name << ", " << c.name);
            Stream stream(*format, static_cast<std::size_t>(c.seconds * 25));
            CheckPlayed(stream, c,
                        Play(stream, c.pattern(stream.bytesOf.size(), stream.PeriodMs())));
        }
    }
}

} // namespace
} // namespace vorela
