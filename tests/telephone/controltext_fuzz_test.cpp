// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the fuzz target bodies of tests/fuzz on a fixed set of inputs in every test run: the known
// control texts, mutants of them, marker-rich and raw random bytes, and every length up to the
// largest UDP payload. A libFuzzer build explores further; this keeps the invariants checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/corpus.h"
#include "fuzz/targets.h"
#include "telephone/controltext.h"

namespace vorela {
namespace {

using fuzz::Bytes;
using fuzz::LargestUdpPayload;
using Body = std::string (*)(const std::uint8_t*, std::size_t);

// Builds one shared list of byte strings from hand-picked seeds, random draws and long repeats,
// and hands it to the check bodies of the control text readers. A body returns an empty string
// when its reader behaved and a fault text otherwise. Inputs makes the list on first use, RunBody
// walks it for one body, and Describe puts the start of a failing input into the message. The seed
// corpus goes through the same bodies in a test of its own.
Bytes FromText(const AnsiString& text) {
    return {text.begin(), text.end()};
}

// Adds whole copies of unit while they fit, then fills up with its first character: head "I", unit
// "P1VZ" and size 10 give nine bytes and a closing 'P'.
Bytes Repeat(const AnsiString& head, const AnsiString& unit, std::size_t size) {
    AnsiString text = head;
    while (text.size() + unit.size() <= size)
        text += unit;
    text.resize(size, unit.empty() ? '\0' : unit.front());
    return FromText(text);
}

const std::vector<Bytes>& Inputs() {
    static const std::vector<Bytes> inputs = [] {
        const std::vector<Bytes> seeds = {
            BuildControlDatagram(BuildInvitation("192.0.2.7", 8000, Tverbinding::GSM610, false)),
            *ControlDatagramForText(AcceptedText),
            BuildControlDatagram(EndedText),
            FromText("Line|busy@"),
            FromText("^a~b|c@"),
            FromText("   IaP-5V12ZTF@"),
            FromText("I1.1.1.1I2.2.2.2P$1FV0ZFT"),
            FromText("I1.2.3.4@"),
            Bytes(150, 0),
            Bytes{},
        };
        // The zero byte inside is part of the alphabet, so the length is passed below; only the
        // literal's own terminator is taken off.
        static const char alphabet[] = "IPVZTF@~^|$xX0123456789 -+.\t\0\x7F\x80\xE9\xFF";
        fuzz::Draw draw(AnsiString(alphabet, sizeof alphabet - 1));
        std::vector<Bytes> all = seeds;
        for (int i = 0; i < 2000; ++i) {
            // A copy, so that mutating it leaves the seed intact for later rounds.
            Bytes b = seeds[draw.Below(seeds.size())];
            draw.Mutate(b);
            all.push_back(std::move(b));
        }
        // Lengths up to 300 fall on both sides of the 150 bytes of a control datagram.
        for (int i = 0; i < 1500; ++i)
            all.push_back(draw.Text(draw.Below(301)));
        for (int i = 0; i < 300; ++i)
            all.push_back(draw.Raw(draw.Below(2049)));
        for (std::size_t size :
             {std::size_t{1}, std::size_t{149}, std::size_t{150}, std::size_t{151},
              std::size_t{2048}, std::size_t{2049}, LargestUdpPayload - 1, LargestUdpPayload}) {
            all.push_back(draw.Text(size));
            all.push_back(draw.Raw(size));
        }
        // Long texts that keep the invitation reader in its fields to the very end.
        all.push_back(Repeat("I", "P1VZ", LargestUdpPayload));
        all.push_back(Repeat("I", "P VZ", LargestUdpPayload));
        all.push_back(Repeat("I", "P0VZT", LargestUdpPayload));
        all.push_back(Repeat("IaP", " ", LargestUdpPayload));
        all.push_back(Repeat("IaP1V2Z", "T", LargestUdpPayload));
        // With no 'I' in them, this text and the next load the marker scan and the skipping of
        // blanks instead.
        all.push_back(Repeat("", "^~|", LargestUdpPayload));
        all.push_back(Repeat("", " ", LargestUdpPayload));
        return all;
    }();
    return inputs;
}

std::string Describe(const Bytes& input) {
    std::string text = std::to_string(input.size()) + " bytes:";
    for (std::size_t i = 0; i < input.size() && i < 48; ++i) {
        // Holds a blank, two hex digits and the terminator, which is enough for any 8-bit value.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", input[i]);
        text += hex;
    }
    return text;
}

void RunBody(Body body) {
    int faults = 0;
    for (const Bytes& input : Inputs()) {
        const std::string fault = body(input.data(), input.size());
        // Counts all faults but prints the first five, so that one broken rule does not flood the
        // log with thousands of inputs.
        if (!fault.empty() && ++faults <= 5)
            ADD_FAILURE() << fault << "\n  input " << Describe(input);
    }
    EXPECT_EQ(faults, 0);
}

TEST(ControlTextFuzz, InputsReachEveryLength) {
    std::size_t longest = 0, empty = 0;
    for (const Bytes& input : Inputs()) {
        longest = std::max(longest, input.size());
        empty += input.empty();
    }
    EXPECT_EQ(longest, LargestUdpPayload);
    EXPECT_GT(empty, 0u);
    EXPECT_GT(Inputs().size(), 3000u);
}

TEST(ControlTextFuzz, SeedCorpusHoldsEveryReadersInvariants) {
    const auto seeds = fuzz::SeedCorpus("control_text");
    for (Body body : {fuzz::FuzzParseInvitation, fuzz::FuzzScanControlText, fuzz::FuzzIsInvitation})
        EXPECT_EQ(fuzz::FirstFault(body, seeds), "");
}

TEST(ControlTextFuzz, ParseInvitationHoldsItsInvariants) {
    RunBody(fuzz::FuzzParseInvitation);
}

TEST(ControlTextFuzz, ScanControlTextHoldsItsInvariants) {
    RunBody(fuzz::FuzzScanControlText);
}

TEST(ControlTextFuzz, IsInvitationHoldsItsInvariants) {
    RunBody(fuzz::FuzzIsInvitation);
}

} // namespace
} // namespace vorela
