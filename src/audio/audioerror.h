// SPDX-License-Identifier: GPL-3.0-or-later
// Errors of the audio components. A device or compression call that fails becomes an exception
// of the component's own class whose message names the call and says what the code means, for
// example "WaveIn-Open The specified resource is already in use.". The message reaches the user
// unchanged.
#pragma once

#include <cstdint>

#include "platform/object.h"

namespace vorela {

class EACMIn : public Exception {
public:
    using Exception::Exception;
};

class EACMOut : public Exception {
public:
    using Exception::Exception;
};

class EACMConvertor : public Exception {
public:
    using Exception::Exception;
};

// Capture and playback share one table of texts; the convertor knows fewer codes.
enum class ErrorTable { Wave, Convertor };

// The text a table holds for `code` (it begins with one space), or nullptr when it has none.
const char* ErrorText(ErrorTable table, std::int32_t code);

// The finished message: the call name followed directly by the table's text, or
// "<call> raised an unknown error (code #<code>)" for a code the table does not know.
AnsiString ErrorMessage(ErrorTable table, const AnsiString& callName, std::int32_t code);

// What the capture and playback components do with a failed device call: close the component
// if it is open (whatever closing raises is swallowed, so it never replaces the error being
// reported), then, for a non-zero code, raise E. By the time the exception leaves, the
// component holds no device and no buffer.
template <class E, class Component>
void RaiseDeviceError(Component& component, const AnsiString& callName, std::int32_t code) {
    if (component.Active()) {
        try {
            component.Close();
        } catch (...) {
        }
    }
    if (code == 0) return;
    throw E(ErrorMessage(ErrorTable::Wave, callName, code));
}

} // namespace vorela
