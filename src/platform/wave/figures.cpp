// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/figures.h"

namespace vorela::wave {

// Converts two playout depths from frames to milliseconds and copies the counters unchanged.
PlaybackFigures PlayoutFigures(const voice::Playout& playout, std::uint32_t sampleRate) {
    PlaybackFigures f;
    f.sampleRate = sampleRate;
    // A zero rate yields 0 ms instead of dividing by zero; at 8000 Hz, 160 frames become 20 ms.
    const double msPerFrame = sampleRate ? 1000.0 / sampleRate : 0.0;
    f.playoutMs = playout.AheadAtLastPush() * msPerFrame;
    f.targetMs = static_cast<double>(playout.Target()) * msPerFrame;
    f.played = playout.Played();
    f.concealed = playout.Concealed();
    f.discarded = playout.Discarded();
    return f;
}

} // namespace vorela::wave
