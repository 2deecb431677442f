// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the ping fuzz target body in every test run: on its committed seed corpus, on mutants
// of it, and on marker-rich bytes of every length around the ping sizes and far beyond.
#include <gtest/gtest.h>

#include "fuzz/corpus.h"
#include "fuzz/targets.h"
#include "telephone/pingtext.h"

namespace vorela {
namespace {

TEST(PingFuzz, SeedCorpusHoldsTheInvariants) {
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzPing, fuzz::SeedCorpus("ping")), "");
}

TEST(PingFuzz, DrawnInputsHoldTheInvariants) {
    static const char alphabet[] = "IQ;.0123456789PVAFOT@ -\0\xFF";
    fuzz::Draw draw(std::string(alphabet, sizeof alphabet - 1));
    std::vector<fuzz::Bytes> inputs = fuzz::Mutants(draw, fuzz::SeedCorpus("ping"), 3000);
    for (std::size_t size = 0; size <= std::size_t{2} * MaxPingSize; ++size)
        for (int i = 0; i < 20; ++i)
            inputs.push_back(draw.Text(size));
    inputs.push_back(draw.Text(2048));
    inputs.push_back(draw.Raw(fuzz::LargestUdpPayload));
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzPing, inputs), "");
}

} // namespace
} // namespace vorela
