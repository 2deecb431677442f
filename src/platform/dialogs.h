// SPDX-License-Identifier: GPL-3.0-or-later
// The boxes the program shows. The Qt implementation is modal (its own event loop keeps
// dispatching); tests install recording ones of their own
// (tests/support/doubles/recording_dialogs.h), so that nothing ever blocks.
#pragma once

#include <string>

#include "platform/object.h"

namespace vorela {

class IDialogs {
public:
    virtual ~IDialogs() = default;
    // The plain message box: the text and one OK button.
    virtual void ShowMessage(const AnsiString& text) = 0;
    // Information icon, the given caption, the text and one OK button.
    virtual void InformationBox(const AnsiString& caption, const AnsiString& text) = 0;
    // Stop icon, the given caption, the text and one OK button.
    virtual void ErrorBox(const AnsiString& caption, const AnsiString& text) = 0;
    // A box that is not modal has opened (`kind` says which, `text` what it says): shown by
    // its owner, only told here, for whoever follows the boxes.
    virtual void Opened(const AnsiString& kind, const AnsiString& text) {
        (void)kind;
        (void)text;
    }
};

class QtDialogs final : public IDialogs {
public:
    void ShowMessage(const AnsiString& text) override;
    void InformationBox(const AnsiString& caption, const AnsiString& text) override;
    void ErrorBox(const AnsiString& caption, const AnsiString& text) override;
};

} // namespace vorela
