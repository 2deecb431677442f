#include "telephone/pingtext.h"

#include <string>

namespace vorela {

namespace {
bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }
} // namespace

PingScan ScanPing(const std::uint8_t* bytes, std::size_t count) {
    PingScan scan;
    bool address = false, port = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (b == 'I') address = true;
        if (!IsDigit(b) && b != '.' && b != 'I') address = false;
        if (b != 'I' && address) scan.addressText += static_cast<char>(b);
        if (!IsDigit(b)) port = false;
        if (port) scan.portText += static_cast<char>(b);
        if (b == 'Q') port = true;
        if (b == ';') scan.isAnswer = true;
    }
    return scan;
}

AnsiString BuildPingReplyText(const AnsiString& localIP, std::int32_t localPort,
                              Tverbinding connection, std::int32_t remotePingPort,
                              bool audioActive, bool autoAnswer) {
    return "I" + localIP + "P" + std::to_string(localPort) + "V" +
           std::to_string(static_cast<unsigned>(connection)) + ";Q" +
           std::to_string(remotePingPort) + (audioActive ? "AT" : "AF") +
           (autoAnswer ? "OT" : "OF") + "@";
}

} // namespace vorela
