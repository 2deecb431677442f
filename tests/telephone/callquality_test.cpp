// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telephone/callquality.h"

namespace vorela {
namespace {

// Checks the text and averages a CallQualityMeter gives for scripted capture and playback figures.
// One Second stands for one sample, with played and concealed as running totals, and Playback
// turns it into the struct the meter takes. A test calls Start with the capture buffer's 40 ms,
// passes figures to Sample and then reads Now or Summary; a second Start wipes what came before.
struct Second {
    double playoutMs;
    double serverMs;
    std::uint64_t played, concealed;
    // Defaulted so that rows with no interest in the target can stop after four values.
    double targetMs = -1;
};

wave::PlaybackFigures Playback(const Second& s) {
    wave::PlaybackFigures f;
    // At 8000 a second, a first row of 7200 played and 800 concealed is one second of sound with a
    // tenth filled in.
    f.sampleRate = 8000;
    f.playoutMs = s.playoutMs;
    f.serverMs = s.serverMs;
    f.played = s.played;
    f.concealed = s.concealed;
    f.targetMs = s.targetMs;
    return f;
}

TEST(CallQuality, ReadsTheCallInAWordAndTwoFigures) {
    wave::CaptureFigures capture;
    // With the buffer's 40 these make a fixed 55 ms, so playout 20 and server 15 bring the clean
    // call to 90.
    capture.serverMs = 5;
    capture.processingMs = 10;
    struct Case {
        std::string name;
        std::vector<Second> seconds; // counts since the device opened
        std::string text;
    };
    const std::vector<Case> cases{
        {"a clean call", {{20, 15, 8000, 0}, {20, 15, 16000, 0}}, "good · 90 ms · 0 % lost"},
        // 40 + 5 + 10 + 120 + 15
        {"a long playout", {{120, 15, 8000, 0}}, "fair · 190 ms · 0 % lost"},
        {"a tenth of the sound filled in", {{20, 15, 7200, 800}}, "fair · 90 ms · 10 % lost"},
        {"most of it filled in", {{20, 15, 2000, 6000}}, "poor · 90 ms · 75 % lost"},
        // Losses early in a call leave the reading once they are older than the span.
        {"old losses forgotten",
         {{20, 15, 0, 8000},
          {20, 15, 8000, 8000},
          {20, 15, 16000, 8000},
          {20, 15, 24000, 8000},
          {20, 15, 32000, 8000},
          {20, 15, 40000, 8000},
          {20, 15, 48000, 8000}},
         "good · 90 ms · 0 % lost"},
        // What a device does not know counts as nothing, not as a negative delay.
        {"the server's share unknown", {{20, -1, 8000, 0}}, "good · 75 ms · 0 % lost"},
    };
    for (const Case& c : cases) {
        CallQualityMeter meter;
        meter.Start(40);
        for (const Second& s : c.seconds)
            meter.Sample(capture, Playback(s));
        const auto quality = meter.Now();
        // Stops here on an empty reading, because the next line dereferences it.
        ASSERT_TRUE(quality) << c.name;
        EXPECT_EQ(QualityText(*quality), c.text) << c.name;
    }
}

TEST(CallQuality, SaysNothingUntilSoundHasPlayed) {
    CallQualityMeter meter;
    meter.Start(40);
    EXPECT_FALSE(meter.Now());
    meter.Sample({}, Playback({20, 15, 0, 4000})); // fill-in only: nothing has come yet
    EXPECT_FALSE(meter.Now());
    meter.Sample({}, Playback({20, 15, 800, 4000}));
    EXPECT_TRUE(meter.Now());
    meter.Start(40); // the next call starts from nothing
    EXPECT_FALSE(meter.Now());
}

TEST(CallQuality, SummaryGivesEachStageItsAverage) {
    CallQualityMeter meter;
    meter.Start(40);
    wave::CaptureFigures capture;
    capture.serverMs = 4;
    capture.processingMs = 10;
    meter.Sample(capture, Playback({10, 20, 8000, 0, 6}));
    // The totals end at 1000 concealed of 16000, which is 6.25 % and prints as 6.2. Playout
    // averages 10 and 30 to 20, so the delay is 40 + 4 + 10 + 20 + 20 = 94.
    wave::PlaybackFigures last = Playback({30, 20, 15000, 1000, 10});
    last.serverRanDry = 3;
    meter.Sample(capture, last);
    const std::string summary = meter.Summary();
    for (const char* part : {"delay 94 ms", "capture buffer 40", "capture server 4.0",
                             "processing 10.0", "playout 20.0 (target 8.0)", "playback server 20.0",
                             "lost 6.2 %", "server ran dry 3 times", "2 samples"})
        EXPECT_NE(summary.find(part), std::string::npos) << part << " in: " << summary;
}

} // namespace
} // namespace vorela
