// SPDX-License-Identifier: GPL-3.0-or-later
// The voice processing's cost and its delay: echo cancellation, noise suppression and level
// control on one second of sound per iteration, as the sound driver feeds them (the speaker's
// sound and the microphone's in 10 ms fragments, the far side talking, its echo coming back
// 30 ms later and 6 dB down, someone talking here).
//
//   percent_of_a_core  the share of one core the processing takes while sound flows
//   added_delay_ms     how much later the talker's voice leaves the processing than it came in:
//                      the library's own (whole chunks come back at once)
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORELA_BENCH=ON
//   cmake --build build-bench --target vorela_voiceprocessing_bench
//   build-bench/bench/vorela_voiceprocessing_bench
#include <benchmark/benchmark.h>

#include "voice/voiceprocessing.h"
#include "voice_room.h"

namespace {

using namespace vorela;

// The lag, in ms, at which the processed talker lines up best with the recorded one.
double AddedDelayMs(int rate, std::uint16_t channels) {
    test::Room room;
    room.rate = rate;
    room.channels = channels;
    room.far = test::Signal(std::size_t(3 * rate), 0.0);
    room.near = test::VoiceTalk(rate, 3, -20, 3);
    voice::VoiceProcessing processing(rate, channels);
    const test::Recording r = RunRoom(room, &processing);
    std::size_t bestLag = 0;
    double best = -1;
    for (std::size_t lag = 0; lag < std::size_t(rate / 10); ++lag) {
        double dot = 0;
        for (auto i = static_cast<std::size_t>(rate); i < 2 * static_cast<std::size_t>(rate); ++i)
            dot += r.processed[0][i + lag] * r.raw[0][i];
        if (dot > best) best = dot, bestLag = lag;
    }
    return double(bestLag) * 1000.0 / rate;
}

void ProcessOneSecond(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    const auto fragment = static_cast<std::size_t>(rate / 100);
    const auto echo = static_cast<std::size_t>(rate) * 30 / 1000;
    const test::Signal far = test::NoiseTalk(rate, 10, -20, 1);
    const test::Signal near = test::VoiceTalk(rate, 10, -26, 2);
    std::vector<std::int16_t> speaker(far.size() * channels), microphone(far.size() * channels);
    for (std::size_t i = 0; i < far.size(); ++i)
        for (std::size_t c = 0; c < channels; ++c) {
            const double heard = (i >= echo ? 0.5 * far[i - echo] : 0.0) + near[i];
            speaker[i * channels + c] = static_cast<std::int16_t>(far[i] * 32767);
            microphone[i * channels + c] = static_cast<std::int16_t>(heard * 32767);
        }

    voice::VoiceProcessing processing(rate, channels);
    std::vector<std::int16_t> processed;
    processed.reserve(fragment * channels);
    std::size_t at = 0;
    for (auto _ : state) {
        for (int f = 0; f < 100; ++f) {
            if (at + fragment > far.size()) at = 0;
            const std::size_t offset = at * channels;
            processing.Render(speaker.data() + offset, fragment);
            processed.clear();
            processing.Capture(microphone.data() + offset, fragment, 40, processed);
            benchmark::DoNotOptimize(processed.data());
            at += fragment;
        }
    }
    // Each iteration is one second of sound: its time in seconds, in percent, is the share of
    // a core.
    state.counters["percent_of_a_core"] =
        benchmark::Counter(double(state.iterations()) / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["added_delay_ms"] = AddedDelayMs(rate, channels);
}
BENCHMARK(ProcessOneSecond)
    ->ArgNames({"rate", "channels"})
    ->Args({8000, 1})
    ->Args({11025, 1})
    ->Args({22050, 1})
    ->Args({22050, 2})
    ->Args({44100, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
