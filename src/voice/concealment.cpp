// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/concealment.h"

#include <algorithm>
#include <cassert>
#include <cstring>

// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
// clang-format on

namespace vorela::voice {

namespace {

// The substitution takes lengths as int: sound goes to it in pieces no longer than this.
constexpr std::size_t Piece = 4096;

// When a gap starts, the substitution first turns its ring of history straight, with a copy
// whose source and destination overlap (undefined behaviour, which a checked build reports).
// Turned straight here first (its layout is public), the ring leaves it nothing to move.
void StraightenHistory(plc_state_t& plc) {
    std::rotate(plc.history, plc.history + plc.buf_ptr, plc.history + PLC_HISTORY_LEN);
    plc.buf_ptr = 0;
}

// The fill-in of one channel.
void FillIn(plc_state_t& plc, std::int16_t* out, std::size_t frames) {
    StraightenHistory(plc);
    plc_fillin(&plc, out, static_cast<int>(frames));
}

} // namespace

struct Concealer::State {
    std::vector<plc_state_t> plc;
};

Concealer::Concealer(std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(1, channels)), state_(std::make_unique<State>()) {
    state_->plc.resize(channels_);
    Reset();
}

Concealer::~Concealer() = default;

void Concealer::Reset() {
    // A fresh state believes it has just heard silence and would start the next real sound at
    // full strength; filling in longer than the fade leaves it where a long gap does, so the
    // first sound fades in.
    channel_.resize(std::max(channel_.size(), FadeSamples + MinFirstFill));
    for (plc_state_t& plc : state_->plc) {
        plc_init(&plc);
        FillIn(plc, channel_.data(), FadeSamples + MinFirstFill);
    }
    missing_ = FadeSamples;
    owed_.clear();
    owedAt_ = 0;
}

std::size_t Concealer::Owed() const {
    return owed_.size() / channels_ - owedAt_;
}

void Concealer::Real(std::int16_t* sound, std::size_t frames) {
    assert(Owed() == 0);
    for (std::size_t at = 0; at < frames; at += Piece) {
        const std::size_t n = std::min(Piece, frames - at);
        std::int16_t* piece = sound + at * channels_;
        if (channels_ == 1) {
            plc_rx(&state_->plc[0], piece, static_cast<int>(n));
            continue;
        }
        channel_.resize(std::max(channel_.size(), n));
        for (std::uint16_t c = 0; c < channels_; ++c) {
            for (std::size_t i = 0; i < n; ++i)
                channel_[i] = piece[i * channels_ + c];
            plc_rx(&state_->plc[c], channel_.data(), static_cast<int>(n));
            for (std::size_t i = 0; i < n; ++i)
                piece[i * channels_ + c] = channel_[i];
        }
    }
    if (frames > 0) missing_ = 0;
}

void Concealer::Fill(std::int16_t* out, std::size_t frames) {
    const std::size_t fromOwed = std::min(frames, Owed());
    if (fromOwed > 0) {
        std::memcpy(out, owed_.data() + owedAt_ * channels_,
                    fromOwed * channels_ * sizeof(std::int16_t));
        owedAt_ += fromOwed;
        if (Owed() == 0) {
            owed_.clear();
            owedAt_ = 0;
        }
    }
    out += fromOwed * channels_;
    const std::size_t rest = frames - fromOwed;
    if (rest == 0) return;
    if (Faded()) {
        std::fill(out, out + rest * channels_, std::int16_t{0});
        return;
    }
    if (missing_ == 0 && rest < MinFirstFill) {
        // The substitution's opening blend is written whole whatever length is asked for: make
        // it whole here and owe the part not asked for.
        owed_.resize(MinFirstFill * channels_);
        FillChannels(owed_.data(), MinFirstFill);
        std::memcpy(out, owed_.data(), rest * channels_ * sizeof(std::int16_t));
        owedAt_ = rest;
        missing_ += MinFirstFill;
        return;
    }
    FillChannels(out, rest);
    missing_ = std::min(missing_ + rest, FadeSamples);
}

void Concealer::FillChannels(std::int16_t* out, std::size_t frames) {
    for (std::size_t at = 0; at < frames; at += Piece) {
        const std::size_t n = std::min(Piece, frames - at);
        std::int16_t* piece = out + at * channels_;
        if (channels_ == 1) {
            FillIn(state_->plc[0], piece, n);
            continue;
        }
        channel_.resize(std::max(channel_.size(), n));
        for (std::uint16_t c = 0; c < channels_; ++c) {
            FillIn(state_->plc[c], channel_.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                piece[i * channels_ + c] = channel_[i];
        }
    }
}

} // namespace vorela::voice
