// SPDX-License-Identifier: GPL-3.0-or-later
// What the unit tests feed the fuzz target bodies: the committed seed inputs of a target
// (corpus/<target>/) and inputs drawn from a fixed generator, so every run checks the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorela::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct SeedInput {
    std::string name; // the file's name, for messages
    Bytes bytes;
};

// Every file of the target's corpus folder, in name order; raises std::runtime_error when the
// folder is missing or empty, so a test cannot pass on no input.
std::vector<SeedInput> SeedCorpus(const std::string& target);

// Draws from std::mt19937 directly: its sequence is fixed by the standard, while the standard
// distributions may differ between libraries, so the inputs are the same everywhere.
class Draw {
public:
    // `alphabet`: the bytes the code under test reacts to, drawn most of the time.
    explicit Draw(std::string alphabet, std::uint32_t seed = 20250611)
        : alphabet_(std::move(alphabet)), engine_(seed) {}

    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : engine_() % bound; }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(engine_()); }
    // Mostly a byte of the alphabet, sometimes any byte.
    std::uint8_t TextByte();
    Bytes Text(std::size_t size);
    Bytes Raw(std::size_t size);
    // One to eight edits: a byte changed, inserted or removed, a piece repeated elsewhere (as a
    // fuzzer's cross-over would), or the end cut off.
    void Mutate(Bytes& b);

private:
    std::string alphabet_;
    std::mt19937 engine_;
};

using Body = std::string (*)(const std::uint8_t*, std::size_t);

// The body's fault on the first input it fails, with the input's name, or an empty text.
std::string FirstFault(Body body, const std::vector<SeedInput>& inputs);
// The same for drawn inputs, named by their size and first bytes.
std::string FirstFault(Body body, const std::vector<Bytes>& inputs);
// The seed inputs' bytes and `count` mutants of them.
std::vector<Bytes> Mutants(Draw& draw, const std::vector<SeedInput>& seeds, int count);

} // namespace vorela::fuzz
