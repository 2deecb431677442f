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
    ExpectButtonsAtStart(); // the window handles no other telephone event
}

TEST_F(Incoming, WithAutoanswerOffGetACallShowsAndNothingAnswers) {
    Click(window->Button3);
    ASSERT_FALSE(Phone().Auto_Answer);
    bool soundWhenShown = true;
    Dialogs().onShow = [&](const RecordingDialogs::Box&) { soundWhenShown = AudioActive(); };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
    ExpectGetACallBoxes(1);
    EXPECT_FALSE(soundWhenShown);
    SpinFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(peer.received.empty());
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    ExpectButtonsAtStart();
}

// The box is modal for the user only: the loop runs inside it, so a second invitation shows a
// second box on top of the first.
TEST_F(Incoming, SecondInvitationWhileTheFirstBoxIsOpenShowsASecondBox) {
    for (bool autoanswer : {true, false}) {
        SCOPED_TRACE(autoanswer ? "auto-answer on" : "auto-answer off");
        if (Phone().Auto_Answer != autoanswer) Click(window->Button3);
        Dialogs().shown.clear();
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
        ExpectButtonsAtStart();
    }
}

} // namespace
} // namespace vorela
