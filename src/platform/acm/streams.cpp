// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion streams over the wave coders.
//
//   source blocks --source coder--> PCM --sample width--> PCM --dest coder--> dest blocks
//
// A stream converts between two PCM formats of the same rate and channel count (8 or 16 bits
// each), and between 16-bit 8000 Hz mono PCM and GSM 6.10. It works in units: the fewest
// frames that fill whole blocks on both sides (one frame for PCM to PCM, 320 samples when GSM
// is involved); a partial unit at the end of a source buffer is left for the caller.
//
// The driver keeps every open stream itself, so a handle is checked before it is used and a
// stream never outlives the driver. UI thread only.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "platform/acm/driver.h"
#include "platform/wave/coder.h"

namespace vorela::acm {

struct AcmStream {
    struct Prepared {
        ACMSTREAMHEADER* header;
        std::uint8_t* pbSrc;
        std::uint32_t cbSrcLength;
        std::uint8_t* pbDst;
        std::uint32_t cbDstLength;
    };

    std::unique_ptr<wave::Coder> source;
    std::unique_ptr<wave::Coder> dest;
    std::uint32_t unitFrames = 0; // device frames in one unit
    std::uint32_t sourceUnit = 0; // bytes of one unit in the source format
    std::uint32_t destUnit = 0;   // bytes of one unit in the destination format
    std::vector<Prepared> prepared;
    std::vector<std::uint8_t> sourcePcm, destPcm; // one chunk of device PCM each way

    using Entry = std::vector<Prepared>::iterator;

    Entry Find(const ACMSTREAMHEADER* header) {
        return std::find_if(prepared.begin(), prepared.end(),
                            [&](const Prepared& p) { return p.header == header; });
    }

    // The entry of a header prepared on this stream whose buffers are still the ones prepared;
    // a conversion may shorten the source, nothing may move or grow a buffer.
    MMRESULT Check(const ACMSTREAMHEADER* header, bool shorterSource, Entry& entry) {
        if (!header || header->cbStruct != AcmStreamHeaderSize) return MMSYSERR_INVALPARAM;
        entry = Find(header);
        if (entry == prepared.end()) return ACMERR_UNPREPARED;
        const bool sourceFits = shorterSource ? header->cbSrcLength <= entry->cbSrcLength
                                              : header->cbSrcLength == entry->cbSrcLength;
        if (entry->pbSrc != header->pbSrc || !sourceFits || entry->pbDst != header->pbDst ||
            entry->cbDstLength != header->cbDstLength)
            return MMSYSERR_INVALPARAM;
        return MMSYSERR_NOERROR;
    }
};

namespace {

using wave::DevicePcm;

// A chunk of this many frames is converted at a time.
constexpr std::uint32_t ChunkFrames = 4096;

std::uint32_t FramesPerBlock(const wave::Coder& coder) {
    return coder.PcmBlockBytes() / coder.Pcm().BytesPerFrame();
}

bool SameShape(const DevicePcm& a, const DevicePcm& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels;
}

// GSM 6.10 converts only to and from the PCM it decodes to; PCM converts to PCM of the same
// rate and channel count.
bool CanConvert(const wave::Coder& source, const wave::Coder& dest) {
    const bool sourcePcm = source.FormatTag() == wave::WAVE_FORMAT_PCM;
    const bool destPcm = dest.FormatTag() == wave::WAVE_FORMAT_PCM;
    if (sourcePcm && destPcm) return SameShape(source.Pcm(), dest.Pcm());
    if (sourcePcm == destPcm) return false; // coded to coded
    const auto& pcm = sourcePcm ? source.Pcm() : dest.Pcm();
    const auto& coded = sourcePcm ? dest.Pcm() : source.Pcm();
    return SameShape(pcm, coded) && pcm.bitsPerSample == coded.bitsPerSample;
}

// 8-bit samples are unsigned around 128, 16-bit ones signed little-endian.
void ConvertWidth(const std::uint8_t* in, std::uint16_t inBits, std::uint8_t* out,
                  std::uint16_t outBits, std::size_t samples) {
    if (inBits == outBits) {
        std::memcpy(out, in, samples * (inBits / 8u));
        return;
    }
    for (std::size_t i = 0; i < samples; ++i) {
        if (inBits == 8) {
            const auto value = static_cast<std::uint16_t>((in[i] - 128) * 256);
            out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        } else {
            const auto value = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
            out[i] = static_cast<std::uint8_t>((value >> 8) + 128);
        }
    }
}

bool ValidHeader(const ACMSTREAMHEADER* header) {
    return header && header->cbStruct == AcmStreamHeaderSize && header->pbSrc && header->pbDst &&
           header->cbSrcLength && header->cbDstLength;
}

class RealDriver final : public AcmDriver {
public:
    MMRESULT StreamOpen(HACMSTREAM* handle, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                        std::uint32_t flags) override {
        if (!handle || !source || !dest) return MMSYSERR_INVALPARAM;
        if (flags != 0) return MMSYSERR_INVALFLAG;
        auto stream = std::make_unique<AcmStream>();
        stream->source = wave::MakeCoder(source);
        stream->dest = wave::MakeCoder(dest);
        if (!stream->source || !stream->dest || !CanConvert(*stream->source, *stream->dest))
            return ACMERR_NOTPOSSIBLE;
        const std::uint32_t sourceFrames = FramesPerBlock(*stream->source);
        const std::uint32_t destFrames = FramesPerBlock(*stream->dest);
        stream->unitFrames = std::lcm(sourceFrames, destFrames);
        stream->sourceUnit = stream->unitFrames / sourceFrames * stream->source->BlockBytes();
        stream->destUnit = stream->unitFrames / destFrames * stream->dest->BlockBytes();
        const std::uint32_t chunk =
            std::max(ChunkFrames / stream->unitFrames, 1u) * stream->unitFrames;
        stream->sourcePcm.resize(std::size_t{chunk} * stream->source->Pcm().BytesPerFrame());
        stream->destPcm.resize(std::size_t{chunk} * stream->dest->Pcm().BytesPerFrame());
        *handle = stream.get();
        streams_.push_back(std::move(stream));
        return MMSYSERR_NOERROR;
    }

    MMRESULT StreamSize(HACMSTREAM handle, std::uint32_t cbInput, std::uint32_t* cbOutput,
                        std::uint32_t flags) override {
        AcmStream* stream = nullptr;
        if (MMRESULT result = Lookup(handle, flags == ACM_STREAMSIZEF_SOURCE, stream))
            return result;
        if (!cbOutput) return MMSYSERR_INVALPARAM;
        const std::uint64_t units = cbInput / stream->sourceUnit;
        const std::uint64_t bytes = units * stream->destUnit;
        // Fewer source bytes than one whole unit convert to nothing.
        if (units == 0 || bytes > std::numeric_limits<std::uint32_t>::max())
            return ACMERR_NOTPOSSIBLE;
        *cbOutput = static_cast<std::uint32_t>(bytes);
        return MMSYSERR_NOERROR;
    }

    MMRESULT StreamPrepareHeader(HACMSTREAM handle, ACMSTREAMHEADER* header,
                                 std::uint32_t flags) override {
        AcmStream* stream = nullptr;
        if (MMRESULT result = Lookup(handle, flags == 0, stream)) return result;
        if (!ValidHeader(header)) return MMSYSERR_INVALPARAM;
        if (stream->Find(header) != stream->prepared.end()) return ACMERR_BUSY;
        stream->prepared.push_back(
            {header, header->pbSrc, header->cbSrcLength, header->pbDst, header->cbDstLength});
        header->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
        return MMSYSERR_NOERROR;
    }

    MMRESULT StreamUnprepareHeader(HACMSTREAM handle, ACMSTREAMHEADER* header,
                                   std::uint32_t flags) override {
        AcmStream* stream = nullptr;
        if (MMRESULT result = Lookup(handle, flags == 0, stream)) return result;
        AcmStream::Entry entry;
        if (MMRESULT result = stream->Check(header, false, entry)) return result;
        stream->prepared.erase(entry);
        header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
        return MMSYSERR_NOERROR;
    }

    MMRESULT StreamConvert(HACMSTREAM handle, ACMSTREAMHEADER* header,
                           std::uint32_t flags) override {
        AcmStream* stream = nullptr;
        if (MMRESULT result = Lookup(handle, (flags & ~ACM_STREAMCONVERTF_START) == 0, stream))
            return result;
        AcmStream::Entry entry;
        if (MMRESULT result = stream->Check(header, true, entry)) return result;
        if (flags & ACM_STREAMCONVERTF_START) {
            stream->source->ResetDecoder();
            stream->dest->ResetEncoder();
        }
        const std::uint32_t units = std::min(header->cbSrcLength / stream->sourceUnit,
                                             header->cbDstLength / stream->destUnit);
        Convert(*stream, header->pbSrc, units, header->pbDst);
        header->cbSrcLengthUsed = units * stream->sourceUnit;
        header->cbDstLengthUsed = units * stream->destUnit;
        header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
        return MMSYSERR_NOERROR;
    }

    MMRESULT StreamClose(HACMSTREAM handle, std::uint32_t flags) override {
        AcmStream* stream = nullptr;
        if (MMRESULT result = Lookup(handle, flags == 0, stream)) return result;
        if (!stream->prepared.empty()) return ACMERR_BUSY;
        std::erase_if(streams_, [&](const auto& s) { return s.get() == stream; });
        return MMSYSERR_NOERROR;
    }

private:
    // The open stream behind `handle`, for a call whose flags are valid or not.
    MMRESULT Lookup(HACMSTREAM handle, bool validFlags, AcmStream*& stream) const {
        auto it = std::find_if(streams_.begin(), streams_.end(),
                               [&](const auto& s) { return s.get() == handle; });
        if (it == streams_.end()) return MMSYSERR_INVALHANDLE;
        if (!validFlags) return MMSYSERR_INVALFLAG;
        stream = it->get();
        return MMSYSERR_NOERROR;
    }

    static void Convert(AcmStream& stream, const std::uint8_t* in, std::uint32_t units,
                        std::uint8_t* out) {
        wave::Coder& source = *stream.source;
        wave::Coder& dest = *stream.dest;
        const std::uint32_t chunkUnits =
            static_cast<std::uint32_t>(stream.sourcePcm.size() / source.Pcm().BytesPerFrame()) /
            stream.unitFrames;
        const std::uint32_t sourceBlocksPerUnit = stream.unitFrames / FramesPerBlock(source);
        const std::uint32_t destBlocksPerUnit = stream.unitFrames / FramesPerBlock(dest);
        while (units > 0) {
            const std::uint32_t n = std::min(units, chunkUnits);
            source.Decode(in, std::size_t{n} * sourceBlocksPerUnit, stream.sourcePcm.data());
            ConvertWidth(stream.sourcePcm.data(), source.Pcm().bitsPerSample, stream.destPcm.data(),
                         dest.Pcm().bitsPerSample,
                         std::size_t{n} * stream.unitFrames * source.Pcm().channels);
            dest.Encode(stream.destPcm.data(), std::size_t{n} * destBlocksPerUnit, out);
            in += std::size_t{n} * stream.sourceUnit;
            out += std::size_t{n} * stream.destUnit;
            units -= n;
        }
    }

    std::vector<std::unique_ptr<AcmStream>> streams_;
};

} // namespace

AcmDriver& RealAcmDriver() {
    static RealDriver driver;
    return driver;
}

} // namespace vorela::acm
