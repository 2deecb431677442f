// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/object.h"

namespace vorela {

// Trims byte strings and extracts error texts; bytes are compared as unsigned, since a signed char
// would make 0x80 and above negative and trim them too.
AnsiString TrimControl(const AnsiString& text) {
    auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    std::size_t last = text.size();
    // Stopping at first makes all-blank text come out empty.
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

AnsiString MessageOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Exception*>(&error)) return own->Message();
    return error.what();
}

} // namespace vorela
