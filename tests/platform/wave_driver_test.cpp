// SPDX-License-Identifier: GPL-3.0-or-later
// What the real wave driver does beyond the rules every driver keeps (wave_contract_test.cpp):
// the formats it codes, whole coded blocks in capture buffers, the bounded playback queue, the
// streams' properties as the server lists them, and its failures: no server, a server that
// hangs, a server that goes away in the middle of a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include "platform/wave/pulse_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "voice/playout.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::FormatBlock;
using test::NoticeLog;

constexpr std::uint32_t Mapped = CALLBACK_WINDOW | WAVE_MAPPED;

// Formats no coder of ours handles are refused before the server is asked for anything.
TEST(WaveRealDriver, RefusesFormatsItCannotCode) {
    WaveDriver& driver = RealWaveDriver();
    NoticeLog log;
    FormatBlock gsmOddBlock = test::GsmFormat();
    gsmOddBlock.bytes[18] = 0x41; // 321 samples a block
    struct Case {
        const char* name;
        FormatBlock format;
    };
    const Case cases[] = {
        {"CELP 4.8", test::MakeFormat(0x1101, 1, 8000, 600, 12, 16)},
        {"CELP 7.4", test::MakeFormat(0x1102, 1, 8000, 1850, 37, 16)},
        {"PCM byte rate off", test::MakeFormat(1, 1, 8000, 16000, 1, 8)},
        {"PCM 12 bits", test::MakeFormat(1, 1, 8000, 12000, 2, 12)},
        {"PCM 3 channels", test::MakeFormat(1, 3, 8000, 24000, 3, 8)},
        {"GSM 6.10, 321 samples a block", gsmOddBlock},
        {"GSM 6.10 at 16 kHz", test::MakeFormat(49, 1, 16000, 3250, 65, 0, 2, 320)},
    };
    for (const Case& c : cases) {
        auto in = reinterpret_cast<HWAVEIN>(1);
        auto out = reinterpret_cast<HWAVEOUT>(1);
        EXPECT_EQ(driver.InOpen(&in, 0, c.format.Get(), log.Window(), 0, Mapped), WAVERR_BADFORMAT)
            << c.name;
        EXPECT_EQ(driver.OutOpen(&out, 0, c.format.Get(), log.Window(), 0, Mapped),
                  WAVERR_BADFORMAT)
            << c.name;
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(out, nullptr);
    }
    HWAVEIN in = nullptr;
    EXPECT_EQ(driver.InOpen(&in, 0, nullptr, log.Window(), 0, Mapped), WAVERR_BADFORMAT);
}

// Opens a capture and a playback device in both formats the telephone uses; the results.
std::vector<MMRESULT> OpenEveryWay(std::vector<std::function<void()>>& closers) {
    WaveDriver& driver = RealWaveDriver();
    static NoticeLog log;
    std::vector<MMRESULT> results;
    for (const FormatBlock& format : {test::GsmFormat(), test::PcmFormat(8000)}) {
        HWAVEIN in = nullptr;
        HWAVEOUT out = nullptr;
        results.push_back(driver.InOpen(&in, 0, format.Get(), log.Window(), 0, Mapped));
        results.push_back(driver.OutOpen(&out, 0, format.Get(), log.Window(), 0, Mapped));
        if (in) closers.push_back([&driver, in] { driver.InClose(in); });
        if (out) closers.push_back([&driver, out] { driver.OutClose(out); });
    }
    return results;
}

void CloseAll(std::vector<std::function<void()>>& closers) {
    for (auto& close : closers)
        close();
    closers.clear();
}

// No server: every open says there is no such device, and the driver holds nothing that keeps
// the next open, once a server is there, from working.
TEST(WaveRealDriver, WithoutAServerOpenFindsNoDeviceAndRecovers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray config = dir.filePath("client.conf").toLocal8Bit();
    std::FILE* file = std::fopen(config.constData(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("autospawn = no\n", file);
    std::fclose(file);

    std::vector<std::function<void()>> closers;
    {
        const QByteArray oldServer = qgetenv("PULSE_SERVER");
        const QByteArray oldConfig = qgetenv("PULSE_CLIENTCONFIG");
        qputenv("PULSE_SERVER", "unix:" + dir.filePath("no-server").toLocal8Bit());
        qputenv("PULSE_CLIENTCONFIG", config);
        const std::vector<MMRESULT> results = OpenEveryWay(closers);
        qputenv("PULSE_SERVER", oldServer);
        qputenv("PULSE_CLIENTCONFIG", oldConfig);
        if (oldServer.isEmpty()) qunsetenv("PULSE_SERVER");
        if (oldConfig.isEmpty()) qunsetenv("PULSE_CLIENTCONFIG");
        EXPECT_EQ(results, std::vector<MMRESULT>(4, MMSYSERR_BADDEVICEID));
        EXPECT_TRUE(closers.empty()) << "a device opened without a server";
        CloseAll(closers);
    }
    if (!test::SoundServerAvailable()) return;
    EXPECT_EQ(OpenEveryWay(closers), std::vector<MMRESULT>(4, MMSYSERR_NOERROR));
    CloseAll(closers);
}

// A server that does not answer must not hold the window: the open gives up within the
// driver's wait with the no-device result, and works once the server answers again.
TEST(WaveRealDriver, AServerThatHangsGivesAnErrorNotAHang) {
    if (!test::SoundServerAvailable()) GTEST_SKIP() << "needs the sound server tools";
    test::PrivateSoundServer server;
    ASSERT_TRUE(server.Ready());
    server.Use();
    server.Pause();
    std::vector<std::function<void()>> closers;
    NoticeLog log;
    HWAVEOUT out = nullptr;
    const FormatBlock gsm = test::GsmFormat();
    EXPECT_EQ(RealWaveDriver().OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped),
              MMSYSERR_BADDEVICEID);
    EXPECT_EQ(out, nullptr);
    server.Resume();
    EXPECT_EQ(OpenEveryWay(closers), std::vector<MMRESULT>(4, MMSYSERR_NOERROR));
    CloseAll(closers);
}

class WaveRealDevices : public test::SoundServerTest {
protected:
    WaveDriver& driver = RealWaveDriver();
    NoticeLog log;
    const FormatBlock gsm = test::GsmFormat();
};

TEST_F(WaveRealDevices, CaptureRefusesABufferWithoutRoomForABlock) {
    HWAVEIN in = nullptr;
    ASSERT_EQ(driver.InOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped), MMSYSERR_NOERROR);
    Buffer small(64);
    ASSERT_EQ(driver.InPrepareHeader(in, &small.header, WaveHeaderSize), 0);
    EXPECT_EQ(driver.InAddBuffer(in, &small.header, WaveHeaderSize), MMSYSERR_INVALPARAM);
    EXPECT_EQ(small.header.dwFlags, WHDR_PREPARED);
    EXPECT_EQ(driver.InClose(in), 0) << "nothing was queued";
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
    EXPECT_EQ(driver.InStart(in), 0) << "starting a running device changes nothing";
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
    EXPECT_LE(most.milliseconds, voice::Playout::CapMs);
    EXPECT_LE(most.buffers, voice::Playout::CapMs / 40 + 1);
    EXPECT_GE(most.milliseconds, voice::Playout::CapMs - 40) << "the bound was never reached";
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

// What a desktop reads off our streams to treat them as a call: who we are, what each stream
// is, and the role that makes it lower music and prefer a headset; and the streams sit on the
// user's default devices, named by nothing of ours.
TEST_F(WaveRealDevices, StreamsCarryWhatADesktopActsOn) {
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(driver.InOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
    ASSERT_EQ(driver.OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
    const std::vector<test::ServerStream> playback = test::OwnPlaybackStreams();
    const std::vector<test::ServerStream> capture = test::OwnCaptureStreams();
    EXPECT_EQ(driver.InClose(in), 0);
    EXPECT_EQ(driver.OutClose(out), 0);

    ASSERT_EQ(playback.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    struct Case {
        const test::ServerStream& stream;
        const char* device;
        const char* name;
    };
    for (const Case& c : {Case{playback[0], "speaker", "Call: speaker"},
                          Case{capture[0], "mic", "Call: microphone"}}) {
        SCOPED_TRACE(c.stream.Describe());
        EXPECT_EQ(c.stream.device, c.device);
        EXPECT_EQ(c.stream.Property("media.role"), "phone");
        EXPECT_EQ(c.stream.Property("media.name"), c.name);
        EXPECT_EQ(c.stream.Property("application.name"), "Vorela");
        EXPECT_EQ(c.stream.Property("application.icon_name"), "vorela");
    }
}

int ThreadsOfThisProcess() {
    return static_cast<int>(
        QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Each time the last device closes, the connection goes in the order the library prescribes,
// its thread with it; over and over, with sound moving, it never aborts nor leaves a thread.
TEST_F(WaveRealDevices, ClosingTheLastDeviceLeavesNothingOfTheConnection) {
    const int before = ThreadsOfThisProcess();
    for (int round = 0; round < 60; ++round) {
        HWAVEIN in = nullptr;
        HWAVEOUT out = nullptr;
        ASSERT_EQ(driver.InOpen(&in, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
        ASSERT_EQ(driver.OutOpen(&out, 0, gsm.Get(), log.Window(), 0, Mapped), 0);
        if (round == 0) {
            EXPECT_GT(ThreadsOfThisProcess(), before) << "no thread of its own";
        }
        Buffer recorded(81), played(650);
        ASSERT_EQ(driver.InPrepareHeader(in, &recorded.header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.InAddBuffer(in, &recorded.header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.InStart(in), 0);
        ASSERT_EQ(driver.OutPrepareHeader(out, &played.header, WaveHeaderSize), 0);
        ASSERT_EQ(driver.OutWrite(out, &played.header, WaveHeaderSize), 0);
        test::SpinFor(std::chrono::milliseconds(round % 3 * 10)); // closed at different moments
        // Closed in either order: the connection goes with whichever is last.
        if (round % 2) {
            ASSERT_EQ(driver.InReset(in), 0);
            ASSERT_EQ(driver.InClose(in), 0);
        }
        ASSERT_EQ(driver.OutReset(out), 0);
        ASSERT_EQ(driver.OutClose(out), 0);
        if (!(round % 2)) {
            ASSERT_EQ(driver.InReset(in), 0);
            ASSERT_EQ(driver.InClose(in), 0);
        }
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);
    test::SpinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(log.notices.size(), 120u) << "every buffer came back once";
}

// The server goes away in the middle of a call: no hang; the capture stops, the next write
// says there is no driver, reset and close still give every buffer back; and once a server is
// there again, the next opening records and plays as before.
TEST(WaveRealDriver, AServerGoneInACallLeavesTheNextCallWorking) {
    if (!test::SoundServerAvailable()) GTEST_SKIP() << "needs the sound server tools";
    WaveDriver& driver = RealWaveDriver();
    const FormatBlock gsm = test::GsmFormat();
    auto runCall = [&](test::PrivateSoundServer* killDuring) {
        NoticeLog inLog, outLog;
        HWAVEIN in = nullptr;
        HWAVEOUT out = nullptr;
        EXPECT_EQ(driver.InOpen(&in, 0, gsm.Get(), inLog.Window(), 0, Mapped), 0);
        EXPECT_EQ(driver.OutOpen(&out, 0, gsm.Get(), outLog.Window(), 0, Mapped), 0);
        if (!in || !out) return;
        std::deque<Buffer> captured, played;
        for (int i = 0; i < 4; ++i) {
            Buffer& b = captured.emplace_back(81);
            EXPECT_EQ(driver.InPrepareHeader(in, &b.header, WaveHeaderSize), 0);
            EXPECT_EQ(driver.InAddBuffer(in, &b.header, WaveHeaderSize), 0);
        }
        inLog.onNotice = [&](const NoticeLog::Notice& n) {
            driver.InAddBuffer(in, n.header, WaveHeaderSize); // refused once the server is gone
        };
        EXPECT_EQ(driver.InStart(in), 0);
        EXPECT_TRUE(test::SpinUntil([&] { return inLog.notices.size() >= 10; }))
            << "the capture delivers nothing";
        auto write = [&] {
            Buffer& b = played.emplace_back(81);
            EXPECT_EQ(driver.OutPrepareHeader(out, &b.header, WaveHeaderSize), 0);
            return driver.OutWrite(out, &b.header, WaveHeaderSize);
        };
        EXPECT_EQ(write(), 0);
        if (killDuring) {
            killDuring->Kill();
            // A buffer every 40 ms, as datagrams come in a call.
            auto next = std::chrono::steady_clock::now();
            bool refused = false;
            EXPECT_TRUE(test::SpinUntil([&] {
                if (!refused && std::chrono::steady_clock::now() >= next) {
                    next += std::chrono::milliseconds(40);
                    refused = write() == MMSYSERR_NODRIVER;
                }
                return refused;
            })) << "writes still go to a server that is gone";
            const std::size_t delivered = inLog.notices.size();
            test::SpinFor(std::chrono::milliseconds(200));
            EXPECT_LE(inLog.notices.size(), delivered + 4)
                << "the capture goes on without a server";
        }
        inLog.onNotice = nullptr;
        EXPECT_EQ(driver.InReset(in), 0);
        EXPECT_EQ(driver.OutReset(out), 0);
        EXPECT_EQ(driver.InClose(in), 0);
        EXPECT_EQ(driver.OutClose(out), 0);
        test::SpinFor(std::chrono::milliseconds(20));
        for (const std::deque<Buffer>* buffers : {&played, &captured})
            for (const Buffer& b : *buffers)
                EXPECT_FALSE(b.header.dwFlags & WHDR_INQUEUE) << "a buffer was not given back";
    };

    {
        test::PrivateSoundServer first;
        ASSERT_TRUE(first.Ready());
        first.Use();
        runCall(&first);
    }
    test::PrivateSoundServer second;
    ASSERT_TRUE(second.Ready());
    second.Use();
    runCall(nullptr);
}

} // namespace
} // namespace vorela::wave
