// Ping datagrams of the ping port: reading a request and building the reply text.
//
// Pure functions over bytes: no socket, timer or box. A ping names the sender's address after an
// "I" and the port to answer after a "Q"; a ";" anywhere marks it as an answer. The reply tells
// this telephone's address, voice port, connection kind and two state flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/object.h"
#include "platform/verbinding.h"

namespace vorela {

// Datagrams of other sizes on the ping port are dropped unread.
inline constexpr int MinPingSize = 31;
inline constexpr int MaxPingSize = 50;
// Only the first PingAreaSize bytes of a ping count; every reply is exactly that long.
inline constexpr int PingAreaSize = 40;

struct PingScan {
    // The digits and dots that follow each "I", up to the first other byte.
    AnsiString addressText;
    // The digits that follow each "Q", up to the first non-digit.
    AnsiString portText;
    // A ";" occurs: the datagram is an answer and is never replied to.
    bool isAnswer = false;
};

PingScan ScanPing(const std::uint8_t* bytes, std::size_t count);

// "I" address "P" voice port "V" connection ";Q" ping port "AT"/"AF" "OT"/"OF" "@", uncut.
AnsiString BuildPingReplyText(const AnsiString& localIP, std::int32_t localPort,
                              Tverbinding connection, std::int32_t remotePingPort,
                              bool audioActive, bool autoAnswer);

} // namespace vorela
