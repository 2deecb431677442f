// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/targets.h"

#include "telephone/controltext.h"

namespace vorela::fuzz {

namespace {

// Scans any bytes as control text and compares the three flags and the display text with a plain
// search of the same bytes. Only what stands before the first terminator counts. A text with a
// terminator is also built into a datagram and scanned again, and both results must agree.
bool Contains(const AnsiString& text, char c) {
    return text.find(c) != AnsiString::npos;
}

// The cast matters where char is signed: a byte from 0x80 up would be negative there and pass as
// blank.
bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

} // namespace

std::string FuzzScanControlText(const std::uint8_t* data, std::size_t size) {
    const AnsiString text(reinterpret_cast<const char*>(data), size);
    const ControlScan scan = ScanControlText(text);

    const std::size_t terminator = text.find(ControlTerminator);
    // Without a terminator the count is npos, and substr takes the whole text.
    const AnsiString visited = text.substr(0, terminator);
    if (scan.ended != Contains(visited, '~')) return "ended does not match the '~' seen";
    if (scan.accepted != Contains(visited, '^')) return "accepted does not match the '^' seen";
    if (scan.rejected != Contains(visited, '|')) return "rejected does not match the '|' seen";

    const AnsiString& d = scan.display;
    if (d.size() > visited.size()) return "display longer than the text scanned";
    for (char marker : {'~', '^', '|', ControlTerminator})
        if (Contains(d, marker)) return std::string("display holds the marker ") + marker;
    if (!d.empty() && (IsBlankOrControl(d.front()) || IsBlankOrControl(d.back())))
        return "display is not trimmed";

    // Only behind a terminator does the fill lie outside the part that counts.
    if (terminator != AnsiString::npos) {
        const auto datagram = BuildControlDatagram(text);
        const ControlScan padded = ScanControlText(AnsiString(datagram.begin(), datagram.end()));
        if (padded.ended != scan.ended || padded.accepted != scan.accepted ||
            padded.rejected != scan.rejected || padded.display != scan.display)
            return "zero fill changed the result";
    }
    return {};
}

} // namespace vorela::fuzz
