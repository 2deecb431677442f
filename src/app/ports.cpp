#include "app/ports.h"

#include <cerrno>
#include <cstring>

namespace vorela {

namespace {

std::string PortText(int port) {
    return "UDP port " + std::to_string(port);
}

// What stops a port being had, as the sentence's subject and verb.
std::string Problem(int port, int error) {
    if (error == EADDRINUSE) return PortText(port) + " is in use by another program";
    return PortText(port) + " cannot be opened (" + std::strerror(error) + ")";
}

} // namespace

PortsReport CheckPorts(int voicePort, int voiceError, int pingPort, int pingError) {
    PortsReport report;
    if (voiceError == 0) {
        if (pingError != 0)
            report.warning = Problem(pingPort, pingError) + "; this copy cannot answer pings.";
        return report;
    }
    const bool bothInUse = voiceError == EADDRINUSE && pingError == EADDRINUSE;
    if (voiceError == EADDRINUSE) {
        // Nothing else on a desktop listens on both of them: the usual cause is a copy of the
        // program that is already running, perhaps hidden or started by someone else.
        report.fatal = (bothInUse ? "UDP ports " + std::to_string(voicePort) + " and " +
                                        std::to_string(pingPort) + " are in use"
                                  : PortText(voicePort) + " is in use") +
                       ", probably by another copy of Vorela; this copy cannot receive calls. "
                       "Close the other copy and start this one again.";
    } else {
        report.fatal = Problem(voicePort, voiceError) + "; this copy cannot receive calls.";
    }
    if (pingError != 0 && !bothInUse) report.fatal += " " + Problem(pingPort, pingError) + ".";
    return report;
}

PortsReport CheckPorts(const TBelmora& telephone) {
    return CheckPorts(telephone.Local_Port(), telephone.VoicePortError(),
                      telephone.Local_Ping_Port(), telephone.PingPortError());
}

} // namespace vorela
