// SPDX-License-Identifier: GPL-3.0-or-later
// The control channel against a real window in this process, and the announcing dialogs.
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <unistd.h>

#include "app/announcingdialogs.h"
#include "app/control.h"
#include "window_fixture.h"

namespace vorela {
namespace {

using test::Dialogs;
using test::SpinUntil;

// Runs a ControlChannel on the read end of a pipe inside the test process, so a test plays the
// controlling program: bytes go in at ends_[1], and the channel's answers come back through a
// callback into said. The answers arrive while SpinUntil runs, so a test has to spin before it
// looks at them.
class Control : public test::WindowTest {
protected:
    void SetUp() override {
        // The window has to exist first, because the channel is given a reference to it.
        WindowTest::SetUp();
        ASSERT_EQ(::pipe(ends_), 0);
        channel_ = std::make_unique<ControlChannel>(
            *window, ends_[0], [this](const std::string& line) { said.push_back(line); });
    }
    void TearDown() override {
        // The channel goes before the descriptor it reads and the window it drives, so it never
        // holds either after its end.
        channel_.reset();
        ::close(ends_[0]);
        ::close(ends_[1]);
        WindowTest::TearDown();
    }

    void Write(const std::string& bytes) {
        // The write end is left blocking, so a write larger than the pipe's free space waits for a
        // reader. A failed check here ends only Write, not the test that called it.
        ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Sends one command and waits for the line that answers it.
    std::string Ask(const std::string& command) {
        // Taken before the write, so said[before] is the first line this command causes, whatever
        // was said earlier.
        const std::size_t before = said.size();
        Write(command + "\n");
        // A fatal assertion cannot be used in a function that returns a value, so a timeout comes
        // back as text that no expected answer equals.
        if (!SpinUntil([&] { return said.size() > before; })) return "(no answer)";
        return said[before];
    }

    std::vector<std::string> said;

private:
    // If SetUp stops before pipe() succeeds, TearDown still runs, and closing -1 only fails
    // without touching another descriptor.
    int ends_[2] = {-1, -1};
    std::unique_ptr<ControlChannel> channel_;
};

TEST_F(Control, TypesAndClearsTheAddressKeyByKey) {
    QSignalSpy edited(window->Edit1, &QLineEdit::textEdited); // keystrokes only, not setText
    EXPECT_EQ(Ask("type 10.0.0.7"), "ok type 10.0.0.7");
    EXPECT_EQ(window->Edit1->text(), "10.0.0.7");
    EXPECT_EQ(edited.count(), 8);
    EXPECT_EQ(Ask("type 5"), "ok type 5"); // at the end of what is there
    EXPECT_EQ(window->Edit1->text(), "10.0.0.75");
    EXPECT_EQ(Ask("clear"), "ok clear");
    EXPECT_EQ(window->Edit1->text(), "");
    // 8 + 1 for the "5" + 1 for the clear: emptying the box is a single edit, though it removes
    // nine characters.
    EXPECT_EQ(edited.count(), 10);
    EXPECT_EQ(Ask("type host name"), "ok type host name"); // the rest of the line, blanks too
    EXPECT_EQ(window->Edit1->text(), "host name");
    EXPECT_EQ(Ask("type"), "error type: nothing to type");
}

TEST_F(Control, ClicksTheEnabledButtonWithTheCaption) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // The rows run in order on one window, each on the state the last one left. The caption tells
    // the current setting, so the first click turns "Autoanswer on" into "Autoanswer off" and the
    // same command then finds no button. "call" fails because captions are matched with their
    // case.
    const Case cases[] = {
        {"click Autoanswer on", "ok click Autoanswer on"},
        {"click Autoanswer on", "error click Autoanswer on: no button with that caption"},
        {"click End Call", "error click End Call: the button is disabled"},
        {"click call", "error click call: no button with that caption"},
        {"click", "error click: no caption given"},
        {"click Autoanswer off", "ok click Autoanswer off"},
        {"click Autoanswer off", "error click Autoanswer off: no button with that caption"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(c.command), c.answer);
    // Two of the clicks were carried out, so the switch is back where it began.
    EXPECT_EQ(window->Button3->text(), "Autoanswer on");
    EXPECT_TRUE(Phone().Auto_Answer);

    EXPECT_EQ(Ask("type 127.0.0.1"), "ok type 127.0.0.1");
    EXPECT_EQ(Ask("click Call"), "ok click Call");
    EXPECT_FALSE(window->Button1->isEnabled());
    EXPECT_TRUE(Phone().Calling());
    EXPECT_EQ(Ask("click Call"), "error click Call: the button is disabled");
    // The command that the table saw refused now works, since a call is under way.
    EXPECT_EQ(Ask("click End Call"), "ok click End Call");
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_FALSE(Phone().Calling());
}

TEST_F(Control, AnswersUnknownCommandsAndReadsLinesHoweverTheyArrive) {
    // The error repeats the whole line, and a command that takes no argument is unknown when one
    // follows it.
    EXPECT_EQ(Ask("frobnicate"), "error frobnicate: unknown command");
    EXPECT_EQ(Ask("clear now"), "error clear now: unknown command");
    EXPECT_EQ(Ask("quit later"), "error quit later: unknown command");
    // The waits below count from zero. The address box is still empty, as "clear now" and the
    // others did nothing.
    said.clear();
    // Several commands in one piece, one split over two, blank lines and CR LF endings.
    Write("type 1\r\n\ntype 2\ncli");
    // Two answers, not three or four: the blank line gets none, and "cli" is held until its line
    // ends.
    ASSERT_TRUE(SpinUntil([&] { return said.size() == 2; }));
    Write("ck Autoanswer on\n");
    ASSERT_TRUE(SpinUntil([&] { return said.size() == 3; }));
    EXPECT_EQ(said, (std::vector<std::string>{"ok type 1", "ok type 2", "ok click Autoanswer on"}));
    EXPECT_EQ(window->Edit1->text(), "12");
}

// Input without line ends (a stream of zeros) is left out a line at a time, answered once per
// line, and the commands after its end still run; the window keeps working meanwhile.
TEST_F(Control, LeavesOutALineTooLongToBeACommand) {
    const std::string zeros(3 * ControlChannel::MaxLineBytes, '\0');
    Write(zeros);
    ASSERT_TRUE(SpinUntil([&] { return !said.empty(); }));
    EXPECT_EQ(said, std::vector<std::string>{"error: a line of more than 4096 bytes, left out"});
    // Still the same line, now 6 * 4096 = 24576 bytes without an end, so no second error is due.
    Write(zeros);
    // The first line end closes the long line and "type 3" is dropped with it; "type 4" is the
    // first command after it.
    Write("type 3\ntype 4\n");
    ASSERT_TRUE(SpinUntil([&] { return said.size() == 2; })) << said.back();
    EXPECT_EQ(said[1], "ok type 4") << "the rest of the long line, up to its end, is no command";
    EXPECT_EQ(window->Edit1->text(), "4");

    // A line of the longest length is still a command.
    said.clear();
    // "type " takes 5 bytes, so 4091 fives make exactly 4096. The line end does not count towards
    // the limit.
    const std::string longest = "type " + std::string(ControlChannel::MaxLineBytes - 5, '5');
    Write(longest + "\n");
    ASSERT_TRUE(SpinUntil([&] { return !said.empty(); }));
    EXPECT_EQ(said[0].rfind("ok type 555", 0), 0u) << said[0].substr(0, 40);
}

TEST_F(Control, CountsWhatWasRefusedWithoutAWord) {
    // A window that has held no call has refused nothing; the counts come before the answer.
    EXPECT_EQ(Ask("counts"), "counts: dropped 0, unanswered invitations 0");
    // Ask returned at the first of the two lines. Without this wait the next Ask could take "ok
    // counts" for its own answer.
    ASSERT_TRUE(SpinUntil([&] { return said.size() == 2; }));
    EXPECT_EQ(said.back(), "ok counts");
    EXPECT_EQ(Ask("counts all"), "error counts all: unknown command");
}

TEST_F(Control, GrabsAPictureOfTheWindow) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("window.png").toStdString();
    EXPECT_EQ(Ask("grab " + file), "ok grab " + file);
    QImage picture;
    ASSERT_TRUE(picture.load(QString::fromStdString(file), "PNG"));
    // A window's size is in logical pixels and an image's in device pixels, hence the division by
    // the ratio.
    EXPECT_EQ(picture.size() / picture.devicePixelRatio(), window->size());
    // The folders in this path do not exist, so the picture cannot be saved and the answer must
    // say so.
    const std::string nowhere = dir.filePath("no/such/folder/window.png").toStdString();
    EXPECT_EQ(Ask("grab " + nowhere), "error grab " + nowhere + ": cannot write the picture there");
    EXPECT_EQ(Ask("grab"), "error grab: no file named");
}

// The Incoming call box: pictured while it is open, and its buttons clicked by their captions.
TEST_F(Control, GrabsAndAnswersTheIncomingCallBox) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("incoming.png").toStdString();
    EXPECT_EQ(Ask("grab-box " + file), "error grab-box " + file + ": no incoming call box is open");
    // The box's buttons count as absent while it is closed, not as disabled.
    EXPECT_EQ(Ask("click Answer"), "error click Answer: no button with that caption");
    Click(window->Button3); // auto-answer off: the call waits
    SendInvitation();
    ASSERT_TRUE(test::SpinUntil([&] { return window->IncomingBox->isVisible(); }));
    // Pictured before the answer, because answering closes the box.
    EXPECT_EQ(Ask("grab-box " + file), "ok grab-box " + file);
    QImage picture;
    ASSERT_TRUE(picture.load(QString::fromStdString(file), "PNG"));
    EXPECT_EQ(picture.size() / picture.devicePixelRatio(), window->IncomingBox->size());
    EXPECT_EQ(Ask("click Answer"), "ok click Answer");
    ASSERT_TRUE(test::SpinUntil([&] { return !peer.received.empty(); }));
    EXPECT_EQ(TextOf(peer.received[0]), std::string(AcceptedText) + ControlTerminator);
    EXPECT_FALSE(window->IncomingBox->isVisible());
}

// Commands keep being read while a box is open, as the box's loop runs; here the box is a
// recorded one that does not block the window.
TEST_F(Control, CommandsRunWhileABoxIsOpen) {
    std::string answered;
    // Ask spins a loop of its own inside the box's handler, so the command is read and answered
    // before the box returns.
    Dialogs().onShow = [&](const RecordingDialogs::Box&) { answered = Ask("click Autoanswer on"); };
    SendInvitation();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs().shown.empty(); }));
    EXPECT_EQ(answered, "ok click Autoanswer on");
    // The click took effect on the telephone and was not merely acknowledged.
    EXPECT_FALSE(Phone().Auto_Answer);
}

TEST_F(Control, QuitClosesTheWindow) {
    EXPECT_EQ(Ask("quit"), "ok quit");
    EXPECT_FALSE(window->isVisible());
}

TEST(AnnouncingDialogs, SaysEachBoxThenShowsIt) {
    RecordingDialogs shown;
    std::vector<std::string> said;
    std::size_t saidWhenShown = 0;
    // Notes how many lines had been said when each box appeared. Counts of 1, 2 and 3 prove that
    // the line comes first; said afterwards, it would wait until a blocking box was closed.
    shown.onShow = [&](const RecordingDialogs::Box&) { saidWhenShown = said.size(); };
    AnnouncingDialogs dialogs(shown, [&](const std::string& line) { said.push_back(line); });

    dialogs.InformationBox("Information", "Get a call");
    EXPECT_EQ(saidWhenShown, 1u);
    dialogs.ShowMessage("Connection ended.");
    EXPECT_EQ(saidWhenShown, 2u);
    dialogs.ErrorBox("Vorela", "Null Remote Address");
    EXPECT_EQ(saidWhenShown, 3u);
    // The lines carry the kind and the text but not the caption, which still reaches the wrapped
    // dialogs, as checked below.
    EXPECT_EQ(said, (std::vector<std::string>{"box information: Get a call",
                                              "box message: Connection ended.",
                                              "box error: Null Remote Address"}));
    ASSERT_EQ(shown.shown.size(), 3u);
    EXPECT_EQ(shown.shown[0].kind, RecordingDialogs::Kind::Information);
    EXPECT_EQ(shown.shown[0].caption, "Information");
    EXPECT_EQ(shown.shown[1].kind, RecordingDialogs::Kind::Message);
    EXPECT_EQ(shown.shown[1].text, "Connection ended.");
    EXPECT_EQ(shown.shown[2].kind, RecordingDialogs::Kind::Error);
    EXPECT_EQ(shown.shown[2].caption, "Vorela");
}

TEST(AnnouncingDialogs, AnyTextStaysOnOnePrintableLine) {
    struct Case {
        AnsiString text;
        std::string line;
    };
    // Control bytes become \x and two hex digits, and a backslash is doubled so that a real one
    // cannot pass for an escape. The zero byte needs the explicit length 9 (4 + 1 + 4), or the
    // text would stop at it. The high bytes come out as UTF-8: E9 becomes C3 A9.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\x0Alines"},
        {AnsiString("zero\0byte", 9), "zero\\x00byte"},
        {"tab\there\x7F", "tab\\x09here\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OneLine(c.text), c.line);
}

} // namespace
} // namespace vorela
