// SPDX-License-Identifier: GPL-3.0-or-later
// The boxes the program shows. The Qt implementation is modal (its own event loop keeps
// dispatching); tests install a recording implementation so that nothing ever blocks.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

    void ShowMessage(const AnsiString& text) override { Show({Kind::Message, {}, text}); }
    void InformationBox(const AnsiString& caption, const AnsiString& text) override {
        Show({Kind::Information, caption, text});
    }
    void ErrorBox(const AnsiString& caption, const AnsiString& text) override {
        Show({Kind::Error, caption, text});
    }

    std::vector<Box> shown;
    std::function<void(const Box&)> onShow;

private:
    void Show(const Box& box) {
        shown.push_back(box);
        if (onShow) onShow(box);
    }
};

} // namespace vorela
