// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/codec.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <gsm.h>

namespace vorela::voice {

namespace {

constexpr std::size_t GsmFrameSamples = GsmSamplesPerBlock / 2;
// A block is two frames: the first packed into 32 bytes plus half a byte that the second,
// 33-byte part starts with. Encoding writes the halves at 0 and 32, decoding reads them at 0
// and 33: the codec shares the middle byte between the two calls.
constexpr std::size_t GsmEncodeSecondHalf = 32;
constexpr std::size_t GsmDecodeSecondHalf = 33;

// PCM passes through: the device runs in the format itself.
class PcmCoder final : public Coder {
public:
    explicit PcmCoder(const DevicePcm& pcm)
        : Coder(PcmTag, pcm.BytesPerFrame(), pcm.BytesPerFrame(), pcm) {}

    void Decode(const std::uint8_t* coded, std::size_t blocks, std::uint8_t* pcm) override {
        if (blocks) std::memcpy(pcm, coded, blocks * BlockBytes());
    }
    void Encode(const std::uint8_t* pcm, std::size_t blocks, std::uint8_t* coded) override {
        if (blocks) std::memcpy(coded, pcm, blocks * BlockBytes());
    }
};

// One libgsm state in the 65-byte block mode. The mode alternates between the two halves of a
// block on every call, so calls must always come in pairs, first half first; a fresh state
// starts on a first half.
class GsmState {
public:
    GsmState() { Reset(); }
    ~GsmState() {
        if (state_) gsm_destroy(state_);
    }
    GsmState(const GsmState&) = delete;
    GsmState& operator=(const GsmState&) = delete;

    void Reset() {
        if (state_) gsm_destroy(state_);
        state_ = gsm_create();
        if (!state_) throw std::bad_alloc();
        int one = 1;
        gsm_option(state_, GSM_OPT_WAV49, &one);
    }
    gsm Get() const { return state_; }

private:
    gsm state_ = nullptr;
};

class GsmCoder final : public Coder {
public:
    GsmCoder()
        : Coder(GsmTag, GsmBlockBytes, GsmSamplesPerBlock * 2, DevicePcm{GsmSampleRate, 1, 16}) {}

    void Decode(const std::uint8_t* coded, std::size_t blocks, std::uint8_t* pcm) override {
        std::array<gsm_byte, GsmBlockBytes> block;
        std::array<gsm_signal, GsmSamplesPerBlock> samples;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(block.data(), coded + b * GsmBlockBytes, GsmBlockBytes);
            gsm_decode(decoder_.Get(), block.data(), samples.data());
            gsm_decode(decoder_.Get(), block.data() + GsmDecodeSecondHalf,
                       samples.data() + GsmFrameSamples);
            std::memcpy(pcm + b * PcmBlockBytes(), samples.data(), PcmBlockBytes());
        }
    }

    void Encode(const std::uint8_t* pcm, std::size_t blocks, std::uint8_t* coded) override {
        std::array<gsm_signal, GsmSamplesPerBlock> samples;
        std::array<gsm_byte, GsmBlockBytes> block;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(samples.data(), pcm + b * PcmBlockBytes(), PcmBlockBytes());
            gsm_encode(encoder_.Get(), samples.data(), block.data());
            gsm_encode(encoder_.Get(), samples.data() + GsmFrameSamples,
                       block.data() + GsmEncodeSecondHalf);
            std::memcpy(coded + b * GsmBlockBytes, block.data(), GsmBlockBytes);
        }
    }

    void ResetDecoder() override { decoder_.Reset(); }
    void ResetEncoder() override { encoder_.Reset(); }

private:
    GsmState encoder_;
    GsmState decoder_;
};

} // namespace

std::unique_ptr<Coder> MakePcmCoder(const DevicePcm& pcm) {
    return std::make_unique<PcmCoder>(pcm);
}

std::unique_ptr<Coder> MakeGsmCoder() {
    return std::make_unique<GsmCoder>();
}

std::vector<std::uint8_t> DecodeBuffer(Coder& coder, const std::uint8_t* data, std::size_t size) {
    const std::size_t blocks = size / coder.BlockBytes();
    std::vector<std::uint8_t> pcm(blocks * coder.PcmBlockBytes());
    coder.Decode(data, blocks, pcm.data());
    return pcm;
}

std::vector<std::int16_t> ToSamples(const DevicePcm& pcm, const std::uint8_t* bytes,
                                    std::size_t size) {
    std::vector<std::int16_t> samples;
    if (!bytes) return samples;
    if (pcm.bitsPerSample == 8) {
        samples.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            samples[i] = static_cast<std::int16_t>((bytes[i] - 128) * 256);
        return samples;
    }
    samples.resize(size / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

void ToUnsigned8(const std::int16_t* in, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((in[i] >> 8) + 128);
}

} // namespace vorela::voice
