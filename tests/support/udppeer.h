// SPDX-License-Identifier: GPL-3.0-or-later
// A socket on a loopback port of its own that collects every datagram sent to it: the far end
// of what a test's endpoint or telephone sends.
#pragma once

#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

namespace vorela::test {

struct UdpPeer {
    QUdpSocket socket;
    std::vector<QByteArray> received;
    bool bound = false;

    UdpPeer() {
        bound = socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                QByteArray d(static_cast<int>(socket.pendingDatagramSize()), 0);
                socket.readDatagram(d.data(), d.size());
                received.push_back(d);
            }
        });
    }
    int Port() const { return socket.localPort(); }
};

} // namespace vorela::test
