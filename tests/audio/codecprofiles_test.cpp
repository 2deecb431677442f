// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio/codecprofiles.h"

namespace vorela {
namespace {

// Checks the format block of each codec kind byte by byte. Record builds the expected header, Head
// copies the front of a real block, and the two are compared for MakeCodecFormat, which fills a
// block in place, and for CodecProfile, which returns one or nothing. Other tests pin the block's
// layout and that a refused kind changes nothing.
std::vector<std::uint8_t> Head(const TCodecFormat& f, std::size_t n) {
    return {f.Bytes(), f.Bytes() + n};
}

// Little-endian record bytes of one profile row.
std::vector<std::uint8_t> Record(std::uint16_t tag, std::uint32_t rate, std::uint32_t bytesPerSec,
                                 std::uint16_t align, std::uint16_t bits, std::uint16_t cbSize) {
    std::vector<std::uint8_t> out;
    // Writes the low n bytes of v, lowest first: put(8000, 4) gives 40 1F 00 00.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(tag, 2);
    put(1, 2); // mono
    put(rate, 4);
    put(bytesPerSec, 4);
    put(align, 2);
    put(bits, 2);
    // Ends the header at 18 bytes; any bytes that cbSize announces are added by the caller.
    put(cbSize, 2);
    return out;
}

TEST(CodecProfiles, Gsm610BlockReadsAsPublished) {
    TCodecFormat f{};
    MakeCodecFormat(Tverbinding::GSM610, f);
    EXPECT_EQ(Head(f, 20), (std::vector<std::uint8_t>{0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00,
                                                      0x00, 0x59, 0x06, 0x00, 0x00, 0x41, 0x00,
                                                      0x00, 0x00, 0x02, 0x00, 0x40, 0x01}));
}

TEST(CodecProfiles, EveryKindFillsItsRecordAndNothingElse) {
    struct Case {
        Tverbinding kind;
        std::vector<std::uint8_t> bytes; // the format's own bytes
    };
    auto gsm = Record(49, 8000, 1625, 65, 0, 2);
    // The two bytes that cbSize 2 announces, making this record 20 bytes long.
    gsm.insert(gsm.end(), {0x40, 0x01});
    const Case cases[] = {
        {Tverbinding::LERNOUT4, Record(4353, 8000, 600, 12, 16, 0)},
        {Tverbinding::PCM8, Record(1, 8000, 8000, 1, 8, 0)},
        {Tverbinding::GSM610, gsm},
        {Tverbinding::PCM22, Record(1, 22050, 22050, 1, 8, 0)},
        {Tverbinding::PCM11, Record(1, 11025, 11025, 1, 8, 0)},
        {Tverbinding::LERNOUT8, Record(4354, 8000, 1850, 37, 16, 0)},
    };
    for (const auto& c : cases) {
        TCodecFormat f;
        // A marker in every byte, so that a write beyond the format's own bytes shows up below.
        std::fill(f.Bytes(), f.Bytes() + TCodecFormat::Size, 0xEE);
        MakeCodecFormat(c.kind, f);
        EXPECT_EQ(Head(f, c.bytes.size()), c.bytes) << int(c.kind);
        for (std::size_t i = c.bytes.size(); i < TCodecFormat::Size; ++i)
            ASSERT_EQ(f.Bytes()[i], 0xEE) << "kind " << int(c.kind) << " wrote byte " << i;

        auto profile = CodecProfile(c.kind);
        ASSERT_TRUE(profile);
        EXPECT_EQ(Head(*profile, c.bytes.size()), c.bytes);
    }
}

TEST(CodecProfiles, RecordViewAndBytesAreTheSameBlock) {
    TCodecFormat f = *CodecProfile(Tverbinding::LERNOUT8);
    EXPECT_EQ(f.format.nAvgBytesPerSec, 1850u);
    EXPECT_EQ(f.format.nBlockAlign, 37);
    // Byte 12 is the low byte of nBlockAlign, after fields of 2, 2, 4 and 4 bytes; the high byte
    // stays 0, so the field reads 38.
    f.Bytes()[12] = 38;
    EXPECT_EQ(f.format.nBlockAlign, 38);
    // The extra bytes start right after the 18-byte header, so extra[110] is byte 128 of the
    // block.
    f.extra[110] = 0x5A;
    EXPECT_EQ(f.Bytes()[128], 0x5A);

    TCodecFormat copy = f;
    EXPECT_TRUE(copy == f);
    copy.extra[110] = 0; // a byte past the format's length still counts for a whole-block copy
    EXPECT_FALSE(copy == f);
}

TEST(CodecProfiles, KindsWithoutAProfileAreRefused) {
    for (int ordinal : {6, 7, 9, 255}) {
        const auto kind = static_cast<Tverbinding>(ordinal);
        EXPECT_FALSE(CodecProfile(kind)) << ordinal;
        // Starts from a filled block, so that clearing or partly writing it before the throw would
        // be noticed.
        TCodecFormat f = *CodecProfile(Tverbinding::PCM8);
        const TCodecFormat before = f;
        EXPECT_THROW(MakeCodecFormat(kind, f), Exception) << ordinal;
        EXPECT_TRUE(f == before) << "a refused kind must leave the block alone";
    }
}

} // namespace
} // namespace vorela
