// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/control.h"

#include <cerrno>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "app/main.h"

namespace vorela {

namespace {

void PressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(widget, &release);
}

// The key a character is typed with: Qt names printable ASCII keys by their code, letters by
// the capital one.
int KeyOf(QChar c) {
    const char16_t code = c.toUpper().unicode();
    if (code >= 0x20 && code < 0x7F) return code;
    return Qt::Key_unknown;
}

// A left click in the middle of the widget. The widget may go while the click runs (a box
// opened by the click runs the event loop).
void ClickOn(QWidget* widget) {
    const QPointF at = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(at);
    QPointer<QWidget> guard(widget);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    if (!guard) return;
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

// A person cannot reach the window past an open modal box.
std::string BlockedByBox() {
    return QApplication::activeModalWidget() ? "a message box is open" : "";
}

} // namespace

ControlChannel::ControlChannel(TVorela& window, int input, Say say)
    : window_(window), input_(input), say_(std::move(say)) {
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(input_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadInput(); });
}

ControlChannel::~ControlChannel() = default;

void ControlChannel::ReadInput() {
    // A few reads a notice: input that never pauses cannot hold the event loop, and the notifier
    // comes again for the rest.
    constexpr int MaxReads = 16;
    char chunk[4096];
    for (int reads = 0; reads < MaxReads; ++reads) {
        const ssize_t n = ::read(input_, chunk, sizeof chunk);
        if (n > 0) {
            Take(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) notifier_->setEnabled(false); // end of input: the window stays, unwatched
        break;
    }
    // Each line leaves the buffer before it runs: a command that opens a box runs the loop, and
    // the commands after it are read and carried out in there.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) Execute(line);
    }
}

void ControlChannel::Take(const char* bytes, std::size_t count) {
    pending_.append(bytes, count);
    if (overlong_) {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) {
            pending_.clear();
            return;
        }
        pending_.erase(0, end + 1);
        overlong_ = false;
    }
    const auto lastEnd = pending_.rfind('\n');
    const std::size_t unfinished =
        lastEnd == std::string::npos ? pending_.size() : pending_.size() - lastEnd - 1;
    if (unfinished <= MaxLineBytes) return;
    pending_.erase(pending_.size() - unfinished);
    overlong_ = true;
    say_("error: a line of more than " + std::to_string(MaxLineBytes) + " bytes, left out");
}

void ControlChannel::Execute(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);

    std::string why;
    if (verb == "type") {
        why = argument.empty() ? "nothing to type" : Type(argument);
    } else if (verb == "clear" && argument.empty()) {
        why = Clear();
    } else if (verb == "click") {
        why = Click(argument, line);
        if (why.empty()) return; // answered as the click was made
    } else if (verb == "grab") {
        why = argument.empty() ? "no file named" : Grab(argument);
    } else if (verb == "grab-box") {
        why = argument.empty() ? "no file named" : GrabBox(argument);
    } else if (verb == "close-boxes" && argument.empty()) {
        CloseBoxes();
    } else if (verb == "status" && argument.empty()) {
        say_("status: " + window_.StatusText());
    } else if (verb == "counts" && argument.empty()) {
        say_("counts: " + window_.CountsText());
    } else if (verb == "quit" && argument.empty()) {
        say_("ok " + line);
        window_.close();
        return;
    } else {
        why = "unknown command";
    }
    say_(why.empty() ? "ok " + line : "error " + line + ": " + why);
}

std::string ControlChannel::Type(const std::string& text) {
    if (auto why = BlockedByBox(); !why.empty()) return why;
    QLineEdit* edit = window_.Edit1;
    window_.activateWindow();
    edit->setFocus(Qt::MouseFocusReason);
    PressKey(edit, Qt::Key_End, Qt::NoModifier);
    for (QChar c : QString::fromUtf8(text.data(), qsizetype(text.size())))
        PressKey(edit, KeyOf(c), Qt::NoModifier, QString(c));
    return {};
}

std::string ControlChannel::Clear() {
    if (auto why = BlockedByBox(); !why.empty()) return why;
    QLineEdit* edit = window_.Edit1;
    window_.activateWindow();
    edit->setFocus(Qt::MouseFocusReason);
    PressKey(edit, Qt::Key_A, Qt::ControlModifier);
    PressKey(edit, Qt::Key_Delete, Qt::NoModifier);
    return {};
}

std::string ControlChannel::Click(const std::string& caption, const std::string& line) {
    if (caption.empty()) return "no caption given";
    if (auto why = BlockedByBox(); !why.empty()) return why;
    const QString wanted = QString::fromUtf8(caption.data(), qsizetype(caption.size()));
    bool disabled = false;
    for (QPushButton* button : window_.findChildren<QPushButton*>()) {
        if (button->text() != wanted || !button->isVisible()) continue;
        if (!button->isEnabled()) {
            disabled = true;
            continue;
        }
        say_("ok " + line);
        ClickOn(button);
        return {};
    }
    return disabled ? "the button is disabled" : "no button with that caption";
}

std::string ControlChannel::GrabBox(const std::string& file) {
    IncomingCallBox* box = window_.IncomingBox;
    if (!box || !box->isVisible()) return "no incoming call box is open";
    if (!box->grab().save(QString::fromUtf8(file.data(), qsizetype(file.size())), "PNG"))
        return "cannot write the picture there";
    return {};
}

std::string ControlChannel::Grab(const std::string& file) {
    const QPixmap picture = window_.grab();
    if (!picture.save(QString::fromUtf8(file.data(), qsizetype(file.size())), "PNG"))
        return "cannot write the picture there";
    return {};
}

// Each press ends its box's loop; the code that opened the boxes goes on, box by box, once
// this command is done and the loops unwind.
void ControlChannel::CloseBoxes() {
    QList<QPointer<QMessageBox>> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.push_back(box);
    for (const QPointer<QMessageBox>& box : boxes) {
        if (!box || !box->isVisible()) continue;
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ClickOn(ok);
        else
            box->close();
    }
}

} // namespace vorela
