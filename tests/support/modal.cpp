// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/modal.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QTimer>

namespace vorela::test {

namespace {
// Polls for an active modal widget with a heap timer, hands it to the action once, then arms a
// second timer to reject a dialog left open.
constexpr int PollMs = 10;
constexpr int GiveUpMs = 5000;
} // namespace

void WhenModalOpens(std::function<void(QWidget*)> action) {
    auto* poll = new QTimer;
    QDeadlineTimer deadline(GiveUpMs);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, action = std::move(action)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal && !deadline.hasExpired()) return;
        // Stopped before the action, whose own event loop could otherwise fire it again.
        poll->stop();
        poll->deleteLater();
        if (!modal) return;
        action(modal);
        // The QPointer turns null if the dialog is destroyed first.
        QTimer::singleShot(GiveUpMs, [dialog = QPointer<QDialog>(qobject_cast<QDialog*>(modal))] {
            if (dialog && dialog->isVisible()) dialog->reject();
        });
    });
    poll->start(PollMs);
}

} // namespace vorela::test
