// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this copy can hear calls: after the stored values have set the telephone's ports, what
// to tell the user when another program (most often a copy of Vorela started earlier) holds
// one of them. Without its voice port a copy would sit deaf, with every call to this host going
// to the other program; without its ping port it only cannot answer pings.
#pragma once

#include <string>

#include "telephone/belmora.h"

namespace vorela {

struct PortsReport {
    // Set when the voice port cannot be had: the copy cannot receive calls and must say so and
    // end. Names both ports when neither can be had.
    std::string fatal;
    // Set when only the ping port cannot be had: worth a line, not the end of the copy.
    std::string warning;
};

// `voiceError` and `pingError` as TNMUDP::BindError() gives them (0 when the port is held).
PortsReport CheckPorts(int voicePort, int voiceError, int pingPort, int pingError);
PortsReport CheckPorts(const TBelmora& telephone);

} // namespace vorela
