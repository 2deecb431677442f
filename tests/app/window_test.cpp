// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "app/storedvalues.h"
#include "window_fixture.h"

namespace vorela {
namespace {

using test::Dialogs;
using test::SpinFor;
using test::SpinUntil;
using Kind = RecordingDialogs::Kind;

class Window : public test::WindowTest {};

TEST(WindowCreation, TelephoneIsOwnedAndStoresExactlyTheWindowsValues) {
    TVorela window;
    ASSERT_NE(window.Belmora1, nullptr);
    EXPECT_EQ(window.Belmora1->Owner(), &window);
    EXPECT_EQ(window.Components(), std::vector<TComponent*>{window.Belmora1});
    EXPECT_EQ(window.Belmora1->Name, "Belmora1");
    EXPECT_EQ(window.objectName(), "Vorela");
    // Every stored value went through its writer, OnCalled bound to the window's handler by
    // name: storing the telephone again gives back exactly what the window stores.
    EXPECT_EQ(StoreProperties(*window.Belmora1), Belmora1StoredValues);
    EXPECT_EQ(window.Belmora1->OnCalled.HandlerName(), "Belmora1Called");
    EXPECT_FALSE(window.MethodAddress("Button1Click").has_value());
    EXPECT_FALSE(window.MethodAddress("NoSuchHandler").has_value());
}

TEST_F(Window, StartsWithAnEmptyAddressCallEnabledEndCallDisabledAndAutoanswerOn) {
    EXPECT_EQ(window->windowTitle(), "Vorela");
    EXPECT_EQ(window->Label1->text(), "Remote IP Address:");
    EXPECT_EQ(window->Edit1->text(), "");
    EXPECT_EQ(window->Button1->text(), "Call");
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_EQ(window->Button2->text(), "End Call");
    EXPECT_FALSE(window->Button2->isEnabled());
    EXPECT_EQ(window->Button3->text(), "Autoanswer on");
    EXPECT_TRUE(window->Button3->isEnabled());
    EXPECT_TRUE(Phone().Auto_Answer);
    EXPECT_FALSE(Phone().Calling());
    EXPECT_TRUE(Dialogs().shown.empty());
}

TEST_F(Window, PartsSitWhereTheWindowStoresThem) {
    EXPECT_EQ(window->size(), QSize(217, 453)); // the client area; the frame is the desktop's
    EXPECT_EQ(window->pos(), QPoint(215, 140));
    EXPECT_EQ(window->Panel1->geometry(), QRect(0, 0, 217, 453));
    EXPECT_EQ(window->Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(window->Edit1->geometry(), QRect(56, 56, 121, 21));

    struct Stored {
        QWidget* control;
        QRect rect;
    };
    const Stored stored[] = {
        {window->Label1, {56, 32, 94, 13}},   {window->Edit1, {56, 56, 121, 21}},
        {window->Button1, {56, 104, 81, 25}}, {window->Button2, {56, 144, 81, 25}},
        {window->Button3, {56, 184, 81, 25}},
    };
    const QRect inside = window->Panel1->contentsRect();
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.control->objectName().toStdString());
        EXPECT_EQ(s.control->parentWidget(), window->Panel1);
        // A caption may need more room in the font in use; the control then grows to the right
        // and down, from where it is stored, and stays inside the panel.
        EXPECT_EQ(s.control->pos(), s.rect.topLeft());
        EXPECT_GE(s.control->width(), s.rect.width());
        EXPECT_GE(s.control->height(), s.rect.height());
        EXPECT_TRUE(inside.contains(s.control->geometry()));
    }
    // Nothing grew into its neighbour.
    for (std::size_t i = 0; i + 1 < std::size(stored); ++i)
        EXPECT_LT(stored[i].control->geometry().bottom(), stored[i + 1].control->y())
            << stored[i].control->objectName().toStdString();

    // The window follows no size of its own: the panel fills whatever client area it gets.
    window->resize(300, 500);
    EXPECT_TRUE(SpinUntil([&] { return window->Panel1->size() == QSize(300, 500); }));
}

TEST_F(Window, EveryCaptionFitsItsControlInTheFontInUse) {
    const QFont font = window->font();
    if (QFontDatabase::hasFamily("MS Sans Serif")) {
        EXPECT_EQ(font.family(), "MS Sans Serif");
        EXPECT_EQ(font.pixelSize(), 11);
    } else {
        QFont sans(QStringLiteral("Sans Serif"));
        sans.setStyleHint(QFont::SansSerif);
        EXPECT_EQ(QFontInfo(font).family(), QFontInfo(sans).family());
        EXPECT_EQ(font.pointSize(), 8);
    }
    for (QWidget* control :
         {static_cast<QWidget*>(window->Label1), static_cast<QWidget*>(window->Edit1),
          static_cast<QWidget*>(window->Button1), static_cast<QWidget*>(window->Button2),
          static_cast<QWidget*>(window->Button3), static_cast<QWidget*>(window->StatusLine),
          static_cast<QWidget*>(window->CopyAddress)})
        EXPECT_EQ(control->font(), font) << control->objectName().toStdString();

    const QFontMetrics metrics(font);
    const QRect label = window->Label1->contentsRect();
    EXPECT_LE(metrics.horizontalAdvance(window->Label1->text()), label.width());
    EXPECT_LE(metrics.height(), label.height());

    const auto expectFits = [&](QPushButton* button) {
        SCOPED_TRACE(button->text().toStdString());
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect = button->rect();
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        EXPECT_LE(metrics.horizontalAdvance(button->text()), room.width());
        EXPECT_LE(metrics.height(), room.height());
    };
    expectFits(window->Button1);
    expectFits(window->Button2);
    expectFits(window->Button3);
    expectFits(window->CopyAddress);
    const QRect before = window->Button3->geometry();
    Click(window->Button3);
    ASSERT_EQ(window->Button3->text(), "Autoanswer off");
    expectFits(window->Button3);
    EXPECT_EQ(window->Button3->geometry(), before); // the longer caption moves nothing

    // The longest dotted address fits the edit box.
    const QRect edit = window->Edit1->contentsRect();
    EXPECT_LE(metrics.horizontalAdvance("255.255.255.255"), edit.width());
    EXPECT_LE(metrics.height(), edit.height());
}

TEST_F(Window, TabGoesFromTheAddressThroughTheEnabledButtons) {
    std::vector<QWidget*> chain;
    QWidget* w = window->Edit1;
    do {
        if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != window->Edit1);
    EXPECT_EQ(chain,
              (std::vector<QWidget*>{window->Edit1, window->Button1, window->Button2,
                                     window->Button3, window->CopyAddress, window->MuteButton}));

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(window->focusWidget(), window->Edit1); // the first in tab order starts with it
    QTest::keyClick(window->Edit1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window->Button1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // "End Call" is disabled
    EXPECT_EQ(QApplication::focusWidget(), window->Button3);
}

TEST_F(Window, AutoanswerButtonSwitchesByItsCaption) {
    // The caption decides, not Auto_Answer: the value found before a click is overwritten.
    struct Step {
        bool before;
        const char* caption;
        bool after;
    };
    const Step steps[] = {
        {true, "Autoanswer off", false},  {false, "Autoanswer on", true},
        {false, "Autoanswer off", false}, {false, "Autoanswer on", true},
        {true, "Autoanswer off", false},  {true, "Autoanswer on", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.caption);
        Phone().Auto_Answer = step.before;
        Click(window->Button3);
        EXPECT_EQ(window->Button3->text(), step.caption);
        EXPECT_EQ(Phone().Auto_Answer, step.after);
    }
    EXPECT_TRUE(Dialogs().shown.empty());
}

TEST_F(Window, CallThenEndCallTwice) {
    QTest::keyClicks(window->Edit1, "127.0.0.1");
    Click(window->Button1);
    EXPECT_FALSE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button2->isEnabled());
    EXPECT_TRUE(Phone().Calling());
    EXPECT_EQ(Phone().Remote_IP(), "127.0.0.1");
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_EQ(peer.received[0].size(), ControlPacketSize);
    EXPECT_TRUE(IsInvitation(peer.received[0].toStdString())) << TextOf(peer.received[0]);

    Click(window->Button2);
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button2->isEnabled()); // after the first call it stays enabled
    EXPECT_FALSE(Phone().Calling());
    ASSERT_TRUE(SpinUntil([&] { return peer.received.size() == 2; }));
    EXPECT_EQ(TextOf(peer.received[1]), EndedText);

    Click(window->Button2); // nothing runs: no button changes, nothing is sent
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button2->isEnabled());
    SpinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.received.size(), 2u);
    EXPECT_TRUE(Dialogs().shown.empty());
}

// "Call" takes the edit box's text as it stands, an empty one too. An address that names no
// host makes the invitation's send fail inside the click: the error box shows the error, and
// the program goes on with "Call" disabled and "End Call" enabled. No name is looked up.
TEST_F(Window, CallToNoAddressShowsTheErrorAndTheWindowGoesOn) {
    for (const char* address : {"", "0.0.0.0"}) {
        SCOPED_TRACE(std::string("address '") + address + "'");
        window->Edit1->setText(address);
        window->Button1->setEnabled(true);
        Dialogs().shown.clear();

        Click(window->Button1);
        EXPECT_EQ(Phone().Remote_IP(), address);
        EXPECT_FALSE(window->Button1->isEnabled());
        EXPECT_TRUE(window->Button2->isEnabled());
        ASSERT_EQ(Dialogs().shown.size(), 1u);
        EXPECT_EQ(Dialogs().shown[0].kind, Kind::Error);
        EXPECT_EQ(Dialogs().shown[0].caption, "Vorela");
        EXPECT_EQ(Dialogs().shown[0].text, "Null Remote Address");
        EXPECT_FALSE(Phone().Calling()); // the invitation never left
    }
    // The program goes on: the other buttons still work.
    Click(window->Button3);
    EXPECT_EQ(window->Button3->text(), "Autoanswer off");
    Click(window->Button2);
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(peer.received.empty());
}

} // namespace
} // namespace vorela
