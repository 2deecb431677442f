// SPDX-License-Identifier: GPL-3.0-or-later
// The ring over the scripted wave driver: what it plays, that it repeats, that it stops and
// leaves nothing open, and that a device failing at any step leaves it silent and closed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/ringer.h"
#include "wave_fixture.h"

namespace vorela {
namespace {

using wave::WaveCall;
using Bytes = std::vector<std::uint8_t>;

Bytes CadenceBytes() {
    const auto samples = Ringer::Cadence();
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

class RingerTest : public test::WaveFixture {
protected:
    void DestroyComponents() override { ringer.reset(); }
    std::unique_ptr<Ringer> ringer = std::make_unique<Ringer>();
};

TEST(RingerCadence, TwoBurstsOfToneThenQuiet) {
    const auto samples = Ringer::Cadence();
    ASSERT_EQ(samples.size(), 3000u * Ringer::SampleRate / 1000); // 0.4 + 0.2 + 0.4 + 2 s
    const auto loudest = [&](std::size_t fromMs, std::size_t toMs) {
        int peak = 0;
        for (std::size_t i = fromMs * 8; i < toMs * 8; ++i)
            peak = std::max(peak, std::abs(int{samples[i]}));
        return peak;
    };
    EXPECT_GT(loudest(0, 400), 6000);
    EXPECT_EQ(loudest(400, 600), 0);
    EXPECT_GT(loudest(600, 1000), 6000);
    EXPECT_EQ(loudest(1000, 3000), 0);
    // Each burst fades in and out: no click at its edges.
    EXPECT_EQ(samples[0], 0);
    EXPECT_LT(loudest(0, 1) * 10, loudest(0, 400));
    EXPECT_LT(loudest(399, 400) * 10, loudest(0, 400));
    // 440 Hz: 176 cycles in the first burst, two zero crossings each.
    int crossings = 0;
    for (std::size_t i = 1; i < std::size_t{400} * 8; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings, 352, 2);
}

TEST_F(RingerTest, PlaysTheCadenceOverAndOverUntilStopped) {
    ASSERT_TRUE(ringer->Start());
    EXPECT_TRUE(ringer->Ringing());
    ASSERT_EQ(driver.OpenPlaybackDevices(), 1);
    const auto open = driver.CallsOf(WaveCall::OutOpen).at(0);
    EXPECT_EQ(open.deviceId, wave::WAVE_MAPPER);
    const Bytes pcm16 = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0, 0};
    EXPECT_EQ(open.format, pcm16) << "16-bit mono PCM at 8 kHz";
    // A few short buffers queued, as a call's sound is: 300 ms, never more.
    ASSERT_EQ(driver.Written().size(), Ringer::QueuedBuffers);
    EXPECT_EQ(driver.Written()[0].size(), Ringer::BufferSamples * 2);

    // Each buffer played comes back with the next stretch: the whole cadence, then again.
    const Bytes cadence = CadenceBytes();
    const std::size_t perCadence = cadence.size() / (Ringer::BufferSamples * 2);
    for (std::size_t played = 1; played <= perCadence; ++played) {
        ASSERT_EQ(driver.FinishPlayback(1), 1);
        DeliverNotices();
        ASSERT_EQ(driver.Written().size(), Ringer::QueuedBuffers + played);
        EXPECT_EQ(driver.PlaybackQueue().size(), Ringer::QueuedBuffers);
    }
    Bytes first;
    for (std::size_t i = 0; i < perCadence; ++i)
        first.insert(first.end(), driver.Written()[i].begin(), driver.Written()[i].end());
    EXPECT_EQ(first, cadence);
    EXPECT_EQ(driver.Written()[perCadence], driver.Written()[0]) << "and from the start again";

    EXPECT_TRUE(ringer->Start()) << "starting while ringing changes nothing";
    EXPECT_EQ(driver.Count(WaveCall::OutOpen), 1);

    ringer->Stop();
    EXPECT_FALSE(ringer->Ringing());
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    // The buffers the reset gave back are not written again, also once a new ring has started;
    // the new one starts at the cadence's start.
    ASSERT_TRUE(ringer->Start());
    const std::size_t written = driver.Written().size();
    EXPECT_EQ(driver.Written()[written - Ringer::QueuedBuffers], driver.Written()[0]);
    DeliverNotices();
    EXPECT_EQ(driver.Written().size(), written);
    EXPECT_EQ(driver.PlaybackQueue().size(), Ringer::QueuedBuffers);
    ringer->Stop();
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
}

// Every wave call of starting, failing in turn: the ring stays silent, nothing stays open, no
// box is shown, and the next ring works.
TEST_F(RingerTest, AFailingDeviceLeavesItSilentAndClosed) {
    const WaveCall steps[] = {WaveCall::OutOpen, WaveCall::OutPrepareHeader, WaveCall::OutWrite};
    for (const WaveCall step : steps) {
        const int calls = step == WaveCall::OutOpen ? 1 : static_cast<int>(Ringer::QueuedBuffers);
        for (int skip = 0; skip < calls; ++skip) {
            SCOPED_TRACE(std::string(wave::WaveCallName(step)) + " #" + std::to_string(skip));
            driver.Fail(step, wave::MMSYSERR_NOMEM, 1, skip);
            EXPECT_FALSE(ringer->Start());
            EXPECT_FALSE(ringer->Ringing());
            EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
            DeliverNotices();
            driver.ClearFailures();
            ASSERT_TRUE(ringer->Start());
            ringer->Stop();
            EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
        }
    }
    // A buffer the device refuses on its way round again ends the ring.
    ASSERT_TRUE(ringer->Start());
    driver.Fail(WaveCall::OutWrite, wave::MMSYSERR_NOMEM);
    driver.FinishPlayback(1);
    DeliverNotices();
    EXPECT_FALSE(ringer->Ringing());
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    EXPECT_TRUE(test::Dialogs().shown.empty());
}

} // namespace
} // namespace vorela
