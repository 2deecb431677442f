// SPDX-License-Identifier: GPL-3.0-or-later
// Driving the window from outside, for end-to-end tests and headless demonstrations: commands
// arrive one per line on a file descriptor (standard input) and act on the real widgets through
// synthetic key presses and mouse clicks, exactly where a person would type and click; nothing
// here calls the telephone.
//
//   type TEXT      focus the address box and type TEXT key by key at its end
//   clear          empty the address box by keystrokes (select all, delete)
//   click CAPTION  click the enabled button with that caption
//   grab FILE      save a PNG picture of the window
//   grab-box FILE  save a PNG picture of the open "Incoming call" box
//   close-boxes    press OK in every open message box
//   status         print the status line as the window shows it ("status: TEXT")
//   counts         print what the telephone refused without a word ("counts: dropped N,
//                  unanswered invitations M"): datagrams from the peer's address that did not
//                  open in a private call, and invitations from others during a call
//   quit           close the window (the normal way out)
//
// Each command answers "ok COMMAND" or "error COMMAND: WHY". While a message box is open the
// window takes no typing or clicks, as for a person; commands keep being read all the same
// (the input is watched by the event loop, which also runs inside every box), so close-boxes
// can close it. "ok click ..." comes as the click is made, before whatever it opens.
//
// Runs on the UI thread. Commands may nest: one that opens a box (a click) is still running
// while the commands after it are carried out inside the box's loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>

class QSocketNotifier;

namespace vorela {

class TVorela;

class ControlChannel : public QObject {
    Q_OBJECT

public:
    using Say = std::function<void(const std::string& line)>;

    // The longest command line; a longer one is answered "error: a line of more than 4096
    // bytes, left out" and skipped up to its end, so that input without line ends (a stream of
    // zeros) neither fills the memory nor runs as a command.
    static constexpr std::size_t MaxLineBytes = 4096;

    // Reads commands from `input` (made non-blocking; not closed) until its end. The window must
    // outlive the channel.
    ControlChannel(TVorela& window, int input, Say say);
    ~ControlChannel() override;

    // Carries out one command line and answers it.
    void Execute(const std::string& line);

private:
    void ReadInput();
    // Adds what was read to the pending lines, leaving out the rest of an overlong one.
    void Take(const char* bytes, std::size_t count);
    // The error of a command, or empty when it was done.
    std::string Type(const std::string& text);
    std::string Clear();
    std::string Click(const std::string& caption, const std::string& line);
    std::string Grab(const std::string& file);
    std::string GrabBox(const std::string& file);
    void CloseBoxes();

    TVorela& window_;
    int input_;
    Say say_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::string pending_;
    bool overlong_ = false; // skipping an overlong line up to its end
};

} // namespace vorela
