// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <vector>

#include "doubles/scripted_wave_driver.h"

namespace vorela::wave {
namespace {

// One window message as it arrived. For buffer notices the tests expect the device handle in
// wParam and the address of the WAVEHDR in lParam, so expected pointers are cast to integers
// before they are compared.
struct Notice {
    unsigned message;
    std::uintptr_t wParam;
    std::uintptr_t lParam;
};

// Runs every test against its own ScriptedWaveDriver, installed behind the waveIn and waveOut
// calls. Notices reach the notices list only when posted events are sent, so a test acts, calls
// Deliver and then looks at what came. Headers and sample blocks belong to the fixture because the
// driver queues raw pointers to them.
class ScriptedDriverTest : public ::testing::Test {
protected:
    void SetUp() override { InstallWaveDriver(&driver); }
    // gtest calls this before the members are destroyed, so notices still posted are flushed while
    // window and notices exist, and the driver is taken out before it dies.
    void TearDown() override {
        QCoreApplication::sendPostedEvents();
        InstallWaveDriver(nullptr);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the open
    // fails, the test goes on with what the call left in h, which starts as null.
    HWAVEIN OpenIn() {
        HWAVEIN h = nullptr;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &format, &window, 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        return h;
    }
    HWAVEOUT OpenOut() {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &format, &window, 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        return h;
    }
    // Returns an unprepared header over zeroed bytes. Both lists may grow later without upsetting
    // earlier headers: moving an inner vector keeps its heap storage, so lpData stays valid, and
    // unique_ptr keeps each WAVEHDR at its address.
    WAVEHDR* NewHeader(std::size_t size) {
        blocks.emplace_back(size, 0);
        headers.push_back(std::make_unique<WAVEHDR>());
        headers.back()->lpData = blocks.back().data();
        headers.back()->dwBufferLength = static_cast<std::uint32_t>(size);
        return headers.back().get();
    }
    // Sending the posted events fills notices through window. Moving the list out leaves it empty,
    // so each call returns only what came since the last one.
    std::vector<Notice> Deliver() {
        QCoreApplication::sendPostedEvents();
        return std::move(notices);
    }

    ScriptedWaveDriver driver;
    // Mono 8-bit PCM at 8000 Hz with a block of one byte, so byte counts and frame counts are
    // equal: 80 bytes are 80 frames, or 10 ms.
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    std::vector<Notice> notices;
    // Declared after notices, so it is destroyed before the list that its callback writes to.
    NotifyWindow window{[this](unsigned m, std::uintptr_t w, std::uintptr_t l) {
        notices.push_back({m, w, l});
    }};
    std::vector<std::vector<char>> blocks;
    std::vector<std::unique_ptr<WAVEHDR>> headers;
};

TEST_F(ScriptedDriverTest, ChosenCallsFailAsScripted) {
    HWAVEIN h = OpenIn();
    WAVEHDR* header = NewHeader(8);
    // The last two arguments are how many calls fail and how many pass first. With 2 and 1, four
    // prepare calls give NOERROR, NOMEM, NOMEM, NOERROR.
    driver.Fail(WaveCall::InPrepareHeader, MMSYSERR_NOMEM, 2, 1);
    EXPECT_EQ(waveInPrepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOERROR); // skipped
    // Clears the prepared flag that the first call set. Otherwise the flag check after the failed
    // call would see that leftover.
    EXPECT_EQ(waveInUnprepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInPrepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOMEM);
    EXPECT_FALSE(header->dwFlags & WHDR_PREPARED) << "a failed call has no effect";
    EXPECT_EQ(waveInPrepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOMEM);
    EXPECT_EQ(waveInPrepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOERROR); // used up

    driver.FailAlways(WaveCall::InStart, -7);
    EXPECT_EQ(waveInStart(h), -7);
    EXPECT_EQ(waveInStart(h), -7);
    // FailAlways has no count to run out, so it has to be ended by hand.
    driver.ClearFailures();
    EXPECT_EQ(waveInStart(h), MMSYSERR_NOERROR);

    // The log holds failed calls next to successful ones, in call order: -7, -7, NOERROR.
    const auto starts = driver.CallsOf(WaveCall::InStart);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].result, -7);
    EXPECT_EQ(starts[2].result, MMSYSERR_NOERROR);
    EXPECT_EQ(starts[2].device, h);

    HWAVEIN refused = nullptr;
    // Without counts, the failure hits the very next open.
    driver.Fail(WaveCall::InOpen, WAVERR_BADFORMAT);
    EXPECT_EQ(waveInOpen(&refused, 0, &format, &window, 0, CALLBACK_WINDOW), WAVERR_BADFORMAT);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(driver.OpenCaptureDevices(), 1);
}

// The rules it shares with the real driver are in the contract test; unpreparing a header that
// is not prepared passes there, and a test may want it refused.
TEST_F(ScriptedDriverTest, StrictUnprepareIsTheTestsChoice) {
    HWAVEOUT h = OpenOut();
    WAVEHDR* header = NewHeader(4);
    EXPECT_EQ(waveOutUnprepareHeader(h, header, WaveHeaderSize), MMSYSERR_NOERROR);
    // Header, state and call are the same as before; the switch alone turns NOERROR into
    // WAVERR_UNPREPARED.
    driver.strictUnprepare = true;
    EXPECT_EQ(waveOutUnprepareHeader(h, header, WaveHeaderSize), WAVERR_UNPREPARED);
    EXPECT_EQ(driver.CallsOf(WaveCall::OutUnprepareHeader).back().result, WAVERR_UNPREPARED);
}

TEST_F(ScriptedDriverTest, CaptureBuffersComeBackInQueueOrder) {
    HWAVEIN h = OpenIn();
    WAVEHDR* a = NewHeader(4);
    WAVEHDR* b = NewHeader(4);
    WAVEHDR* c = NewHeader(4);
    // The order in which buffers are added here is the order in which they must be filled and
    // returned.
    for (WAVEHDR* x : {a, b, c}) {
        waveInPrepareHeader(h, x, WaveHeaderSize);
        waveInAddBuffer(h, x, WaveHeaderSize);
    }
    EXPECT_FALSE(driver.FillCapture({1, 2})) << "not started yet";
    waveInStart(h);
    // Goes to a, the head of the queue. Six bytes are offered and four fit; the 5 and 6 are
    // dropped, not carried over into b.
    EXPECT_TRUE(driver.FillCapture({1, 2, 3, 4, 5, 6}));
    // Fills b with two generated bytes, where the byte at index i is PatternByte(i).
    EXPECT_TRUE(driver.FillCaptureCount(2));
    EXPECT_EQ(driver.CaptureQueue(), std::vector<WAVEHDR*>{c});
    EXPECT_TRUE(notices.empty()) << "notices arrive after the call that caused them";

    auto got = Deliver();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, MM_WIM_DATA);
    EXPECT_EQ(got[0].wParam, reinterpret_cast<std::uintptr_t>(h));
    EXPECT_EQ(got[0].lParam, reinterpret_cast<std::uintptr_t>(a));
    EXPECT_EQ(got[1].lParam, reinterpret_cast<std::uintptr_t>(b));
    EXPECT_EQ(a->dwBytesRecorded, 4u) << "cut to the buffer's length";
    EXPECT_EQ(std::vector<char>(a->lpData, a->lpData + 4), (std::vector<char>{1, 2, 3, 4}));
    EXPECT_EQ(b->dwBytesRecorded, 2u);
    EXPECT_EQ(b->lpData[1], static_cast<char>(ScriptedWaveDriver::PatternByte(1)));
    // An exact comparison: a finished header stays prepared, gains the done flag and carries no
    // other flag.
    EXPECT_EQ(a->dwFlags, WHDR_PREPARED | WHDR_DONE);

    // Hands back c, which was never filled, through the same notice. With the queue then empty, a
    // further fill returns false.
    waveInReset(h);
    got = Deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lParam, reinterpret_cast<std::uintptr_t>(c));
    EXPECT_FALSE(driver.FillCaptureCount(1));
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
}

TEST_F(ScriptedDriverTest, PlaybackBuffersFinishWhenTold) {
    HWAVEOUT h = OpenOut();
    std::vector<WAVEHDR*> written;
    for (char i = 1; i <= 3; ++i) {
        WAVEHDR* x = NewHeader(2);
        // Marks each buffer by its first byte; the second stays 0. Played can then be checked for
        // order as {1, 0} and {2, 0}.
        x->lpData[0] = i;
        waveOutPrepareHeader(h, x, WaveHeaderSize);
        waveOutWrite(h, x, WaveHeaderSize);
        written.push_back(x);
    }
    EXPECT_EQ(driver.PlaybackQueue(), written);
    // The result is the number of buffers really finished: 2 of the 3 here, and later 1 although 5
    // are asked for.
    EXPECT_EQ(driver.FinishPlayback(2), 2);
    auto got = Deliver();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, MM_WOM_DONE);
    EXPECT_EQ(got[1].lParam, reinterpret_cast<std::uintptr_t>(written[1]));
    EXPECT_EQ(driver.Played(), (std::vector<std::vector<std::uint8_t>>{{1, 0}, {2, 0}}));
    EXPECT_EQ(driver.FinishPlayback(5), 1);
    EXPECT_EQ(Deliver().size(), 1u);
    EXPECT_EQ(driver.Written().size(), 3u);
}

TEST_F(ScriptedDriverTest, VolumeWordIsOpenToTheTest) {
    HWAVEOUT h = OpenOut();
    std::uint32_t v = 0;
    // The word passes through whole, without scaling or clamping, in both directions.
    EXPECT_EQ(waveOutSetVolume(h, 0x12345678), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.volume, 0x12345678u);
    driver.volume = 0x00010002;
    EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x00010002u);
    driver.Fail(WaveCall::OutGetVolume, MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NODRIVER);
    // The log keeps the argument of the call, so it still shows the first word after the test has
    // overwritten driver.volume.
    EXPECT_EQ(driver.CallsOf(WaveCall::OutSetVolume).at(0).volume, 0x12345678u);
}

TEST_F(ScriptedDriverTest, OpenRecordsTheFormatBytes) {
    // The extra bytes must follow the 18-byte head directly. As cbSize is 2, the record holds 18 +
    // 2 = 20 bytes, and the first extra byte is at index 18.
    struct {
        WAVEFORMATEX head;
        std::uint8_t extra[2];
    } gsm{{WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2}, {0x40, 0x01}};
    HWAVEIN h = nullptr;
    waveInOpen(&h, 0, &gsm.head, &window, 0, CALLBACK_WINDOW | WAVE_MAPPED);
    OpenIn();
    // Refused opens are recorded too, with what they were given and what they got.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &format, &window, 7, 0), MMSYSERR_INVALFLAG);
    const auto opens = driver.CallsOf(WaveCall::InOpen);
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].format.size(), 20u);
    EXPECT_EQ(opens[0].format[18], 0x40);
    EXPECT_EQ(opens[0].flags, CALLBACK_WINDOW | WAVE_MAPPED);
    EXPECT_EQ(opens[0].deviceId, 0);
    EXPECT_EQ(opens[1].format.size(), 18u);
    EXPECT_EQ(opens[1].formatAddress, &format);
    EXPECT_EQ(opens[1].deviceId, WAVE_MAPPER);
    EXPECT_EQ(opens[2].result, MMSYSERR_INVALFLAG);
    EXPECT_EQ(opens[2].instance, 7u);
    EXPECT_EQ(opens[2].device, nullptr);
    EXPECT_EQ(driver.OpenCaptureDevices(), 2);
}

TEST_F(ScriptedDriverTest, PullingPlaybackFinishesBuffersAsTheirSoundLeaves) {
    HWAVEOUT plain = OpenOut();
    EXPECT_EQ(driver.PlaybackPlayout(), nullptr);
    EXPECT_TRUE(driver.Pull(80).empty()) << "a device opened before pulling was asked for";
    waveOutClose(plain);

    // Pulling is settled when a device is opened, so the plain device is closed first and a new
    // one opened after the flag is set.
    driver.pullPlayback = true;
    HWAVEOUT h = OpenOut();
    ASSERT_NE(driver.PlaybackPlayout(), nullptr);
    std::vector<WAVEHDR*> written;
    for (int k = 0; k < 2; ++k) {
        WAVEHDR* x = NewHeader(80); // 8-bit: 80 frames
        // The samples rise from the 8-bit midpoint 128 and run on across both buffers. Frame 80,
        // the first of the second buffer, is 128 + 80 % 50 = 158, which widens to (158 - 128) *
        // 256 = 7680.
        for (int i = 0; i < 80; ++i)
            x->lpData[i] = static_cast<char>(128 + (k * 80 + i) % 50);
        waveOutPrepareHeader(h, x, WaveHeaderSize);
        waveOutWrite(h, x, WaveHeaderSize);
        written.push_back(x);
    }
    EXPECT_EQ(driver.Written().size(), 2u);
    EXPECT_EQ(driver.PlaybackPlayout()->Level(), 160u);

    driver.clock += std::chrono::milliseconds(5);
    // Takes all 80 frames of the first buffer and 20 of the second, so only the first is finished
    // and 60 frames remain.
    const std::vector<std::int16_t> first = driver.Pull(100);
    ASSERT_EQ(first.size(), 100u);
    // Past the first sound's fade-in, the buffers' samples, widened.
    for (int i = 40; i < 100; ++i)
        EXPECT_EQ(first[i], (i % 50) * 256) << i;
    auto got = Deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lParam, reinterpret_cast<std::uintptr_t>(written[0]));
    EXPECT_EQ(driver.PlaybackQueue(), std::vector<WAVEHDR*>{written[1]});

    driver.Pull(59);
    EXPECT_TRUE(Deliver().empty()) << "one frame of the second buffer still waits";
    driver.Pull(1);
    got = Deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lParam, reinterpret_cast<std::uintptr_t>(written[1]));
    EXPECT_EQ(driver.Played().size(), 2u);

    // A reset returns what waits and empties the playout: silence, not fill-in, after it.
    WAVEHDR* x = NewHeader(80);
    waveOutPrepareHeader(h, x, WaveHeaderSize);
    waveOutWrite(h, x, WaveHeaderSize);
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(Deliver().size(), 1u);
    EXPECT_EQ(driver.PlaybackPlayout()->Level(), 0u);
    const std::vector<std::int16_t> after = driver.Pull(80);
    EXPECT_EQ(after, std::vector<std::int16_t>(80, 0));
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.PlaybackPlayout(), nullptr);
}

TEST_F(ScriptedDriverTest, PullingPlaybackPlaysOnlyWhatACoderPlays) {
    driver.pullPlayback = true;
    struct {
        WAVEFORMATEX head;
        std::uint8_t extra[2];
    } gsm{{WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2}, {0x40, 0x01}};
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &gsm.head, &window, 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    // Less than a block decodes to nothing: finished at once, nothing waits.
    WAVEHDR* part = NewHeader(30);
    waveOutPrepareHeader(h, part, WaveHeaderSize);
    waveOutWrite(h, part, WaveHeaderSize);
    EXPECT_EQ(driver.PlaybackPlayout()->Level(), 0u);
    const auto got = Deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lParam, reinterpret_cast<std::uintptr_t>(part));
    // One whole block, as nBlockAlign is 65. The level of 320 shows that the playout counts
    // decoded frames, not bytes.
    WAVEHDR* block = NewHeader(65);
    waveOutPrepareHeader(h, block, WaveHeaderSize);
    waveOutWrite(h, block, WaveHeaderSize);
    EXPECT_EQ(driver.PlaybackPlayout()->Level(), 320u);
    waveOutReset(h);
    waveOutClose(h);

    // A format no coder plays cannot be opened for pulling.
    WAVEFORMATEX celp{0x22, 1, 8000, 1000, 32, 0, 0};
    HWAVEOUT refused = nullptr;
    EXPECT_EQ(waveOutOpen(&refused, WAVE_MAPPER, &celp, &window, 0, CALLBACK_WINDOW),
              WAVERR_BADFORMAT);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
}

} // namespace
} // namespace vorela::wave
