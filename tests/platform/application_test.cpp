// SPDX-License-Identifier: GPL-3.0-or-later
// The application's boxes: a flood of reports, each arriving while the boxes before it are
// still open, never nests more than a fixed number of boxes.
#include <gtest/gtest.h>

#include "platform/application.h"
#include "support/spin.h"

namespace vorela {
namespace {

TEST(Application, BoxesOpenAtOnceAreBoundedAndTheBoundFreesAsTheyClose) {
    RecordingDialogs& dialogs = test::Dialogs();
    dialogs.shown.clear();
    IDialogs& boxes = Application::Instance().Dialogs();
    int deepest = 0, asked = 0;
    // Every box that opens asks for another one while it is open, as a datagram handled inside
    // a box's loop would; every kind of box counts alike.
    dialogs.onShow = [&](const RecordingDialogs::Box&) {
        deepest = std::max(deepest, Application::Instance().OpenBoxes());
        if (++asked < 50)
            (asked % 2 ? boxes.ShowMessage("again") : boxes.ErrorBox("Vorela", "again"));
    };
    boxes.InformationBox("Information", "first");
    dialogs.onShow = nullptr;
    EXPECT_EQ(deepest, MaxOpenBoxes);
    EXPECT_EQ(dialogs.shown.size(), static_cast<std::size_t>(MaxOpenBoxes));
    EXPECT_EQ(Application::Instance().OpenBoxes(), 0);
    // Closed boxes make room again.
    boxes.ShowMessage("later");
    EXPECT_EQ(dialogs.shown.back().text, "later");
    dialogs.shown.clear();
}

TEST(Application, AnErrorFromInsideABoxStillClosesIt) {
    test::Dialogs().onShow = [](const RecordingDialogs::Box&) { throw Exception("broken box"); };
    EXPECT_THROW(Application::Instance().Dialogs().ShowMessage("x"), Exception);
    test::Dialogs().onShow = nullptr;
    EXPECT_EQ(Application::Instance().OpenBoxes(), 0);
    test::Dialogs().shown.clear();
}

} // namespace
} // namespace vorela
