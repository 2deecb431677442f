// SPDX-License-Identifier: GPL-3.0-or-later
// A dialogs service that first announces each box on a line of its own ("box information: Get
// a call") and then shows it through another service. With --control the program installs one
// over the Qt boxes, so whoever drives it sees every box the moment it opens.
#pragma once

#include <functional>
#include <string>

#include "platform/dialogs.h"

namespace vorela {

class AnnouncingDialogs final : public IDialogs {
public:
    using Say = std::function<void(const std::string& line)>;

    // `shown` is not owned and must outlive this service.
    AnnouncingDialogs(IDialogs& shown, Say say) : shown_(shown), say_(std::move(say)) {}

    void ShowMessage(const AnsiString& text) override;
    void InformationBox(const AnsiString& caption, const AnsiString& text) override;
    void ErrorBox(const AnsiString& caption, const AnsiString& text) override;
    void Opened(const AnsiString& kind, const AnsiString& text) override;

private:
    IDialogs& shown_;
    Say say_;
};

// A text on one printable UTF-8 line: bytes read as Latin-1, a backslash doubled, every byte
// below 0x20 and 0x7F written as \xNN. Texts from the network can hold any byte.
std::string OneLine(const AnsiString& text);

} // namespace vorela
