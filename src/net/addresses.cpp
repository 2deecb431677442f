// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/addresses.h"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorela::net {

namespace {

// A public address to ask the routing table about; no datagram goes there (a UDP socket that
// is only connected sends nothing).
constexpr std::uint32_t RouteProbe = 0xC6336401; // 198.51.100.1

// An IPv4 range as its first address, in host byte order, and its prefix length. The bits of
// `base` below the prefix must be zero, or the comparison in IsPrivateOrShared can never match;
// `bits` must be 1 to 32, since a shift by 32 is undefined.
struct Block {
    std::uint32_t base;
    int bits;
};
constexpr Block NotRoutedToOneHost[] = {
    {0x00000000, 8},  // this network
    {0x0A000000, 8},  // private
    {0x64400000, 10}, // shared by a carrier's translation
    {0x7F000000, 8},  // loopback
    {0xA9FE0000, 16}, // link-local
    {0xAC100000, 12}, // private
    {0xC0A80000, 16}, // private
};

// Connecting a UDP socket makes the kernel choose a route and bind the matching source address,
// which getsockname then reads back. Empty when there is no socket, no route or only the
// unspecified address.
std::optional<std::uint32_t> RouteSource() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(RouteProbe);
    to.sin_port = htons(9);
    std::optional<std::uint32_t> source;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY))
        source = ntohl(local.sin_addr.s_addr);
    ::close(fd);
    return source;
}

// Stops at the first match but still reaches freeifaddrs, which releases the whole list; the
// address is held by value, so it outlives the list.
std::optional<std::uint32_t> FirstInterfaceAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test must come before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        sockaddr_in address;
        std::memcpy(&address, i->ifa_addr, sizeof address);
        found = ntohl(address.sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

std::string DottedText(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

bool IsPrivateOrShared(std::uint32_t address) {
    for (const Block& block : NotRoutedToOneHost) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.bits);
        if ((address & mask) == block.base) return true;
    }
    return false;
}

bool OnOwnNetwork(std::uint32_t address) {
    // Answered before the interfaces are read, so loopback holds even when getifaddrs fails; any
    // other address then counts as foreign.
    if ((address >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        sockaddr_in local;
        sockaddr_in mask;
        std::memcpy(&local, i->ifa_addr, sizeof local);
        std::memcpy(&mask, i->ifa_netmask, sizeof mask);
        const std::uint32_t bits = ntohl(mask.sin_addr.s_addr);
        // A mask of nothing would make the whole internet a neighbour.
        if (bits == 0) continue;
        own = (address & bits) == (ntohl(local.sin_addr.s_addr) & bits);
    }
    ::freeifaddrs(list);
    return own;
}

std::optional<std::uint32_t> OutgoingAddress() {
    if (auto source = RouteSource()) return source;
    return FirstInterfaceAddress();
}

} // namespace vorela::net
