// SPDX-License-Identifier: GPL-3.0-or-later
#include <array>
#include <string>

#include "crypto/sealing.h"
#include "fuzz/targets.h"

namespace vorela::fuzz {

namespace {
constexpr std::size_t ControlSize = 150;

crypto::SecretKey FixedKey() {
    std::array<std::uint8_t, crypto::KeyBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return crypto::SecretKey(bytes);
}
} // namespace

std::string FuzzOpenSealed(const std::uint8_t* data, std::size_t size) {
    if (!crypto::Ready()) return "the library is not ready";
    const std::span<const std::uint8_t> bytes(data, size);

    // As a datagram from the peer's address: made up, it must not open.
    crypto::Opener opener(FixedKey());
    crypto::OpenFailure why{};
    if (opener.Open(bytes, &why)) return "a datagram nobody sealed opened";

    // As the plain datagram of a call: sealed, it opens back to itself, once.
    crypto::Sealer sealer(FixedKey(), ControlSize);
    const auto sealed = sealer.Seal(bytes);
    if (!sealed) return "a fresh sealer refused to seal";
    if (sealed->size() == ControlSize) return "a sealed datagram has the control size";
    if (sealed->size() > size + crypto::SealOverhead + 1) return "sealing added too much";
    crypto::Opener fresh(FixedKey());
    const auto opened = fresh.Open(*sealed);
    if (!opened || !std::equal(opened->begin(), opened->end(), data, data + size) ||
        opened->size() != size)
        return "a sealed datagram did not open to its bytes";
    if (fresh.Open(*sealed)) return "a sealed datagram opened twice";
    return {};
}

} // namespace vorela::fuzz
