// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer's entry point for one target body; the build names the body in VORELA_FUZZ_BODY.
// With VORELA_FUZZ_QT the program first makes the Qt application object the body needs, with
// recording dialogs, so that no box is ever shown.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

#ifdef VORELA_FUZZ_QT
#include <QCoreApplication>

#include "doubles/recording_dialogs.h"
#include "platform/application.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    static vorela::RecordingDialogs dialogs;
    vorela::Application::Instance().SetDialogs(&dialogs);
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fault = vorela::fuzz::VORELA_FUZZ_BODY(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
