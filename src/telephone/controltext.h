// SPDX-License-Identifier: GPL-3.0-or-later
// Control datagrams of the voice port: building them and reading them back.
//
// A control datagram is exactly ControlPacketSize bytes: a short text that ends in the
// terminator, then zero fill. Every other size on the voice port is audio. The functions here
// only turn bytes into values and back; they touch no socket, timer or box, so any thread may
// call them. The texts come straight from the network: each reader accepts any byte string.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/object.h"
#include "platform/verbinding.h"

namespace vorela {

inline constexpr int ControlPacketSize = 150;
inline constexpr char ControlTerminator = '@';
// Sent as it stands (terminator included) when a call ends.
inline constexpr const char* EndedText = "~Connection ended.@";
// The answer to an invitation; SendControlText adds the terminator.
inline constexpr const char* AcceptedText = "^Connected";

// The size rule: exactly ControlPacketSize bytes is control, every other size (0 too) is audio.
bool IsControlDatagram(int numberBytes);

// 'I' address 'P' port 'V' connection 'Z' flag '@'. The connection is written as its ordinal's
// decimal text, whatever it holds: an ordinal adopted from a peer may lie outside the enum.
AnsiString BuildInvitation(const AnsiString& address, std::int32_t port, Tverbinding connection,
                           bool userCodec);

// ControlPacketSize zero bytes with the text written over the start. A longer text is not cut:
// the datagram is then the text alone, and the receiver will take it for audio.
std::vector<std::uint8_t> BuildControlDatagram(const AnsiString& text);

// What SendControlText puts on the wire for a text: the text and the terminator, zero-filled to
// ControlPacketSize. Nothing when that would not fit (149 bytes of text or more).
std::optional<std::vector<std::uint8_t>> ControlDatagramForText(const AnsiString& text);

// A control text is an invitation when its first byte above 0x20 is 'I'.
bool IsInvitation(std::string_view text150);

// The fields an invitation sets. ParseInvitation takes the receiving telephone's own values as the
// start of the first four, and each keeps its start value unless the text sets it.
struct InvitationFields {
    AnsiString callerIP;
    std::int32_t callerPort = 0;
    // A Tverbinding ordinal as it came: any digit 0..9.
    std::uint8_t callerConnection = 0;
    bool callerUserCodec = false;
    // Every byte before the first terminator, markers included: what the user is shown.
    AnsiString display;
};

// Reads an invitation field by field, markers switching between fields. Only the marker that ends
// a field is kept out of it, so an address holding 'V', 'Z' or the terminator keeps that byte, and
// a port text that does not convert leaves the port at 0 (after a 'P') or its start value. Throws
// Exception("'c' is not a valid integer value") for a connection byte c that is not a digit.
// start.display is ignored.
InvitationFields ParseInvitation(const AnsiString& text, const InvitationFields& start);

// The string-to-integer rule for the port field: leading blanks (0x20), an optional sign, then
// decimal digits, or hexadecimal digits after '$', 'x', 'X', '0x' or '0X'. Either base must give
// a value within signed 32 bits; empty text, any other byte, trailing bytes or a larger value give
// nothing.
std::optional<std::int32_t> StrToIntOpt(const AnsiString& text);

struct ControlScan {
    bool ended = false;
    bool accepted = false;
    bool rejected = false;
    AnsiString display;
};

// Reads any control text that is not an invitation, up to its first terminator (to its end when
// it has none). '~' marks ended and is left out of display; '^' marks accepted and '|' rejected,
// each shown as a blank. Display is trimmed of bytes at or below 0x20 at both ends.
ControlScan ScanControlText(const AnsiString& text);

} // namespace vorela
