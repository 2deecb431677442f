// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ports.h"

#include <cerrno>
#include <cstring>

namespace vorela {

namespace {

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string here.
std::string PortText(int port) {
    std::string text = "UDP port ";
    text += std::to_string(port);
    return text;
}

// What stops a port being had, as the sentence's subject and verb.
std::string Problem(int port, int error) {
    std::string text = PortText(port);
    if (error == EADDRINUSE) {
        text += " is in use by another program";
    } else {
        text += " cannot be opened (";
        text += std::strerror(error);
        text += ")";
    }
    return text;
}

} // namespace

PortsReport CheckPorts(int voicePort, int voiceError, int pingPort, int pingError) {
    PortsReport report;
    if (voiceError == 0) {
        if (pingError != 0)
            report.warning =
                Problem(pingPort, pingError).append("; this copy cannot answer pings.");
        return report;
    }
    const bool bothInUse = voiceError == EADDRINUSE && pingError == EADDRINUSE;
    std::string& text = report.fatal;
    if (voiceError == EADDRINUSE) {
        // Nothing else on a desktop listens on both of them: the usual cause is a copy of the
        // program that is already running, perhaps hidden or started by someone else.
        if (bothInUse) {
            text = "UDP ports ";
            text += std::to_string(voicePort);
            text += " and ";
            text += std::to_string(pingPort);
            text += " are in use";
        } else {
            text = PortText(voicePort);
            text += " is in use";
        }
        text += ", probably by another copy of Vorela; this copy cannot receive calls. "
                "Close the other copy and start this one again.";
    } else {
        text = Problem(voicePort, voiceError);
        text += "; this copy cannot receive calls.";
    }
    if (pingError != 0 && !bothInUse) {
        text += " ";
        text += Problem(pingPort, pingError);
        text += ".";
    }
    return report;
}

PortsReport CheckPorts(const TBelmora& telephone) {
    return CheckPorts(telephone.Local_Port(), telephone.VoicePortError(),
                      telephone.Local_Ping_Port(), telephone.PingPortError());
}

} // namespace vorela
