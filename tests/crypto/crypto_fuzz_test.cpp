// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the handshake and sealed-datagram fuzz target bodies in every test run: on their
// committed seed corpora, on mutants of them, and on inputs of every size around theirs.
#include <gtest/gtest.h>

#include "crypto/agreement.h"
#include "fuzz/corpus.h"
#include "fuzz/targets.h"

namespace vorela {
namespace {

TEST(CryptoFuzz, SeedCorporaHoldTheInvariants) {
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzHandshake, fuzz::SeedCorpus("handshake")), "");
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzOpenSealed, fuzz::SeedCorpus("open_sealed")), "");
}

TEST(CryptoFuzz, DrawnInputsHoldTheInvariants) {
    // The magic, the version and the kinds, so that many drawn inputs parse.
    fuzz::Draw draw(std::string("VRLK\x01\x02\x03\x04\x05\0\0", 11));
    auto handshakes = fuzz::Mutants(draw, fuzz::SeedCorpus("handshake"), 2000);
    for (std::size_t size = 0; size <= 2 * crypto::HandshakeSize; ++size)
        handshakes.push_back(draw.Text(size));
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzHandshake, handshakes), "");

    auto sealed = fuzz::Mutants(draw, fuzz::SeedCorpus("open_sealed"), 2000);
    for (std::size_t size = 0; size <= 200; ++size)
        sealed.push_back(draw.Raw(size));
    sealed.push_back(draw.Raw(2048));
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzOpenSealed, sealed), "");
}

} // namespace
} // namespace vorela
