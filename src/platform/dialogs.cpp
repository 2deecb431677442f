// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include "platform/application.h"

namespace vorela {

namespace {
// The program's window the box belongs to: the first window shown that is not itself a box,
// else the active one. A box with a parent opens centred over it, not in the middle of the
// screen.
QWidget* Owner() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && !qobject_cast<QDialog*>(widget)) return widget;
    return QApplication::activeWindow();
}

void Box(QMessageBox::Icon icon, const AnsiString& caption, const AnsiString& text) {
    QMessageBox box(icon, QString::fromLatin1(caption.data(), qsizetype(caption.size())),
                    QString::fromLatin1(text.data(), qsizetype(text.size())), QMessageBox::Ok,
                    Owner());
    box.exec();
}
} // namespace

void QtDialogs::ShowMessage(const AnsiString& text) {
    Box(QMessageBox::NoIcon, Application::Instance().Title(), text);
}
void QtDialogs::InformationBox(const AnsiString& caption, const AnsiString& text) {
    Box(QMessageBox::Information, caption, text);
}
void QtDialogs::ErrorBox(const AnsiString& caption, const AnsiString& text) {
    Box(QMessageBox::Critical, caption, text);
}

} // namespace vorela
