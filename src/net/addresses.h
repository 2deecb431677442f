// SPDX-License-Identifier: GPL-3.0-or-later
// Which address this host has, and what kind of address it is, for telling a person which
// address to give to whoever wants to call. Addresses are IPv4, in host byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorela::net {

// Dotted-decimal text of an address.
std::string DottedText(std::uint32_t address);

// True for an address that the internet does not route to one host: private (10/8, 172.16/12,
// 192.168/16), shared by a carrier's translation (100.64/10), link-local (169.254/16), loopback
// (127/8) and "this network" (0/8). The documentation ranges count as public: the tests stand
// them in for the internet.
bool IsPrivateOrShared(std::uint32_t address);

// The address this host sends from towards the internet: the source the kernel picks for a
// route to a public address. Nothing is sent. Without such a route, the first address of an
// interface that is up and not loopback; nothing when there is none. Quick: no lookup.
std::optional<std::uint32_t> OutgoingAddress();

// True for loopback and for an address within the subnet of one of this host's interfaces
// (its own networks, where a neighbour calls from). Asked afresh each time: interfaces come and
// go.
bool OnOwnNetwork(std::uint32_t address);

} // namespace vorela::net
