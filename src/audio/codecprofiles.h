// SPDX-License-Identifier: GPL-3.0-or-later
// The wave format block and the codec profiles.
//
// Every wave format travels as a TCodecFormat: 129 bytes that begin with the 18-byte
// WAVEFORMATEX record, followed by up to 111 extra format bytes. A format is 18 + cbSize bytes
// long; the bytes past that are not significant but are always kept: the block is copied whole,
// by value, wherever it goes, and stored as the 129 bytes it holds.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/object.h"
#include "platform/verbinding.h"
#include "platform/wave/wave.h"

namespace vorela {

#pragma pack(push, 1)
struct TCodecFormat {
    static constexpr std::size_t Size = 129;
    static constexpr std::size_t ExtraSize = Size - sizeof(wave::WAVEFORMATEX);

    wave::WAVEFORMATEX format{};                 // bytes 0..17
    std::array<std::uint8_t, ExtraSize> extra{}; // bytes 18..128: cbSize of them are the format's

    // The block as plain bytes.
    std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(this); }
    const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }

    friend bool operator==(const TCodecFormat& a, const TCodecFormat& b) {
        return std::memcmp(a.Bytes(), b.Bytes(), Size) == 0;
    }
};
#pragma pack(pop)
// The record's numbers are little-endian; the block is its own stored form.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(TCodecFormat) == TCodecFormat::Size);
static_assert(std::is_trivially_copyable_v<TCodecFormat> &&
              std::is_standard_layout_v<TCodecFormat>);

// The profile of `kind`, or nothing for a value outside the six kinds (one that arrived as a
// digit 6..9 in an invitation, say). Only the format's own bytes are set; the rest stay zero.
std::optional<TCodecFormat> CodecProfile(Tverbinding kind);

// Fills `format` with the profile of `kind`: the seven record fields, and for GSM610 the two
// bytes of wSamplesPerBlock; nothing else is written. A kind without a profile raises
// Exception and leaves `format` untouched, so no device is ever opened with an unset format.
void MakeCodecFormat(Tverbinding kind, TCodecFormat& format);

} // namespace vorela
