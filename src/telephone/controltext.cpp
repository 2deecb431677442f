// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/controltext.h"

#include <algorithm>
#include <string>

namespace vorela {

namespace {

// Where ParseInvitation is in an invitation: before the first 'I', inside one of the four fields,
// or past the terminator.
enum class Field { None, Address, Port, Connection, Flag, Done };

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int DecimalDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

} // namespace

bool IsControlDatagram(int numberBytes) {
    return numberBytes == ControlPacketSize;
}

AnsiString BuildInvitation(const AnsiString& address, std::int32_t port, Tverbinding connection,
                           bool userCodec) {
    AnsiString text = "I";
    text += address;
    text += 'P';
    text += std::to_string(port);
    text += 'V';
    text += std::to_string(static_cast<unsigned>(connection));
    text += 'Z';
    text += userCodec ? 'T' : 'F';
    text += ControlTerminator;
    return text;
}

std::vector<std::uint8_t> BuildControlDatagram(const AnsiString& text) {
    std::vector<std::uint8_t> datagram(
        std::max(text.size(), static_cast<std::size_t>(ControlPacketSize)), 0);
    std::copy(text.begin(), text.end(), datagram.begin());
    return datagram;
}

std::optional<std::vector<std::uint8_t>> ControlDatagramForText(const AnsiString& text) {
    const AnsiString terminated = text + ControlTerminator;
    if (terminated.size() >= static_cast<std::size_t>(ControlPacketSize)) return std::nullopt;
    return BuildControlDatagram(terminated);
}

bool IsInvitation(std::string_view text150) {
    const auto first = std::find_if_not(text150.begin(), text150.end(), IsBlankOrControl);
    return first != text150.end() && *first == 'I';
}

// Hexadecimal is read as a magnitude exactly like decimal, so "0x80000000" is out of range
// rather than wrapping to a negative number: one range rule for both bases, and no port text a
// peer sends is hexadecimal anyway.
std::optional<std::int32_t> StrToIntOpt(const AnsiString& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        i += 1;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == n) return std::nullopt;

    const std::uint64_t base = hex ? 16 : 10;
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t value = 0;
    for (; i < n; ++i) {
        const int digit = hex ? HexDigit(text[i]) : DecimalDigit(text[i]);
        if (digit < 0) return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(digit);
        if (value > limit) return std::nullopt;
    }
    // Negating in unsigned arithmetic keeps -2147483648 free of overflow.
    const auto magnitude = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

InvitationFields ParseInvitation(const AnsiString& text, const InvitationFields& start) {
    InvitationFields result = start;
    result.display.clear();
    AnsiString portText;
    Field field = Field::None;

    // Each test below sees the field as the tests before it left it: a marker byte is first
    // collected into the field it ends only when it is not that field's own end marker, then
    // switches the field.
    for (std::size_t i = 0; i < text.size() && field != Field::Done; ++i) {
        const char ch = text[i];
        const bool lastByte = i + 1 == text.size();

        if (field == Field::Address && ch != 'P') result.callerIP += ch;
        if (field == Field::Port && ch != 'V') portText += ch;
        if (field == Field::Connection && ch != 'Z') {
            const auto ordinal = StrToIntOpt(AnsiString(1, ch));
            if (!ordinal)
                throw Exception("'" + AnsiString(1, ch) + "' is not a valid integer value");
            result.callerConnection = static_cast<std::uint8_t>(*ordinal);
        }
        // Every byte between 'Z' and the terminator sets the flag, the last one winning; the
        // text's very last byte never does.
        if (field == Field::Flag && !lastByte && ch != ControlTerminator)
            result.callerUserCodec = ch == 'T';

        if (ch == 'I') {
            result.callerIP.clear();
            field = Field::Address;
        }
        if (ch == 'P') {
            result.callerPort = 0;
            field = Field::Port;
        }
        if (ch == 'V') {
            // At every 'V', whatever came before: the port text as it has grown so far.
            field = Field::Connection;
            if (const auto port = StrToIntOpt(portText)) result.callerPort = *port;
        }
        if (ch == 'Z') {
            result.callerUserCodec = false;
            field = Field::Flag;
        }
        if (ch == ControlTerminator) field = Field::Done;
        if (field != Field::Done) result.display += ch;
    }
    return result;
}

ControlScan ScanControlText(const AnsiString& text) {
    ControlScan scan;
    for (char ch : text) {
        if (ch == '~') scan.ended = true;
        if (ch == '^') {
            scan.accepted = true;
            ch = ' ';
        }
        if (ch == '|') {
            scan.rejected = true;
            ch = ' ';
        }
        if (ch == ControlTerminator) break;
        if (ch != '~') scan.display += ch;
    }
    scan.display = TrimControl(scan.display);
    return scan;
}

} // namespace vorela
