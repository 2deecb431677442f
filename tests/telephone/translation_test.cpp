// SPDX-License-Identifier: GPL-3.0-or-later
// Calls through a router that translates addresses and moves the caller's source port: the
// callee answers, and sends its sound, to the port the invitation came from, which is the only
// one that leads back through the translation.
#include <gtest/gtest.h>

#include <QUdpSocket>

#include "doubles/scripted_wave_driver.h"
#include "support/phones.h"
#include "support/spin.h"
#include "telephone/syncdraw.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;
using Bytes = std::vector<std::uint8_t>;

QByteArray ReadOne(QUdpSocket& socket) {
    QByteArray d(static_cast<int>(socket.pendingDatagramSize()), 0);
    socket.readDatagram(d.data(), d.size());
    return d;
}

// The router in front of a caller: what the caller sends to its inside port leaves from its
// outside port to the callee, and what reaches the outside port goes on to the caller. The
// caller's invitation still names the caller's own port.
struct PortMovingRouter {
    QUdpSocket inside, outside;
    int callerPort = 0, calleePort = 0;
    std::vector<QByteArray> fromCallee;

    PortMovingRouter(int caller, int callee) : callerPort(caller), calleePort(callee) {
        EXPECT_TRUE(inside.bind(QHostAddress::LocalHost, 0));
        EXPECT_TRUE(outside.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&inside, &QUdpSocket::readyRead, [this] {
            while (inside.hasPendingDatagrams())
                outside.writeDatagram(ReadOne(inside), QHostAddress::LocalHost,
                                      static_cast<quint16>(calleePort));
        });
        QObject::connect(&outside, &QUdpSocket::readyRead, [this] {
            while (outside.hasPendingDatagrams()) {
                fromCallee.push_back(ReadOne(outside));
                inside.writeDatagram(fromCallee.back(), QHostAddress::LocalHost,
                                     static_cast<quint16>(callerPort));
            }
        });
    }
    int Count(const QByteArray& prefix) const {
        int n = 0;
        for (const QByteArray& d : fromCallee)
            if (d.startsWith(prefix)) ++n;
        return n;
    }
};

struct Translation : ::testing::Test {
    wave::ScriptedWaveDriver driver;
    TBelmora caller{nullptr}, callee{nullptr};
    test::PhoneOnLoopback tapCaller{caller}, tapCallee{callee};

    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        SubstituteSyncDraws([] { return SyncDrawRange - 1; }); // every buffer goes through
        test::Dialogs().shown.clear();
        callee.OnCalled = TGeneralEvent([](TObject*, const AnsiString&) {});
        // The router's translation of the plain wire; a sealed call crosses it the same way.
        caller.SetEncryption(false);
        callee.SetEncryption(false);
    }
    void TearDown() override {
        caller.OnConnectionEnded = callee.OnConnectionEnded = {};
        Access::SwitchAudio(caller, false);
        Access::SwitchAudio(callee, false);
        SubstituteSyncDraws({});
        wave::InstallWaveDriver(nullptr);
    }
    void Record(TBelmora& phone, const Bytes& bytes) {
        const wave::HWAVEIN device = Access::Recorder(phone).DeviceHandle();
        bool filled = false;
        ASSERT_TRUE(test::SpinUntil(
            [&] { return filled || (filled = driver.FillCapture(device, bytes)); }));
    }
    std::vector<Bytes> PlayedBy(TBelmora& phone) {
        return driver.WrittenTo(Access::Player(phone).DeviceHandle());
    }
};

TEST_F(Translation, CalleeAnswersAndTalksToTheSourcePortThroughTheRouter) {
    PortMovingRouter router(tapCaller.Port(), tapCallee.Port());
    caller.SetRemote_Port(router.inside.localPort());
    caller.PlaceCall("127.0.0.1");

    ASSERT_TRUE(test::SpinUntil([&] { return router.Count("^Connected@") == 1; }));
    EXPECT_EQ(callee.Remote_Port(), router.outside.localPort());
    EXPECT_EQ(Access::VoiceUdp(callee).RemotePort(), router.outside.localPort());
    EXPECT_EQ(Access::CallerPort(callee), tapCaller.Port()) << "what the invitation said";
    ASSERT_TRUE(test::SpinUntil([&] { return tapCaller.ControlArrivals("^Connected@") == 1; }));
    ASSERT_TRUE(test::SpinUntil([&] { return !Access::NoResponseTimer(caller).Enabled(); }));

    // Sound both ways, the callee's through the router too (past the player's cushion of four).
    const Bytes fromCaller(65, 0x11), fromCallee(65, 0x22);
    for (int k = 0; k < 6; ++k) {
        Record(caller, fromCaller);
        Record(callee, fromCallee);
    }
    ASSERT_TRUE(test::SpinUntil(
        [&] { return PlayedBy(caller).size() == 6 && PlayedBy(callee).size() == 6; }));
    EXPECT_EQ(PlayedBy(caller), std::vector<Bytes>(6, fromCallee));
    EXPECT_EQ(PlayedBy(callee), std::vector<Bytes>(6, fromCaller));
    EXPECT_EQ(router.Count(QByteArray(65, 0x22)), 6);

    // The end goes back the same way.
    caller.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return router.Count("~Connection ended.@") == 1; }));
}

// A peer whose source port is the one it names sees no change; one whose port was moved is
// answered at the moved port, whatever it named.
TEST_F(Translation, AnswerGoesToTheInvitationsSourcePort) {
    struct Case {
        const char* name;
        bool namesItsOwnPort;
    };
    for (const Case c : {Case{"names its own port", true}, Case{"names another port", false}}) {
        SCOPED_TRACE(c.name);
        TBelmora phone{nullptr};
        test::PhoneOnLoopback tap{phone};
        phone.OnCalled = TGeneralEvent([](TObject*, const AnsiString&) {});
        QUdpSocket sender;
        ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
        const int named = c.namesItsOwnPort ? sender.localPort() : test::FreeUdpPort();
        const auto invitation =
            BuildControlDatagram(BuildInvitation("127.0.0.1", named, Tverbinding::PCM8, false));
        sender.writeDatagram(reinterpret_cast<const char*>(invitation.data()),
                             static_cast<qint64>(invitation.size()), QHostAddress::LocalHost,
                             static_cast<quint16>(tap.Port()));
        ASSERT_TRUE(test::SpinUntil([&] { return sender.hasPendingDatagrams(); }));
        EXPECT_TRUE(ReadOne(sender).startsWith("^Connected@"));
        EXPECT_EQ(phone.Remote_Port(), sender.localPort());
        EXPECT_EQ(Access::CallerPort(phone), named);
        EXPECT_EQ(phone.Connection, Tverbinding::PCM8);
        Access::SwitchAudio(phone, false);
    }
}

} // namespace
} // namespace vorela
