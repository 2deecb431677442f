// SPDX-License-Identifier: GPL-3.0-or-later
// The connection kind: which codec profile a call uses. Shared by the telephone (invitations
// carry its ordinal) and the audio side (one codec profile per kind).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorela {

// Held in one byte. A peer's invitation can hand us any ordinal 0..9, and an adopted one is kept
// as it came, so code that indexes by it must check the range (see VerbindingNames.size()).
enum class Tverbinding : std::uint8_t { LERNOUT4, PCM8, GSM610, PCM22, PCM11, LERNOUT8 };

// Identifiers by ordinal, as stored property values spell them.
inline constexpr std::array<std::string_view, 6> VerbindingNames{"LERNOUT4", "PCM8",  "GSM610",
                                                                 "PCM22",    "PCM11", "LERNOUT8"};

} // namespace vorela
