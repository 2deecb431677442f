// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/coder.h"

namespace vorela::wave {

// Checks wave format records and builds the voice-engine coder for them. CheckFormat picks the
// field check by tag. MakeCoder runs it first, so a coder is made only from a record that passed.
static_assert(voice::PcmTag == WAVE_FORMAT_PCM && voice::GsmTag == WAVE_FORMAT_GSM610);

namespace {

bool IsPcmSupported(const WAVEFORMATEX& f) {
    if (f.nChannels != 1 && f.nChannels != 2) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nSamplesPerSec < MinPcmRate || f.nSamplesPerSec > MaxPcmRate) return false;
    // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, so at 8000 Hz the record must state
    // 32000 bytes a second.
    const std::uint32_t align = f.nChannels * f.wBitsPerSample / 8u;
    return f.nBlockAlign == align && f.nAvgBytesPerSec == f.nSamplesPerSec * align;
}

bool IsGsmSupported(const WAVEFORMATEX& f) {
    if (f.nChannels != 1 || f.nSamplesPerSec != GsmSampleRate) return false;
    if (f.nBlockAlign != GsmBlockBytes || f.nAvgBytesPerSec != GsmBytesPerSecond) return false;
    // Must come before the read below, which needs two extra bytes behind the record.
    if (f.cbSize < 2) return false;
    // wSamplesPerBlock, the first extra byte pair; the record may sit at any address.
    const auto* extra = reinterpret_cast<const std::uint8_t*>(&f) + sizeof(WAVEFORMATEX);
    // Low byte first: 0x40, 0x01 gives 64 + 256 = 320.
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
    // Also stops a null format before its tag is read; past this point a tag other than GSM can
    // only be PCM.
    if (CheckFormat(format) != MMSYSERR_NOERROR) return nullptr;
    if (format->wFormatTag == WAVE_FORMAT_GSM610) return voice::MakeGsmCoder();
    return voice::MakePcmCoder(
        DevicePcm{format->nSamplesPerSec, format->nChannels, format->wBitsPerSample});
}

} // namespace vorela::wave
