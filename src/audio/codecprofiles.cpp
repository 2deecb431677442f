// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/codecprofiles.h"

#include <string>

#include "platform/wave/coder.h"

namespace vorela {

namespace {

inline constexpr std::uint16_t WAVE_FORMAT_LERNOUT4 = 0x1101;
inline constexpr std::uint16_t WAVE_FORMAT_LERNOUT8 = 0x1102;

using wave::GsmBlockBytes;

// By ordinal of Tverbinding. All mono.
constexpr wave::WAVEFORMATEX Profiles[] = {
    // tag, channels, samples/s, bytes/s, block align, bits, cbSize
    {WAVE_FORMAT_LERNOUT4, 1, 8000, 600, 12, 16, 0},                // LERNOUT4
    {wave::WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0},                // PCM8
    {wave::WAVE_FORMAT_GSM610, 1, 8000, 1625, GsmBlockBytes, 0, 2}, // GSM610
    {wave::WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, 0},              // PCM22
    {wave::WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0},              // PCM11
    {WAVE_FORMAT_LERNOUT8, 1, 8000, 1850, 37, 16, 0},               // LERNOUT8
};
// The count follows the table, so the six rows admit ordinals 0 to 5.
constexpr std::size_t ProfileCount = sizeof(Profiles) / sizeof(Profiles[0]);

// The range test comes before the first write, so a false return leaves the block as it was.
// Ordinal 6, for example, is not below 6 and is refused before the table is indexed.
bool Fill(Tverbinding kind, TCodecFormat& format) {
    const auto ordinal = static_cast<std::size_t>(kind);
    if (ordinal >= ProfileCount) return false;
    format.format = Profiles[ordinal];
    if (kind == Tverbinding::GSM610) {
        // wSamplesPerBlock, little-endian.
        format.extra[0] = wave::GsmSamplesPerBlock & 0xFF;
        // A block of 320 samples, 0x0140, is stored as 0x40 followed by 0x01.
        format.extra[1] = wave::GsmSamplesPerBlock >> 8;
    }
    return true;
}

} // namespace

std::optional<TCodecFormat> CodecProfile(Tverbinding kind) {
    TCodecFormat format{};
    if (!Fill(kind, format)) return std::nullopt;
    return format;
}

// Works on the caller's block without clearing it: extra bytes from an earlier format survive, and
// they count when two blocks are compared, since equality covers all 129 bytes.
void MakeCodecFormat(Tverbinding kind, TCodecFormat& format) {
    if (!Fill(kind, format))
        throw Exception("No codec profile for connection kind " +
                        std::to_string(static_cast<unsigned>(kind)));
}

} // namespace vorela
