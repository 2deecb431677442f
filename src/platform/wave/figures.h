// SPDX-License-Identifier: GPL-3.0-or-later
// The playback figures both drivers take from a device's playout.
#pragma once

#include <cstdint>

#include "platform/wave/wave.h"
#include "voice/playout.h"

namespace vorela::wave {

// Everything but the server's share, from the playout of a device at `sampleRate`.
PlaybackFigures PlayoutFigures(const voice::Playout& playout, std::uint32_t sampleRate);

} // namespace vorela::wave
