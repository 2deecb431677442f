// SPDX-License-Identifier: GPL-3.0-or-later
// The wave formats the devices open in, and the voice engine's codec for each: the format
// record's check and the coder it stands for. The codecs themselves are plain voice-engine
// classes (voice/codec.h); the drivers and the conversion streams code through them.
#pragma once

#include <memory>

#include "platform/wave/wave.h"
#include "voice/codec.h"

namespace vorela::wave {

using voice::Coder;
using voice::DecodeBuffer;
using voice::DevicePcm;
using voice::GsmBlockBytes;
using voice::GsmBytesPerSecond;
using voice::GsmSampleRate;
using voice::GsmSamplesPerBlock;
using voice::MaxPcmRate;
using voice::MinPcmRate;

// MMSYSERR_NOERROR when a coder exists for the format, else WAVERR_BADFORMAT (also for a null
// format). `format` points at the 18-byte record followed by its cbSize extra bytes.
MMRESULT CheckFormat(const WAVEFORMATEX* format);

// A coder for the format, or nullptr when CheckFormat refuses it.
std::unique_ptr<Coder> MakeCoder(const WAVEFORMATEX* format);

} // namespace vorela::wave
