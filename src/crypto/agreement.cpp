// SPDX-License-Identifier: GPL-3.0-or-later
#include "crypto/agreement.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace vorela::crypto {

namespace {

// Turns one X25519 exchange into a pair of call keys, two confirmation keys and a four-letter
// string. EncodeHandshake and ParseHandshake carry the values between the sides; the Agreement
// itself never sees a whole message. The callee must call TakeCommitment before Derive, while the
// caller's commitment is made at construction. Derive fills the transcript, confirmation keys,
// words and keys together, and the confirmations and TakeKeys have nothing to give until it
// succeeds.
constexpr std::uint8_t Magic[4] = {'V', 'R', 'L', 'K'};
constexpr std::uint8_t Version = 1;
constexpr const char* KdfContext = "VRLKcall"; // exactly crypto_kdf_CONTEXTBYTES

// These numbers go into the key derivation, so both sides must use the same ones; changing one
// changes the key it yields.
enum SubKey : std::uint64_t {
    CallerToCallee = 1,
    CalleeToCaller = 2,
    CallerConfirm = 3,
    CalleeConfirm = 4,
    WordsKey = 5,
};

static_assert(crypto_scalarmult_BYTES == PublicKeyBytes);
static_assert(crypto_scalarmult_SCALARBYTES == KeyBytes);
static_assert(crypto_kdf_KEYBYTES == KeyBytes);

bool IsZero(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// The parts are hashed as one run of bytes, with no lengths or separators between them. That stays
// unambiguous because callers pass at most one fixed label followed by 32-byte blocks. A non-null
// key must point to KeyBytes bytes.
void Hash(Block& out, std::initializer_list<std::span<const std::uint8_t>> parts,
          const std::uint8_t* key = nullptr) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, key, key ? KeyBytes : 0, out.size());
    for (const auto& part : parts)
        crypto_generichash_update(&state, part.data(), part.size());
    crypto_generichash_final(&state, out.data(), out.size());
    Wipe(&state, sizeof state);
}

std::span<const std::uint8_t> Text(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

} // namespace

// Hello has no side of its own in the exchange and falls in with the callee's kinds.
Role SenderOf(HandshakeKind kind) {
    switch (kind) {
    case HandshakeKind::Commit:
    case HandshakeKind::Reveal:
        return Role::Caller;
    case HandshakeKind::Hello:
    case HandshakeKind::Key:
    case HandshakeKind::Confirm:
        break;
    }
    return Role::Callee;
}

std::array<std::uint8_t, HandshakeSize> EncodeHandshake(const HandshakeMessage& message) {
    std::array<std::uint8_t, HandshakeSize> out{};
    std::copy(std::begin(Magic), std::end(Magic), out.begin());
    out[4] = Version;
    out[5] = static_cast<std::uint8_t>(message.kind);
    // Bytes 6 and 7 keep the zeros of the initialiser; ParseHandshake rejects any other value
    // there.
    std::copy(message.value.begin(), message.value.end(), out.begin() + 8);
    std::copy(message.confirmation.begin(), message.confirmation.end(), out.begin() + 40);
    return out;
}

std::optional<HandshakeMessage> ParseHandshake(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != HandshakeSize) return std::nullopt;
    if (!std::equal(std::begin(Magic), std::end(Magic), bytes.begin())) return std::nullopt;
    if (bytes[4] != Version || bytes[6] != 0 || bytes[7] != 0) return std::nullopt;
    if (bytes[5] < 1 || bytes[5] > 5) return std::nullopt;
    HandshakeMessage message;
    message.kind = static_cast<HandshakeKind>(bytes[5]);
    std::copy(bytes.begin() + 8, bytes.begin() + 40, message.value.begin());
    std::copy(bytes.begin() + 40, bytes.begin() + 72, message.confirmation.begin());
    const bool hasValue =
        message.kind != HandshakeKind::Hello && message.kind != HandshakeKind::Confirm;
    const bool hasConfirmation =
        message.kind == HandshakeKind::Reveal || message.kind == HandshakeKind::Confirm;
    // One comparison covers both errors: a Key with a zero value gives true == true, and a Hello
    // with a non-zero value gives false == false, and both are rejected.
    if (hasValue == IsZero(message.value)) return std::nullopt;
    // A zero confirmation in a Reveal or Confirm passes here; judging it is left to
    // PeerConfirmationIs.
    if (!hasConfirmation && !IsZero(message.confirmation)) return std::nullopt;
    return message;
}

Agreement::Agreement(Role role) : role_(role) {
    if (Ready()) randombytes_buf(secret_.data(), secret_.size());
    MakePublic();
}

Agreement::Agreement(Role role, const SecretKey& secret) : role_(role), secret_(secret) {
    MakePublic();
}

// Runs once the secret is set, since the public key is computed from it. The callee gets no
// commitment here and waits for TakeCommitment.
void Agreement::MakePublic() {
    crypto_scalarmult_base(public_.data(), secret_.data());
    if (role_ == Role::Caller) {
        commitment_ = CommitmentTo(public_);
        hasCommitment_ = true;
    }
}

Agreement::~Agreement() {
    secret_.Clear();
    confirmSelf_.Clear();
    confirmPeer_.Clear();
    keys_.reset();
    Wipe(words_.data(), words_.size());
}

Block Agreement::CommitmentTo(const Block& publicKey) {
    Block out{};
    Hash(out, {Text("VRLK commitment 1"), publicKey});
    return out;
}

bool Agreement::TakeCommitment(const Block& commitment) {
    if (role_ != Role::Callee) return false;
    // A repeat of the commitment already held is accepted, so a resent Commit does no harm; a
    // different one is refused and the first stays.
    if (hasCommitment_) return sodium_memcmp(commitment.data(), commitment_.data(), 32) == 0;
    commitment_ = commitment;
    hasCommitment_ = true;
    return true;
}

bool Agreement::Derive(const Block& peerPublicKey) {
    // Once derived, nothing is worked out again: the same peer key gives true and another gives
    // false. The words are tested too because they remain after TakeKeys has emptied keys_.
    if (keys_ || !words_.empty()) return peerPublicKey == peer_;
    if (!Ready() || !hasCommitment_) return false;
    if (role_ == Role::Callee) {
        // The revealed key must hash to the commitment taken earlier, or the caller could have
        // picked its key after seeing the callee's.
        const Block expected = CommitmentTo(peerPublicKey);
        if (sodium_memcmp(expected.data(), commitment_.data(), expected.size()) != 0) return false;
    }
    SecretKey shared;
    // Refuses a key of low order, whose product would be known to anyone.
    if (crypto_scalarmult(shared.data(), secret_.data(), peerPublicKey.data()) != 0) return false;
    peer_ = peerPublicKey;
    // Ordering the keys by role rather than by own and peer gives both sides the same transcript,
    // and so the same root.
    const Block& callerKey = role_ == Role::Caller ? public_ : peer_;
    const Block& calleeKey = role_ == Role::Caller ? peer_ : public_;
    Hash(transcript_, {Text("VRLK transcript 1"), commitment_, callerKey, calleeKey});

    SecretKey root;
    {
        Block rootBytes{};
        // The shared secret serves as the hash key and the transcript as the message, so a
        // difference in either gives another root.
        Hash(rootBytes, {transcript_}, shared.data());
        std::copy(rootBytes.begin(), rootBytes.end(), root.data());
        Wipe(rootBytes.data(), rootBytes.size());
    }
    shared.Clear();

    auto sub = [&root](SecretKey& out, SubKey id) {
        crypto_kdf_derive_from_key(out.data(), out.size(), id, KdfContext, root.data());
    };
    CallKeys keys;
    // Each id names a direction or a role, so the caller's send key is the callee's receive key,
    // and one side's confirmSelf_ is the other's confirmPeer_.
    sub(role_ == Role::Caller ? keys.send : keys.receive, CallerToCallee);
    sub(role_ == Role::Caller ? keys.receive : keys.send, CalleeToCaller);
    sub(role_ == Role::Caller ? confirmSelf_ : confirmPeer_, CallerConfirm);
    sub(role_ == Role::Caller ? confirmPeer_ : confirmSelf_, CalleeConfirm);
    SecretKey wordsKey;
    sub(wordsKey, WordsKey);
    root.Clear();

    // 20 bits, four letters of 5 bits each.
    const std::uint32_t bits = static_cast<std::uint32_t>(wordsKey.data()[0]) << 12 |
                               static_cast<std::uint32_t>(wordsKey.data()[1]) << 4 |
                               static_cast<std::uint32_t>(wordsKey.data()[2]) >> 4;
    wordsKey.Clear();
    // The highest five bits come first. Key bytes 0x12, 0x34, 0x56 give bits 0x12345, which split
    // into 2, 8, 26 and 5 and read "CJ4F".
    for (int i = 3; i >= 0; --i)
        words_.push_back(WordAlphabet[(bits >> (5 * i)) & 31]);
    keys.words = words_;
    keys_ = std::move(keys);
    return true;
}

Block Agreement::OwnConfirmation() const {
    Block out{};
    // Before Derive the result stays all zero. The hash covers the transcript, so it vouches for
    // the exchange as well as the key.
    if (!words_.empty()) Hash(out, {Text("VRLK confirm 1"), transcript_}, confirmSelf_.data());
    return out;
}

bool Agreement::PeerConfirmationIs(const Block& confirmation) const {
    if (words_.empty()) return false;
    Block expected{};
    // Rebuilds what the peer's OwnConfirmation returns, using the key this side holds for the
    // peer's role.
    Hash(expected, {Text("VRLK confirm 1"), transcript_}, confirmPeer_.data());
    return sodium_memcmp(expected.data(), confirmation.data(), expected.size()) == 0;
}

std::optional<CallKeys> Agreement::TakeKeys() {
    std::optional<CallKeys> out = std::move(keys_);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would return one again.
    keys_.reset();
    return out;
}

std::string Agreement::Words() const {
    return words_;
}

} // namespace vorela::crypto
