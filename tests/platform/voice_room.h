// SPDX-License-Identifier: GPL-3.0-or-later
// A room in memory for the voice processing: a loudspeaker whose sound comes back into the
// microphone some milliseconds later and some dB down, a person talking into the microphone,
// steady background noise, and a sound driver that hands both directions over in fragments of
// its own sizes and reports the path's delay the way the real one measures it. No sound server,
// no clock: everything is computed sample by sample.
//
// Signals are mono, in full-scale units (1.0 is the largest 16-bit sample), and speech-like
// where the processing needs it to be: noise suppression takes a steady tone for noise, so the
// talkers here talk in syllables.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "voice/voiceprocessing.h"

namespace vorela::test {

using Signal = std::vector<double>;

inline double FromDb(double db) {
    return std::pow(10.0, db / 20.0);
}
inline double PowerDb(double power) {
    return 10.0 * std::log10(power + 1e-30);
}

// Syllables: bursts of 120-320 ms with soft 20 ms edges, pauses of 40-160 ms between them.
inline Signal Syllables(int rate, double seconds, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> burstMs(120, 320), pauseMs(40, 160);
    Signal envelope(static_cast<std::size_t>(seconds * rate), 0.0);
    const auto edge = static_cast<std::size_t>(rate / 50);
    std::size_t at = 0;
    while (at < envelope.size()) {
        const std::size_t length = static_cast<std::size_t>(burstMs(random)) * rate / 1000;
        for (std::size_t i = 0; i < length && at + i < envelope.size(); ++i) {
            const std::size_t fromEdge = std::min(i, length - 1 - i);
            envelope[at + i] =
                fromEdge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * double(fromEdge) / edge);
        }
        at += length + static_cast<std::size_t>(pauseMs(random)) * rate / 1000;
    }
    return envelope;
}

// Scales `signal` so that its RMS over the loud parts (the syllables) is `dbfs`.
inline Signal AtLevel(Signal signal, const Signal& envelope, double dbfs) {
    double sum = 0, weight = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        sum += signal[i] * signal[i];
        weight += envelope[i] * envelope[i];
    }
    const double scale = FromDb(dbfs) / std::sqrt(sum / std::max(weight, 1.0));
    for (double& s : signal)
        s *= scale;
    return signal;
}

// Talk as a noise source would: noise in syllables, tilted towards the low frequencies the way
// a voice's spectrum is.
inline Signal NoiseTalk(int rate, double seconds, double dbfs, std::uint32_t seed) {
    const Signal envelope = Syllables(rate, seconds, seed);
    std::mt19937 random(seed + 1);
    std::normal_distribution<double> white(0.0, 1.0);
    Signal signal(envelope.size());
    double low = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double w = white(random);
        low = 0.7 * low + 0.3 * w;
        signal[i] = envelope[i] * (0.6 * low + 0.4 * w);
    }
    return AtLevel(std::move(signal), envelope, dbfs);
}

// A voice: a fundamental that glides between 110 and 190 Hz and its harmonics up to 3.4 kHz,
// shaped by two formants that move from vowel to vowel, one vowel a syllable, in syllables.
inline Signal VoiceTalk(int rate, double seconds, double dbfs, std::uint32_t seed) {
    const Signal envelope = Syllables(rate, seconds, seed);
    // First and second formant of a few vowels, in Hz.
    constexpr double vowels[][2] = {{730, 1090}, {270, 2290}, {530, 1840}, {570, 840},
                                    {300, 870},  {660, 1720}, {490, 1350}, {440, 1020}};
    std::mt19937 random(seed + 2);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(vowels) - 1);
    auto resonance = [](double hz, double centre) {
        const double bandwidth = 60 + 0.06 * centre;
        const double d = (hz - centre) / bandwidth;
        return 1.0 / std::sqrt(1.0 + d * d);
    };
    Signal signal(envelope.size());
    double phase = 0, f1 = vowels[0][0], f2 = vowels[0][1];
    std::size_t vowel = 0;
    bool inSyllable = false;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (envelope[i] > 0 && !inSyllable) vowel = pick(random);
        inSyllable = envelope[i] > 0;
        // The formants glide to the new vowel within about 30 ms.
        const double glide = 1.0 - std::exp(-1000.0 / (30.0 * rate));
        f1 += (vowels[vowel][0] - f1) * glide;
        f2 += (vowels[vowel][1] - f2) * glide;
        const double t = double(i) / rate;
        const double f0 = 150 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / rate;
        double s = 0;
        for (int k = 1; k * f0 < std::min(3400.0, rate / 2.0 - 200); ++k)
            s += std::sin(k * phase) * (resonance(k * f0, f1) + 0.7 * resonance(k * f0, f2)) / k;
        signal[i] = envelope[i] * s;
    }
    return AtLevel(std::move(signal), envelope, dbfs);
}

// A tone said in syllables.
inline Signal ToneTalk(int rate, double seconds, double hz, double dbfs, std::uint32_t seed) {
    const Signal envelope = Syllables(rate, seconds, seed);
    Signal signal(envelope.size());
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = envelope[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    return AtLevel(std::move(signal), envelope, dbfs);
}

// Steady white noise at an RMS of `dbfs`.
inline Signal SteadyNoise(int rate, double seconds, double dbfs, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, FromDb(dbfs));
    Signal signal(static_cast<std::size_t>(seconds * rate));
    for (double& s : signal)
        s = white(random);
    return signal;
}

// The power of the part of `signal` between `fromSecond` and `toSecond` that lies between
// `loHz` and `hiHz`, from averaged spectra of Hann-windowed blocks of 1024 samples.
inline double BandPower(const Signal& signal, int rate, double fromSecond, double toSecond,
                        double loHz, double hiHz) {
    constexpr std::size_t N = 1024;
    const auto from = static_cast<std::size_t>(fromSecond * rate);
    const std::size_t to = std::min(signal.size(), static_cast<std::size_t>(toSecond * rate));
    std::vector<std::complex<double>> x(N);
    double total = 0, windowPower = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / N);
        windowPower += w * w;
    }
    std::size_t blocks = 0;
    for (std::size_t start = from; start + N <= to; start += N / 2, ++blocks) {
        for (std::size_t i = 0; i < N; ++i)
            x[i] = signal[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / N));
        // In-place radix-2 transform.
        for (std::size_t i = 1, j = 0; i < N; ++i) {
            std::size_t bit = N >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j) std::swap(x[i], x[j]);
        }
        for (std::size_t len = 2; len <= N; len <<= 1) {
            const std::complex<double> step = std::polar(1.0, -2 * M_PI / double(len));
            for (std::size_t i = 0; i < N; i += len) {
                std::complex<double> w = 1;
                for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
                    const auto u = x[i + k], v = x[i + k + len / 2] * w;
                    x[i + k] = u + v;
                    x[i + k + len / 2] = u - v;
                }
            }
        }
        for (std::size_t k = 0; k <= N / 2; ++k) {
            const double hz = double(k) * rate / N;
            if (hz < loHz || hz > hiHz) continue;
            const double factor = (k == 0 || k == N / 2) ? 1.0 : 2.0;
            total += factor * std::norm(x[k]) / (windowPower * N);
        }
    }
    return blocks ? total / double(blocks) : 0.0;
}

inline double Power(const Signal& signal, int rate, double fromSecond, double toSecond) {
    return BandPower(signal, rate, fromSecond, toSecond, 0, rate);
}

// How much of `source` `out` holds from frame `from` to frame `to`, where `out` lags `source`
// by `shift` frames plus whatever lag from 0 to `maxLag` frames makes it hold most: 0 dB when
// it holds all of it, -6 dB for half of it. Sound that does not follow the source's waveform
// (noise, or the processing's comfort noise) does not count.
inline double ShareDb(const Signal& out, const Signal& source, std::size_t shift,
                      std::size_t maxLag, std::size_t from, std::size_t to) {
    double energy = 0;
    for (std::size_t i = from; i < to; ++i)
        energy += source[i - shift] * source[i - shift];
    double best = 0;
    for (std::size_t lag = 0; lag <= maxLag && to + lag <= out.size(); ++lag) {
        double dot = 0;
        for (std::size_t i = from; i < to; ++i)
            dot += out[i + lag] * source[i - shift];
        best = std::max(best, std::abs(dot));
    }
    return 20.0 * std::log10(std::max(best / std::max(energy, 1e-30), 1e-9));
}

// The sound path and what is said in the room. The speaker plays `far` (on every channel; the
// second one 2 dB quieter); the microphone hears the speaker `echoDb` down, `near`, `noise` and
// its own faint hiss (a real one is never digitally silent, and noise suppression would take
// a perfectly quiet room's first sounds for its noise).
struct Room {
    int rate = 8000;
    std::uint16_t channels = 1;
    Signal far, near, noise;
    double hissDb = -70;
    double echoDb = -6;
    // Later copies of the echo, as walls reflect it: milliseconds after the first, and gain.
    std::vector<std::pair<double, double>> reflections;
    // From handing a sample over to hearing it again in the microphone: the playback side's
    // share and the capture side's (the time from recording to the read callback).
    double playbackMs = 30;
    double captureMs = 5;
    // After this second, the playback side's share and the echo's loudness change, as when the
    // stream moves to another device.
    double changeSecond = 1e9;
    double changedPlaybackMs = 0;
    double changedEchoDb = 0;
    // Added to the figure the driver reports, and the most by which it jumps at random from
    // one fragment to the next around that (as a server's latency figures can).
    double reportErrorMs = 0;
    double reportJitterMs = 0;
    // The driver's fragment sizes in 10 ms-at-8-kHz units of frames, scaled to the rate: they
    // repeat in turn. The playback side keeps 10 ms ahead of what is heard.
    std::vector<std::size_t> renderFragments{80};
    std::vector<std::size_t> captureFragments{80};
    // Called before each capture fragment with the time (in frames) of its first frame.
    std::function<void(voice::VoiceProcessing&, std::size_t)> beforeCapture;
};

// What the microphone recorded and what the processing made of it, one signal per channel,
// frame for frame (the last partial chunk, still waiting inside, is silence).
struct Recording {
    std::vector<Signal> raw, processed;
};

inline Recording RunRoom(const Room& room, voice::VoiceProcessing* processing) {
    const std::size_t length = room.far.size();
    const std::size_t ch = room.channels;
    auto frames = [&](double ms) {
        return static_cast<long long>(std::llround(ms * room.rate / 1000));
    };
    auto scaled = [&](std::size_t size) {
        return std::max<std::size_t>(1, size * room.rate / 8000);
    };
    auto playbackAt = [&](long long t) {
        return t >= static_cast<long long>(room.changeSecond * room.rate)
                   ? frames(room.changedPlaybackMs)
                   : frames(room.playbackMs);
    };
    auto echoAt = [&](long long t) {
        return FromDb(t >= static_cast<long long>(room.changeSecond * room.rate)
                          ? room.changedEchoDb
                          : room.echoDb);
    };
    auto sample = [](const Signal& s, long long i) {
        return i >= 0 && i < static_cast<long long>(s.size()) ? s[static_cast<std::size_t>(i)]
                                                              : 0.0;
    };
    auto toPcm = [](double v) {
        return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
    };
    const double channelGain[2] = {1.0, FromDb(-2)};

    const Signal hiss = SteadyNoise(room.rate, double(length) / room.rate + 1, room.hissDb, 99);
    Recording out;
    out.raw.assign(ch, Signal(length));
    out.processed.assign(ch, Signal(length));
    std::vector<std::int16_t> fragment, processed;
    std::size_t given = 0; // frames the processing gave back
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    long long written = 0; // frames handed to the speaker
    std::size_t recorded = 0, renderTurn = 0, captureTurn = 0;
    while (recorded < length) {
        const std::size_t count =
            std::min(scaled(room.captureFragments[captureTurn++ % room.captureFragments.size()]),
                     length - recorded);
        const auto first = static_cast<long long>(recorded);
        const long long now = first + static_cast<long long>(count) + frames(room.captureMs);
        // The playback side asks for more until it is 10 ms ahead of what is heard.
        while (written + playbackAt(now) < now + frames(10)) {
            const std::size_t n =
                scaled(room.renderFragments[renderTurn++ % room.renderFragments.size()]);
            fragment.resize(n * ch);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < ch; ++c)
                    fragment[i * ch + c] = toPcm(
                        sample(room.far, written + static_cast<long long>(i)) * channelGain[c]);
            if (processing) processing->Render(fragment.data(), n);
            written += static_cast<long long>(n);
        }
        fragment.resize(count * ch);
        for (std::size_t i = 0; i < count; ++i) {
            const long long t = first + static_cast<long long>(i);
            double echo = sample(room.far, t - playbackAt(t));
            for (const auto& [ms, gain] : room.reflections)
                echo += gain * sample(room.far, t - playbackAt(t) - frames(ms));
            echo *= echoAt(t);
            for (std::size_t c = 0; c < ch; ++c) {
                const double v = echo * channelGain[c] + sample(room.near, t) +
                                 sample(room.noise, t) + hiss[static_cast<std::size_t>(t)];
                fragment[i * ch + c] = toPcm(v);
                out.raw[c][static_cast<std::size_t>(t)] = fragment[i * ch + c] / 32768.0;
            }
        }
        // The driver's figure: until a sample handed over now is heard, and since the first
        // frame of this fragment was recorded.
        const long long untilHeard = written + playbackAt(now) - now;
        const long long sinceRecorded = now - first;
        const int delayMs = static_cast<int>(
            std::lround(double(untilHeard + sinceRecorded) * 1000.0 / room.rate +
                        room.reportErrorMs + room.reportJitterMs * jitter(random)));
        processed.clear();
        if (processing) {
            if (room.beforeCapture) room.beforeCapture(*processing, recorded);
            processing->Capture(fragment.data(), count, delayMs, processed);
        } else {
            processed = fragment;
        }
        for (std::size_t i = 0; i < processed.size() / ch; ++i, ++given)
            for (std::size_t c = 0; c < ch; ++c)
                out.processed[c][given] = processed[i * ch + c] / 32768.0;
        recorded += count;
    }
    return out;
}

} // namespace vorela::test
