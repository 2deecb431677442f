// SPDX-License-Identifier: GPL-3.0-or-later
// Root of the class tree and the error type every component raises.
#pragma once

#include <stdexcept>
#include <string>

namespace vorela {

// Strings are byte strings: one byte per character, never decoded as UTF-8 on their way
// through the telephone. Only the edges (widgets, sockets' address texts) convert.
using AnsiString = std::string;

// Anything that can be the Sender of an event.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// The general error: it carries only its message, which reaches the user unchanged.
class Exception : public std::runtime_error {
public:
    explicit Exception(const AnsiString& message)
        : std::runtime_error(message), message_(message) {}
    // The whole message; what() stops at a zero byte, and texts from the network may hold one.
    const AnsiString& Message() const { return message_; }

private:
    AnsiString message_;
};

// The message of any error: the whole text for our own errors, what() for the rest.
AnsiString MessageOf(const std::exception& error);

// Removes every leading and trailing byte at or below 0x20 (blanks, control bytes, zero fill).
AnsiString TrimControl(const AnsiString& text);

} // namespace vorela
