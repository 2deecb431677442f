// SPDX-License-Identifier: GPL-3.0-or-later
// Boxes for tests: each one is recorded instead of shown, so that nothing ever blocks. Installed
// with Application::SetDialogs, as the program installs its Qt boxes.
#pragma once

#include <functional>
#include <vector>

#include "platform/dialogs.h"

namespace vorela {

// Records every box instead of showing it. `onShow`, when set, runs while the "box is open",
// so a test can spin the event loop there to see what a modal box lets through.
class RecordingDialogs final : public IDialogs {
public:
    enum class Kind { Message, Information, Error };
    struct Box {
        Kind kind;
        AnsiString caption;
        AnsiString text;
    };

    void ShowMessage(const AnsiString& text) override;
    void InformationBox(const AnsiString& caption, const AnsiString& text) override;
    void ErrorBox(const AnsiString& caption, const AnsiString& text) override;

    std::vector<Box> shown;
    std::function<void(const Box&)> onShow;

private:
    void Show(const Box& box);
};

} // namespace vorela
