// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target bodies for the code that outside bytes reach: the readers of control datagrams and
// pings, the component text form, and the playback of received sound.
//
// Each body runs the code on any byte string and checks what must hold for every input. It
// returns an empty text when all held, else a description of the broken invariant. The libFuzzer
// programs (libfuzzer_entry.cpp) and the unit tests call the very same bodies.
//
// The playback body needs a Qt application object (device notices are posted events); the
// others need nothing. All run on the thread that owns the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorela::fuzz {

// The largest payload a UDP datagram can carry: what a received datagram can be at most.
inline constexpr std::size_t LargestUdpPayload = 65507;

std::string FuzzParseInvitation(const std::uint8_t* data, std::size_t size);
std::string FuzzScanControlText(const std::uint8_t* data, std::size_t size);
std::string FuzzIsInvitation(const std::uint8_t* data, std::size_t size);

// ScanPing on any bytes; for a datagram of ping size, the reply built from what the scan found.
std::string FuzzPing(const std::uint8_t* data, std::size_t size);
// LoadProperties of any text into components with every kind of property, binary ones included.
std::string FuzzComponentText(const std::uint8_t* data, std::size_t size);
// The bytes as one received audio datagram, played in every format the telephone receives,
// through the playback component and the device's decoder.
std::string FuzzPlayback(const std::uint8_t* data, std::size_t size);
// A whole telephone, on an offline network with scripted devices, run by the bytes as a script:
// datagrams of any size from several sources on both ports, calls placed and ended, capture
// buffers, played buffers, timer ticks, switches and failing device calls, in any order.
std::string FuzzTelephone(const std::uint8_t* data, std::size_t size);
// ParseHandshake on any bytes: a message it takes encodes back to the same bytes, and no message
// makes either side of a key agreement take keys or a confirmation it should not.
std::string FuzzHandshake(const std::uint8_t* data, std::size_t size);
// The bytes as a datagram opened with a key nobody else has (it must not open), and as the plain
// datagram of a call (sealed, it opens back to itself once, never at the control size).
std::string FuzzOpenSealed(const std::uint8_t* data, std::size_t size);

} // namespace vorela::fuzz
