// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/coder.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <gsm.h>

namespace vorela::wave {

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
        : Coder(WAVE_FORMAT_PCM, pcm.BytesPerFrame(), pcm.BytesPerFrame(), pcm) {}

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
        : Coder(WAVE_FORMAT_GSM610, GsmBlockBytes, GsmSamplesPerBlock * 2,
                DevicePcm{GsmSampleRate, 1, 16}) {}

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

bool IsPcmSupported(const WAVEFORMATEX& f) {
    if (f.nChannels != 1 && f.nChannels != 2) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nSamplesPerSec < MinPcmRate || f.nSamplesPerSec > MaxPcmRate) return false;
    const std::uint32_t align = f.nChannels * f.wBitsPerSample / 8u;
    return f.nBlockAlign == align && f.nAvgBytesPerSec == f.nSamplesPerSec * align;
}

bool IsGsmSupported(const WAVEFORMATEX& f) {
    if (f.nChannels != 1 || f.nSamplesPerSec != GsmSampleRate) return false;
    if (f.nBlockAlign != GsmBlockBytes || f.nAvgBytesPerSec != GsmBytesPerSecond) return false;
    if (f.cbSize < 2) return false;
    // wSamplesPerBlock, the first extra byte pair; the record may sit at any address.
    const auto* extra = reinterpret_cast<const std::uint8_t*>(&f) + sizeof(WAVEFORMATEX);
    const unsigned samplesPerBlock = extra[0] | (extra[1] << 8);
    return samplesPerBlock == GsmSamplesPerBlock;
}

} // namespace

MMRESULT CheckFormat(const WAVEFORMATEX* format) {
    if (!format) return WAVERR_BADFORMAT;
    switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM:
        return IsPcmSupported(*format) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
    case WAVE_FORMAT_GSM610:
        return IsGsmSupported(*format) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
    default:
        return WAVERR_BADFORMAT; // no codec on this host for any other tag
    }
}

std::unique_ptr<Coder> MakeCoder(const WAVEFORMATEX* format) {
    if (CheckFormat(format) != MMSYSERR_NOERROR) return nullptr;
    if (format->wFormatTag == WAVE_FORMAT_GSM610) return std::make_unique<GsmCoder>();
    return std::make_unique<PcmCoder>(
        DevicePcm{format->nSamplesPerSec, format->nChannels, format->wBitsPerSample});
}

std::vector<std::uint8_t> DecodeBuffer(Coder& coder, const std::uint8_t* data, std::size_t size) {
    const std::size_t blocks = size / coder.BlockBytes();
    std::vector<std::uint8_t> pcm(blocks * coder.PcmBlockBytes());
    coder.Decode(data, blocks, pcm.data());
    return pcm;
}

} // namespace vorela::wave
