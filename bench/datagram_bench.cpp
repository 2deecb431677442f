// SPDX-License-Identifier: GPL-3.0-or-later
// Per-datagram costs. A call moves about 25 GSM blocks each way per second; these figures show
// how far below that budget coding, playing out and parsing stay.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORELA_BENCH=ON
//   cmake --build build-bench --target vorela_bench && build-bench/bench/vorela_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/wave/coder.h"
#include "telephone/controltext.h"
#include "telephone/pingtext.h"
#include "voice/playout.h"

namespace {

using namespace vorela;

wave::WAVEFORMATEX GsmFormat() {
    return {wave::WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2};
}

// The GSM record with its two extra bytes (320 samples per block).
struct GsmRecord {
    wave::WAVEFORMATEX format = GsmFormat();
    std::uint16_t samplesPerBlock = 320;
};

std::vector<std::uint8_t> ToneBlock() {
    std::vector<std::uint8_t> pcm(wave::GsmSamplesPerBlock * 2);
    for (std::size_t i = 0; i < wave::GsmSamplesPerBlock; ++i) {
        auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

void GsmEncodeBlock(benchmark::State& state) {
    GsmRecord record;
    auto coder = wave::MakeCoder(&record.format);
    const auto pcm = ToneBlock();
    std::vector<std::uint8_t> block(wave::GsmBlockBytes);
    for (auto _ : state) {
        coder->Encode(pcm.data(), 1, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GsmEncodeBlock);

void GsmDecodeBlock(benchmark::State& state) {
    GsmRecord record;
    auto coder = wave::MakeCoder(&record.format);
    const auto pcm = ToneBlock();
    std::vector<std::uint8_t> block(wave::GsmBlockBytes), out(pcm.size());
    coder->Encode(pcm.data(), 1, block.data());
    for (auto _ : state) {
        coder->Decode(block.data(), 1, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GsmDecodeBlock);

// One decoded block through the playout: pushed as it arrives, pulled 10 ms at a time; every
// fifth block is lost, so a fifth of the pulls fill in. One iteration is one block's 40 ms.
void PlayoutBlock(benchmark::State& state) {
    voice::Playout playout(8000, 1);
    const auto pcm = ToneBlock();
    std::vector<std::int16_t> samples(wave::GsmSamplesPerBlock), out(80);
    std::memcpy(samples.data(), pcm.data(), pcm.size());
    auto now = std::chrono::steady_clock::time_point{};
    std::uint64_t block = 0;
    for (auto _ : state) {
        if (++block % 5 != 0) playout.Push(samples.data(), samples.size(), now);
        for (int i = 0; i < 4; ++i) {
            now += std::chrono::milliseconds(10);
            playout.Pull(out.data(), out.size(), now);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlayoutBlock);

void ParseInvitationDatagram(benchmark::State& state) {
    const auto datagram =
        BuildControlDatagram(BuildInvitation("192.0.2.7", 8000, Tverbinding::GSM610, false));
    const AnsiString text(datagram.begin(), datagram.end());
    const InvitationFields start{"127.0.0.1", 8000, 2, false, {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseInvitation(text, start));
}
BENCHMARK(ParseInvitationDatagram);

void ScanEndedDatagram(benchmark::State& state) {
    const auto datagram = BuildControlDatagram(EndedText);
    const AnsiString text(datagram.begin(), datagram.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(ScanControlText(text));
}
BENCHMARK(ScanEndedDatagram);

void ScanPingRequest(benchmark::State& state) {
    std::vector<std::uint8_t> area(40, 0);
    const char request[] = "I10.0.0.1P8000V2Q8001AFOF@";
    std::memcpy(area.data(), request, sizeof request - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(ScanPing(area.data(), area.size()));
}
BENCHMARK(ScanPingRequest);

} // namespace
