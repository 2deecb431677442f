// SPDX-License-Identifier: GPL-3.0-or-later
#include "crypto/secret.h"

#include <sodium.h>

namespace vorela::crypto {

bool Ready() {
    // 0: made ready now; 1: already was; -1: cannot be.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void Wipe(void* bytes, std::size_t size) {
    sodium_memzero(bytes, size);
}

} // namespace vorela::crypto
