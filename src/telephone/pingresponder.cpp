// SPDX-License-Identifier: GPL-3.0-or-later
// The ping responder: every datagram of ping size that reaches the ping port is reported, and a
// request (no ";") that names a reply port is answered with this telephone's address, voice
// port, connection kind and state, when Ping_Auto_Respond is on.
//
// The reply goes back to the address the request came from, at the port its "Q" field names.
// The "I" field is reported to the host application but never decides where we send: a forged
// request must not make the telephone send to a third party.
#include <algorithm>
#include <optional>

#include "telephone/belmora.h"
#include "telephone/pingtext.h"

namespace vorela {

void TBelmora::PingDatagramReceived(const TDatagram& datagram) {
    if (datagram.numberBytes < MinPingSize || datagram.numberBytes > MaxPingSize) return;

    // Working data lives per datagram: a reply that waits for a name lookup lets another ping
    // be handled inside it without disturbing this one. Nothing is made as text until it is
    // needed: most of what reaches this port under a flood is dropped right after the scan.
    PingArea pingArea{};
    const std::size_t count = std::min(datagram.bytes.size(), pingArea.size());
    std::copy_n(datagram.bytes.begin(), count, pingArea.begin());
    const std::uint32_t fromAddress = datagram.fromAddress;
    const int port = datagram.fromPort;
    const PingScan scan = ScanPing(pingArea.data(), count);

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
        PingUdp->SetRemoteHost(DottedAddress(fromAddress));
        if (TrimControl(Local_IP).empty()) LookupLocalIP();
        const AnsiString reply = BuildPingReplyText(Local_IP, localPort_, Connection,
                                                    remotePingPort_, AudioActive, Auto_Answer);
        const PingArea datagram = PingReplyDatagram(pingArea, reply);
        PingUdp->SendFromBuffer(datagram.data(), PingAreaSize);
    } catch (const std::exception&) {
    }
}

} // namespace vorela
