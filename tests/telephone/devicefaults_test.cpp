// SPDX-License-Identifier: GPL-3.0-or-later
// Device faults during a call: every wave call the voice path makes is made to fail, in turn,
// at each place in a call where it is made. Each failure gives the message that names its call
// (or, for the calls whose result is not looked at, none), and the telephone then holds the next
// call as if nothing had happened.
#include <gtest/gtest.h>

#include <map>

#include "audio/audioerror.h"
#include "doubles/scripted_wave_driver.h"
#include "support/phones.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/syncdraw.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;
using wave::WaveCall;

constexpr wave::MMRESULT Fault = wave::MMSYSERR_NOMEM;

struct Faults : ::testing::Test {
    wave::ScriptedWaveDriver driver;
    TBelmora phone{nullptr};
    test::PhoneOnLoopback tap{phone};
    test::UdpPeer peer;
    std::vector<std::string> reported; // device-open errors and error boxes, in order

    void SetUp() override {
        SubstituteSyncDraws([] { return SyncDrawRange - 1; });
        wave::InstallWaveDriver(&driver);
        test::Dialogs().shown.clear();
        phone.SetRemote_Port(peer.Port());
        phone.OnDeviceOpenError =
            TGeneralEvent([this](TObject*, const AnsiString& t) { reported.push_back(t); });
    }
    void TearDown() override {
        Access::SwitchAudio(phone, false);
        wave::InstallWaveDriver(nullptr);
        SubstituteSyncDraws({});
    }

    // A call's life for the voice path: start, two buffers recorded, six datagrams played (the
    // start-up cushion, then writes), two of them finished, the volume set and read, the end.
    void RunCall() {
        Access::SwitchAudio(phone, true);
        for (int i = 0; i < 2 && Access::Recorder(phone).Active(); ++i) {
            bool filled = false;
            test::SpinUntil([&] { return filled || (filled = driver.FillCaptureCount(65)); },
                            std::chrono::milliseconds(300));
            test::SpinFor(std::chrono::milliseconds(5));
        }
        const std::size_t arrived = tap.arrivals.size();
        QUdpSocket sender;
        for (int i = 0; i < 6; ++i)
            sender.writeDatagram(QByteArray(65, 'v'), QHostAddress::LocalHost,
                                 static_cast<quint16>(tap.Port()));
        test::SpinUntil([&] { return tap.arrivals.size() == arrived + 6; });
        driver.FinishPlayback(2);
        test::SpinFor(std::chrono::milliseconds(5));
        phone.SetVolume(50);
        (void)phone.Volume();
        Access::SwitchAudio(phone, false);
        test::SpinFor(std::chrono::milliseconds(5));
        for (const auto& box : test::Dialogs().shown)
            reported.push_back(box.text);
        test::Dialogs().shown.clear();
    }
};

// The name each component gives a failing call, by where in the call's life it fails.
std::string NameOfFailure(WaveCall call, bool whileRecording) {
    static const std::map<WaveCall, std::string> names{
        {WaveCall::InOpen, "WaveIn-Open"},
        {WaveCall::InPrepareHeader, "WaveIn-PrepareHeader"},
        {WaveCall::InStart, "WaveIn-Start"},
        {WaveCall::InUnprepareHeader, "WaveIn-UnprepareHeader"},
        {WaveCall::OutOpen, "WaveOutOpen"},
        {WaveCall::OutPrepareHeader, "WaveOut-PrepareHeader"},
        {WaveCall::OutWrite, "WaveOut-Write"},
        {WaveCall::OutUnprepareHeader, "WaveOut-UnprepareHeader"},
    };
    if (call == WaveCall::InAddBuffer)
        return whileRecording ? "WaveInAddBuffer" : "WaveIn-AddBuffer";
    const auto it = names.find(call);
    return it == names.end() ? std::string() : it->second; // a result that is not looked at
}

TEST_F(Faults, EveryWaveCallFailingAnywhereGivesItsMessageAndTheNextCallWorks) {
    RunCall();
    ASSERT_TRUE(reported.empty());
    const std::vector<wave::ScriptedWaveDriver::Record> calls = driver.Calls();
    ASSERT_GT(calls.size(), 30u);
    std::map<WaveCall, int> seen;
    bool recording = false;
    for (const auto& record : calls) {
        const WaveCall call = record.call;
        const int skip = seen[call]++;
        if (call == WaveCall::InStart) recording = true;
        const std::string name = NameOfFailure(call, recording);
        SCOPED_TRACE(std::string(wave::WaveCallName(call)) + " #" + std::to_string(skip + 1));

        const auto openDevices = [&] {
            return driver.OpenCaptureDevices() + driver.OpenPlaybackDevices();
        };
        const int openBefore = openDevices();
        driver.ClearCalls();
        driver.Fail(call, Fault, 1, skip);
        RunCall();
        driver.ClearFailures();
        if (name.empty()) {
            EXPECT_TRUE(reported.empty()) << reported.front();
        } else {
            EXPECT_EQ(reported,
                      std::vector<std::string>{ErrorMessage(ErrorTable::Wave, name, Fault)});
        }
        // A device whose reset or close fails stays with the driver; the component lets go of
        // it all the same (and of every buffer), and any other failure leaves nothing open.
        const bool closeRefused = call == WaveCall::InReset || call == WaveCall::InClose ||
                                  call == WaveCall::OutReset || call == WaveCall::OutClose;
        EXPECT_EQ(openDevices(), openBefore + (closeRefused ? 1 : 0));
        EXPECT_FALSE(Access::Recorder(phone).Active() || Access::Player(phone).Active());
        EXPECT_TRUE(Access::Recorder(phone).Buffers().empty() &&
                    Access::Player(phone).Buffers().empty());
        reported.clear();

        // The next call starts, sends and plays as usual.
        const std::size_t sent = peer.received.size();
        RunCall();
        EXPECT_TRUE(reported.empty());
        EXPECT_TRUE(test::SpinUntil([&] { return peer.received.size() == sent + 2; }));
        EXPECT_EQ(openDevices(), openBefore + (closeRefused ? 1 : 0));
        reported.clear();
    }
}

} // namespace
} // namespace vorela
