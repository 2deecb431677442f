// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/pingtext.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace vorela {

namespace {
bool IsDigit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}
} // namespace

// Two flags record which field the scan is in, so one pass fills both texts. A repeated marker
// appends rather than restarts: "Q12Q34" gives portText "1234".
PingScan ScanPing(const std::uint8_t* bytes, std::size_t count) {
    PingScan scan;
    bool address = false, port = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (b == 'I') address = true;
        // 'I' is exempt here, or the marker would clear the flag it has just set.
        if (!IsDigit(b) && b != '.' && b != 'I') address = false;
        if (b != 'I' && address) scan.addressText += static_cast<char>(b);
        if (!IsDigit(b)) port = false;
        if (port) scan.portText += static_cast<char>(b);
        // Set only after the digit test and the append: 'Q' is no digit, so an earlier set would
        // be cleared at once.
        if (b == 'Q') port = true;
        if (b == ';') scan.isAnswer = true;
    }
    return scan;
}

std::optional<std::int32_t> PingReplyPort(const PingScan& scan) {
    if (scan.isAnswer || scan.portText.empty()) return std::nullopt;
    std::int32_t port = 0;
    const char* first = scan.portText.data();
    const char* last = first + scan.portText.size();
    const auto [end, error] = std::from_chars(first, last, port);
    // 2147483648 ends here with a range error, while "0080" converts to 80.
    if (error != std::errc() || end != last) return std::nullopt;
    return port;
}

AnsiString BuildPingReplyText(const AnsiString& localIP, std::int32_t localPort,
                              Tverbinding connection, std::int32_t remotePingPort, bool audioActive,
                              bool autoAnswer) {
    return "I" + localIP + "P" + std::to_string(localPort) + "V" +
           std::to_string(static_cast<unsigned>(connection)) + ";Q" +
           std::to_string(remotePingPort) + (audioActive ? "AT" : "AF") +
           (autoAnswer ? "OT" : "OF") + "@";
}

PingArea PingReplyDatagram(const PingArea& request, const AnsiString& replyText) {
    PingArea reply = request;
    // A 26-byte text leaves request bytes 26 to 39 in place; a 45-byte one loses its last 5.
    std::memcpy(reply.data(), replyText.data(),
                std::min<std::size_t>(replyText.size(), reply.size()));
    return reply;
}

} // namespace vorela
