#include "platform/application.h"

namespace vorela {

Application& Application::Instance() {
    static Application* app = new Application(); // never destroyed: handlers may run at exit
    return *app;
}

IDialogs& Application::Dialogs() {
    if (installed_) return *installed_;
    if (!qt_) qt_ = std::make_unique<QtDialogs>();
    return *qt_;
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
