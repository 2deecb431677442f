// The real wave driver's rules: arguments, handles, header flags, notices, reset and close, the
// bounded playback queue, volume, and what happens without a sound server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include <QByteArray>
#include <QTemporaryDir>

#include "platform/wave/qt_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::FormatBlock;
using test::NoticeLog;

constexpr std::uint32_t Window = CALLBACK_WINDOW;
constexpr std::uint32_t Mapped = CALLBACK_WINDOW | WAVE_MAPPED;

// Open calls that fail on their arguments alone, before any device is looked for.
TEST(WaveRealDriver, RefusesBadOpenArguments) {
    WaveDriver& driver = RealWaveDriver();
    NoticeLog log;
    const FormatBlock gsm = test::GsmFormat();
    struct Case {
        const char* name;
        bool nullHandle;
        int deviceId;
        FormatBlock format;
        bool nullCallback;
        std::uint32_t flags;
        MMRESULT expected;
    };
    const Case cases[] = {
        {"no place for the handle", true, 0, gsm, false, Mapped, MMSYSERR_INVALPARAM},
        {"no flags", false, 0, gsm, false, 0, MMSYSERR_INVALFLAG},
        {"mapped without a window", false, 0, gsm, false, WAVE_MAPPED, MMSYSERR_INVALFLAG},
        {"unknown flag", false, 0, gsm, false, Window | 0x8, MMSYSERR_INVALFLAG},
        {"function callback", false, 0, gsm, false, 0x00030000, MMSYSERR_INVALFLAG},
        {"no callback", false, 0, gsm, true, Window, MMSYSERR_INVALPARAM},
        {"device 1", false, 1, gsm, false, Window, MMSYSERR_BADDEVICEID},
        {"device -2", false, -2, gsm, false, Window, MMSYSERR_BADDEVICEID},
        {"CELP 4.8", false, 0, test::MakeFormat(0x1101, 1, 8000, 600, 12, 16), false, Mapped,
         WAVERR_BADFORMAT},
        {"CELP 7.4", false, 0, test::MakeFormat(0x1102, 1, 8000, 1850, 37, 16), false, Mapped,
         WAVERR_BADFORMAT},
        {"PCM byte rate off", false, WAVE_MAPPER, test::MakeFormat(1, 1, 8000, 16000, 1, 8), false,
         Window, WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        auto in = reinterpret_cast<HWAVEIN>(1);
        auto out = reinterpret_cast<HWAVEOUT>(1);
        NotifyWindow* callback = c.nullCallback ? nullptr : log.Window();
        EXPECT_EQ(driver.InOpen(c.nullHandle ? nullptr : &in, c.deviceId, c.format.Get(), callback,
                                0, c.flags),
                  c.expected)
            << c.name;
        EXPECT_EQ(driver.OutOpen(c.nullHandle ? nullptr : &out, c.deviceId, c.format.Get(),
                                 callback, 0, c.flags),
                  c.expected)
            << c.name;
    }
}

TEST(WaveRealDriver, RefusesHandlesItDidNotGive) {
    WaveDriver& driver = RealWaveDriver();
    Buffer buffer(100);
    std::uint32_t volume = 0;
    for (std::uintptr_t raw : {std::uintptr_t{0}, std::uintptr_t{0x1010}, std::uintptr_t{12345}}) {
        const auto in = reinterpret_cast<HWAVEIN>(raw);
        const auto out = reinterpret_cast<HWAVEOUT>(raw);
        EXPECT_EQ(driver.InPrepareHeader(in, &buffer.header, WaveHeaderSize), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.InAddBuffer(in, &buffer.header, WaveHeaderSize), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.InStart(in), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.InUnprepareHeader(in, &buffer.header, WaveHeaderSize),
                  MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.InReset(in), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.InClose(in), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutPrepareHeader(out, &buffer.header, WaveHeaderSize),
                  MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutWrite(out, &buffer.header, WaveHeaderSize), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutUnprepareHeader(out, &buffer.header, WaveHeaderSize),
                  MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutReset(out), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutClose(out), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutGetVolume(out, &volume), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver.OutSetVolume(out, 0), MMSYSERR_INVALHANDLE);
    }
    EXPECT_EQ(buffer.header.dwFlags, 0u);
}

// Run in a child process: Qt keeps its connection to the sound server for the life of the
// process, so only a fresh process can meet a server that is not there.
[[noreturn]] void OpenWithoutServer() {
    NoticeLog log;
    const FormatBlock gsm = test::GsmFormat(), pcm = test::PcmFormat(8000);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    const MMRESULT gsmIn = waveInOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped);
    const MMRESULT pcmIn = waveInOpen(&in, WAVE_MAPPER, pcm.Get(), log.Window(), 0, Window);
    const MMRESULT gsmOut = waveOutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped);
    const MMRESULT pcmOut = waveOutOpen(&out, WAVE_MAPPER, pcm.Get(), log.Window(), 0, Window);
    std::fprintf(stderr, "opened: %d %d %d %d, handles %p %p\n", gsmIn, pcmIn, gsmOut, pcmOut,
                 static_cast<void*>(in), static_cast<void*>(out));
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(WaveRealDriver, WithoutSoundServerOpenFindsNoDevice) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray config = dir.filePath("client.conf").toLocal8Bit();
    std::FILE* file = std::fopen(config.constData(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("autospawn = no\n", file);
    std::fclose(file);

    const QByteArray oldServer = qgetenv("PULSE_SERVER");
    const QByteArray oldConfig = qgetenv("PULSE_CLIENTCONFIG");
    qputenv("PULSE_SERVER", "unix:" + dir.filePath("no-server").toLocal8Bit());
    qputenv("PULSE_CLIENTCONFIG", config);

    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, not a fork of this one
    EXPECT_EXIT(OpenWithoutServer(), testing::ExitedWithCode(0),
                "opened: 2 2 2 2, handles \\(nil\\) \\(nil\\)");

    qputenv("PULSE_SERVER", oldServer);
    qputenv("PULSE_CLIENTCONFIG", oldConfig);
    if (oldServer.isEmpty()) qunsetenv("PULSE_SERVER");
    if (oldConfig.isEmpty()) qunsetenv("PULSE_CLIENTCONFIG");
}

class WaveRealDevices : public test::SoundServerTest {
protected:
    WaveDriver& driver = RealWaveDriver();
    NoticeLog log;
    const FormatBlock gsm = test::GsmFormat();
};

TEST_F(WaveRealDevices, PlaybackHeaderRulesAndReset) {
    HWAVEOUT out = nullptr;
    ASSERT_EQ(driver.OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped), MMSYSERR_NOERROR);
    ASSERT_NE(out, nullptr);
    Buffer a(81), b(650), c(10);
    WAVEHDR* h = &a.header;

    EXPECT_EQ(driver.OutWrite(out, h, WaveHeaderSize), WAVERR_UNPREPARED);
    EXPECT_EQ(driver.OutPrepareHeader(out, h, WaveHeaderSize - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(driver.OutPrepareHeader(out, nullptr, WaveHeaderSize), MMSYSERR_INVALPARAM);
    ASSERT_EQ(driver.OutPrepareHeader(out, h, WaveHeaderSize), MMSYSERR_NOERROR);
    EXPECT_EQ(h->dwFlags, WHDR_PREPARED);
    EXPECT_EQ(driver.OutWrite(out, h, WaveHeaderSize + 1), MMSYSERR_INVALPARAM);

    // a (one block, 40 ms), b (ten, more than the device takes at once), c (no whole block):
    // some goes to the device at once, the rest waits; each comes back once, in order.
    for (Buffer* buffer : {&a, &b, &c}) {
        ASSERT_EQ(driver.OutPrepareHeader(out, &buffer->header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.OutWrite(out, &buffer->header, WaveHeaderSize), 0);
    }
    EXPECT_EQ(driver.OutWrite(out, &b.header, WaveHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.OutUnprepareHeader(out, &b.header, WaveHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.OutReset(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(log.notices.empty()) << "notices come after the call";
    for (Buffer* buffer : {&a, &b, &c})
        EXPECT_EQ(buffer->header.dwFlags, WHDR_PREPARED | WHDR_DONE);

    ASSERT_TRUE(test::SpinUntil([&] { return log.notices.size() == 3; }));
    EXPECT_EQ(log.notices[0].header, &a.header);
    EXPECT_EQ(log.notices[1].header, &b.header);
    EXPECT_EQ(log.notices[2].header, &c.header);
    for (const auto& n : log.notices)
        EXPECT_EQ(n.message, MM_WOM_DONE);

    EXPECT_EQ(driver.OutUnprepareHeader(out, h, WaveHeaderSize), MMSYSERR_NOERROR);
    EXPECT_EQ(h->dwFlags, WHDR_DONE);
    EXPECT_EQ(driver.OutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.OutClose(out), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(driver.OutWrite(out, &b.header, WaveHeaderSize), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveRealDevices, PlaybackRefusesToCloseOrUnprepareWhileBuffersWait) {
    HWAVEOUT out = nullptr;
    const FormatBlock pcm = test::PcmFormat(8000);
    ASSERT_EQ(driver.OutOpen(&out, WAVE_MAPPER, pcm.Get(), log.Window(), 0, Window), 0);
    // Two seconds: far more than the device takes at once, so most of it waits with us.
    Buffer buffer(16000);
    ASSERT_EQ(driver.OutPrepareHeader(out, &buffer.header, WaveHeaderSize), 0);
    ASSERT_EQ(driver.OutWrite(out, &buffer.header, WaveHeaderSize), 0);
    EXPECT_EQ(buffer.header.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    EXPECT_EQ(driver.OutUnprepareHeader(out, &buffer.header, WaveHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.OutClose(out), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.OutReset(out), 0);
    EXPECT_EQ(driver.OutClose(out), 0);
    ASSERT_TRUE(test::SpinUntil([&] { return log.notices.size() == 1; }));
}

TEST_F(WaveRealDevices, CaptureHeaderRulesAndReset) {
    HWAVEIN in = nullptr;
    ASSERT_EQ(driver.InOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped), MMSYSERR_NOERROR);
    Buffer small(64), a(81), b(200);

    EXPECT_EQ(driver.InAddBuffer(in, &a.header, WaveHeaderSize), WAVERR_UNPREPARED);
    ASSERT_EQ(driver.InPrepareHeader(in, &small.header, WaveHeaderSize), 0);
    EXPECT_EQ(driver.InAddBuffer(in, &small.header, WaveHeaderSize), MMSYSERR_INVALPARAM)
        << "no room for one 65-byte block";
    for (Buffer* buffer : {&a, &b}) {
        ASSERT_EQ(driver.InPrepareHeader(in, &buffer->header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.InAddBuffer(in, &buffer->header, WaveHeaderSize - 4), MMSYSERR_INVALPARAM);
        ASSERT_EQ(driver.InAddBuffer(in, &buffer->header, WaveHeaderSize), 0);
        EXPECT_EQ(buffer->header.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    }
    EXPECT_EQ(driver.InAddBuffer(in, &a.header, WaveHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.InUnprepareHeader(in, &a.header, WaveHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(driver.InClose(in), WAVERR_STILLPLAYING);

    // Never started: both come back empty, in the order they were added.
    EXPECT_EQ(driver.InReset(in), 0);
    EXPECT_TRUE(log.notices.empty()) << "notices come after the call";
    ASSERT_TRUE(test::SpinUntil([&] { return log.notices.size() == 2; }));
    EXPECT_EQ(log.notices[0].header, &a.header);
    EXPECT_EQ(log.notices[1].header, &b.header);
    for (const auto& n : log.notices) {
        EXPECT_EQ(n.message, MM_WIM_DATA);
        EXPECT_EQ(n.header->dwBytesRecorded, 0u);
        EXPECT_EQ(n.header->dwFlags, WHDR_PREPARED | WHDR_DONE);
    }
    EXPECT_EQ(driver.InUnprepareHeader(in, &a.header, WaveHeaderSize), 0);
    EXPECT_EQ(a.header.dwFlags, WHDR_DONE);
    EXPECT_EQ(driver.InClose(in), 0);
    EXPECT_EQ(driver.InStart(in), MMSYSERR_INVALHANDLE);
}

// GSM buffers of the telephone's size hold one block each and come back as soon as it is
// complete; a reset hands back the half-filled buffer with what it holds.
TEST_F(WaveRealDevices, CaptureReturnsWholeBlocksAndResetKeepsPartialData) {
    HWAVEIN in = nullptr;
    ASSERT_EQ(driver.InOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
    std::deque<Buffer> buffers;
    for (int i = 0; i < 4; ++i) {
        Buffer& b = buffers.emplace_back(81);
        ASSERT_EQ(driver.InPrepareHeader(in, &b.header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.InAddBuffer(in, &b.header, WaveHeaderSize), 0);
    }
    int returned = 0;
    log.onNotice = [&](const NoticeLog::Notice& n) {
        EXPECT_EQ(n.header->dwBytesRecorded, 65u);
        if (++returned <= 8) {
            EXPECT_EQ(driver.InAddBuffer(in, n.header, WaveHeaderSize), 0);
        }
    };
    ASSERT_EQ(driver.InStart(in), 0);
    ASSERT_TRUE(test::SpinUntil([&] { return returned == 12; }));
    EXPECT_FALSE(test::SpinUntil([&] { return returned > 12; }, std::chrono::milliseconds(200)))
        << "nothing queued, nothing returned";
    log.onNotice = nullptr;

    // A large buffer fills block by block; reset returns it with the blocks it has.
    Buffer large(std::size_t{65} * 1000);
    ASSERT_EQ(driver.InPrepareHeader(in, &large.header, WaveHeaderSize), 0);
    ASSERT_EQ(driver.InAddBuffer(in, &large.header, WaveHeaderSize), 0);
    test::SpinFor(std::chrono::milliseconds(300));
    ASSERT_EQ(driver.InReset(in), 0);
    ASSERT_TRUE(test::SpinUntil([&] { return log.notices.size() == 13; }));
    EXPECT_EQ(log.notices.back().header, &large.header);
    EXPECT_GT(large.header.dwBytesRecorded, 0u);
    EXPECT_LT(large.header.dwBytesRecorded, large.header.dwBufferLength);
    EXPECT_EQ(large.header.dwBytesRecorded % 65, 0u);
    EXPECT_EQ(driver.InClose(in), 0);
}

// Datagram-sized buffers written ten times faster than they play: the sound waiting in the
// driver stays within its bound, the oldest buffers are finished unplayed, every buffer comes
// back exactly once and in the order written.
TEST_F(WaveRealDevices, PlaybackBacklogStaysBoundedWhenFedTooFast) {
    HWAVEOUT out = nullptr;
    ASSERT_EQ(driver.OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
    std::deque<Buffer> pool;
    std::vector<WAVEHDR*> idle;
    for (int i = 0; i < 64; ++i) {
        Buffer& b = pool.emplace_back(81);
        ASSERT_EQ(driver.OutPrepareHeader(out, &b.header, WaveHeaderSize), 0);
        idle.push_back(&b.header);
    }
    std::uintptr_t written = 0, done = 0;
    log.onNotice = [&](const NoticeLog::Notice& n) {
        EXPECT_EQ(n.message, MM_WOM_DONE);
        EXPECT_EQ(n.header->dwUser, done) << "done out of order";
        ++done;
        idle.push_back(n.header);
    };

    constexpr int Writes = 750; // 30 s of sound in about 3 s
    PlaybackBacklog most;
    for (int i = 0; i < Writes; ++i) {
        ASSERT_FALSE(idle.empty()) << "buffers pile up: " << written - done << " outstanding";
        WAVEHDR* h = idle.back();
        idle.pop_back();
        h->dwUser = written++;
        ASSERT_EQ(driver.OutWrite(out, h, WaveHeaderSize), 0);
        PlaybackBacklog now;
        ASSERT_TRUE(RealPlaybackBacklog(out, &now));
        most.buffers = std::max(most.buffers, now.buffers);
        most.milliseconds = std::max(most.milliseconds, now.milliseconds);
        test::SpinFor(std::chrono::milliseconds(4));
    }
    EXPECT_LE(most.milliseconds, MaxWaitingPlaybackMs);
    EXPECT_LE(most.buffers, MaxWaitingPlaybackMs / 40 + 1);
    EXPECT_GE(most.milliseconds, MaxWaitingPlaybackMs - 40) << "the bound was never reached";
    // Far more came back than could have been played in the time.
    EXPECT_GE(done, written - most.buffers - 2);

    ASSERT_TRUE(test::SpinUntil([&] { return done == written; }, std::chrono::seconds(5)));
    PlaybackBacklog after;
    ASSERT_TRUE(RealPlaybackBacklog(out, &after));
    EXPECT_EQ(after.buffers, 0u);
    EXPECT_EQ(after.milliseconds, 0u);
    EXPECT_EQ(driver.OutClose(out), 0);
    EXPECT_FALSE(RealPlaybackBacklog(out, &after));
}

TEST_F(WaveRealDevices, VolumeWordStaysInForceForLaterStreams) {
    HWAVEOUT out = nullptr;
    ASSERT_EQ(driver.OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
    std::uint32_t volume = 0;
    ASSERT_EQ(driver.OutGetVolume(out, &volume), 0);
    EXPECT_EQ(volume, 0xFFFFFFFFu);
    EXPECT_EQ(driver.OutGetVolume(out, nullptr), MMSYSERR_INVALPARAM);
    ASSERT_EQ(driver.OutSetVolume(out, 0x1234FFDB), 0);
    ASSERT_EQ(driver.OutGetVolume(out, &volume), 0);
    EXPECT_EQ(volume, 0x1234FFDBu);
    ASSERT_EQ(driver.OutClose(out), 0);

    const FormatBlock pcm = test::PcmFormat(11025);
    ASSERT_EQ(driver.OutOpen(&out, WAVE_MAPPER, pcm.Get(), log.Window(), 0, Window), 0);
    ASSERT_EQ(driver.OutGetVolume(out, &volume), 0);
    EXPECT_EQ(volume, 0x1234FFDBu);
    ASSERT_EQ(driver.OutSetVolume(out, 0xFFFFFFFF), 0);
    ASSERT_EQ(driver.OutClose(out), 0);
}

} // namespace
} // namespace vorela::wave
