// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the whole-telephone fuzz target body in every test run: on its committed seed scripts (a
// call answered and ended, a call placed, a stranger trying to end one, a bad invitation, a
// failing device, a ping) and on scripts drawn from them.
#include <gtest/gtest.h>

#include "fuzz/corpus.h"
#include "fuzz/targets.h"

namespace vorela {
namespace {

TEST(TelephoneFuzz, SeedScriptsHoldTheInvariants) {
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzTelephone, fuzz::SeedCorpus("telephone")), "");
}

TEST(TelephoneFuzz, DrawnScriptsHoldTheInvariants) {
    fuzz::Draw draw(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09I@~^|PVZ", 18));
    std::vector<fuzz::Bytes> inputs = fuzz::Mutants(draw, fuzz::SeedCorpus("telephone"), 150);
    for (int i = 0; i < 50; ++i)
        inputs.push_back(draw.Raw(draw.Below(600)));
    EXPECT_EQ(fuzz::FirstFault(fuzz::FuzzTelephone, inputs), "");
}

} // namespace
} // namespace vorela
