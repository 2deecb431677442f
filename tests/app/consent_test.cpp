// SPDX-License-Identifier: GPL-3.0-or-later
// Who gets answered by itself, and what the person does with a call that waits: Answer,
// Decline, hanging up as the one who was called, mute, and the window's keyboard and desktop
// manners. Real datagrams on loopback; the peer's address stands for a neighbour or for the
// internet as the telephone's own-network check says.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include "app/commandline.h"
#include "app/storedvalues.h"
#include "window_fixture.h"

namespace vorela {
namespace {

using test::Dialogs;
using test::SpinFor;
using test::SpinUntil;
using State = net::MappingStatus::State;

constexpr std::uint32_t Home = 0xC0A80114;   // 192.168.1.20
constexpr std::uint32_t Public = 0xCB007107; // 203.0.113.7
const std::string Accepted = std::string(AcceptedText) + ControlTerminator;
const std::string Declined = "|Call declined@";

class Consent : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        window->UseHostAddress(Home);
        CallerFrom(true);
    }
    // Whether the peer (on loopback here) counts as one of this host's own networks.
    void CallerFrom(bool ownNetwork) {
        Phone().OwnNetwork = [ownNetwork](std::uint32_t) { return ownNetwork; };
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const QByteArray& d : peer.received)
            texts.push_back(TextOf(d));
        return texts;
    }
    void PeerSends(const std::string& text) {
        const auto bytes = BuildControlDatagram(text);
        peer.socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<qint64>(bytes.size()), QHostAddress::LocalHost,
                                  static_cast<quint16>(VoicePort()));
    }
    // An invitation that waits for the person, its box open.
    void AWaitingCall() {
        SendInvitation();
        ASSERT_TRUE(SpinUntil([&] { return window->IncomingBox->isVisible(); }));
        ASSERT_TRUE(Phone().WaitingForPerson());
    }
    static void Key(QWidget* to, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(to, key, modifiers);
    }
    void Activate() {
        QApplication::setActiveWindow(window.get());
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
};

// Auto-answer on: a neighbour is answered by itself; a caller from the internet rings and
// waits, whether the router's mapping or a port opened by hand let it in; --answer-everyone
// answers it by itself again.
TEST_F(Consent, AutoAnswerAnswersOwnNetworksAndTheInternetRings) {
    struct Case {
        const char* name;
        bool ownNetwork;
        bool mapped;
        bool everyone;
        bool answered;
    };
    const Case cases[] = {
        {"neighbour, no mapping", true, false, false, true},
        {"neighbour, mapped", true, true, false, true},
        {"internet, port opened by hand", false, false, false, false},
        {"internet, mapped", false, true, false, false},
        {"internet, mapped, --answer-everyone", false, true, true, true},
        {"internet, no mapping, --answer-everyone", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerFrom(c.ownNetwork);
        Phone().Answer_Everyone = c.everyone;
        window->ShowMapping(c.mapped ? net::MappingStatus{State::Mapped, Public, "UPnP-IGD", {}}
                                     : net::MappingStatus{State::Off, 0, {}, {}});
        Dialogs().shown.clear();
        peer.received.clear();
        SendInvitation();
        if (c.answered) {
            ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
            EXPECT_EQ(Texts(), std::vector<std::string>{Accepted});
            EXPECT_TRUE(AudioActive());
            EXPECT_FALSE(window->IncomingBox->isVisible());
            EXPECT_FALSE(window->Ringing());
            ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
            EXPECT_EQ(Dialogs().shown[0].text, "Get a call");
            Click(window->Button2); // hang up, for the next case
            ASSERT_TRUE(SpinUntil([&] { return peer.received.size() == 2; }));
            EXPECT_FALSE(AudioActive());
        } else {
            ASSERT_TRUE(SpinUntil([&] { return window->IncomingBox->isVisible(); }));
            SpinFor(std::chrono::milliseconds(300));
            EXPECT_TRUE(peer.received.empty()) << "nothing goes to a stranger unasked";
            EXPECT_FALSE(AudioActive());
            EXPECT_EQ(driver.OpenCaptureDevices(), 0);
            EXPECT_TRUE(window->Ringing());
            EXPECT_TRUE(Dialogs().shown.empty());
            Click(window->IncomingBox->DeclineButton);
            ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
        }
    }
}

TEST_F(Consent, TheStatusLineSaysWhoIsAnsweredByItself) {
    const std::string address = "Your address: 192.168.1.20 \u00B7 open UDP port " +
                                std::to_string(Phone().Local_Port()) +
                                " on your router to be called from outside this network";
    window->ShowMapping({State::Off, 0, {}, {}});
    EXPECT_EQ(window->StatusText(), address + " \u00B7 answers calls from this network by "
                                              "itself; calls from the internet ring");
    Phone().Answer_Everyone = true;
    Click(window->Button3); // off: every call rings
    EXPECT_EQ(window->StatusText(), address);
    Click(window->Button3);
    EXPECT_EQ(window->StatusText(),
              address + " \u00B7 answers every call by itself, calls from the internet too");
}

TEST_F(Consent, AnswerEveryoneIsAStoredValueAndAnOption) {
    EXPECT_FALSE(Phone().Answer_Everyone);
    // Kept right after auto-answer, off.
    EXPECT_NE(
        std::string(Belmora1StoredValues).find("Auto_Answer = True\nAnswer_Everyone = False\n"),
        std::string::npos);

    const auto parsed = ParseCommandLine({"--answer-everyone"});
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    EXPECT_TRUE(std::get<CommandLine>(parsed).answerEveryone);
    EXPECT_FALSE(std::get<CommandLine>(ParseCommandLine({})).answerEveryone);
    EXPECT_TRUE(
        std::holds_alternative<CommandLineError>(ParseCommandLine({"--answer-everyone=1"})));
}

// Answer does what auto-answer does: the sound starts and the accepted datagram goes out; the
// one who was called then hangs up with "End Call" as a caller does.
TEST_F(Consent, AnswerStartsTheCallAndTheCalleeHangsUp) {
    CallerFrom(false);
    AWaitingCall();
    EXPECT_FALSE(window->Button2->isEnabled());
    Click(window->IncomingBox->AnswerButton);
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_EQ(Texts(), std::vector<std::string>{Accepted});
    EXPECT_TRUE(AudioActive());
    EXPECT_EQ(driver.OpenCaptureDevices(), 1);
    EXPECT_FALSE(window->Ringing());
    EXPECT_FALSE(window->IncomingBox->isVisible());
    EXPECT_FALSE(Phone().WaitingForPerson());
    EXPECT_TRUE(window->StatusText().starts_with("In a call with 127.0.0.1"))
        << window->StatusText();

    ASSERT_TRUE(window->Button2->isEnabled());
    Click(window->Button2);
    ASSERT_TRUE(SpinUntil([&] { return peer.received.size() == 2; }));
    EXPECT_EQ(Texts()[1], EndedText);
    EXPECT_FALSE(AudioActive());
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    EXPECT_TRUE(window->StatusText().starts_with("Your address:")) << window->StatusText();
    // Answering twice does nothing more.
    EXPECT_FALSE(Phone().AnswerCall());
}

// Decline sends the rejected datagram; the caller's end that answers it is no news.
TEST_F(Consent, DeclineSendsTheRejectedDatagramAndNothingStarts) {
    CallerFrom(false);
    AWaitingCall();
    Click(window->IncomingBox->DeclineButton);
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    SpinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(Texts(), std::vector<std::string>{Declined});
    EXPECT_EQ(peer.received[0].size(), ControlPacketSize);
    EXPECT_FALSE(AudioActive());
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    EXPECT_FALSE(window->Ringing());
    EXPECT_FALSE(window->IncomingBox->isVisible());

    PeerSends(EndedText); // what a caller sends when it reads the rejection
    SpinFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(Dialogs().shown.empty()) << "the person declined: nothing to report";
    EXPECT_FALSE(Phone().DeclineCall());
}

// Escape (or the box's close button) declines too: the person turned the call away.
TEST_F(Consent, ClosingTheBoxDeclines) {
    CallerFrom(false);
    AWaitingCall();
    window->IncomingBox->close();
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_EQ(Texts(), std::vector<std::string>{Declined});
    EXPECT_FALSE(window->Ringing());
}

// A caller that goes without a word does not leave the box ringing for ever: the wait ends a
// little after the caller's own would have.
TEST_F(Consent, AWaitingCallEndsWhenTheCallerWouldHaveGivenUp) {
    Phone().SetWaitForconnectionTime(1);
    CallerFrom(false);
    AWaitingCall();
    ASSERT_TRUE(
        SpinUntil([&] { return !window->IncomingBox->isVisible(); }, std::chrono::seconds(6)));
    EXPECT_FALSE(window->Ringing());
    EXPECT_FALSE(Phone().WaitingForPerson());
    EXPECT_TRUE(peer.received.empty());
    EXPECT_FALSE(Phone().AnswerCall());
}

TEST_F(Consent, MuteTogglesTheTelephonesMuteAndTheLineSaysIt) {
    ASSERT_TRUE(window->MuteButton->isCheckable());
    EXPECT_FALSE(window->MuteButton->isChecked());
    EXPECT_GT(window->MuteButton->y(), window->CopyAddress->geometry().bottom());
    EXPECT_TRUE(window->Panel1->contentsRect().contains(window->MuteButton->geometry()));

    SendInvitation(); // a neighbour: answered by itself
    ASSERT_TRUE(SpinUntil([&] { return AudioActive(); }));
    Click(window->MuteButton);
    EXPECT_TRUE(Phone().Mute);
    EXPECT_TRUE(window->MuteButton->isChecked());
    EXPECT_TRUE(window->StatusText().ends_with(" \u00B7 muted")) << window->StatusText();
    // A muted microphone sends nothing.
    const std::size_t before = peer.received.size();
    const char buffer[100] = {};
    TBelmoraTestAccess::RecorderBufferFull(Phone(), buffer, sizeof buffer);
    SpinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.received.size(), before);

    Activate();
    Key(window.get(), Qt::Key_M);
    EXPECT_FALSE(Phone().Mute);
    EXPECT_FALSE(window->MuteButton->isChecked());
    EXPECT_FALSE(window->StatusText().ends_with("muted"));
    Key(window.get(), Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(Phone().Mute);
    // Typed into the address box, an M is a letter.
    window->Edit1->setFocus();
    Key(window->Edit1, Qt::Key_M);
    EXPECT_EQ(window->Edit1->text(), "m");
    EXPECT_TRUE(Phone().Mute);
}

TEST_F(Consent, EnterInTheAddressBoxCallsAndCtrlQQuits) {
    Activate();
    window->Edit1->setFocus();
    QTest::keyClicks(window->Edit1, "127.0.0.1");
    Key(window->Edit1, Qt::Key_Return);
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_TRUE(IsInvitation(Texts()[0]));
    EXPECT_FALSE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button2->isEnabled());
    // "Call" is not there to press: Enter again sends nothing more.
    Key(window->Edit1, Qt::Key_Enter);
    SpinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.received.size(), 1u);

    ASSERT_TRUE(window->isVisible());
    Key(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(Consent, TheWindowHasAnIconAccessibleNamesAndToggles) {
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_FALSE(window->windowIcon().pixmap(32, 32).isNull()) << "the built-in icon stands in";

    EXPECT_EQ(window->Label1->buddy(), window->Edit1);
    for (QWidget* part :
         {static_cast<QWidget*>(window->Edit1), static_cast<QWidget*>(window->Button3),
          static_cast<QWidget*>(window->MuteButton),
          static_cast<QWidget*>(window->IncomingBox->AnswerButton),
          static_cast<QWidget*>(window->IncomingBox->DeclineButton)}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(part);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
            << part->objectName().toStdString();
    }
    // The toggles say whether they are on, and follow the switch.
    for (QPushButton* toggle : {window->Button3, window->MuteButton}) {
        SCOPED_TRACE(toggle->text().toStdString());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
        ASSERT_NE(accessible, nullptr);
        EXPECT_TRUE(accessible->state().checkable);
    }
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(window->Button3)->state().checked);
    Click(window->Button3);
    EXPECT_EQ(window->Button3->text(), "Autoanswer off");
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(window->Button3)->state().checked);
    EXPECT_FALSE(Phone().Auto_Answer);
}

} // namespace
} // namespace vorela

namespace vorela {
namespace {

// Without a sound server the status line says so in plain words, at start and when a call's
// devices will not open, beside the error box; once a server answers again the words go.
TEST_F(Consent, TheStatusLineSaysWhenNoSoundServerAnswers) {
    const std::string hint =
        " \u00B7 no sound server: start PulseAudio or PipeWire to hear and be heard";
    SpinFor(std::chrono::milliseconds(50)); // the check at start
    EXPECT_FALSE(window->SaysNoSoundServer());
    EXPECT_FALSE(window->StatusText().ends_with(hint));

    driver.serverAnswers = false;
    window->CheckSoundServer(); // as at start
    EXPECT_TRUE(window->StatusText().ends_with(hint)) << window->StatusText();
    driver.serverAnswers = true;
    window->CheckSoundServer();
    EXPECT_FALSE(window->SaysNoSoundServer());

    // A call whose devices will not open: the error box, and the line names the cause.
    driver.serverAnswers = false;
    driver.FailAlways(wave::WaveCall::OutOpen, wave::MMSYSERR_BADDEVICEID);
    std::string whenBoxShown;
    Dialogs().onShow = [&](const RecordingDialogs::Box&) { whenBoxShown = window->StatusText(); };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
    Dialogs().onShow = nullptr;
    EXPECT_TRUE(whenBoxShown.ends_with(hint)) << whenBoxShown;
    EXPECT_EQ(Dialogs().shown[0].kind, RecordingDialogs::Kind::Message);
    EXPECT_NE(Dialogs().shown[0].text.find("WaveOutOpen"), std::string::npos);

    // The server comes back: the next call opens its devices and the words go.
    driver.ClearFailures();
    driver.serverAnswers = true;
    Dialogs().shown.clear();
    peer.received.clear();
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return AudioActive(); }));
    EXPECT_FALSE(window->SaysNoSoundServer());
    EXPECT_FALSE(window->StatusText().ends_with(hint)) << window->StatusText();
}

} // namespace
} // namespace vorela
