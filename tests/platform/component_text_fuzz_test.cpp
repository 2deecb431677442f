// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the component text fuzz target body in every test run: on its committed seed corpus
// (stored texts of every property kind, the playback component and the convertor's format
// blocks) and on mutants of it.
#include <gtest/gtest.h>

#include "fuzz/corpus.h"
#include "fuzz/targets.h"

namespace vorela {
namespace {

TEST(ComponentTextFuzz, SeedCorpusHoldsTheInvariants) {
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzComponentText, fuzz::SeedCorpus("component_text")), "");
}

TEST(ComponentTextFuzz, MutantsHoldTheInvariants) {
    static const char alphabet[] = "= \n\r\t'#{}0123456789ABCDEFabcdef-+TrueFals$x\0\xFF";
    fuzz::Draw draw(std::string(alphabet, sizeof alphabet - 1));
    const auto inputs = fuzz::Mutants(draw, fuzz::SeedCorpus("component_text"), 3000);
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzComponentText, inputs), "");
}

} // namespace
} // namespace vorela
