// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/incomingcall.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace vorela {

// Children are created with this as parent or placed in its layout, so Qt frees them with the box.
// Both button handlers follow one pattern: hide first, then report the decision.
IncomingCallBox::IncomingCallBox(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Incoming call"));
    setModal(false);
    setWindowModality(Qt::NonModal);
    setAccessibleName(QStringLiteral("Incoming call"));

    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    AnswerButton = new QPushButton(QString::fromLatin1(AnswerCaption), this);
    DeclineButton = new QPushButton(QString::fromLatin1(DeclineCaption), this);
    AnswerButton->setAccessibleName(QStringLiteral("Answer the call"));
    DeclineButton->setAccessibleName(QStringLiteral("Decline the call"));
    // Enter does not answer: a key pressed for something else must not open the microphone.
    AnswerButton->setAutoDefault(false);
    // Off here too, or Enter would fall to this button and decline the call.
    DeclineButton->setAutoDefault(false);
    buttons->addStretch();
    buttons->addWidget(AnswerButton);
    buttons->addWidget(DeclineButton);
    layout->addLayout(buttons);

    connect(AnswerButton, &QPushButton::clicked, this, [this] {
        // While this is set, a reject() reached through hide() does not report a decline on top of
        // the answer.
        withdrawing_ = true;
        hide();
        withdrawing_ = false;
        // An unset callback is skipped, so the owner can clear it before teardown.
        if (OnAnswer) OnAnswer();
    });
    connect(DeclineButton, &QPushButton::clicked, this, [this] {
        withdrawing_ = true;
        hide();
        withdrawing_ = false;
        if (OnDecline) OnDecline();
    });
}

void IncomingCallBox::Offer(const QString& text) {
    text_->setText(text);
    adjustSize();
    // Centred after adjustSize(), since the new text changes the size: 201 by 101 around (400,
    // 300) gives a corner at (300, 250).
    if (QWidget* over = parentWidget()) {
        QRect frame = geometry();
        frame.moveCenter(over->frameGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

// Runs neither callback, and is harmless on a box already hidden by a button.
void IncomingCallBox::Withdraw() {
    withdrawing_ = true;
    hide();
    withdrawing_ = false;
}

QString IncomingCallBox::Text() const {
    return text_->text();
}

void IncomingCallBox::reject() {
    QDialog::reject();
    // The box is already hidden when OnDecline runs.
    if (!withdrawing_ && OnDecline) OnDecline();
}

} // namespace vorela
