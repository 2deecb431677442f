// SPDX-License-Identifier: GPL-3.0-or-later
// Declarations of the audio compression services: the format chooser and conversion streams.
//
// The records are our own layouts. The callers fill the size fields with the sizes the records
// were given on the 32-bit platform the program was first written for (AcmFormatChooseSize,
// AcmStreamHeaderSize); the calls check those values rather than sizeof, which differs on a
// 64-bit build.
//
// Every call returns a result code, 0 for success. All of them run on the UI thread;
// acmFormatChooseA keeps the event loop running while its dialog is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wave/wave.h"

class QWidget;

namespace vorela::acm {

using wave::MMRESULT;
using wave::WAVEFORMATEX;

// The result codes a caller of these services has to tell apart.
using wave::MMSYSERR_INVALFLAG;
using wave::MMSYSERR_INVALHANDLE;
using wave::MMSYSERR_INVALPARAM;
using wave::MMSYSERR_NODRIVER;
using wave::MMSYSERR_NOERROR;
using wave::MMSYSERR_NOMEM;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;
inline constexpr MMRESULT ACMERR_BUSY = 513;
inline constexpr MMRESULT ACMERR_UNPREPARED = 514;
inline constexpr MMRESULT ACMERR_CANCELED = 515;

// --- Format chooser -----------------------------------------------------------------------

inline constexpr std::uint32_t AcmFormatChooseSize = 232;

// Open the dialog at the format in pwfx when it offers that format.
inline constexpr std::uint32_t ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT = 0x40;

inline constexpr std::size_t FormatTagChars = 48;
inline constexpr std::size_t FormatChars = 128;

// The chooser's parameter record. The caller zero-fills it and sets what it needs; the texts
// are written back by the chooser and may stay in the record for the next call.
struct ACMFORMATCHOOSEA {
    std::uint32_t cbStruct; // AcmFormatChooseSize
    std::uint32_t fdwStyle; // 0 or ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT
    QWidget* hwndOwner;     // parent of the dialog; null for none
    WAVEFORMATEX* pwfx;     // in: the initial format (with the style); out: the choice
    std::uint32_t cbwfx;    // bytes the buffer at pwfx holds; nothing past them is touched
    const char* pszTitle;   // the dialog's caption; null for the default one
    char szFormatTag[FormatTagChars]; // out: name of the chosen format tag, zero-terminated
    char szFormat[FormatChars];       // out: the chosen attributes, zero-terminated
};

MMRESULT acmFormatChooseA(ACMFORMATCHOOSEA* choose);

// --- Conversion streams -------------------------------------------------------------------

inline constexpr std::uint32_t AcmStreamHeaderSize = 84;

// acmStreamSize: cbInput counts source bytes; the answer is the destination bytes they need.
inline constexpr std::uint32_t ACM_STREAMSIZEF_SOURCE = 0;

// acmStreamConvert: the first buffer of a new run (coder state starts afresh). Conversion
// always works on whole blocks; the rest of a source buffer is left for the caller.
inline constexpr std::uint32_t ACM_STREAMCONVERTF_START = 0x10;

// fdwStatus bits a stream keeps in a header.
inline constexpr std::uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr std::uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

// Binds a source and a destination buffer to a stream. The stream keeps its own note of what
// was prepared, so a header carries no words for the stream's use.
struct ACMSTREAMHEADER {
    std::uint32_t cbStruct; // AcmStreamHeaderSize
    std::uint32_t fdwStatus;
    std::uintptr_t dwUser;
    std::uint8_t* pbSrc;
    std::uint32_t cbSrcLength;
    std::uint32_t cbSrcLengthUsed;
    std::uintptr_t dwSrcUser;
    std::uint8_t* pbDst;
    std::uint32_t cbDstLength;
    std::uint32_t cbDstLengthUsed;
    std::uintptr_t dwDstUser;
};

struct AcmStream;
using HACMSTREAM = AcmStream*;

// Opens a stream from `source` to `dest`. Conversions are synchronous: there is no driver to
// pick, no filter and no callback. Flags must be 0.
MMRESULT acmStreamOpen(HACMSTREAM* stream, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                       std::uint32_t flags);
MMRESULT acmStreamSize(HACMSTREAM stream, std::uint32_t cbInput, std::uint32_t* cbOutput,
                       std::uint32_t flags);
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags);
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags);
MMRESULT acmStreamClose(HACMSTREAM stream, std::uint32_t flags);

} // namespace vorela::acm
