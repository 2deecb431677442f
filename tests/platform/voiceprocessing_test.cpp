// SPDX-License-Identifier: GPL-3.0-or-later
// The voice processing in a room in memory (voice_room.h): the speaker's sound comes back into
// the microphone 30 ms later and 6 dB down, someone talks, a fan hisses, and the processed
// capture is compared with what the microphone recorded, the processing off. All levels are
// measured on the signals; nothing here depends on time passing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "voice_room.h"

namespace vorela::voice {
namespace {

using test::BandPower;
using test::Power;
using test::PowerDb;
using test::Recording;
using test::Room;
using test::Signal;

// The driver's fragments, in frames at 8000 Hz (scaled to the rate): whole 10 ms, and sizes
// that never line up with a chunk, different each way.
const std::vector<std::size_t> WholeChunks{80};
const std::vector<std::size_t> RaggedCapture{73, 97, 80, 41, 119, 5, 160};
const std::vector<std::size_t> RaggedRender{64, 96, 80, 88, 131};

// Speech-like noise at -20 dBFS from the far side.
Room EchoRoom(int rate, std::uint16_t channels, double seconds) {
    Room room;
    room.rate = rate;
    room.channels = channels;
    room.far = test::NoiseTalk(rate, seconds, -20, 1);
    return room;
}

Recording Process(const Room& room) {
    VoiceProcessing processing(room.rate, room.channels);
    EXPECT_TRUE(processing.Active()) << room.rate << " Hz, " << room.channels << " channels";
    return RunRoom(room, &processing);
}

// How much lower the speaker's sound is in the processed capture than in the recorded one, for
// every second from `from` to `to` and every channel: the smallest figure, and all of them for
// a message. Measured on what follows the far side's waveform, as the far side would hear its
// own voice come back; the processing's comfort noise does not count.
struct Reduction {
    double worstDb = 1e9;
    std::string profile;
};

Reduction EchoReduction(const Recording& recording, const Room& room, int from, int to,
                        double playbackMs) {
    Reduction r;
    const auto shift = static_cast<std::size_t>(std::lround(playbackMs * room.rate / 1000));
    // The library's own delay is within 30 ms.
    const auto maxLag = static_cast<std::size_t>(room.rate * 30 / 1000);
    for (std::size_t c = 0; c < recording.raw.size(); ++c)
        for (int s = from; s < to; ++s) {
            const std::size_t a = static_cast<std::size_t>(s) * room.rate;
            const std::size_t b = static_cast<std::size_t>(s + 1) * room.rate;
            const double off = test::ShareDb(recording.raw[c], room.far, shift, 0, a, b);
            const double on = test::ShareDb(recording.processed[c], room.far, shift, maxLag, a, b);
            r.worstDb = std::min(r.worstDb, off - on);
            r.profile += " ch" + std::to_string(c) + "@" + std::to_string(s) +
                         "s:" + std::to_string(int(off)) + "->" + std::to_string(int(on)) + "dB";
        }
    return r;
}

struct LayoutCase {
    const char* name;
    int rate;
    std::uint16_t channels;
    std::vector<std::size_t> capture, render;
};

TEST(VoiceProcessing, TakesTheEchoOutWithinTwoSeconds) {
    const LayoutCase cases[] = {
        {"8000 Hz mono, whole chunks", 8000, 1, WholeChunks, WholeChunks},
        {"8000 Hz mono, ragged fragments", 8000, 1, RaggedCapture, RaggedRender},
        {"8000 Hz stereo", 8000, 2, RaggedCapture, RaggedRender},
        {"11025 Hz mono", 11025, 1, RaggedCapture, RaggedRender},
        {"22050 Hz stereo", 22050, 2, RaggedCapture, RaggedRender},
        {"44100 Hz mono", 44100, 1, WholeChunks, RaggedRender},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Room room = EchoRoom(c.rate, c.channels, 5);
        room.captureFragments = c.capture;
        room.renderFragments = c.render;
        const Reduction r = EchoReduction(Process(room), room, 2, 5, room.playbackMs);
        EXPECT_GE(r.worstDb, 25) << r.profile;
    }
}

TEST(VoiceProcessing, ConvergesWhenTheDriversDelayFigureIsOff) {
    struct Case {
        const char* name;
        double errorMs;
        std::vector<std::pair<double, double>> reflections;
    };
    const Case cases[] = {
        {"40 ms too long", 40, {}},
        {"40 ms too short", -40, {}},
        {"40 ms too long, in a room with reflections",
         40,
         {{3, 0.6}, {7, -0.45}, {13, 0.35}, {21, -0.3}, {34, 0.2}, {55, -0.15}, {80, 0.1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room = EchoRoom(8000, 1, 6);
        room.captureFragments = RaggedCapture;
        room.renderFragments = RaggedRender;
        room.reportErrorMs = c.errorMs;
        room.reflections = c.reflections;
        const Reduction r = EchoReduction(Process(room), room, 3, 6, room.playbackMs);
        EXPECT_GE(r.worstDb, 25) << r.profile;
    }
}

// A server's latency figures can jump from one fragment to the next by far more than the path
// changes; the canceller takes out as much from the second second on as with exact figures.
TEST(VoiceProcessing, DoesNotChaseAJumpingDelayFigure) {
    Room room = EchoRoom(8000, 1, 6);
    room.captureFragments = RaggedCapture;
    room.renderFragments = RaggedRender;
    const Reduction exact = EchoReduction(Process(room), room, 2, 6, room.playbackMs);
    room.reportJitterMs = 100;
    const Reduction jumping = EchoReduction(Process(room), room, 2, 6, room.playbackMs);
    EXPECT_GE(jumping.worstDb, exact.worstDb - 6)
        << "exact:" << exact.profile << "\njumping by up to 100 ms:" << jumping.profile;
}

// A stream moved to other devices mid-call, at 3 s: the path gets longer or shorter, the echo
// louder or not; the driver's figure follows, and the canceller has to find and learn the new
// path. While it does, the echo stays down by what the suppression takes out; five seconds
// later it is all gone again.
TEST(VoiceProcessing, ConvergesAgainWhenThePathChangesMidCall) {
    struct Case {
        const char* name;
        double playbackMs, echoDb;
    };
    const Case cases[] = {
        {"45 ms longer, 4 dB louder", 75, -2},
        {"10 ms shorter", 20, -6},
        {"120 ms longer", 150, -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room = EchoRoom(8000, 1, 10);
        room.captureFragments = RaggedCapture;
        room.renderFragments = RaggedRender;
        room.changeSecond = 3;
        room.changedPlaybackMs = c.playbackMs;
        room.changedEchoDb = c.echoDb;
        const Recording recording = Process(room);
        const Reduction before = EchoReduction(recording, room, 2, 3, room.playbackMs);
        const Reduction after = EchoReduction(recording, room, 8, 10, c.playbackMs);
        EXPECT_GE(before.worstDb, 25) << before.profile;
        EXPECT_GE(after.worstDb, 25) << after.profile;
    }
}

// Both sides talk at once from the second second on; the measures run from 2 s to 6 s.
TEST(VoiceProcessing, KeepsTheNearTalkerWhileBothTalk) {
    constexpr double Seconds = 6;
    auto silentFirstSecond = [](Signal s, int rate) {
        std::fill(s.begin(), s.begin() + rate, 0.0);
        return s;
    };

    // Two tones, as two people on a line would test it: 500 Hz from the far side, 1020 Hz here.
    {
        SCOPED_TRACE("tones");
        Room room = EchoRoom(8000, 1, Seconds);
        room.far = test::ToneTalk(8000, Seconds, 500, -20, 1);
        room.near = silentFirstSecond(test::ToneTalk(8000, Seconds, 1020, -20, 7), 8000);
        room.captureFragments = RaggedCapture;
        room.renderFragments = RaggedRender;
        const Recording r = Process(room);
        auto band = [&](const Signal& s, double hz) {
            return PowerDb(BandPower(s, 8000, 2, Seconds, hz - 60, hz + 60));
        };
        EXPECT_GE(band(r.processed[0], 1020), band(r.raw[0], 1020) - 6);
        EXPECT_LE(band(r.processed[0], 500), band(r.raw[0], 500) - 25);
    }

    // A voice here against speech-like noise from the far side, over the whole band: what is
    // left of the voice is measured by how much of its waveform the processed capture holds,
    // as what is left of the echo is.
    {
        SCOPED_TRACE("voice");
        Room room = EchoRoom(8000, 1, Seconds);
        room.near = silentFirstSecond(test::VoiceTalk(8000, Seconds, -20, 7), 8000);
        room.captureFragments = RaggedCapture;
        room.renderFragments = RaggedRender;
        const Recording r = Process(room);
        const std::size_t from = std::size_t{2} * 8000, to = std::size_t(Seconds - 1) * 8000;
        const std::size_t maxLag = 8000 * 30 / 1000;
        auto voice = [&](const Signal& s, std::size_t lag) {
            return test::ShareDb(s, room.near, 0, lag, from, to);
        };
        EXPECT_GE(voice(r.processed[0], maxLag), voice(r.raw[0], 0) - 6);
        // While both talk the suppression holds back, for the voice's sake: less of the echo
        // goes than when the far side talks alone, but most of it still does.
        const Reduction echo = EchoReduction(r, room, 2, int(Seconds) - 1, room.playbackMs);
        EXPECT_GE(echo.worstDb, 15) << echo.profile;
    }
}

TEST(VoiceProcessing, LowersSteadyNoiseUnderATalker) {
    const LayoutCase cases[] = {
        {"8000 Hz mono", 8000, 1, RaggedCapture, RaggedRender},
        {"11025 Hz stereo", 11025, 2, RaggedCapture, RaggedRender},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.rate = c.rate;
        room.channels = c.channels;
        room.far = Signal(std::size_t(5 * c.rate), 0.0);
        room.near = test::ToneTalk(c.rate, 5, 1020, -20, 7);
        room.noise = test::SteadyNoise(c.rate, 5, -35, 9);
        room.captureFragments = c.capture;
        room.renderFragments = c.render;
        const Recording r = Process(room);
        // The tone's band against the rest of the band a telephone carries.
        auto toneToNoise = [&](const Signal& s) {
            const double tone = BandPower(s, c.rate, 2, 5, 960, 1080);
            const double noise =
                BandPower(s, c.rate, 2, 5, 100, 900) + BandPower(s, c.rate, 2, 5, 1140, 3400);
            return PowerDb(tone) - PowerDb(noise);
        };
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            EXPECT_GE(toneToNoise(r.processed[ch]), toneToNoise(r.raw[ch]) + 10)
                << "channel " << ch;
    }
}

TEST(VoiceProcessing, BringsAQuietOrLoudMicrophoneNearANormalOne) {
    // The level that comes out from 3 s to 6 s for a talker recorded at `dbfs`.
    auto levelOut = [](double dbfs, std::uint16_t channels) {
        Room room;
        room.channels = channels;
        room.far = Signal(std::size_t{6} * 8000, 0.0);
        room.near = test::VoiceTalk(8000, 6, dbfs, 11);
        room.captureFragments = RaggedCapture;
        const Recording r = Process(room);
        return PowerDb(Power(r.processed[0], 8000, 3, 6));
    };
    for (std::uint16_t channels : {1, 2}) {
        SCOPED_TRACE(channels == 1 ? "mono" : "stereo");
        const double normal = levelOut(-26, channels);
        EXPECT_NEAR(levelOut(-46, channels), normal, 10) << "20 dB too quiet";
        EXPECT_NEAR(levelOut(-10, channels), normal, 10) << "16 dB too loud";
    }
}

// The processed sound comes back in step with the microphone: a fragment of whole chunks comes
// back whole at once, a ragged one up to its last whole chunk, and however the driver cuts the
// sound, the processed talker lines up with the recorded one at the same lag (the library's
// own).
TEST(VoiceProcessing, GivesEachChunkBackAsSoonAsItIsComplete) {
    struct Step {
        std::size_t frames, givenBack, waiting;
    };
    const std::vector<Step> steps{
        {80, 80, 0}, {320, 320, 0}, {50, 0, 50}, {50, 80, 20}, {139, 80, 79}, {1, 80, 0},
    };
    VoiceProcessing stepped(8000, 1);
    for (const Step& step : steps) {
        std::vector<std::int16_t> recorded(step.frames, 1000), out{7};
        stepped.Capture(recorded.data(), recorded.size(), 30, out);
        EXPECT_EQ(out.size(), 1 + step.givenBack) << step.frames << " frames";
        EXPECT_EQ(out.front(), 7) << "what was in the output before stays";
        EXPECT_EQ(stepped.WaitingFrames(), step.waiting) << step.frames << " frames";
    }

    struct Case {
        const char* name;
        std::vector<std::size_t> capture;
    };
    const Case cases[] = {
        {"whole chunks", WholeChunks},
        {"ragged", RaggedCapture},
        {"one frame at a time", {1}},
        {"a second at a time", {8000}},
    };
    std::optional<std::size_t> commonLag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.far = Signal(std::size_t{3} * 8000, 0.0);
        room.near = test::VoiceTalk(8000, 3, -20, 3);
        room.captureFragments = c.capture;
        VoiceProcessing processing(8000, 1);
        ASSERT_EQ(processing.ChunkFrames(), 80u);

        const Recording r = RunRoom(room, &processing);
        std::size_t bestLag = 0;
        double best = -1;
        for (std::size_t lag = 0; lag < 400; ++lag) {
            double dot = 0;
            for (std::size_t i = 8000; i < std::size_t{2} * 8000; ++i)
                dot += r.processed[0][i + lag] * r.raw[0][i];
            if (dot > best) best = dot, bestLag = lag;
        }
        if (!commonLag) commonLag = bestLag;
        EXPECT_EQ(bestLag, *commonLag);
        // The library's own (what LibraryDelayMs says, within a millisecond), and no chunk
        // waiting on top of it.
        EXPECT_NEAR(double(bestLag) / 8.0, processing.LibraryDelayMs(), 1.0);
    }
}

// After Reset the unit behaves as a new one, sample for sample, whatever it went through before
// (another echo path, other levels, partial chunks left over).
TEST(VoiceProcessing, ResetForgetsTheCallBefore) {
    Room before = EchoRoom(8000, 1, 3);
    before.near = test::VoiceTalk(8000, 3, -40, 3);
    before.playbackMs = 50;
    before.captureFragments = RaggedCapture;
    before.renderFragments = RaggedRender;
    Room call = EchoRoom(8000, 1, 3);
    call.far = test::NoiseTalk(8000, 3, -20, 5);
    call.near = test::VoiceTalk(8000, 3, -30, 6);

    VoiceProcessing used(8000, 1), reset(8000, 1), fresh(8000, 1);
    RunRoom(before, &used);
    RunRoom(before, &reset);
    reset.Reset();
    const Signal expected = RunRoom(call, &fresh).processed[0];
    EXPECT_TRUE(RunRoom(call, &reset).processed[0] == expected);
    // Without the reset it would not be so: the check can tell.
    EXPECT_FALSE(RunRoom(call, &used).processed[0] == expected);
}

TEST(VoiceProcessing, PassesThroughLayoutsItCannotProcess) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    const Case cases[] = {
        {"no channels", 8000, 0}, {"three channels", 8000, 3}, {"1000 Hz", 1000, 1},
        {"7999 Hz", 7999, 1},     {"48001 Hz", 48001, 1},      {"96000 Hz stereo", 96000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceProcessing processing(c.rate, c.channels);
        EXPECT_FALSE(processing.Active());
        EXPECT_EQ(processing.WaitingFrames(), 0u);
        EXPECT_EQ(processing.LibraryDelayMs(), 0.0);
        std::vector<std::int16_t> sound(std::size_t(c.rate / 10) *
                                        std::max<std::uint16_t>(c.channels, 1));
        for (std::size_t i = 0; i < sound.size(); ++i)
            sound[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
        const std::vector<std::int16_t> recorded = sound;
        const std::size_t frames = c.channels ? sound.size() / c.channels : 0;
        processing.Render(sound.data(), frames);
        std::vector<std::int16_t> out;
        processing.Capture(sound.data(), frames, 40, out);
        EXPECT_EQ(out, std::vector<std::int16_t>(
                           recorded.begin(),
                           recorded.begin() + static_cast<std::ptrdiff_t>(frames * c.channels)));
    }
}

} // namespace
} // namespace vorela::voice
