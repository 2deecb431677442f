// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the playback fuzz target body in every test run: on its committed seed corpus (coded
// speech, plain PCM, partial blocks, the largest datagram) and on bytes of the sizes where
// blocks begin and end, up to the largest datagram.
#include <gtest/gtest.h>

#include "fuzz/corpus.h"
#include "fuzz/targets.h"

namespace vorela {
namespace {

TEST(PlaybackFuzz, SeedCorpusHoldsTheInvariants) {
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzPlayback, fuzz::SeedCorpus("playback")), "");
}

TEST(PlaybackFuzz, DrawnDatagramsHoldTheInvariants) {
    fuzz::Draw draw("");
    std::vector<fuzz::Bytes> inputs = fuzz::Mutants(draw, fuzz::SeedCorpus("playback"), 200);
    for (std::size_t size : {0, 1, 2, 64, 65, 66, 129, 130, 131, 319, 320, 321, 2048, 2049})
        inputs.push_back(draw.Raw(size));
    for (int i = 0; i < 100; ++i)
        inputs.push_back(draw.Raw(draw.Below(4096)));
    inputs.push_back(draw.Raw(fuzz::LargestUdpPayload - 1));
    inputs.push_back(draw.Raw(fuzz::LargestUdpPayload));
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzPlayback, inputs), "");
}

} // namespace
} // namespace vorela
