// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <string>

#include "fuzz/targets.h"
#include "telephone/pingtext.h"

namespace vorela::fuzz {

namespace {

// Runs the ping reader and the reply builder on one input and returns a text for the first broken
// rule, or an empty one when all hold. Bytes of any number are scanned and that scan is checked.
// If the size is also within the ping limits, the fixed area is scanned in turn and the reply port
// is checked against the digits found there. Only when there is a port are replies built, one per
// fixed local state, and scanned again as another telephone would.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Works on a copy of equal length, so a marker is the only difference between the two scans
// compared.
std::string Replaced(const std::uint8_t* data, std::size_t size, char from, char to) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::replace(bytes.begin(), bytes.end(), from, to);
    return bytes;
}

PingScan Scan(const std::string& bytes) {
    return ScanPing(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string CheckScan(const std::uint8_t* data, std::size_t size, const PingScan& scan) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (scan.isAnswer != (bytes.find(';') != std::string::npos))
        return "answer mark does not match the ';' seen";
    if (!std::all_of(scan.addressText.begin(), scan.addressText.end(),
                     [](char c) { return IsDigit(c) || c == '.'; }))
        return "address holds more than digits and dots";
    if (!std::all_of(scan.portText.begin(), scan.portText.end(), IsDigit))
        return "port holds more than digits";
    // No byte is collected twice: a digit after a "Q" has ended any address run.
    if (scan.addressText.size() + scan.portText.size() > size) return "more collected than read";

    // The two collections do not see each other's markers.
    if (Scan(Replaced(data, size, 'Q', 'x')).addressText != scan.addressText)
        return "the port marker changed the address";
    if (Scan(Replaced(data, size, 'I', 'x')).portText != scan.portText)
        return "the address marker changed the port";

    // Reading fewer bytes collects a beginning of the same texts.
    const PingScan half = ScanPing(data, size / 2);
    // Also catches a full text shorter than the half one: compare stops at the end of "1", which
    // then differs from "12".
    if (scan.addressText.compare(0, half.addressText.size(), half.addressText) != 0 ||
        scan.portText.compare(0, half.portText.size(), half.portText) != 0)
        return "a shorter read collected something else";
    return {};
}

std::string CheckPort(const PingScan& scan, const std::optional<std::int32_t>& port) {
    if (scan.isAnswer || scan.portText.empty()) {
        if (port) return "a reply port for an answer or an empty port text";
        return {};
    }
    // Leading zeros go first, so that length tells size: "0080" becomes "80", and "000", with no
    // other digit, becomes "0".
    const std::size_t significant = scan.portText.find_first_not_of('0');
    const std::string digits =
        significant == std::string::npos ? "0" : scan.portText.substr(significant);
    // Text order equals number order only at equal length, hence the split at ten digits:
    // "2147483647" fits, "2147483648" does not, and nine digits or fewer always fit.
    const bool fits = digits.size() < 10 || (digits.size() == 10 && digits <= "2147483647");
    if (fits != port.has_value()) return "reply port refused or taken against its value";
    // to_string writes no leading zeros, so the value is compared with the stripped digits, not
    // with portText.
    if (port && std::to_string(*port) != digits) return "reply port is not the digits' value";
    return {};
}

struct Local {
    AnsiString ip;
    std::int32_t port;
    Tverbinding connection;
    bool audioActive;
    bool autoAnswer;
};

std::string CheckReply(const PingArea& request, std::int32_t q, const Local& local) {
    const AnsiString text = BuildPingReplyText(local.ip, local.port, local.connection, q,
                                               local.audioActive, local.autoAnswer);
    const PingArea reply = PingReplyDatagram(request, text);
    // A text longer than the area is cut at its end, so only this many bytes can be compared.
    const std::size_t written = std::min<std::size_t>(text.size(), PingAreaSize);
    if (!std::equal(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(written),
                    reply.begin()))
        return "reply does not begin with its text";
    // When the text fills the area, this range is empty and the check holds.
    if (!std::equal(reply.begin() + static_cast<std::ptrdiff_t>(written), reply.end(),
                    request.begin() + static_cast<std::ptrdiff_t>(written)))
        return "reply lost the request's bytes beyond its text";

    // Another telephone reads our reply as an answer, so two telephones never answer each
    // other's replies for ever, and finds our address and the port it asked for in it.
    const PingScan read = ScanPing(reply.data(), reply.size());
    if (!read.isAnswer) return "reply is not marked as an answer";
    // Only the beginning is compared, since request bytes left behind the text may add to what the
    // scan collects. An empty local address passes trivially.
    if (read.addressText.compare(0, local.ip.size(), local.ip) != 0)
        return "reply does not name our address first";
    // A cut text may have lost its port, so this is asked only when the whole text fitted.
    if (text.size() <= PingAreaSize &&
        read.portText.compare(0, std::to_string(q).size(), std::to_string(q)) != 0)
        return "reply does not name the asked port first";
    return {};
}

} // namespace

std::string FuzzPing(const std::uint8_t* data, std::size_t size) {
    const PingScan scan = ScanPing(data, size);
    if (std::string fault = CheckScan(data, size, scan); !fault.empty()) return fault;

    // The responder reads only datagrams of ping size, and of those only the area.
    if (size < MinPingSize || size > MaxPingSize) return {};
    // Zeroed first, so a datagram shorter than the area leaves zeros behind its bytes; a longer
    // one is cut.
    PingArea area{};
    std::copy_n(data, std::min<std::size_t>(size, PingAreaSize), area.begin());
    const PingScan request = ScanPing(area.data(), area.size());
    const std::optional<std::int32_t> q = PingReplyPort(request);
    if (std::string fault = CheckPort(request, q); !fault.empty()) return fault;
    if (!q) return {};

    // The second port is the lowest 32-bit value, eleven characters with its sign.
    static const Local locals[] = {
        {"192.0.2.7", 8000, Tverbinding::GSM610, false, true},
        // The longest a looked-up address and a port can spell: the text passes 40 bytes.
        {"255.255.255.255", -2147483647 - 1, Tverbinding::LERNOUT8, true, false},
        {"", 0, static_cast<Tverbinding>(9), true, true},
    };
    for (const Local& local : locals)
        if (std::string fault = CheckReply(area, *q, local); !fault.empty()) return fault;
    return {};
}

} // namespace vorela::fuzz
