// SPDX-License-Identifier: GPL-3.0-or-later
// The key agreement as pure functions: both sides end with the same keys and words, each
// direction with a key of its own; what a man in the middle or a liar sends is refused or
// shows in the words; and the parser takes exactly the five messages.
#include <gtest/gtest.h>

#include "crypto/agreement.h"
#include "crypto/sealing.h"

namespace vorela::crypto {
namespace {

// The whole exchange between two honest sides; returns both sides' keys.
struct Agreed {
    CallKeys caller;
    CallKeys callee;
};
std::optional<Agreed> Agree(Agreement& caller, Agreement& callee) {
    if (!callee.TakeCommitment(Agreement::CommitmentTo(caller.PublicKey()))) return std::nullopt;
    if (!caller.Derive(callee.PublicKey())) return std::nullopt;
    if (!callee.Derive(caller.PublicKey())) return std::nullopt;
    if (!callee.PeerConfirmationIs(caller.OwnConfirmation())) return std::nullopt;
    if (!caller.PeerConfirmationIs(callee.OwnConfirmation())) return std::nullopt;
    auto a = caller.TakeKeys();
    auto b = callee.TakeKeys();
    if (!a || !b) return std::nullopt;
    return Agreed{std::move(*a), std::move(*b)};
}

bool Opens(const SecretKey& sealKey, const SecretKey& openKey) {
    Sealer sealer(sealKey, 150);
    Opener opener(openKey);
    const std::vector<std::uint8_t> plain(81, 0x5A);
    return opener.Open(*sealer.Seal(plain)).has_value();
}

TEST(Agreement, BothSidesHoldTheSameKeysAndWords) {
    ASSERT_TRUE(Ready());
    Agreement caller(Role::Caller), callee(Role::Callee);
    auto agreed = Agree(caller, callee);
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->caller.words, agreed->callee.words);
    ASSERT_EQ(agreed->caller.words.size(), 4u);
    for (char c : agreed->caller.words)
        EXPECT_NE(std::string(WordAlphabet).find(c), std::string::npos) << c;
    EXPECT_TRUE(Opens(agreed->caller.send, agreed->callee.receive));
    EXPECT_TRUE(Opens(agreed->callee.send, agreed->caller.receive));
    // One key per direction: a side cannot open what it sealed itself (a reflection).
    EXPECT_FALSE(Opens(agreed->caller.send, agreed->caller.receive));
    EXPECT_FALSE(Opens(agreed->callee.send, agreed->callee.receive));
}

TEST(Agreement, EveryCallHasFreshKeys) {
    Agreement a1(Role::Caller), b1(Role::Callee), a2(Role::Caller), b2(Role::Callee);
    EXPECT_NE(a1.PublicKey(), a2.PublicKey());
    auto first = Agree(a1, b1);
    auto second = Agree(a2, b2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(Opens(first->caller.send, second->callee.receive));
}

TEST(Agreement, AManInTheMiddleShowsInTheWords) {
    // He answers each side's offer with keys of his own: two agreements, one with each side.
    Agreement caller(Role::Caller), callee(Role::Callee);
    Agreement towardsCaller(Role::Callee), towardsCallee(Role::Caller);
    auto left = Agree(caller, towardsCaller);
    auto right = Agree(towardsCallee, callee);
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->caller.words, left->callee.words); // he can read each half...
    // ...but the two people read different words (equal by a chance of 1 in 2^20).
    EXPECT_NE(left->caller.words, right->callee.words);
}

TEST(Agreement, RefusesKeysAndConfirmationsThatDoNotFit) {
    Agreement caller(Role::Caller), callee(Role::Callee), other(Role::Caller);
    // A Reveal before any commitment, and one whose key is not the committed one.
    EXPECT_FALSE(callee.Derive(caller.PublicKey()));
    ASSERT_TRUE(callee.TakeCommitment(Agreement::CommitmentTo(caller.PublicKey())));
    EXPECT_FALSE(callee.TakeCommitment(Agreement::CommitmentTo(other.PublicKey())));
    EXPECT_FALSE(callee.Derive(other.PublicKey()));
    // A key of low order (all zeros): its product is known to anyone.
    Agreement lone(Role::Caller);
    EXPECT_FALSE(lone.Derive(Block{}));
    // Confirmations: the other side's, never one's own, never a made-up one.
    ASSERT_TRUE(caller.Derive(callee.PublicKey()));
    ASSERT_TRUE(callee.Derive(caller.PublicKey()));
    EXPECT_TRUE(callee.PeerConfirmationIs(caller.OwnConfirmation()));
    EXPECT_FALSE(callee.PeerConfirmationIs(callee.OwnConfirmation()));
    EXPECT_FALSE(callee.PeerConfirmationIs(Block{}));
    Block changed = caller.OwnConfirmation();
    changed[31] ^= 1;
    EXPECT_FALSE(callee.PeerConfirmationIs(changed));
    // Once derived, the keys stay: a second key is not taken.
    EXPECT_FALSE(caller.Derive(other.PublicKey()));
}

TEST(Handshake, EachKindRoundTrips) {
    Block value{}, confirmation{};
    value.fill(0x11);
    confirmation.fill(0x22);
    const HandshakeMessage messages[] = {
        {HandshakeKind::Hello, {}, {}},
        {HandshakeKind::Commit, value, {}},
        {HandshakeKind::Key, value, {}},
        {HandshakeKind::Reveal, value, confirmation},
        {HandshakeKind::Confirm, {}, confirmation},
    };
    for (const auto& m : messages) {
        const auto bytes = EncodeHandshake(m);
        EXPECT_EQ(bytes.size(), HandshakeSize);
        const auto back = ParseHandshake(bytes);
        ASSERT_TRUE(back) << static_cast<int>(m.kind);
        EXPECT_EQ(*back, m);
    }
}

TEST(Handshake, RefusesAnythingElse) {
    Block value{};
    value.fill(0x11);
    const auto good = EncodeHandshake({HandshakeKind::Key, value, {}});
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t byte;
    } const cases[] = {
        {"magic", 0, 'v'},       {"magic, last", 3, 'k'},
        {"version", 4, 2},       {"kind 0", 5, 0},
        {"kind 6", 5, 6},        {"reserved", 6, 1},
        {"reserved, 2nd", 7, 1}, {"confirmation in a Key", 40, 1},
    };
    for (const auto& c : cases) {
        auto bad = good;
        bad[c.at] = c.byte;
        EXPECT_FALSE(ParseHandshake(bad)) << c.what;
    }
    EXPECT_FALSE(ParseHandshake(std::span(good).first(HandshakeSize - 1)));
    std::vector<std::uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    EXPECT_FALSE(ParseHandshake(longer));
    // The value must be there exactly where a kind has one.
    EXPECT_FALSE(ParseHandshake(EncodeHandshake({HandshakeKind::Key, {}, {}})));
    EXPECT_FALSE(ParseHandshake(EncodeHandshake({HandshakeKind::Hello, value, {}})));
    EXPECT_FALSE(ParseHandshake(EncodeHandshake({HandshakeKind::Confirm, value, value})));
}

} // namespace
} // namespace vorela::crypto
