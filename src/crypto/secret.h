// SPDX-License-Identifier: GPL-3.0-or-later
// Secret bytes that wipe themselves: a key of a private call lives in one of these from the
// moment it is made until it is wiped, at the latest when it goes out of scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorela::crypto {

constexpr std::size_t KeyBytes = 32;

// Makes the library ready (idempotent, cheap after the first call); false when it cannot be,
// and then nothing here may be used.
bool Ready();

// Overwrites the bytes in a way the compiler may not leave out.
void Wipe(void* bytes, std::size_t size);

class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(const std::array<std::uint8_t, KeyBytes>& bytes) : bytes_(bytes) {}
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey() { Clear(); }

    void Clear() { Wipe(bytes_.data(), bytes_.size()); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    static constexpr std::size_t size() { return KeyBytes; }

private:
    std::array<std::uint8_t, KeyBytes> bytes_{};
};

} // namespace vorela::crypto
