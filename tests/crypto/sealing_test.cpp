// SPDX-License-Identifier: GPL-3.0-or-later
// The sealing layer as pure functions: what goes in comes out, every changed byte is refused,
// a counter opens once, the replay window's edges, the counter's end, and the one size a sealed
// datagram never has.
#include <gtest/gtest.h>

#include <numeric>

#include "crypto/sealing.h"

namespace vorela::crypto {
namespace {

// Drives Sealer, Opener and ReplayWindow directly. Counting byte patterns go through Seal, the
// datagram is kept whole or altered, and Open then has to give the bytes back or report the
// expected OpenFailure. The sealer's counter and the opener's replay state advance with use, so
// the tests build new objects wherever a verdict must not depend on earlier datagrams. ControlSize
// is handed to the sealers as the one length their output must avoid.
constexpr std::size_t ControlSize = 150;

// Equal seeds give equal keys: KeyOf(7) holds 7, 8, 9 and so on, and KeyOf(8) differs from it at
// each position.
SecretKey KeyOf(std::uint8_t seed) {
    std::array<std::uint8_t, KeyBytes> bytes{};
    std::iota(bytes.begin(), bytes.end(), seed);
    return SecretKey(bytes);
}

// Counts up from first and wraps in eight bits, so with the default start index 254 holds 255 and
// index 255 holds 0. Size 0 gives an empty vector.
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first = 1) {
    std::vector<std::uint8_t> out(size);
    std::iota(out.begin(), out.end(), first);
    return out;
}

struct Pair {
    Sealer sealer{KeyOf(7), ControlSize};
    Opener opener{KeyOf(7)};
};

TEST(Sealing, RoundTripsEverySizeAndNeverMakesTheControlSize) {
    Pair pair;
    // The range has to pass ControlSize - SealOverhead, the one plain size that needs padding. A
    // single pair serves all sizes, so each datagram carries a new counter.
    for (std::size_t size = 0; size <= 400; ++size) {
        const auto plain = Bytes(size);
        const auto sealed = pair.sealer.Seal(plain);
        ASSERT_TRUE(sealed) << size;
        EXPECT_NE(sealed->size(), ControlSize) << size;
        // A plain size of 150 - SealOverhead would give exactly 150 bytes, so one byte of padding
        // makes it 151; the neighbouring sizes get none.
        const std::size_t expected =
            size + SealOverhead == ControlSize ? size + SealOverhead + 1 : size + SealOverhead;
        EXPECT_EQ(sealed->size(), expected) << size;
        EXPECT_LE(sealed->size() - size, 40u) << size;
        const auto opened = pair.opener.Open(*sealed);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, plain) << size;
    }
}

TEST(Sealing, TheWireShowsNeitherTheBytesNorTheirRepetition) {
    Pair pair;
    const auto plain = Bytes(81);
    const auto first = *pair.sealer.Seal(plain);
    const auto second = *pair.sealer.Seal(plain);
    // Same plain bytes, different counters: nothing in common past the header.
    EXPECT_NE(std::vector(first.begin() + 8, first.end()),
              std::vector(second.begin() + 8, second.end()));
    EXPECT_EQ(std::search(first.begin(), first.end(), plain.begin(), plain.begin() + 8),
              first.end());
}

TEST(Sealing, RefusesAChangeInEveryRegion) {
    struct Case {
        const char* region;
        std::size_t offset; // from the start, or from the end when fromEnd
        bool fromEnd;
    };
    const Case cases[] = {
        {"counter, first byte (the padded flag's)", 0, false},
        {"counter, last byte", 7, false},
        {"body, first byte", 8, false},
        {"body, middle", 40, false},
        {"body, last byte", SealTagBytes + 1, true},
        {"tag, first byte", SealTagBytes, true},
        {"tag, last byte", 1, true},
    };
    for (const Case& c : cases) {
        Pair pair;
        const auto sealed = *pair.sealer.Seal(Bytes(81));
        // The lowest and the highest bit. At offset 0 the 0x80 flip sets the padded flag, while
        // 0x01 alters the counter itself.
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            auto changed = sealed;
            // Offsets from the end start at 1: 1 is the final byte, SealTagBytes the tag's first
            // and SealTagBytes + 1 the body's last.
            changed[c.fromEnd ? changed.size() - c.offset : c.offset] ^= flip;
            OpenFailure why{};
            EXPECT_FALSE(pair.opener.Open(changed, &why)) << c.region;
            EXPECT_EQ(why, OpenFailure::Forged) << c.region;
        }
        // A refusal changes nothing: the genuine datagram still opens.
        EXPECT_TRUE(pair.opener.Open(sealed)) << c.region;
    }
}

TEST(Sealing, RefusesWhatIsNotSealedByThisKeyInThisDirection) {
    Sealer sealer(KeyOf(7), ControlSize);
    const auto sealed = *sealer.Seal(Bytes(81));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        // Length is judged before the tag: one byte under SealOverhead is Malformed, while exactly
        // SealOverhead gets as far as the tag and is Forged.
        OpenFailure why;
    } const cases[] = {
        {"an empty datagram", {}, OpenFailure::Malformed},
        {"shorter than the overhead", Bytes(SealOverhead - 1), OpenFailure::Malformed},
        {"a plain sound datagram", Bytes(81), OpenFailure::Forged},
        {"the overhead alone, made up", Bytes(SealOverhead), OpenFailure::Forged},
        {"cut short by a byte", std::vector(sealed.begin(), sealed.end() - 1), OpenFailure::Forged},
    };
    for (const auto& c : cases) {
        Opener opener(KeyOf(7));
        OpenFailure why{};
        EXPECT_FALSE(opener.Open(c.datagram, &why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    Opener otherKey(KeyOf(8));
    EXPECT_FALSE(otherKey.Open(sealed));

    // "Padded" with nothing to strip: refused before the tag is even looked at.
    auto padded = Bytes(SealOverhead);
    // The same bytes with 0x01 in front were Forged above; the flag changes the reason, because
    // there is no body to strip from.
    padded[0] = 0x80;
    Opener opener(KeyOf(7));
    OpenFailure why{};
    EXPECT_FALSE(opener.Open(padded, &why));
    EXPECT_EQ(why, OpenFailure::Malformed);
}

TEST(Sealing, OpensEachCounterOnceInAnyOrderWithinTheWindow) {
    Pair pair;
    std::vector<std::vector<std::uint8_t>> sealed;
    sealed.reserve(5);
    for (int i = 0; i < 5; ++i)
        sealed.push_back(*pair.sealer.Seal(Bytes(33)));
    for (int i : {2, 0, 4, 1, 3})
        EXPECT_TRUE(pair.opener.Open(sealed[i])) << i;
    // All five counters are still inside the window, so a repeat is Replayed and not TooOld.
    for (int i = 0; i < 5; ++i) {
        OpenFailure why{};
        EXPECT_FALSE(pair.opener.Open(sealed[i], &why)) << i;
        EXPECT_EQ(why, OpenFailure::Replayed) << i;
    }
}

TEST(ReplayWindowTest, Edges) {
    // Must exceed WindowSize, so that Top - WindowSize does not wrap and counter 0 is already too
    // old.
    constexpr std::uint64_t Top = 1000;
    struct Case {
        std::uint64_t counter;
        ReplayWindow::Verdict verdict;
    } const cases[] = {
        {Top, ReplayWindow::Verdict::Replayed},
        {Top + 1, ReplayWindow::Verdict::Fresh},
        {Top + 1000000, ReplayWindow::Verdict::Fresh},
        {Top - 1, ReplayWindow::Verdict::Fresh},
        {Top - (ReplayWindow::WindowSize - 1), ReplayWindow::Verdict::Fresh},
        {Top - ReplayWindow::WindowSize, ReplayWindow::Verdict::TooOld},
        {0, ReplayWindow::Verdict::TooOld},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        window.Accept(Top);
        EXPECT_EQ(window.Check(c.counter), c.verdict) << c.counter;
        if (c.verdict != ReplayWindow::Verdict::Fresh) continue;
        window.Accept(c.counter);
        EXPECT_EQ(window.Check(c.counter), ReplayWindow::Verdict::Replayed) << c.counter;
        // Accepting a higher counter may push Top out: 1001 keeps it in the window, 1001000 leaves
        // it far behind. A lower counter does not move the window.
        EXPECT_EQ(window.Check(Top), c.counter > Top + ReplayWindow::WindowSize - 1
                                         ? ReplayWindow::Verdict::TooOld
                                         : ReplayWindow::Verdict::Replayed)
            << c.counter;
    }
}

TEST(ReplayWindowTest, AJumpForgetsWhatFallsOutAndKeepsWhatStaysIn) {
    ReplayWindow window;
    window.Accept(10);
    window.Accept(12);
    window.Accept(12 + 63); // 12 is now at the window's far edge; 10 behind it
    EXPECT_EQ(window.Check(12), ReplayWindow::Verdict::Replayed);
    EXPECT_EQ(window.Check(11), ReplayWindow::Verdict::TooOld);
    EXPECT_EQ(window.Check(13), ReplayWindow::Verdict::Fresh);
    // The window slides from 12..75 to 13..76, dropping 12 alone. 13 is still Fresh after the
    // earlier Check, since only Accept records a counter.
    window.Accept(12 + 64);
    EXPECT_EQ(window.Check(12), ReplayWindow::Verdict::TooOld);
    EXPECT_EQ(window.Check(13), ReplayWindow::Verdict::Fresh);
    EXPECT_EQ(window.Check(12 + 63), ReplayWindow::Verdict::Replayed);
}

TEST(Sealing, StopsAtTheCountersEndRatherThanReuseANonce) {
    Pair pair;
    pair.sealer.SkipTo(MaxSealCounter - 1);
    const auto lastButOne = pair.sealer.Seal(Bytes(10));
    const auto last = pair.sealer.Seal(Bytes(10));
    ASSERT_TRUE(lastButOne);
    ASSERT_TRUE(last);
    EXPECT_FALSE(pair.sealer.Seal(Bytes(10)));
    // Asked twice, to show that the refusal lasts and the counter does not wrap round to 0.
    EXPECT_FALSE(pair.sealer.Seal(Bytes(10)));
    // The last counter's header keeps the padded flag clear.
    EXPECT_EQ((*last)[0], 0x7F);
    EXPECT_TRUE(pair.opener.Open(*lastButOne));
    EXPECT_TRUE(pair.opener.Open(*last));
}

TEST(Sealing, AWipedKeySealsAndOpensNothing) {
    Pair pair;
    // Sealed before the wipe and never opened, so the refusal below comes from the cleared key and
    // not from forgery or replay.
    const auto sealed = *pair.sealer.Seal(Bytes(10));
    pair.sealer.Clear();
    pair.opener.Clear();
    EXPECT_FALSE(pair.sealer.Seal(Bytes(10)));
    OpenFailure why{};
    EXPECT_FALSE(pair.opener.Open(sealed, &why));
    EXPECT_EQ(why, OpenFailure::Cleared);
}

} // namespace
} // namespace vorela::crypto
