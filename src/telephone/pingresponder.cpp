// SPDX-License-Identifier: GPL-3.0-or-later
// The ping responder: every datagram of ping size that reaches the ping port is reported, and a
// request (no ";") that names a reply port is answered with this telephone's address, voice
// port, connection kind and state, when Ping_Auto_Respond is on.
//
// The reply goes back to the address the request came from, at the port its "Q" field names.
// The "I" field is reported to the host application but never decides where we send: a forged
// request must not make the telephone send to a third party.
#include <optional>

#include "telephone/belmora.h"
#include "telephone/pingtext.h"

namespace vorela {

void TBelmora::PingDataReceived(TComponent*, int numberBytes, const AnsiString& fromIP, int port) {
    if (numberBytes < MinPingSize || numberBytes > MaxPingSize) return;

    // Working data lives per datagram: a reply that waits for a name lookup lets another ping
    // be handled inside it without disturbing this one.
    PingArea pingArea{};
    int count = 0;
    PingUdp->ReadIntoBuffer(pingArea.data(), PingAreaSize, count);
    const PingScan scan = ScanPing(pingArea.data(), static_cast<std::size_t>(count));

    if (OnPinnged)
        OnPinnged(PingUdp, AnsiString(reinterpret_cast<const char*>(pingArea.data()), PingAreaSize),
                  scan.isAnswer, scan.addressText, port);

    if (!Ping_Auto_Respond) return;
    const std::optional<std::int32_t> q = PingReplyPort(scan);
    if (!q) return;

    // Any failure from here on ends the reply silently.
    try {
        remotePingPort_ = *q;
        PingUdp->SetRemotePort(*q);
        PingUdp->SetRemoteHost(fromIP);
        if (TrimControl(Local_IP).empty()) LookupLocalIP();
        const AnsiString reply = BuildPingReplyText(Local_IP, localPort_, Connection,
                                                    remotePingPort_, AudioActive, Auto_Answer);
        const PingArea datagram = PingReplyDatagram(pingArea, reply);
        PingUdp->SendFromBuffer(datagram.data(), PingAreaSize);
    } catch (const std::exception&) {
    }
}

} // namespace vorela
