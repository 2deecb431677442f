// SPDX-License-Identifier: GPL-3.0-or-later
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

// Every box of the program runs a modal loop in which further datagrams, ticks and device
// notices are handled, and each of those may want a box of its own. However many arrive, at
// most this many boxes are open at once; a box beyond that is dropped, so nested loops never
// grow without limit.
inline constexpr int MaxOpenBoxes = 8;

class Application {
public:
    // Process-wide, like the event loop it stands beside. Lives until the process ends.
    static Application& Instance();

    const AnsiString& Title() const { return title_; }
    void SetTitle(const AnsiString& title) { title_ = title; }

    // The dialogs service in use (the Qt one unless another was installed), behind the bound on
    // open boxes.
    IDialogs& Dialogs() { return bounded_; }
    // Boxes open now, through Dialogs().
    int OpenBoxes() const { return bounded_.open; }
    // Installs a dialogs service (not owned); nullptr goes back to the Qt one. Never install
    // Dialogs() itself: it passes every box on to the service installed here.
    void SetDialogs(IDialogs* dialogs) { installed_ = dialogs; }
    // The service installed with SetDialogs, or nullptr for the Qt one.
    IDialogs* InstalledDialogs() const { return installed_; }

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
    // Shows a box through the service in use unless MaxOpenBoxes are open already.
    class BoundedDialogs final : public IDialogs {
    public:
        explicit BoundedDialogs(Application& app) : app_(app) {}
        void ShowMessage(const AnsiString& text) override;
        void InformationBox(const AnsiString& caption, const AnsiString& text) override;
        void ErrorBox(const AnsiString& caption, const AnsiString& text) override;
        // Only told on: a box that is not modal holds no loop open.
        void Opened(const AnsiString& kind, const AnsiString& text) override {
            app_.Service().Opened(kind, text);
        }
        int open = 0;

    private:
        template <class F> void Show(F&& show);
        Application& app_;
    };

    Application() = default;
    IDialogs& Service();
    void ReportSafely(const std::exception* error) noexcept;

    AnsiString title_ = "Vorela";
    IDialogs* installed_ = nullptr;
    std::unique_ptr<QtDialogs> qt_;
    BoundedDialogs bounded_{*this};
};

} // namespace vorela
