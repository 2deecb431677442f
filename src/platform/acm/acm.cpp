// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>

#include "platform/acm/chooserformats.h"
#include "platform/acm/driver.h"
#include "platform/acm/headers.h"

namespace vorela::acm {

// Defined beside the dialog.
FormatChooser& DialogFormatChooser();

namespace {

// Both pointers are borrowed, and null selects the default. What is installed must outlive its
// use, and no lock guards a change against a call on another thread.
FormatChooser* installedChooser = nullptr;
AcmDriver* installedDriver = nullptr;

constexpr std::size_t RecordBytes = sizeof(WAVEFORMATEX);

// The format's own length. A PCM record has no extra bytes whatever its cbSize says.
std::size_t FormatLength(const WAVEFORMATEX& format) {
    if (format.wFormatTag == wave::WAVE_FORMAT_PCM) return RecordBytes;
    return RecordBytes + format.cbSize;
}

// Cuts text that does not fit to N - 1 characters, so the field always ends in a zero.
template <std::size_t N> void CopyText(char (&field)[N], const AnsiString& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

// Null brings the dialog back.
void InstallFormatChooser(FormatChooser* chooser) {
    installedChooser = chooser;
}
FormatChooser& CurrentFormatChooser() {
    return installedChooser ? *installedChooser : DialogFormatChooser();
}

void InstallAcmDriver(AcmDriver* driver) {
    installedDriver = driver;
}
AcmDriver& CurrentAcmDriver() {
    return installedDriver ? *installedDriver : RealAcmDriver();
}

// Checks the request, copies what the chooser needs into an offer, lets the chooser answer into a
// separate vector, and writes to the caller's buffer only once that answer has been checked. A
// cancelled or failed choice therefore leaves the caller's format as it was.
MMRESULT acmFormatChooseA(ACMFORMATCHOOSEA* choose) {
    // The buffer must hold at least a whole WAVEFORMATEX, because FormatLength reads wFormatTag
    // and cbSize from it further down.
    if (!choose || choose->cbStruct != AcmFormatChooseSize || !choose->pwfx ||
        choose->cbwfx < RecordBytes)
        return MMSYSERR_INVALPARAM;
    // An unsupported style is refused, not ignored.
    if (choose->fdwStyle & ~ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT) return MMSYSERR_INVALFLAG;

    // The dialog runs the event loop, and what runs meanwhile may reuse the record for a choice
    // of its own: the answer goes to the buffer this call was given.
    auto* const buffer = reinterpret_cast<std::uint8_t*>(choose->pwfx);
    const std::size_t bufferBytes = choose->cbwfx;

    ChooserOffer offer;
    offer.owner = choose->hwndOwner;
    offer.title = choose->pszTitle && *choose->pszTitle ? choose->pszTitle : DefaultChooserTitle;
    if (choose->fdwStyle & ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT) {
        // Never past the buffer, whatever the format claims to be.
        const std::size_t length = std::min(FormatLength(*choose->pwfx), bufferBytes);
        // The offer gets its own copy. If cbSize claims 50 extra bytes but the buffer has room for
        // 2, only RecordBytes + 2 are taken.
        offer.initial.assign(buffer, buffer + length);
    }

    std::vector<std::uint8_t> chosen;
    const MMRESULT result = CurrentFormatChooser().Choose(offer, chosen);
    if (result != MMSYSERR_NOERROR) return result;

    // Without a full record the copy below would read past the end of the vector.
    if (chosen.size() < RecordBytes) return ACMERR_NOTPOSSIBLE;
    WAVEFORMATEX format;
    std::memcpy(&format, chosen.data(), RecordBytes);
    const std::size_t length = FormatLength(format);
    // The first test keeps the write within the caller's buffer, the second keeps the read within
    // the answer, whose cbSize may claim more than it holds.
    if (length > bufferBytes || length > chosen.size()) return ACMERR_NOTPOSSIBLE;
    std::memcpy(buffer, chosen.data(), length);
    CopyText(choose->szFormatTag, FormatTagName(format.wFormatTag));
    CopyText(choose->szFormat, FormatAttributes(format));
    return MMSYSERR_NOERROR;
}

// The stream calls look up the driver afresh each time, so changing it while a stream is open
// would hand that stream's handle to a driver that did not open it.
MMRESULT acmStreamOpen(HACMSTREAM* stream, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                       std::uint32_t flags) {
    return CurrentAcmDriver().StreamOpen(stream, source, dest, flags);
}
MMRESULT acmStreamSize(HACMSTREAM stream, std::uint32_t cbInput, std::uint32_t* cbOutput,
                       std::uint32_t flags) {
    return CurrentAcmDriver().StreamSize(stream, cbInput, cbOutput, flags);
}
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags) {
    return CurrentAcmDriver().StreamPrepareHeader(stream, header, flags);
}
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags) {
    return CurrentAcmDriver().StreamUnprepareHeader(stream, header, flags);
}
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, std::uint32_t flags) {
    return CurrentAcmDriver().StreamConvert(stream, header, flags);
}
MMRESULT acmStreamClose(HACMSTREAM stream, std::uint32_t flags) {
    return CurrentAcmDriver().StreamClose(stream, flags);
}

} // namespace vorela::acm
