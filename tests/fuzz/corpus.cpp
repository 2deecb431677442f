// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/corpus.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorela::fuzz {

// Supplies inputs for the fuzz bodies and runs the bodies over them. SeedCorpus reads the files,
// Mutants appends edited copies of randomly chosen seeds, and FirstFault stops at the first input
// for which the body returns text. The drawing functions share one engine in Draw, so adding,
// removing or reordering a draw changes the inputs that come after it.
std::vector<SeedInput> SeedCorpus(const std::string& target) {
    const std::filesystem::path folder = std::filesystem::path(VORELA_FUZZ_CORPUS_DIR) / target;
    std::vector<SeedInput> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.push_back(
            {entry.path().filename().string(),
             {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}});
    }
    if (inputs.empty()) throw std::runtime_error("no seed inputs in " + folder.string());
    // The order of directory entries is unspecified and Mutants picks seeds by index, so without
    // the sort the same draws could mutate different files elsewhere.
    std::sort(inputs.begin(), inputs.end(),
              [](const SeedInput& a, const SeedInput& b) { return a.name < b.name; });
    return inputs;
}

std::string FirstFault(Body body, const std::vector<SeedInput>& inputs) {
    for (const SeedInput& input : inputs) {
        const std::string fault = body(input.bytes.data(), input.bytes.size());
        if (!fault.empty()) return input.name + ": " + fault;
    }
    return {};
}

std::string FirstFault(Body body, const std::vector<Bytes>& inputs) {
    for (const Bytes& input : inputs) {
        const std::string fault = body(input.data(), input.size());
        if (fault.empty()) continue;
        std::string name = std::to_string(input.size()) + " bytes:";
        for (std::size_t i = 0; i < input.size() && i < 48; ++i) {
            // Room for a space, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", input[i]);
            name += hex;
        }
        name += ": ";
        name += fault;
        return name;
    }
    return {};
}

std::vector<Bytes> Mutants(Draw& draw, const std::vector<SeedInput>& seeds, int count) {
    std::vector<Bytes> all;
    // A negative count would become a huge size in the cast; here it reserves nothing extra, and
    // the mutant loop does not run.
    all.reserve(seeds.size() + static_cast<std::size_t>(std::max(count, 0)));
    for (const SeedInput& seed : seeds)
        all.push_back(seed.bytes);
    for (int i = 0; i < count; ++i) {
        Bytes b = seeds[draw.Below(seeds.size())].bytes;
        draw.Mutate(b);
        all.push_back(std::move(b));
    }
    return all;
}

std::uint8_t Draw::TextByte() {
    // One draw in eight takes any byte, as does an empty alphabet.
    return Below(8) == 0 || alphabet_.empty()
               ? Byte()
               : static_cast<std::uint8_t>(alphabet_[Below(alphabet_.size())]);
}

Bytes Draw::Text(std::size_t size) {
    Bytes b(size);
    for (auto& x : b)
        x = TextByte();
    return b;
}

Bytes Draw::Raw(std::size_t size) {
    Bytes b(size);
    for (auto& x : b)
        x = Byte();
    return b;
}

void Draw::Mutate(Bytes& b) {
    const std::size_t edits = 1 + Below(8);
    for (std::size_t e = 0; e < edits; ++e) {
        // May equal b.size(), a valid place to insert but not to change or erase, hence the checks
        // in cases 0 and 2.
        const std::size_t at = Below(b.size() + 1);
        switch (Below(5)) {
        case 0:
            if (at < b.size()) b[at] = TextByte();
            break;
        case 1:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), TextByte());
            break;
        case 2:
            if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 3: {
            // Up to 15 bytes, cut at the end: with 10 bytes and at 8, a draw of 12 gives 2. The
            // piece is copied out because a vector may not insert a range of itself.
            const std::size_t length = std::min(Below(16), b.size() - at);
            const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + length));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)), piece.begin(),
                     piece.end());
            break;
        }
        default:
            // Never grows b, as at is at most its size; 0 empties it.
            b.resize(at);
        }
    }
}

} // namespace vorela::fuzz
