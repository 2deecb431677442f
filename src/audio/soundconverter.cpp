// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/soundconverter.h"

#include <algorithm>

#include "audio/audioerror.h"

namespace vorela {

namespace {

using namespace acm;

constexpr std::uint32_t DefaultInputBufferSize = 2048;
constexpr std::uint32_t StoredBlockSize = TCodecFormat::Size;

// What a new convertor converts from and to: PCM 22050 Hz, mono, 8 bits. Its cbSize names the
// whole block; PCM never reads it.
TCodecFormat DefaultFormat() {
    TCodecFormat format{};
    format.format = {wave::WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, TCodecFormat::Size};
    return format;
}

// Where the chooser starts when the caller has no format of its own: GSM 6.10, 8000 Hz, mono.
// Only the record is set, and its cbSize again names the whole block; the chooser never reads
// past the block.
constexpr wave::WAVEFORMATEX InitialChoice{wave::WAVE_FORMAT_GSM610, 1, 8000, 8000, 1, 8,
                                           TCodecFormat::Size};

// Stored form: a 32-bit little-endian count, then that many bytes of the block. A count above
// the block's size takes the block's worth and skips the rest; a count beyond the data present
// takes what is there.
void ReadStoredFormat(TMemoryStream& stream, TCodecFormat& format) {
    std::uint8_t count[4];
    if (stream.Read(count, sizeof count) != sizeof count) return;
    const std::uint32_t n =
        count[0] | count[1] << 8 | count[2] << 16 | std::uint32_t{count[3]} << 24;
    const std::uint32_t taken = std::min(n, StoredBlockSize);
    const std::size_t read = stream.Read(format.Bytes(), taken);
    stream.SetPosition(stream.Position() + (n - read));
}

void WriteStoredFormat(TMemoryStream& stream, const TCodecFormat& format) {
    const std::uint8_t count[4] = {StoredBlockSize & 0xFF, (StoredBlockSize >> 8) & 0xFF,
                                   (StoredBlockSize >> 16) & 0xFF, StoredBlockSize >> 24};
    stream.Write(count, sizeof count);
    stream.Write(format.Bytes(), StoredBlockSize);
}

} // namespace

TACMConvertor::TACMConvertor(TComponent* owner) : TComponent(owner) {
    streamHandle_ = nullptr;
    SetInputBufferSize(DefaultInputBufferSize);
    formatIn_ = DefaultFormat();
    formatOut_ = DefaultFormat();
}

TACMConvertor::~TACMConvertor() {
    try {
        SetActive(false);
    } catch (...) {
        // A stream that will not close must not stop the component going; its buffers go
        // with it.
        ReleaseBuffers();
        active_ = false;
    }
}

const PropertyTable& TACMConvertor::Properties() const {
    static const PropertyTable table{
        prop::Integer<TACMConvertor, std::uint32_t>(
            "InputBufferSize", &TACMConvertor::InputBufferSize, &TACMConvertor::SetInputBufferSize),
    };
    return table;
}

void TACMConvertor::DefineProperties(TFiler& filer) {
    TComponent::DefineProperties(filer);
    filer.DefineBinaryProperty(
        "ACMFormatIn", [this](TMemoryStream& s) { ReadStoredFormat(s, formatIn_); },
        [this](TMemoryStream& s) { WriteStoredFormat(s, formatIn_); }, true);
    filer.DefineBinaryProperty(
        "ACMFormatOut", [this](TMemoryStream& s) { ReadStoredFormat(s, formatOut_); },
        [this](TMemoryStream& s) { WriteStoredFormat(s, formatOut_); }, true);
}

void TACMConvertor::Raise(const AnsiString& callName, std::int32_t code) {
    throw EACMConvertor(ErrorMessage(ErrorTable::Convertor, callName, code));
}

bool TACMConvertor::ChooseFormat(TCodecFormat& format, bool useCurrent) {
    TCodecFormat scratch{};
    if (useCurrent)
        scratch = format;
    else
        scratch.format = InitialChoice;

    chooseRecord_.cbStruct = AcmFormatChooseSize;
    chooseRecord_.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    chooseRecord_.pwfx = &scratch.format;
    chooseRecord_.cbwfx = TCodecFormat::Size;
    const MMRESULT result = acmFormatChooseA(&chooseRecord_);
    chooseRecord_.pwfx = nullptr; // the scratch block goes with this call

    if (result == MMSYSERR_NOERROR) {
        format = scratch;
        return true;
    }
    if (result == ACMERR_CANCELED) return false;
    Raise("Choose format", result);
}

void TACMConvertor::SetInputBufferSize(std::uint32_t size) {
    if (active_) throw EACMConvertor("You cannot change the buffer size while active.");
    inputBufferSize_ = size;
}

void TACMConvertor::SetActive(bool active) {
    if (active == active_) return;
    if (active)
        OpenStream();
    else
        CloseStream();
}

void TACMConvertor::OpenStream() {
    RaiseError("acmStreamOpen:",
               acmStreamOpen(&streamHandle_, &formatIn_.format, &formatOut_.format, 0));
    // A failure from here on leaves the stream open, its handle in StreamHandle.
    RaiseError("acmStreamSize:", acmStreamSize(streamHandle_, inputBufferSize_, &outputBufferSize_,
                                               ACM_STREAMSIZEF_SOURCE));
    sourceBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(inputBufferSize_);
    destBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(outputBufferSize_);
    try {
        streamHeader_.cbStruct = AcmStreamHeaderSize;
        streamHeader_.fdwStatus = 0;
        streamHeader_.dwUser = 0;
        streamHeader_.pbSrc = sourceBuffer_.get();
        streamHeader_.cbSrcLength = inputBufferSize_;
        streamHeader_.cbSrcLengthUsed = 0;
        streamHeader_.dwSrcUser = 0;
        streamHeader_.pbDst = destBuffer_.get();
        streamHeader_.cbDstLength = outputBufferSize_;
        streamHeader_.cbDstLengthUsed = 0;
        streamHeader_.dwDstUser = 0;
        RaiseError("acmStreamPrepareHeader:",
                   acmStreamPrepareHeader(streamHandle_, &streamHeader_, 0));
    } catch (...) {
        ReleaseBuffers();
        throw;
    }
    active_ = true;
}

void TACMConvertor::CloseStream() {
    RaiseError("acmStreamUnPrepareHeader:",
               acmStreamUnprepareHeader(streamHandle_, &streamHeader_, 0));
    RaiseError("acmStreamClose:", acmStreamClose(streamHandle_, 0));
    streamHandle_ = nullptr;
    ReleaseBuffers();
    active_ = false;
}

void TACMConvertor::ReleaseBuffers() {
    sourceBuffer_.reset();
    destBuffer_.reset();
}

} // namespace vorela
