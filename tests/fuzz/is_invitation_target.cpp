// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/targets.h"

#include "telephone/controltext.h"

namespace vorela::fuzz {

// Checks IsInvitation against TrimControl, and against the same text laid out as a zero-filled
// control datagram, which must get the same verdict.
std::string FuzzIsInvitation(const std::uint8_t* data, std::size_t size) {
    const AnsiString text(reinterpret_cast<const char*>(data), size);
    const bool invitation = IsInvitation(text);

    const AnsiString trimmed = TrimControl(text);
    // Trimmed text may be empty; that means no invitation, and front() is not reached.
    if (invitation != (!trimmed.empty() && trimmed.front() == 'I'))
        return "verdict differs from the trimmed text's first byte";

    const auto datagram = BuildControlDatagram(text);
    if (IsInvitation(AnsiString(datagram.begin(), datagram.end())) != invitation)
        return "zero fill changed the verdict";
    return {};
}

} // namespace vorela::fuzz
