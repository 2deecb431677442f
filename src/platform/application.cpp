// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/application.h"

namespace vorela {

Application& Application::Instance() {
    static auto* app = new Application(); // never destroyed: handlers may run at exit
    return *app;
}

IDialogs& Application::Service() {
    if (installed_) return *installed_;
    if (!qt_) qt_ = std::make_unique<QtDialogs>();
    return *qt_;
}

template <class F> void Application::BoundedDialogs::Show(F&& show) {
    if (open >= MaxOpenBoxes) return;
    struct Opened {
        int& count;
        explicit Opened(int& c) : count(c) { ++count; }
        ~Opened() { --count; }
    } opened(open);
    show(app_.Service());
}

void Application::BoundedDialogs::ShowMessage(const AnsiString& text) {
    Show([&](IDialogs& d) { d.ShowMessage(text); });
}
void Application::BoundedDialogs::InformationBox(const AnsiString& caption,
                                                 const AnsiString& text) {
    Show([&](IDialogs& d) { d.InformationBox(caption, text); });
}
void Application::BoundedDialogs::ErrorBox(const AnsiString& caption, const AnsiString& text) {
    Show([&](IDialogs& d) { d.ErrorBox(caption, text); });
}

void Application::HandleException(const std::exception& error) {
    Dialogs().ErrorBox(title_, MessageOf(error));
}

void Application::ReportSafely(const std::exception* error) noexcept {
    // The error box runs a modal loop; an error escaping from inside it must not unwind into
    // Qt either: it is reported once more, then dropped.
    try {
        if (error)
            HandleException(*error);
        else
            HandleException(Exception("Unknown error"));
    } catch (const std::exception& nested) {
        try {
            HandleException(nested);
        } catch (...) {
        }
    } catch (...) {
    }
}

} // namespace vorela
