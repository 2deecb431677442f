// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dialogs.h"

#include <QMessageBox>

#include "platform/application.h"

namespace vorela {

namespace {
void Box(QMessageBox::Icon icon, const AnsiString& caption, const AnsiString& text) {
    QMessageBox box(icon, QString::fromLatin1(caption.data(), qsizetype(caption.size())),
                    QString::fromLatin1(text.data(), qsizetype(text.size())), QMessageBox::Ok);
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
