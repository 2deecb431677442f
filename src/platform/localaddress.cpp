// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/localaddress.h"

#include <optional>

#include <QHostAddress>
#include <QHostInfo>

#include "platform/udp.h"

namespace vorela {

AnsiString LocalIPv4Address() {
    // Blocking on purpose: the resolver answers a host's own name from local sources, and the
    // callers (placing a call, answering a ping) need the text before they go on.
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    std::optional<std::uint32_t> first;
    for (const QHostAddress& a : info.addresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        if (!a.isLoopback()) return DottedAddress(a.toIPv4Address());
        if (!first) first = a.toIPv4Address();
    }
    if (first) return DottedAddress(*first);
    throw Exception("Cannot determine this host's IPv4 address");
}

} // namespace vorela
