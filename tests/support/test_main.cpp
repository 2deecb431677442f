// SPDX-License-Identifier: GPL-3.0-or-later
// One Qt application for the whole test program, with recording dialogs installed so that no
// test ever blocks on a box.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/application.h"
#include "support/sound.h"
#include "support/spin.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    vorela::test::ChooseSoundServer();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    vorela::RecordingDialogs dialogs;
    vorela::Application::Instance().SetDialogs(&dialogs);
    vorela::test::SetDialogs(&dialogs);
    int rc = RUN_ALL_TESTS();
    vorela::Application::Instance().SetDialogs(nullptr);
    return rc;
}
