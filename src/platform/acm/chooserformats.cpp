// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/acm/chooserformats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/wave/coder.h"

namespace vorela::acm {

namespace {

using wave::WAVEFORMATEX;

// Puts the extra bytes directly behind the fixed record. It neither reads nor sets cbSize, so the
// caller must pass a record whose cbSize equals extra.size().
std::vector<std::uint8_t> Bytes(const WAVEFORMATEX& format,
                                const std::vector<std::uint8_t>& extra) {
    std::vector<std::uint8_t> bytes(sizeof(WAVEFORMATEX) + extra.size());
    std::memcpy(bytes.data(), &format, sizeof format);
    std::copy(extra.begin(), extra.end(), bytes.begin() + sizeof format);
    return bytes;
}

ChooserFormat Entry(const WAVEFORMATEX& format, const std::vector<std::uint8_t>& extra = {}) {
    return {Bytes(format, extra), FormatTagName(format.wFormatTag), FormatAttributes(format)};
}

std::vector<ChooserFormat> BuildFormats() {
    std::vector<ChooserFormat> formats;
    const WAVEFORMATEX gsm{wave::WAVE_FORMAT_GSM610,
                           1,
                           wave::GsmSampleRate,
                           wave::GsmBytesPerSecond,
                           wave::GsmBlockBytes,
                           0,
                           2};
    // The two extra bytes hold the samples per block, low byte first, and match the cbSize of 2
    // set above: 320 samples (0x140) give 0x40, 0x01.
    formats.push_back(Entry(gsm, {wave::GsmSamplesPerBlock & 0xFF, wave::GsmSamplesPerBlock >> 8}));
    // The nesting fixes the entry indexes: GSM is 0, then channels vary fastest, then width, then
    // rate. 8000 Hz 16-bit mono is entry 3, and 11025 Hz starts at 5.
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u})
        for (std::uint16_t bits : {8, 16})
            for (std::uint16_t channels : {1, 2}) {
                // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, so 44100 Hz needs 176400
                // bytes/sec.
                const auto align = static_cast<std::uint16_t>(channels * bits / 8);
                formats.push_back(
                    Entry({wave::WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0}));
            }
    return formats;
}

} // namespace

const std::vector<ChooserFormat>& ChooserFormats() {
    // Built on the first call and never changed afterwards, so references and indexes into the
    // list stay valid between calls.
    static const std::vector<ChooserFormat> formats = BuildFormats();
    return formats;
}

AnsiString FormatTagName(std::uint16_t tag) {
    switch (tag) {
    case wave::WAVE_FORMAT_PCM:
        return "PCM";
    case wave::WAVE_FORMAT_GSM610:
        return "GSM 6.10";
    default:
        return "Format tag " + std::to_string(tag);
    }
}

AnsiString FormatAttributes(const WAVEFORMATEX& format) {
    char rate[32];
    // The remainder is zero-padded to three digits: 11025 gives 11 and 025, where an unpadded 25
    // would read as 11.25 kHz.
    std::snprintf(rate, sizeof rate, "%u.%03u kHz", unsigned(format.nSamplesPerSec / 1000),
                  unsigned(format.nSamplesPerSec % 1000));
    AnsiString text = rate;
    if (format.wFormatTag == wave::WAVE_FORMAT_PCM)
        text += ", " + std::to_string(format.wBitsPerSample) + " Bit";
    switch (format.nChannels) {
    case 1:
        text += ", Mono";
        break;
    case 2:
        text += ", Stereo";
        break;
    default:
        text += ", " + std::to_string(format.nChannels) + " Channels";
    }
    return text + ", " + std::to_string(format.nAvgBytesPerSec) + " bytes/sec";
}

int FindChooserFormat(const std::uint8_t* bytes, std::size_t size) {
    if (!bytes || size < sizeof(WAVEFORMATEX)) return -1;
    WAVEFORMATEX wanted;
    // Copied out rather than cast, since a byte buffer need not be aligned for the record.
    std::memcpy(&wanted, bytes, sizeof wanted);
    const auto& formats = ChooserFormats();
    for (std::size_t i = 0; i < formats.size(); ++i) {
        WAVEFORMATEX offered;
        std::memcpy(&offered, formats[i].bytes.data(), sizeof offered);
        if (offered.wFormatTag != wanted.wFormatTag || offered.nChannels != wanted.nChannels ||
            offered.nSamplesPerSec != wanted.nSamplesPerSec)
            continue;
        // Width counts for PCM only, so a GSM record matches whatever its wBitsPerSample. Data
        // rate, block size and extra bytes are not compared for either tag.
        if (offered.wFormatTag == wave::WAVE_FORMAT_PCM &&
            offered.wBitsPerSample != wanted.wBitsPerSample)
            continue;
        return static_cast<int>(i);
    }
    return -1;
}

} // namespace vorela::acm
