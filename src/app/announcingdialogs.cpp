// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/announcingdialogs.h"

#include <cstdio>

namespace vorela {

// Announces every box as a single line through say_ and then hands the same, unescaped texts to
// the wrapped service. OneLine keeps a line break or control byte inside a text from splitting the
// announcement, since the escaping happens before the line reaches say_.
std::string OneLine(const AnsiString& text) {
    std::string line;
    for (unsigned char c : text) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            // Four characters plus the terminating null: byte 0x0A becomes \x0A.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            line += escaped;
        } else if (c < 0x80) {
            line += static_cast<char>(c);
        } else {
            // Two-byte UTF-8 for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
            line += static_cast<char>(0xC0 | (c >> 6));
            line += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return line;
}

// Announced before it is shown: the box runs its own loop until it is closed.
void AnnouncingDialogs::ShowMessage(const AnsiString& text) {
    say_("box message: " + OneLine(text));
    shown_.ShowMessage(text);
}

void AnnouncingDialogs::InformationBox(const AnsiString& caption, const AnsiString& text) {
    say_("box information: " + OneLine(text));
    shown_.InformationBox(caption, text);
}

void AnnouncingDialogs::ErrorBox(const AnsiString& caption, const AnsiString& text) {
    say_("box error: " + OneLine(text));
    shown_.ErrorBox(caption, text);
}

void AnnouncingDialogs::Opened(const AnsiString& kind, const AnsiString& text) {
    // The kind is a caller's text here, not a literal, so it is escaped too.
    say_("box " + OneLine(kind) + ": " + OneLine(text));
    shown_.Opened(kind, text);
}

} // namespace vorela
