// SPDX-License-Identifier: GPL-3.0-or-later
// Codec adapters: between the coded bytes a datagram carries and the plain PCM the voice engine
// and the sound devices work in.
//
// A coder works on whole blocks (nBlockAlign bytes of the format, PcmBlockBytes() bytes of
// device PCM); callers keep partial blocks themselves. PCM formats pass through unchanged, so
// their device PCM is the format itself. GSM 6.10 blocks are 65 bytes carrying 320 samples
// (two 160-sample frames packed into 32 and 33 bytes) and decode to 16-bit signed mono at
// 8000 Hz.
//
// A coder keeps separate encoder and decoder state. It is plain data work: no device, no
// thread, no event loop; used by the wave drivers and by conversion streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorela::voice {

inline constexpr std::uint16_t GsmBlockBytes = 65;
inline constexpr std::uint16_t GsmSamplesPerBlock = 320;
inline constexpr std::uint32_t GsmSampleRate = 8000;
inline constexpr std::uint32_t GsmBytesPerSecond = 1625;

inline constexpr std::uint32_t MinPcmRate = 1000;
inline constexpr std::uint32_t MaxPcmRate = 192000;

// The plain PCM a device is opened with: 8-bit samples are unsigned, 16-bit ones signed
// little-endian; channels are interleaved.
struct DevicePcm {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;

    std::uint32_t BytesPerFrame() const { return channels * (bitsPerSample / 8u); }
    std::uint32_t BytesPerSecond() const { return sampleRate * BytesPerFrame(); }
};

class Coder {
public:
    virtual ~Coder() = default;

    // The format's own block (nBlockAlign) and what one block holds as device PCM.
    std::uint32_t BlockBytes() const { return blockBytes_; }
    std::uint32_t PcmBlockBytes() const { return pcmBlockBytes_; }
    const DevicePcm& Pcm() const { return pcm_; }
    std::uint16_t FormatTag() const { return tag_; }

    // Turns `blocks` whole blocks at `coded` into blocks * PcmBlockBytes() bytes at `pcm`.
    virtual void Decode(const std::uint8_t* coded, std::size_t blocks, std::uint8_t* pcm) = 0;
    // Turns `blocks` * PcmBlockBytes() bytes at `pcm` into `blocks` whole blocks at `coded`.
    virtual void Encode(const std::uint8_t* pcm, std::size_t blocks, std::uint8_t* coded) = 0;

    // Start a new stream in that direction: what came before no longer shapes what follows.
    virtual void ResetDecoder() {}
    virtual void ResetEncoder() {}

protected:
    Coder(std::uint16_t tag, std::uint32_t blockBytes, std::uint32_t pcmBlockBytes, DevicePcm pcm)
        : tag_(tag), blockBytes_(blockBytes), pcmBlockBytes_(pcmBlockBytes), pcm_(pcm) {}

private:
    std::uint16_t tag_;
    std::uint32_t blockBytes_;
    std::uint32_t pcmBlockBytes_;
    DevicePcm pcm_;
};

// The format tags of the codecs this host has.
inline constexpr std::uint16_t PcmTag = 1;
inline constexpr std::uint16_t GsmTag = 49;

// Plain PCM passes through: the device runs in the format itself. The layout is not checked.
std::unique_ptr<Coder> MakePcmCoder(const DevicePcm& pcm);
// GSM 6.10 in 65-byte blocks of 320 samples, 16-bit mono at 8000 Hz on the PCM side.
std::unique_ptr<Coder> MakeGsmCoder();

// The device PCM of one played buffer of `size` bytes: its whole blocks, decoded in order from
// the buffer's first byte on. A partial block at the end is not sound that could be played and
// is left out, so a short or lost buffer never shifts the blocks of the next one.
std::vector<std::uint8_t> DecodeBuffer(Coder& coder, const std::uint8_t* data, std::size_t size);

// The samples of device PCM as the engine takes them: 16-bit signed, as they are; 8-bit
// unsigned, centred and widened. A trailing partial sample is left out.
std::vector<std::int16_t> ToSamples(const DevicePcm& pcm, const std::uint8_t* bytes,
                                    std::size_t size);
// 16-bit signed samples as 8-bit unsigned ones.
void ToUnsigned8(const std::int16_t* in, std::size_t count, std::uint8_t* out);

} // namespace vorela::voice
