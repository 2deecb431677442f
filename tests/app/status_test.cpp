// SPDX-License-Identifier: GPL-3.0-or-later
// The window's status line and "Copy address" in each state, and the ring of an incoming call
// that waits for the person, over real datagrams on loopback and the scripted wave driver.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "window_fixture.h"

namespace vorela {
namespace {

using test::Dialogs;
using test::SpinUntil;
using State = net::MappingStatus::State;
using wave::WaveCall;

constexpr std::uint32_t Home = 0xC0A80114;   // 192.168.1.20
constexpr std::uint32_t Public = 0xCB007107; // 203.0.113.7

class Status : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        window->UseHostAddress(Home);
    }
    std::string Shown() const { return window->StatusLine->text().toStdString(); }
    bool Shows(const std::string& start) const { return Shown().rfind(start, 0) == 0; }
    std::string Port() { return std::to_string(Phone().Local_Port()); }
    void PeerSends(const std::string& text) {
        const auto bytes = BuildControlDatagram(text);
        peer.socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<qint64>(bytes.size()), QHostAddress::LocalHost,
                                  static_cast<quint16>(VoicePort()));
    }
};

TEST_F(Status, SaysWhichAddressToGiveAndCopiesIt) {
    struct Case {
        const char* name;
        net::MappingStatus mapping;
        std::string text;
        const char* copied;
    };
    const std::string open = " \u00B7 open UDP port " + Port() +
                             " on your router to be called from outside this network";
    // Auto-answer is on: who it answers by itself follows the address.
    const std::string answers =
        " \u00B7 answers calls from this network by itself; calls from the internet ring";
    const Case cases[] = {
        {"left alone",
         {State::Off, 0, {}, {}},
         "Your address: 192.168.1.20" + open + answers,
         "192.168.1.20"},
        {"asking",
         {State::Searching, 0, {}, {}},
         "Your address: 192.168.1.20 \u00B7 asking your router to open UDP port " + Port() +
             answers,
         "192.168.1.20"},
        {"mapped",
         {State::Mapped, Public, "NAT-PMP", {}},
         "Your address: 203.0.113.7 \u00B7 calls from the internet get through" + answers,
         "203.0.113.7"},
        {"no router maps it",
         {State::Unavailable, 0, {}, "UPnP-IGD: no router answered"},
         "Your address: 192.168.1.20" + open + answers,
         "192.168.1.20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->ShowMapping(c.mapping);
        EXPECT_EQ(Shown(), c.text);
        QGuiApplication::clipboard()->setText("something else");
        ASSERT_TRUE(window->CopyAddress->isEnabled());
        Click(window->CopyAddress);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.copied);
    }
    EXPECT_EQ(window->StatusLine->toolTip().toStdString(),
              "No router opened the port: UPnP-IGD: no router answered");

    // Nothing to give: nothing to copy.
    window->ShowMapping({State::Unavailable, 0, {}, {}});
    window->UseHostAddress(std::nullopt);
    EXPECT_TRUE(Shows("No network address"));
    EXPECT_FALSE(window->CopyAddress->isEnabled());
}

TEST_F(Status, TheStatusLineSitsBelowTheStoredControlsOnOneSpotOfItsOwn) {
    const QRect below = window->Button3->geometry();
    for (QWidget* part :
         {static_cast<QWidget*>(window->StatusLine), static_cast<QWidget*>(window->CopyAddress)}) {
        SCOPED_TRACE(part->objectName().toStdString());
        EXPECT_EQ(part->parentWidget(), window->Panel1);
        EXPECT_GT(part->y(), below.bottom());
        EXPECT_TRUE(window->Panel1->contentsRect().contains(part->geometry()));
        EXPECT_TRUE(part->isVisible());
    }
    EXPECT_GT(window->CopyAddress->y(), window->StatusLine->geometry().bottom());
    // The longest line fits in the space it has.
    window->ShowMapping({State::Mapped, 0x64400007, "UPnP-IGD", {}});
    EXPECT_LE(window->StatusLine->heightForWidth(window->StatusLine->width()),
              window->StatusLine->height())
        << Shown();
}

TEST_F(Status, DuringACallItTellsThePeerTheCodecAndTheLength) {
    window->ShowMapping({State::Mapped, Public, "UPnP-IGD", {}});
    window->Edit1->setText("127.0.0.1");
    Click(window->Button1);
    // The peer here knows only the plain wire: its answer offers no keys, and from then on the
    // line says the call is not encrypted.
    EXPECT_EQ(Shown(), "Calling 127.0.0.1 \u00B7 GSM 6.10 \u00B7 securing\u2026");
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));

    PeerSends(std::string(AcceptedText) + ControlTerminator);
    ASSERT_TRUE(SpinUntil([&] { return Shows("In a call with 127.0.0.1"); })) << Shown();
    EXPECT_EQ(Shown(), "In a call with 127.0.0.1 \u00B7 GSM 6.10 \u00B7 0:00 \u00B7 not encrypted");
    // The length goes on by itself.
    ASSERT_TRUE(
        SpinUntil([&] { return Shows("In a call with 127.0.0.1 \u00B7 GSM 6.10 \u00B7 0:01"); },
                  std::chrono::seconds(10)))
        << Shown();
    EXPECT_TRUE(Shown().ends_with(" \u00B7 not encrypted")) << Shown();

    // The peer ends it: back to the address to give.
    PeerSends(std::string(EndedText));
    ASSERT_TRUE(SpinUntil([&] { return Shows("Your address: 203.0.113.7"); })) << Shown();
}

TEST_F(Status, TheSoundsQualityShowsDuringTheCallAndIsSummedUpAtItsEnd) {
    std::vector<std::string> summaries;
    window->OnCallSummary = [&](const std::string& summary) { summaries.push_back(summary); };
    window->UseHostAddress(Public);
    driver.pullPlayback = true;
    window->Edit1->setText("127.0.0.1");
    Click(window->Button1);
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    PeerSends(std::string(AcceptedText) + ControlTerminator);
    ASSERT_TRUE(SpinUntil([&] { return Shows("In a call with 127.0.0.1"); })) << Shown();

    // The peer talks, a GSM datagram (two coded blocks) every 40 ms, and the scripted speaker
    // takes 40 ms of sound at the same pace.
    QTimer talk;
    const QByteArray voice(65, '\0');
    QObject::connect(&talk, &QTimer::timeout, [&] {
        peer.socket.writeDatagram(voice, QHostAddress::LocalHost,
                                  static_cast<quint16>(VoicePort()));
        driver.clock += std::chrono::milliseconds(40);
        driver.Pull(320);
    });
    talk.start(40);
    ASSERT_TRUE(SpinUntil([&] { return Shown().find(" ms \u00B7 ") != std::string::npos; },
                          std::chrono::seconds(10)))
        << Shown();
    EXPECT_TRUE(Shown().ends_with(" % lost")) << Shown();
    EXPECT_NE(Shown().find(" \u00B7 not encrypted \u00B7 "), std::string::npos) << Shown();
    EXPECT_TRUE(summaries.empty()) << "nothing to sum up before the call ends";
    talk.stop();

    PeerSends(std::string(EndedText));
    ASSERT_TRUE(SpinUntil([&] { return Shows("Your address: 203.0.113.7"); })) << Shown();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].rfind("delay ", 0), 0u) << summaries[0];
    EXPECT_NE(summaries[0].find("lost "), std::string::npos) << summaries[0];
    // A capture buffer of GSM 6.10 carries one whole 65-byte block of its 81 bytes: 40 ms.
    EXPECT_NE(summaries[0].find("(capture buffer 40,"), std::string::npos) << summaries[0];
}

TEST_F(Status, AnAnsweredCallShowsTheCallersCodec) {
    const auto bytes =
        BuildControlDatagram(BuildInvitation("127.0.0.1", peer.Port(), Tverbinding::PCM8, false));
    peer.socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<qint64>(bytes.size()), QHostAddress::LocalHost,
                              static_cast<quint16>(VoicePort()));
    std::string whenCalled;
    Dialogs().onShow = [&](const RecordingDialogs::Box&) { whenCalled = Shown(); };
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
    EXPECT_EQ(whenCalled,
              "In a call with 127.0.0.1 \u00B7 PCM 8 kHz \u00B7 0:00 \u00B7 not encrypted");
    EXPECT_FALSE(window->Ringing()) << "answered by itself: nothing to ring for";
}

class Ring : public Status {
protected:
    // Runs `whileOpen` while the "Incoming call" box of an invitation from the peer waits.
    void WhileTheCallWaits(const std::function<void()>& whileOpen) {
        SendInvitation();
        ASSERT_TRUE(SpinUntil([&] { return window->IncomingBox->isVisible(); }));
        whileOpen();
    }
};

TEST_F(Ring, RingsWhileTheCallWaitsAndStopsWhenItIsDeclined) {
    Click(window->Button3); // auto-answer off
    WhileTheCallWaits([&] {
        EXPECT_TRUE(window->Ringing());
        EXPECT_TRUE(window->DemandsAttention());
        EXPECT_EQ(Shown(), "Call from 127.0.0.1 \u00B7 not encrypted");
        // Only the ring's device: the call's own sound is not open.
        EXPECT_EQ(driver.OpenPlaybackDevices(), 1);
        EXPECT_EQ(driver.OpenCaptureDevices(), 0);
        EXPECT_EQ(driver.Written().size(), Ringer::QueuedBuffers);
        // It goes on while the box waits.
        driver.FinishPlayback(1);
        EXPECT_TRUE(
            SpinUntil([&] { return driver.Written().size() == Ringer::QueuedBuffers + 1; }));
        EXPECT_TRUE(peer.received.empty()) << "the ring answers nothing";
    });
    Click(window->IncomingBox->DeclineButton);
    EXPECT_FALSE(window->Ringing());
    EXPECT_FALSE(window->DemandsAttention());
    EXPECT_FALSE(window->IncomingBox->isVisible());
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    EXPECT_TRUE(Shows("Your address: 192.168.1.20"));
}

TEST_F(Ring, StopsWhenTheCallerGivesUpWhileTheBoxStillWaits) {
    Click(window->Button3);
    WhileTheCallWaits([&] {
        ASSERT_TRUE(window->Ringing());
        PeerSends(std::string(EndedText)); // the caller's end, as its waiting time runs out
        EXPECT_TRUE(SpinUntil([&] { return !window->Ringing(); }));
        EXPECT_FALSE(window->DemandsAttention());
        EXPECT_FALSE(window->IncomingBox->isVisible());
        EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
        EXPECT_TRUE(Shows("Your address: 192.168.1.20"));
    });
    ASSERT_EQ(Dialogs().shown.size(), 1u);
    EXPECT_EQ(Dialogs().shown[0].text, "Connection ended.");
    EXPECT_FALSE(Phone().WaitingForPerson());
}

TEST_F(Ring, NoRingWithAutoanswerOnOrWithoutASpeaker) {
    // Answered by itself: the only device is the call's player.
    bool ran = false;
    Dialogs().onShow = [&](const RecordingDialogs::Box& box) {
        if (box.text != "Get a call" || ran) return;
        ran = true;
        EXPECT_FALSE(window->Ringing());
        EXPECT_EQ(driver.Count(WaveCall::OutOpen), 1);
        EXPECT_TRUE(AudioActive());
    };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return ran; }));
    Dialogs().onShow = nullptr;
    TBelmoraTestAccess::SwitchAudio(Phone(), false);
    Dialogs().shown.clear();
    driver.ClearCalls();

    // A speaker that will not open: the box still comes and the window still asks for
    // attention, only without sound.
    Click(window->Button3);
    driver.FailAlways(WaveCall::OutOpen, wave::MMSYSERR_ALLOCATED);
    WhileTheCallWaits([&] {
        EXPECT_TRUE(window->DemandsAttention());
        EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    });
    EXPECT_TRUE(Dialogs().shown.empty()) << "no error box for a silent ring";
    driver.ClearFailures();
}

} // namespace
} // namespace vorela
