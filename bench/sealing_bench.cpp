// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of a private call per datagram: sealing a GSM block on its way out and opening it on
// its way in (ChaCha20-Poly1305 with the replay window), and the key agreement once per call.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/agreement.h"
#include "crypto/sealing.h"

namespace {

using namespace vorela::crypto;

SecretKey Key() {
    std::array<std::uint8_t, KeyBytes> bytes{};
    bytes.fill(7);
    return SecretKey(bytes);
}

void SealGsmBlock(benchmark::State& state) {
    Sealer sealer(Key(), 150);
    const std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x55);
    for (auto _ : state)
        benchmark::DoNotOptimize(sealer.Seal(block));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SealGsmBlock)->Arg(65)->Arg(150)->Arg(400);

void SealAndOpenGsmBlock(benchmark::State& state) {
    Sealer sealer(Key(), 150);
    Opener opener(Key());
    const std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x55);
    for (auto _ : state) {
        const auto sealed = sealer.Seal(block);
        benchmark::DoNotOptimize(opener.Open(*sealed));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SealAndOpenGsmBlock)->Arg(65)->Arg(150)->Arg(400);

void RefuseForgedDatagram(benchmark::State& state) {
    Opener opener(Key());
    std::vector<std::uint8_t> forged(65 + SealOverhead, 0x33);
    for (auto _ : state)
        benchmark::DoNotOptimize(opener.Open(forged));
}
BENCHMARK(RefuseForgedDatagram);

void AgreeKeysOncePerCall(benchmark::State& state) {
    for (auto _ : state) {
        Agreement caller(Role::Caller), callee(Role::Callee);
        callee.TakeCommitment(Agreement::CommitmentTo(caller.PublicKey()));
        caller.Derive(callee.PublicKey());
        callee.Derive(caller.PublicKey());
        benchmark::DoNotOptimize(callee.PeerConfirmationIs(caller.OwnConfirmation()));
    }
}
BENCHMARK(AgreeKeysOncePerCall);

} // namespace

BENCHMARK_MAIN();
