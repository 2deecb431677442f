// SPDX-License-Identifier: GPL-3.0-or-later
// The formats the chooser offers, and the texts it shows for a format.
//
// These are the formats the wave coders can record and play: GSM 6.10 at 8000 Hz mono, and
// PCM of 8 and 16 bits, mono and stereo, at 8000, 11025, 22050 and 44100 Hz. Plain data, no
// widgets, so the dialog and its tests share one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/object.h"
#include "platform/wave/wave.h"

namespace vorela::acm {

struct ChooserFormat {
    std::vector<std::uint8_t> bytes; // the 18-byte record and its cbSize extra bytes
    AnsiString tag;                  // for example "GSM 6.10"
    AnsiString attributes;           // for example "8.000 kHz, Mono, 1625 bytes/sec"
};

// In the dialog's order: every entry of one tag together, GSM 6.10 first.
const std::vector<ChooserFormat>& ChooserFormats();

// "PCM", "GSM 6.10", or "Format tag N" for a tag the chooser does not offer.
AnsiString FormatTagName(std::uint16_t tag);

// Rate, sample width (PCM only), channels and data rate, for example
// "11.025 kHz, 8 Bit, Mono, 11025 bytes/sec".
AnsiString FormatAttributes(const wave::WAVEFORMATEX& format);

// The entry the format at `bytes` is (same tag, channels and rate, and for PCM the same width),
// or -1 when it is none of them. Reads no more than `size` bytes.
int FindChooserFormat(const std::uint8_t* bytes, std::size_t size);

} // namespace vorela::acm
