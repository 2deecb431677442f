// SPDX-License-Identifier: GPL-3.0-or-later
// Telephones in tests: on loopback ports of the test's own, with a record of every datagram
// that reaches them, over the scripted sound driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QUdpSocket>

#include "support/belmora_access.h"
#include "telephone/controltext.h"

namespace vorela::test {

// A UDP port on loopback that nothing is bound to right now.
inline int FreeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// Every datagram that reaches a telephone's voice port, recorded before the telephone sees it.
struct Arrival {
    std::string bytes;
    AnsiString fromIP;
    int size; // as the endpoint reported it (-1: too large to read)
};

// Puts a telephone on ports of its own, answering as 127.0.0.1, and records what reaches its
// voice port in `arrivals`.
struct PhoneOnLoopback {
    TBelmora& phone;
    std::vector<Arrival> arrivals;

    explicit PhoneOnLoopback(TBelmora& p) : phone(p) {
        phone.SetLocal_Ping_Port(0);
        phone.SetLocal_Port(FreeUdpPort());
        phone.Local_IP = "127.0.0.1";
        TNMUDP& udp = TBelmoraTestAccess::VoiceUdp(phone);
        const auto handler = udp.OnDatagram;
        udp.OnDatagram = [this, handler](const TDatagram& d) {
            arrivals.push_back(
                {std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()),
                 DottedAddress(d.fromAddress), d.numberBytes});
            handler(d);
        };
    }

    int Port() const { return phone.Local_Port(); }

    // Control datagrams whose text starts with `prefix` that reached this telephone.
    int ControlArrivals(const std::string& prefix) const {
        int n = 0;
        for (const auto& a : arrivals)
            if (a.size == ControlPacketSize && a.bytes.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    // Sizes of the audio datagrams that reached this telephone.
    std::vector<int> AudioSizes() const {
        std::vector<int> sizes;
        for (const auto& a : arrivals)
            if (a.size != ControlPacketSize) sizes.push_back(a.size);
        return sizes;
    }
};

} // namespace vorela::test
