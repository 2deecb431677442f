// SPDX-License-Identifier: GPL-3.0-or-later
// Agreeing the keys of a private call: a fresh X25519 key pair per call on each side, the
// caller committed to its public key before it sees the callee's, and every key bound to a hash
// of the whole exchange (both public keys and the commitment), the way Noise handshakes bind
// theirs.
//
// The messages, each exactly HandshakeSize bytes, in the order a call exchanges them (where they
// travel is the telephone's business, telephone/privatecall.h):
//
//   caller → callee  Commit   H(caller's public key)
//   callee → caller  Key      the callee's public key
//   caller → callee  Reveal   the caller's public key, and the caller's confirmation
//   callee → caller  Confirm  the callee's confirmation
//
// Kind 1 (Hello) is well-formed but carries nothing and is ignored. Layout: "VRLK", version 1,
// the kind, two zero bytes, a 32-byte value (a commitment or a
// public key; zero in Hello and Confirm) and a 32-byte confirmation (zero unless Reveal or
// Confirm). Each side proves with its confirmation that it holds the same keys; neither seals
// before it knows the other does.
//
// The short authentication string is made of the keys as well: because the caller is bound to
// its key before it learns the callee's, and the callee shows its key only after it holds the
// commitment, a man in the middle cannot choose keys that give both sides the same string,
// except by a chance of one in 2^20.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/secret.h"

namespace vorela::crypto {

constexpr std::size_t HandshakeSize = 72;
constexpr std::size_t PublicKeyBytes = 32;
using Block = std::array<std::uint8_t, 32>;

enum class HandshakeKind : std::uint8_t {
    Hello = 1,
    Commit = 2,
    Key = 3,
    Reveal = 4,
    Confirm = 5,
};

enum class Role { Caller, Callee };

// Which side sends a kind.
Role SenderOf(HandshakeKind kind);

struct HandshakeMessage {
    HandshakeKind kind = HandshakeKind::Hello;
    Block value{};
    Block confirmation{};
    bool operator==(const HandshakeMessage&) const = default;
};

std::array<std::uint8_t, HandshakeSize> EncodeHandshake(const HandshakeMessage& message);
// The message, or nothing when the bytes are not exactly one well-formed message (wrong size,
// magic, version or kind, a non-zero byte where zeros belong).
std::optional<HandshakeMessage> ParseHandshake(std::span<const std::uint8_t> bytes);

// The keys both sides hold once they agree.
struct CallKeys {
    SecretKey send;
    SecretKey receive;
    std::string words; // the short authentication string, e.g. "K7Q4"
};

// One side's part in one call's agreement. Makes its key pair when constructed; wipes its secrets
// when destroyed.
class Agreement {
public:
    explicit Agreement(Role role);
    ~Agreement();
    Agreement(const Agreement&) = delete;
    Agreement& operator=(const Agreement&) = delete;

    Role GetRole() const { return role_; }
    const Block& PublicKey() const { return public_; }
    // The caller's commitment to its public key (the caller's own, or the one the callee got).
    static Block CommitmentTo(const Block& publicKey);

    // Callee: the commitment that arrived first; later ones are refused.
    bool TakeCommitment(const Block& commitment);
    bool HasCommitment() const { return hasCommitment_; }

    // Works the keys out from the peer's public key: the caller from the callee's Key, the
    // callee from the caller's Reveal (which must match the commitment it holds). False when the
    // key is refused (no commitment, a mismatch, a key of low order).
    bool Derive(const Block& peerPublicKey);
    bool Derived() const { return !words_.empty(); }
    const Block& PeerPublicKey() const { return peer_; }

    // After Derive: this side's confirmation, and whether the peer's is right.
    Block OwnConfirmation() const;
    bool PeerConfirmationIs(const Block& confirmation) const;

    // After Derive: the keys. Taking them leaves none here.
    std::optional<CallKeys> TakeKeys();
    // After Derive: the short authentication string.
    std::string Words() const;

    // For tests: an agreement with a given secret key.
    Agreement(Role role, const SecretKey& secret);

private:
    void MakePublic();

    Role role_;
    SecretKey secret_;
    Block public_{};
    Block peer_{};
    Block commitment_{};
    bool hasCommitment_ = false;
    SecretKey confirmSelf_;
    SecretKey confirmPeer_;
    Block transcript_{};
    std::optional<CallKeys> keys_;
    std::string words_;
};

// The alphabet of the short authentication string: no 0/O, 1/I.
constexpr const char* WordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

} // namespace vorela::crypto
