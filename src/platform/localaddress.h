// SPDX-License-Identifier: GPL-3.0-or-later
// This host's own IPv4 address, as the resolver gives it for the host's name.
#pragma once

#include "platform/object.h"

namespace vorela {

// Dotted-decimal text of the first non-loopback IPv4 address that the resolver gives for this
// host's name, else the first IPv4 address it gives (a peer cannot reach 127.x, but a host
// with nothing else still has a usable answer). Raises Exception when there is none.
AnsiString LocalIPv4Address();

} // namespace vorela
