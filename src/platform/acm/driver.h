// SPDX-License-Identifier: GPL-3.0-or-later
// What stands behind the calls of headers.h: a format chooser and a stream driver, each
// installable so that tests can put a scripted one in the real one's place (the tests' own,
// tests/support/doubles/scripted_acm.h).
//
// acmFormatChooseA checks the record, reads the initial format from the caller's buffer and
// writes the choice back itself; the chooser only picks. The stream calls go to the installed
// driver unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/acm/headers.h"
#include "platform/object.h"

namespace vorela::acm {

// Caption of the chooser when the record names none.
inline constexpr const char* DefaultChooserTitle = "Sound Selection";

// What a chooser is asked to offer.
struct ChooserOffer {
    QWidget* owner = nullptr;
    AnsiString title;
    // The format to open at: its own bytes, cut to what the caller's buffer holds. Empty when
    // the caller asked for no initial format.
    std::vector<std::uint8_t> initial;
};

class FormatChooser {
public:
    virtual ~FormatChooser() = default;
    // Returns 0 with the chosen format's bytes (the 18-byte record and its cbSize extra bytes)
    // in `chosen`, ACMERR_CANCELED when the user made no choice, or another code for an error.
    // May run the event loop (modal dialog) before it returns.
    virtual MMRESULT Choose(const ChooserOffer& offer, std::vector<std::uint8_t>& chosen) = 0;
};

// Installs a chooser (not owned); nullptr goes back to the dialog.
void InstallFormatChooser(FormatChooser* chooser);
FormatChooser& CurrentFormatChooser();

class AcmDriver {
public:
    virtual ~AcmDriver() = default;

    virtual MMRESULT StreamOpen(HACMSTREAM* stream, const WAVEFORMATEX* source,
                                const WAVEFORMATEX* dest, std::uint32_t flags) = 0;
    virtual MMRESULT StreamSize(HACMSTREAM stream, std::uint32_t cbInput, std::uint32_t* cbOutput,
                                std::uint32_t flags) = 0;
    virtual MMRESULT StreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                         std::uint32_t flags) = 0;
    virtual MMRESULT StreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                           std::uint32_t flags) = 0;
    virtual MMRESULT StreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header,
                                   std::uint32_t flags) = 0;
    virtual MMRESULT StreamClose(HACMSTREAM stream, std::uint32_t flags) = 0;
};

// Installs a driver (not owned); nullptr goes back to the real one.
void InstallAcmDriver(AcmDriver* driver);
AcmDriver& CurrentAcmDriver();
// The streams over the wave coders, whatever is installed (a scripted driver passes to it).
AcmDriver& RealAcmDriver();

} // namespace vorela::acm
