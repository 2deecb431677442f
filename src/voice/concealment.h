// SPDX-License-Identifier: GPL-3.0-or-later
// Fill-in for sound that did not come: pitch-based waveform substitution, one state per channel.
//
// While real sound plays, the concealer keeps its recent past. When sound is missing, Fill
// repeats the last pitch period of that past, fading it out (400 samples of each channel: 50 ms
// at 8000 Hz, less at higher rates) and gives silence after that. The real sound that follows
// is blended over a quarter of a pitch period with the fill-in it replaces, so it joins
// without a click, also after silence (it then fades in). A fresh or reset concealer stands
// where a long gap would leave it: silent, with the first real sound fading in.
//
// The substitution is built for 8000 Hz speech (its pitch search spans 40 to 120 samples); at
// other rates it still repeats a stretch of the past of that length, which serves as well for
// a short gap.
//
// Plain data work for the playout: no clock, no thread, no allocation after the first calls of
// a given size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorela::voice {

class Concealer {
public:
    explicit Concealer(std::uint16_t channels);
    ~Concealer();
    Concealer(const Concealer&) = delete;
    Concealer& operator=(const Concealer&) = delete;

    // Back to silence: what was heard before shapes nothing that follows.
    void Reset();

    // `frames` frames of real sound (interleaved) are about to be played: their start may be
    // changed in place to join what was played before. Owed() must be 0.
    void Real(std::int16_t* sound, std::size_t frames);

    // Writes `frames` frames of fill-in to `out`. The first fill-in after real sound is made at
    // least MinFirstFill frames long; what is made beyond `frames` is owed (see Owed).
    void Fill(std::int16_t* out, std::size_t frames);

    // Frames of fill-in already made (and already part of the concealer's past) that must be
    // played, through Fill, before any real sound.
    std::size_t Owed() const;

    // Whether the fill-in has faded out: all it gives now is silence.
    bool Faded() const { return missing_ >= FadeSamples; }

    // The substitution starts with a blend a quarter of the longest pitch period long, which it
    // makes whole.
    static constexpr std::size_t MinFirstFill = 30;
    // The fill-in fades out over this many samples of each channel.
    static constexpr std::size_t FadeSamples = 400;

private:
    struct State;

    void FillChannels(std::int16_t* out, std::size_t frames);

    std::uint16_t channels_;
    std::unique_ptr<State> state_;
    std::vector<std::int16_t> channel_; // one channel's samples, for the substitution
    std::vector<std::int16_t> owed_;    // interleaved fill-in made ahead, played first
    std::size_t owedAt_ = 0;
    std::size_t missing_ = 0; // samples of each channel filled in since the last real sound
};

} // namespace vorela::voice
