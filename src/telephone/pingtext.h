// SPDX-License-Identifier: GPL-3.0-or-later
// Ping datagrams of the ping port: reading a request and building the reply text.
//
// Pure functions over bytes: no socket, timer or box. A ping names the sender's address after an
// "I" and the port to answer after a "Q"; a ";" anywhere marks it as an answer. The reply tells
// this telephone's address, voice port, connection kind and two state flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/object.h"
#include "platform/verbinding.h"

namespace vorela {

// Datagrams of other sizes on the ping port are dropped unread.
inline constexpr int MinPingSize = 31;
inline constexpr int MaxPingSize = 50;
// Only the first PingAreaSize bytes of a ping count; every reply is exactly that long.
inline constexpr int PingAreaSize = 40;

// The working area of one ping: the datagram's first PingAreaSize bytes, zero beyond its end.
using PingArea = std::array<std::uint8_t, PingAreaSize>;

struct PingScan {
    // The digits and dots that follow each "I", up to the first other byte.
    AnsiString addressText;
    // The digits that follow each "Q", up to the first non-digit.
    AnsiString portText;
    // A ";" occurs: the datagram is an answer and is never replied to.
    bool isAnswer = false;
};

PingScan ScanPing(const std::uint8_t* bytes, std::size_t count);

// The port a scanned ping asks the reply to go to: its "Q" digits as a decimal number. Nothing
// for an answer, for a ping without "Q" digits, or for digits beyond a signed 32-bit value:
// none of those gets a reply.
std::optional<std::int32_t> PingReplyPort(const PingScan& scan);

// "I" address "P" voice port "V" connection ";Q" ping port "AT"/"AF" "OT"/"OF" "@", uncut.
AnsiString BuildPingReplyText(const AnsiString& localIP, std::int32_t localPort,
                              Tverbinding connection, std::int32_t remotePingPort, bool audioActive,
                              bool autoAnswer);

// The reply datagram: the reply text written over the start of the request's area and cut to
// the area's size; the request's own bytes stay where the text does not reach.
PingArea PingReplyDatagram(const PingArea& request, const AnsiString& replyText);

} // namespace vorela
