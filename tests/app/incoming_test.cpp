// SPDX-License-Identifier: GPL-3.0-or-later
// Invitations from another telephone: what the window shows, over real datagrams on loopback.
#include <gtest/gtest.h>

#include "window_fixture.h"

namespace vorela {
namespace {

using test::Dialogs;
using test::SpinFor;
using test::SpinUntil;
using Kind = RecordingDialogs::Kind;

class Incoming : public test::WindowTest {
protected:
    void ExpectGetACallBoxes(std::size_t count) {
        ASSERT_EQ(Dialogs().shown.size(), count);
        for (const auto& box : Dialogs().shown) {
            EXPECT_EQ(box.kind, Kind::Information);
            EXPECT_EQ(box.caption, "Information");
            EXPECT_EQ(box.text, "Get a call");
        }
    }
    void ExpectButtonsAtStart() {
        EXPECT_TRUE(window->Button1->isEnabled());
        EXPECT_FALSE(window->Button2->isEnabled());
    }
    // The one who was called can hang up while the sound runs.
    void ExpectCalleeCanHangUp() {
        EXPECT_TRUE(window->Button1->isEnabled());
        EXPECT_TRUE(window->Button2->isEnabled());
    }
};

TEST_F(Incoming, WithAutoanswerOnTheCallIsAnsweredThenGetACallShows) {
    bool soundWhenShown = false;
    Dialogs().onShow = [&](const RecordingDialogs::Box&) {
        soundWhenShown =
            AudioActive() && driver.OpenCaptureDevices() == 1 && driver.OpenPlaybackDevices() == 1;
    };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
    ExpectGetACallBoxes(1);
    EXPECT_TRUE(soundWhenShown);
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_EQ(TextOf(peer.received[0]), std::string(AcceptedText) + ControlTerminator);
    ExpectCalleeCanHangUp();
    EXPECT_FALSE(window->IncomingBox->isVisible()) << "answered: nothing to decide";
}

// With auto-answer off the call waits for the person in the "Incoming call" box, which names
// the caller and its codec; nothing answers it meanwhile.
TEST_F(Incoming, WithAutoanswerOffTheIncomingCallBoxAsksAndNothingAnswers) {
    Click(window->Button3);
    ASSERT_FALSE(Phone().Auto_Answer);
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return window->IncomingBox->isVisible(); }));
    EXPECT_EQ(window->IncomingBox->Text().toStdString(), "Call from 127.0.0.1 \u00B7 GSM 6.10");
    EXPECT_TRUE(Dialogs().shown.empty()) << "no modal box stands in the way of the answer";
    EXPECT_TRUE(Phone().WaitingForPerson());
    SpinFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(peer.received.empty());
    EXPECT_FALSE(AudioActive());
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    ExpectButtonsAtStart();
}

// The box of an answered call is modal for the user only: the loop runs inside it, so the
// peer's second invitation shows a second box on top of the first.
TEST_F(Incoming, SecondInvitationWhileTheFirstBoxIsOpenShowsASecondBox) {
    int open = 0;
    int mostOpen = 0;
    Dialogs().onShow = [&](const RecordingDialogs::Box&) {
        mostOpen = std::max(mostOpen, ++open);
        if (Dialogs().shown.size() == 1) {
            SendInvitation();
            EXPECT_TRUE(SpinUntil([&] { return Dialogs().shown.size() == 2; }));
        }
        --open;
    };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return Dialogs().shown.size() == 2; }));
    Dialogs().onShow = nullptr;
    ExpectGetACallBoxes(2);
    EXPECT_EQ(mostOpen, 2);
    ExpectCalleeCanHangUp();
}

// A call that waits has one box: a second invitation (the caller trying again) offers it again
// instead of piling a second one on it.
TEST_F(Incoming, ASecondInvitationWhileACallWaitsKeepsOneBox) {
    Click(window->Button3);
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return window->IncomingBox->isVisible(); }));
    SendInvitation();
    SpinFor(std::chrono::milliseconds(200));
    int boxes = 0;
    for (auto* box : window->findChildren<IncomingCallBox*>())
        boxes += box->isVisible() ? 1 : 0;
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(Dialogs().shown.empty());
    EXPECT_TRUE(window->Ringing());
    EXPECT_TRUE(peer.received.empty());
}

} // namespace
} // namespace vorela
