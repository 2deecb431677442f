// Fuzz target bodies for the readers of control datagrams, which see raw network input.
//
// Each body runs one reader on any byte string and checks what must hold for every input. It
// returns an empty text when all held, else a description of the broken invariant. The libFuzzer
// programs (libfuzzer_entry.cpp) and the telephone tests call the very same bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorela::fuzz {

std::string FuzzParseInvitation(const std::uint8_t* data, std::size_t size);
std::string FuzzScanControlText(const std::uint8_t* data, std::size_t size);
std::string FuzzIsInvitation(const std::uint8_t* data, std::size_t size);

} // namespace vorela::fuzz
