// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/hostaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

namespace vorela::test {

std::optional<std::string> ResolverAddressOfThisHost() {
    char name[256] = {};
    // The last byte is withheld from gethostname and stays zero, so a shortened name still ends.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
    std::optional<std::string> first, nonLoopback;
    for (addrinfo* a = list; a; a = a->ai_next) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
        if (!first) first = text;
        // In host order the first octet is the top byte.
        if (!nonLoopback && (ntohl(sa->sin_addr.s_addr) >> 24) != 127) nonLoopback = text;
    }
    freeaddrinfo(list);
    return nonLoopback ? nonLoopback : first;
}

} // namespace vorela::test
