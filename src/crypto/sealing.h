// SPDX-License-Identifier: GPL-3.0-or-later
// Sealing the datagrams of a private call: one key per direction, ChaCha20-Poly1305 (IETF) per
// datagram, the datagram's counter as the nonce, and a window that refuses replays.
//
// A sealed datagram:
//
//   bytes 0..7     header: bit 63 "padded", bits 0..62 the counter, big-endian; authenticated
//   bytes 8..n-17  the plain datagram (plus one zero byte when "padded"), encrypted
//   last 16 bytes  the Poly1305 tag
//
// So a sealed datagram is SealOverhead bytes longer than the plain one, except where that sum
// would be the one size the caller must avoid (the voice port's control size, which sorts
// datagrams by size alone): then one byte of padding makes it one longer still. Each sender
// counts from 0 and never uses a counter twice; when the counter is spent it seals no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/secret.h"

namespace vorela::crypto {

constexpr std::size_t SealHeaderBytes = 8;
constexpr std::size_t SealTagBytes = 16;
constexpr std::size_t SealOverhead = SealHeaderBytes + SealTagBytes;
// The last counter a sender may use.
constexpr std::uint64_t MaxSealCounter = (std::uint64_t{1} << 63) - 1;

class Sealer {
public:
    // `avoidSize`: a sealed size never produced (0: none).
    Sealer(const SecretKey& key, std::size_t avoidSize);
    ~Sealer() { key_.Clear(); }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // The sealed form of `plain`, or nothing when the counter is spent (or the key wiped).
    std::optional<std::vector<std::uint8_t>> Seal(std::span<const std::uint8_t> plain);
    void Clear();

    std::uint64_t NextCounter() const { return next_; }
    // Where the count goes on; for tests of the counter's end.
    void SkipTo(std::uint64_t counter) { next_ = counter; }

private:
    SecretKey key_;
    std::size_t avoidSize_;
    std::uint64_t next_ = 0;
    bool spent_ = false;
    bool cleared_ = false;
};

// Which counters were already accepted: the highest one and the WindowSize below it. Older ones
// are refused, as replays would be.
class ReplayWindow {
public:
    static constexpr std::uint64_t WindowSize = 64;
    enum class Verdict { Fresh, Replayed, TooOld };
    Verdict Check(std::uint64_t counter) const;
    // Only after the datagram proved genuine.
    void Accept(std::uint64_t counter);

private:
    bool any_ = false;
    std::uint64_t top_ = 0;
    std::uint64_t seen_ = 0; // bit i: top_ - i was accepted
};

enum class OpenFailure {
    Malformed, // too short, or "padded" without a byte to strip
    Forged,    // the tag does not match: wrong key, changed bytes, or made up
    Replayed,  // its counter was accepted before
    TooOld,    // its counter lies behind the replay window
    Cleared,   // the key is wiped
};

class Opener {
public:
    explicit Opener(const SecretKey& key) : key_(key) {}
    ~Opener() { key_.Clear(); }
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // The plain datagram, or why there is none. Nothing changes on a failure.
    std::optional<std::vector<std::uint8_t>> Open(std::span<const std::uint8_t> sealed,
                                                  OpenFailure* why = nullptr);
    void Clear();

private:
    SecretKey key_;
    ReplayWindow window_;
    bool cleared_ = false;
};

} // namespace vorela::crypto
