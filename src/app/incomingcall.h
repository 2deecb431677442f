// SPDX-License-Identifier: GPL-3.0-or-later
// The box of a call that waits for the person: who calls and with which codec, and the two
// buttons "Answer" and "Decline". Not modal: the window, and the rest of the program, go on
// while it is open; it closes when the person decides or when the caller gives up.
#pragma once

#include <functional>

#include <QDialog>

class QLabel;
class QPushButton;

namespace vorela {

class IncomingCallBox : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* AnswerCaption = "Answer";
    static constexpr const char* DeclineCaption = "Decline";

    explicit IncomingCallBox(QWidget* parent);

    // Shows the box with `text` ("Call from ADDRESS · CODEC"), centred over its parent.
    void Offer(const QString& text);
    // Closes the box without a decision (the caller gave up, or the person decided elsewhere).
    void Withdraw();
    QString Text() const;

    // The person's decision; Escape and the box's close button decline.
    std::function<void()> OnAnswer;
    std::function<void()> OnDecline;

    QPushButton* AnswerButton = nullptr;
    QPushButton* DeclineButton = nullptr;

protected:
    void reject() override;

private:
    QLabel* text_ = nullptr;
    bool withdrawing_ = false;
};

} // namespace vorela
