// SPDX-License-Identifier: GPL-3.0-or-later
// What this host's own name resolves to, asked of the system resolver directly (not through
// the code under test): the first non-loopback IPv4 address, else the first IPv4 one, or
// nothing when the name has no IPv4 address at all (a host whose name is in no hosts file and
// no DNS, as in a bare container).
#pragma once

#include <optional>
#include <string>

namespace vorela::test {

std::optional<std::string> ResolverAddressOfThisHost();

} // namespace vorela::test
