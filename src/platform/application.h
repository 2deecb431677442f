// The application object: its title, the dialogs service, and the one guard through which
// every handler run from the event loop passes.
//
// Qt must never see a C++ exception cross its event dispatch. Every entry point from the loop
// (a socket notice, a timer tick, a button, a device notice) runs inside Guard, which shows an
// escaping error in the error box (stop icon, the application's title, the error's message),
// after which the loop goes on with the next event.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "platform/dialogs.h"
#include "platform/object.h"

namespace vorela {

class Application {
public:
    // Process-wide, like the event loop it stands beside. Lives until the process ends.
    static Application& Instance();

    const AnsiString& Title() const { return title_; }
    void SetTitle(const AnsiString& title) { title_ = title; }

    // The dialogs service in use; the Qt one unless another was installed.
    IDialogs& Dialogs();
    // Installs a dialogs service (not owned); nullptr goes back to the Qt one.
    void SetDialogs(IDialogs* dialogs) { installed_ = dialogs; }

    // Shows an error that escaped a handler.
    void HandleException(const std::exception& error);

    template <class F> void Guard(F&& handler) noexcept {
        try {
            std::forward<F>(handler)();
        } catch (const std::exception& error) {
            ReportSafely(&error);
        } catch (...) {
            ReportSafely(nullptr);
        }
    }

private:
    Application() = default;
    void ReportSafely(const std::exception* error) noexcept;

    AnsiString title_ = "Vorela";
    IDialogs* installed_ = nullptr;
    std::unique_ptr<QtDialogs> qt_;
};

} // namespace vorela
