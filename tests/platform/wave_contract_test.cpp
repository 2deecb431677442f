// SPDX-License-Identifier: GPL-3.0-or-later
// The rules every wave driver keeps, as the capture and playback components rely on them, held
// in one place and run against each driver there is: the scripted one the component tests use
// and the real one over the sound server. Handles, open flags, header flags, result codes,
// notices that come after the call that caused them, reset returning every buffer, close
// refusing while buffers are queued, and the volume word.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <set>
#include <string>

#include "doubles/scripted_wave_driver.h"
#include "platform/wave/pulse_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::FormatBlock;
using test::NoticeLog;

enum class Driver { Scripted, Pulse };

const char* NameOf(Driver driver) {
    return driver == Driver::Scripted ? "scripted" : "pulse";
}
void PrintTo(Driver driver, std::ostream* out) {
    *out << NameOf(driver);
}

constexpr std::uint32_t Window = CALLBACK_WINDOW;
constexpr std::uint32_t Mapped = CALLBACK_WINDOW | WAVE_MAPPED;

// One open device of either direction, reached through the wave calls as the components reach
// it.
struct Device {
    bool capture = false;
    void* handle = nullptr;

    HWAVEIN In() const { return static_cast<HWAVEIN>(handle); }
    HWAVEOUT Out() const { return static_cast<HWAVEOUT>(handle); }
    const char* Name() const { return capture ? "capture" : "playback"; }
    unsigned Notice() const { return capture ? MM_WIM_DATA : MM_WOM_DONE; }

    MMRESULT Prepare(WAVEHDR* h, std::uint32_t size = WaveHeaderSize) const {
        return capture ? waveInPrepareHeader(In(), h, size) : waveOutPrepareHeader(Out(), h, size);
    }
    // waveInAddBuffer or waveOutWrite.
    MMRESULT Queue(WAVEHDR* h, std::uint32_t size = WaveHeaderSize) const {
        return capture ? waveInAddBuffer(In(), h, size) : waveOutWrite(Out(), h, size);
    }
    MMRESULT Unprepare(WAVEHDR* h, std::uint32_t size = WaveHeaderSize) const {
        return capture ? waveInUnprepareHeader(In(), h, size)
                       : waveOutUnprepareHeader(Out(), h, size);
    }
    MMRESULT Reset() const { return capture ? waveInReset(In()) : waveOutReset(Out()); }
    MMRESULT Close() const { return capture ? waveInClose(In()) : waveOutClose(Out()); }
};

class WaveContract : public testing::TestWithParam<Driver> {
protected:
    void SetUp() override {
        if (GetParam() == Driver::Pulse) {
            if (!test::SoundServerAvailable())
                GTEST_SKIP()
                    << "no sound server: PULSE_SERVER is not set (scripts/test starts one)";
            InstallWaveDriver(nullptr);
        } else {
            InstallWaveDriver(&scripted_);
        }
    }
    void TearDown() override {
        for (const Device& d : opened_) {
            d.Reset();
            d.Close();
        }
        QCoreApplication::sendPostedEvents(); // this test's notices stay with this test
        InstallWaveDriver(nullptr);
    }

    // The formats: capture in GSM 6.10 (never started here, so its buffers stay queued until
    // reset); playback in 8-bit PCM, where every byte is a whole block of sound.
    static FormatBlock FormatFor(bool capture) {
        return capture ? test::GsmFormat() : test::PcmFormat(8000);
    }

    MMRESULT Open(bool capture, Device* device, NoticeLog& log, int deviceId = WAVE_MAPPER,
                  std::uint32_t flags = Window, bool withHandle = true, bool withWindow = true) {
        const FormatBlock format = FormatFor(capture);
        device->capture = capture;
        NotifyWindow* window = withWindow ? log.Window() : nullptr;
        const MMRESULT r =
            capture
                ? waveInOpen(withHandle ? reinterpret_cast<HWAVEIN*>(&device->handle) : nullptr,
                             deviceId, format.Get(), window, 0, flags)
                : waveOutOpen(withHandle ? reinterpret_cast<HWAVEOUT*>(&device->handle) : nullptr,
                              deviceId, format.Get(), window, 0, flags);
        if (r == MMSYSERR_NOERROR) opened_.push_back(*device);
        return r;
    }
    Device OpenOrFail(bool capture, NoticeLog& log) {
        Device d;
        EXPECT_EQ(Open(capture, &d, log), MMSYSERR_NOERROR) << d.Name() << " did not open";
        return d;
    }
    void Forget(const Device& d) {
        std::erase_if(opened_, [&](const Device& o) { return o.handle == d.handle; });
    }

private:
    ScriptedWaveDriver scripted_;
    std::vector<Device> opened_;
};

// A device that has nowhere to send its notices could never give a buffer back, so no driver
// opens one; nor one other than the default.
TEST_P(WaveContract, OpenRefusesWhatNoDeviceCouldReportTo) {
    struct Case {
        const char* name;
        bool withHandle;
        bool withWindow;
        int deviceId;
        std::uint32_t flags;
        MMRESULT expected;
    };
    const Case cases[] = {
        {"no place for the handle", false, true, WAVE_MAPPER, Window, MMSYSERR_INVALPARAM},
        {"no flags", true, true, WAVE_MAPPER, 0, MMSYSERR_INVALFLAG},
        {"mapped, no window", true, true, 0, WAVE_MAPPED, MMSYSERR_INVALFLAG},
        {"function callback", true, true, WAVE_MAPPER, 0x00030000, MMSYSERR_INVALFLAG},
        {"unknown flag", true, true, 0, Mapped | 0x8, MMSYSERR_INVALFLAG},
        {"no notify object", true, false, WAVE_MAPPER, Window, MMSYSERR_INVALPARAM},
        {"device 1", true, true, 1, Mapped, MMSYSERR_BADDEVICEID},
        {"device -2", true, true, -2, Window, MMSYSERR_BADDEVICEID},
    };
    NoticeLog log;
    for (bool capture : {true, false}) {
        for (const Case& c : cases) {
            Device d;
            EXPECT_EQ(Open(capture, &d, log, c.deviceId, c.flags, c.withHandle, c.withWindow),
                      c.expected)
                << d.Name() << ": " << c.name;
        }
        // Both ways of naming the default device open it.
        for (std::uint32_t flags : {Window, Mapped}) {
            for (int id : {WAVE_MAPPER, 0}) {
                Device d;
                ASSERT_EQ(Open(capture, &d, log, id, flags), MMSYSERR_NOERROR) << d.Name();
                EXPECT_NE(d.handle, nullptr);
                EXPECT_EQ(d.Close(), MMSYSERR_NOERROR);
                Forget(d);
            }
        }
    }
}

TEST_P(WaveContract, RefusesHandlesItDidNotGive) {
    NoticeLog log;
    Device in = OpenOrFail(true, log), out = OpenOrFail(false, log);
    Device closedIn = OpenOrFail(true, log), closedOut = OpenOrFail(false, log);
    ASSERT_EQ(closedIn.Close(), MMSYSERR_NOERROR);
    ASSERT_EQ(closedOut.Close(), MMSYSERR_NOERROR);
    Forget(closedIn);
    Forget(closedOut);

    struct Case {
        std::string name;
        void* handle;
        bool capture;
    };
    std::vector<Case> cases{
        {"closed capture handle", closedIn.handle, true},
        {"closed playback handle", closedOut.handle, false},
        {"playback handle to capture calls", out.handle, true},
        {"capture handle to playback calls", in.handle, false},
    };
    for (std::uintptr_t raw :
         {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{0x1001}, std::uintptr_t{12345}}) {
        cases.push_back({"made up " + std::to_string(raw), reinterpret_cast<void*>(raw), true});
        cases.push_back({"made up " + std::to_string(raw), reinterpret_cast<void*>(raw), false});
    }
    Buffer buffer(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Device d{c.capture, c.handle};
        EXPECT_EQ(d.Prepare(&buffer.header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(d.Queue(&buffer.header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(d.Unprepare(&buffer.header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(d.Reset(), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(d.Close(), MMSYSERR_INVALHANDLE);
        if (c.capture) {
            EXPECT_EQ(waveInStart(d.In()), MMSYSERR_INVALHANDLE);
        } else {
            std::uint32_t volume = 0;
            EXPECT_EQ(waveOutGetVolume(d.Out(), &volume), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(waveOutSetVolume(d.Out(), 0), MMSYSERR_INVALHANDLE);
        }
    }
    EXPECT_EQ(buffer.header.dwFlags, 0u) << "a refused call touched the header";
}

// The life of queued buffers: prepared before they may be queued, refused while queued, and all
// given back by a reset, each once, in queue order, with its notice delivered only after the
// call has returned; a device that holds buffers does not close.
TEST_P(WaveContract, QueuedBuffersAndTheirFlags) {
    for (bool capture : {true, false}) {
        NoticeLog log;
        const Device d = OpenOrFail(capture, log);
        ASSERT_NE(d.handle, nullptr);
        SCOPED_TRACE(d.Name());
        // Playback: 450 ms of sound in all, below what a playback device lets wait, so the
        // last one is still playing when the checks below run.
        Buffer a(1600), b(1600), c(400);
        WAVEHDR* last = &c.header;

        EXPECT_EQ(d.Queue(&a.header), WAVERR_UNPREPARED);
        EXPECT_EQ(d.Prepare(&a.header, WaveHeaderSize - 1), MMSYSERR_INVALPARAM);
        EXPECT_EQ(d.Prepare(nullptr), MMSYSERR_INVALPARAM);
        Buffer empty(0);
        empty.header.lpData = nullptr;
        EXPECT_EQ(d.Prepare(&empty.header), MMSYSERR_INVALPARAM) << "a header without data";
        EXPECT_EQ(a.header.dwFlags, 0u) << "a refused call touched the header";

        for (Buffer* x : {&a, &b, &c}) {
            ASSERT_EQ(d.Prepare(&x->header), MMSYSERR_NOERROR);
            EXPECT_EQ(x->header.dwFlags, WHDR_PREPARED);
            EXPECT_EQ(d.Queue(&x->header, WaveHeaderSize + 1), MMSYSERR_INVALPARAM);
            x->header.dwFlags |= WHDR_DONE; // left over from an earlier round: queueing clears it
            ASSERT_EQ(d.Queue(&x->header), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(last->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
        EXPECT_EQ(d.Queue(last), WAVERR_STILLPLAYING);
        EXPECT_EQ(d.Unprepare(last), WAVERR_STILLPLAYING);
        EXPECT_EQ(d.Close(), WAVERR_STILLPLAYING);
        EXPECT_EQ(last->dwFlags, WHDR_PREPARED | WHDR_INQUEUE) << "a refused call changed it";

        ASSERT_EQ(d.Reset(), MMSYSERR_NOERROR);
        EXPECT_TRUE(log.notices.empty()) << "notices come after the call";
        for (Buffer* x : {&a, &b, &c})
            EXPECT_EQ(x->header.dwFlags, WHDR_PREPARED | WHDR_DONE);
        ASSERT_TRUE(test::SpinUntil([&] { return log.notices.size() >= 3; }));
        test::SpinFor(std::chrono::milliseconds(50));
        ASSERT_EQ(log.notices.size(), 3u) << "each buffer comes back once";
        const WAVEHDR* order[] = {&a.header, &b.header, &c.header};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(log.notices[i].header, order[i]);
            EXPECT_EQ(log.notices[i].message, d.Notice());
            EXPECT_EQ(log.notices[i].device, reinterpret_cast<std::uintptr_t>(d.handle));
        }

        // Unpreparing twice is harmless: the second finds nothing to undo.
        EXPECT_EQ(d.Unprepare(&a.header), MMSYSERR_NOERROR);
        EXPECT_EQ(a.header.dwFlags, WHDR_DONE);
        EXPECT_EQ(d.Unprepare(&a.header), MMSYSERR_NOERROR);
        EXPECT_EQ(a.header.dwFlags, WHDR_DONE);
        EXPECT_EQ(d.Close(), MMSYSERR_NOERROR);
        Forget(d);
        EXPECT_EQ(d.Close(), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(d.Prepare(&b.header), MMSYSERR_INVALHANDLE);
    }
}

// A late notice names its device by handle, so a handle must never come back for another
// device, of either direction.
TEST_P(WaveContract, HandlesAreNeverGivenTwice) {
    NoticeLog log;
    std::set<void*> seen;
    for (int round = 0; round < 3; ++round) {
        for (bool capture : {true, false}) {
            const Device d = OpenOrFail(capture, log);
            EXPECT_TRUE(seen.insert(d.handle).second) << d.Name() << " handle given again";
            EXPECT_EQ(d.Close(), MMSYSERR_NOERROR);
            Forget(d);
        }
    }
}

// The volume belongs to the playback device, not to one opening of it.
TEST_P(WaveContract, VolumeWordOutlivesAnOpening) {
    NoticeLog log;
    Device out = OpenOrFail(false, log);
    std::uint32_t volume = 0;
    ASSERT_EQ(waveOutGetVolume(out.Out(), &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0xFFFFFFFFu);
    EXPECT_EQ(waveOutGetVolume(out.Out(), nullptr), MMSYSERR_INVALPARAM);
    ASSERT_EQ(waveOutSetVolume(out.Out(), 0x1234FFDB), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetVolume(out.Out(), &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0x1234FFDBu);
    ASSERT_EQ(out.Close(), MMSYSERR_NOERROR);
    Forget(out);

    out = OpenOrFail(false, log);
    ASSERT_EQ(waveOutGetVolume(out.Out(), &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0x1234FFDBu);
    EXPECT_EQ(waveOutSetVolume(out.Out(), 0xFFFFFFFF), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, WaveContract,
                         testing::Values(Driver::Scripted, Driver::Pulse),
                         [](const testing::TestParamInfo<Driver>& info) {
                             return std::string(NameOf(info.param));
                         });

} // namespace
} // namespace vorela::wave
