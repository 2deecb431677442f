// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "doubles/scripted_acm.h"
#include "platform/acm/chooserformats.h"
#include "platform/acm/driver.h"
#include "platform/acm/headers.h"
#include "platform/wave/coder.h"
#include "support/modal.h"

namespace vorela::acm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The extra bytes go straight behind the 18 fixed ones, and cbSize stays as the caller set it. A
// record can therefore claim more extra bytes than it carries, which several tests rely on.
Bytes Record(const WAVEFORMATEX& f, const Bytes& extra = {}) {
    Bytes b(sizeof f + extra.size());
    std::memcpy(b.data(), &f, sizeof f);
    std::copy(extra.begin(), extra.end(), b.begin() + sizeof f);
    return b;
}

// The rate fields agree with each other: a 65-byte block holds 320 samples, so 8000 / 320 = 25
// blocks a second, or 25 * 65 = 1625 bytes. This constant has only the fixed fields. Where a coder
// will read the two extra bytes, pass a record built like GsmBytes instead.
const WAVEFORMATEX Gsm{wave::WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2};
// The two extra bytes are 320, the samples in a block, low byte first (0x0140). The whole record
// is 20 bytes.
const Bytes GsmBytes = Record(Gsm, {0x40, 0x01});

// Derives the block size and byte rate, so the record is consistent by construction: 22050 Hz, 16
// bit, stereo gives 16 / 8 * 2 = 4 bytes a frame and 88200 bytes a second. Tests that need an
// inconsistent record change a field afterwards.
WAVEFORMATEX Pcm(std::uint32_t rate, std::uint16_t bits, std::uint16_t channels) {
    const auto align = static_cast<std::uint16_t>(bits / 8 * channels);
    return {wave::WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// A record whose buffer is exactly `size` bytes on the heap, so that the sanitizer build
// catches any access past it.
struct ChooseCall {
    // The fill byte marks the buffer, so a test can tell which bytes a call wrote. The record
    // starts zeroed: no style, no title and empty texts unless the test sets them.
    explicit ChooseCall(std::uint32_t size = 129, std::uint8_t fill = 0xEE)
        : buffer(new std::uint8_t[size]) {
        std::memset(buffer.get(), fill, size);
        // The size the interface expects, not sizeof the struct as this build lays it out. A
        // record carrying the latter is refused.
        record.cbStruct = AcmFormatChooseSize;
        record.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer.get());
        record.cbwfx = size;
    }
    // Copies without a bounds check, so the bytes must fit in the size given to the constructor.
    // What lies behind them keeps the fill.
    void Put(const Bytes& bytes) { std::memcpy(buffer.get(), bytes.data(), bytes.size()); }
    // Takes its length from cbwfx, so it shows the whole allocation only while a test leaves that
    // field alone.
    Bytes Buffer() const { return Bytes(buffer.get(), buffer.get() + record.cbwfx); }

    std::unique_ptr<std::uint8_t[]> buffer;
    ACMFORMATCHOOSEA record{};
};

// Puts a scripted chooser in the dialog's place for the length of a test. It is a member of the
// fixture, so TearDown has to uninstall it before it is destroyed, or later calls would reach a
// dead object. The tests of the real dialog do not use this fixture.
class AcmChooser : public testing::Test {
protected:
    void SetUp() override { InstallFormatChooser(&chooser); }
    void TearDown() override { InstallFormatChooser(nullptr); }
    ScriptedFormatChooser chooser;
};

TEST(ChooserFormats, OfferWhatTheCodersHandleWithTheirTexts) {
    const auto& formats = ChooserFormats();
    // 1 + 4 * 2 * 2 = 17.
    ASSERT_EQ(formats.size(), 17u); // GSM 6.10, and PCM at 4 rates x 2 widths x 2 channel counts
    EXPECT_EQ(formats[0].bytes, GsmBytes);
    EXPECT_EQ(formats[0].tag, "GSM 6.10");
    EXPECT_EQ(formats[0].attributes, "8.000 kHz, Mono, 1625 bytes/sec");
    for (const auto& f : formats) {
        WAVEFORMATEX record;
        // Copies out the fixed fields only, since an entry is a plain run of bytes. A PCM entry
        // must be exactly those 18 bytes, whatever its cbSize; the GSM entry is 18 + 2 = 20.
        std::memcpy(&record, f.bytes.data(), sizeof record);
        EXPECT_EQ(f.bytes.size(), sizeof record + (f.tag == "PCM" ? 0 : record.cbSize));
        // The coders read the extra bytes behind the record.
        EXPECT_EQ(wave::CheckFormat(reinterpret_cast<const WAVEFORMATEX*>(f.bytes.data())), 0)
            << f.attributes;
    }
    // Looks an entry up by its text and compares its bytes. The first entry with that text
    // decides, and a text that is not in the list counts as a failure.
    auto has = [&](const char* attributes, const WAVEFORMATEX& f) {
        for (const auto& entry : formats)
            if (entry.attributes == attributes)
                return entry.tag == "PCM" && entry.bytes == Record(f);
        return false;
    };
    EXPECT_TRUE(has("11.025 kHz, 8 Bit, Mono, 11025 bytes/sec", Pcm(11025, 8, 1)));
    EXPECT_TRUE(has("44.100 kHz, 16 Bit, Stereo, 176400 bytes/sec", Pcm(44100, 16, 2)));
    EXPECT_TRUE(has("22.050 kHz, 8 Bit, Stereo, 44100 bytes/sec", Pcm(22050, 8, 2)));
}

TEST(ChooserFormats, FindsAnEntryByItsDefiningFields) {
    // GSM 6.10 is the first entry, so its index is 0 and success cannot be tested as non-zero.
    // Only -1 means that nothing was found.
    EXPECT_EQ(FindChooserFormat(GsmBytes.data(), GsmBytes.size()), 0);
    // The convertor's initial GSM format (odd rate fields, cbSize naming its whole block) is
    // still GSM 6.10 at 8000 Hz mono.
    const Bytes initial = Record({49, 1, 8000, 8000, 1, 8, 129});
    EXPECT_EQ(FindChooserFormat(initial.data(), initial.size()), 0);
    const Bytes pcm = Record(Pcm(22050, 16, 2));
    const int at = FindChooserFormat(pcm.data(), pcm.size());
    // Rules out both -1 for not found and 0 for the GSM entry before the index is used below.
    ASSERT_GT(at, 0);
    EXPECT_EQ(ChooserFormats()[static_cast<std::size_t>(at)].bytes, pcm);
    // Each of these misses on one count: a rate that is not offered, a tag with no entry, and a
    // sample width that is not offered.
    for (const Bytes& none : {Record(Pcm(16000, 16, 1)), Record({0x1101, 1, 8000, 600, 12, 16, 0}),
                              Record(Pcm(8000, 24, 1))})
        EXPECT_EQ(FindChooserFormat(none.data(), none.size()), -1);
    // One byte short of the 18 fixed ones, so there is no whole record to compare even though the
    // bytes present are right.
    EXPECT_EQ(FindChooserFormat(GsmBytes.data(), 17), -1);
    EXPECT_EQ(FindChooserFormat(nullptr, 0), -1);
}

// Every case spoils one field of an otherwise valid record, so the code returned belongs to that
// field alone. The empty list of offers at the end proves that the checks come before the chooser
// is asked.
TEST_F(AcmChooser, RefusesABadRecordWithoutAsking) {
    EXPECT_EQ(acmFormatChooseA(nullptr), MMSYSERR_INVALPARAM);
    struct Case {
        const char* what;
        void (*spoil)(ACMFORMATCHOOSEA&);
        MMRESULT expected;
    };
    const Case cases[] = {
        {"size of our own layout", [](ACMFORMATCHOOSEA& r) { r.cbStruct = sizeof r; },
         MMSYSERR_INVALPARAM},
        {"no buffer", [](ACMFORMATCHOOSEA& r) { r.pwfx = nullptr; }, MMSYSERR_INVALPARAM},
        {"buffer below a record", [](ACMFORMATCHOOSEA& r) { r.cbwfx = 17; }, MMSYSERR_INVALPARAM},
        {"unknown style", [](ACMFORMATCHOOSEA& r) { r.fdwStyle = 0x41; }, MMSYSERR_INVALFLAG},
    };
    for (const auto& c : cases) {
        // A fresh record each time, so one case's damage cannot carry over into the next.
        ChooseCall call;
        c.spoil(call.record);
        EXPECT_EQ(acmFormatChooseA(&call.record), c.expected) << c.what;
    }
    EXPECT_TRUE(chooser.offers.empty());
}

// Nothing is scripted, so the chooser answers every call with a cancel. The test looks only at
// what was offered: the initial format and the title of each call, in the order the calls were
// made.
TEST_F(AcmChooser, OffersTheInitialFormatNoFurtherThanTheBuffer) {
    // A GSM record claiming 129 extra bytes in a 129-byte buffer: 129 bytes are offered.
    ChooseCall gsm;
    // Taken at its word the record would be 18 + 129 = 147 bytes long, 18 more than the buffer
    // has. The offer must stop at the buffer's end.
    gsm.Put(Record({49, 1, 8000, 8000, 1, 8, 129}));
    gsm.record.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    EXPECT_EQ(acmFormatChooseA(&gsm.record), ACMERR_CANCELED);

    // PCM has no extra bytes whatever cbSize says; a title of the caller's own is shown.
    ChooseCall pcm;
    WAVEFORMATEX f = Pcm(8000, 8, 1);
    // With this the record claims 147 bytes too, but for PCM just the 18 fixed ones may be
    // offered.
    f.cbSize = 129;
    pcm.Put(Record(f));
    pcm.record.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    pcm.record.pszTitle = "Pick one";

    // Without the style nothing is read.
    ChooseCall plain;
    EXPECT_EQ(acmFormatChooseA(&pcm.record), ACMERR_CANCELED);
    EXPECT_EQ(acmFormatChooseA(&plain.record), ACMERR_CANCELED);

    ASSERT_EQ(chooser.offers.size(), 3u);
    // All 129 bytes are compared, so the fill behind the 18 bytes put in counts as part of the
    // offered format.
    EXPECT_EQ(chooser.offers[0].initial, gsm.Buffer());
    EXPECT_EQ(chooser.offers[0].title, "Sound Selection");
    EXPECT_EQ(chooser.offers[1].initial, Record(f));
    EXPECT_EQ(chooser.offers[1].title, "Pick one");
    // The buffer was full of fill bytes, so an empty initial format shows that it was not taken
    // for a record.
    EXPECT_TRUE(chooser.offers[2].initial.empty());
}

// Both choices go through the same record, so the second one shows what a shorter format and new
// texts leave of the first.
TEST_F(AcmChooser, ConfirmingWritesTheFormatAndItsTextsOnly) {
    ChooseCall call(129, 0xEE);
    // Old text in the record must be replaced by the choice. The sixth byte is the terminating
    // null.
    std::memcpy(call.record.szFormat, "stale", 6);
    chooser.Answer(GsmBytes);
    ASSERT_EQ(acmFormatChooseA(&call.record), MMSYSERR_NOERROR);
    // The first 20 bytes become the GSM record and the other 109 must still hold the fill,
    // although the buffer was offered whole.
    Bytes expected(129, 0xEE);
    std::copy(GsmBytes.begin(), GsmBytes.end(), expected.begin());
    EXPECT_EQ(call.Buffer(), expected);
    EXPECT_STREQ(call.record.szFormatTag, "GSM 6.10");
    EXPECT_STREQ(call.record.szFormat, "8.000 kHz, Mono, 1625 bytes/sec");

    // A PCM choice writes its 18 bytes; the texts of the last choice are replaced.
    chooser.Answer(Record(Pcm(44100, 16, 2)));
    ASSERT_EQ(acmFormatChooseA(&call.record), MMSYSERR_NOERROR);
    EXPECT_STREQ(call.record.szFormatTag, "PCM");
    EXPECT_STREQ(call.record.szFormat, "44.100 kHz, 16 Bit, Stereo, 176400 bytes/sec");
    EXPECT_EQ(Bytes(call.buffer.get(), call.buffer.get() + 18), Record(Pcm(44100, 16, 2)));
    EXPECT_EQ(call.buffer[18], 0x40); // GSM's extra bytes stay: nothing past the record is written
}

// The buffer is one byte too short for the choice. The refusal must come before anything is
// written: a partly copied record would show in the buffer, and a text written first would show in
// szFormatTag.
TEST_F(AcmChooser, AChoiceTheBufferCannotHoldIsRefused) {
    ChooseCall call(19, 0xEE); // GSM 6.10 needs 20 bytes
    chooser.Answer(GsmBytes);
    EXPECT_EQ(acmFormatChooseA(&call.record), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(call.Buffer(), Bytes(19, 0xEE));
    EXPECT_STREQ(call.record.szFormatTag, "");
}

TEST_F(AcmChooser, CancelAndErrorsPassThroughAndLeaveTheBuffer) {
    // The last code matches none of the named ones, which shows that the chooser's result is
    // handed back as it is and not translated.
    for (MMRESULT code : {ACMERR_CANCELED, MMSYSERR_NODRIVER, MMSYSERR_INVALPARAM, -1}) {
        ChooseCall call(129, 0x5A);
        chooser.Refuse(code);
        EXPECT_EQ(acmFormatChooseA(&call.record), code);
        EXPECT_EQ(call.Buffer(), Bytes(129, 0x5A)) << code;
    }
}

// The real dialog, driven as a user would.
struct DialogView {
    // Finds the widgets by their object names, so renaming one in the dialog leaves a null pointer
    // here. Check Complete() before using any of them. The modal itself must not be null, as it is
    // searched at once.
    explicit DialogView(QWidget* modal)
        : dialog(qobject_cast<QDialog*>(modal)), tags(modal->findChild<QComboBox*>("FormatTag")),
          attributes(modal->findChild<QComboBox*>("FormatAttributes")),
          buttons(modal->findChild<QDialogButtonBox*>("Buttons")) {}
    bool Complete() const { return dialog && tags && attributes && buttons; }

    QDialog* dialog;
    QComboBox* tags;
    QComboBox* attributes;
    QDialogButtonBox* buttons;
};

// acmFormatChooseA blocks while the dialog is open, so the callback that plays the user has to be
// registered before the call. It copies what it saw into locals, and the checks follow once the
// call has returned.
TEST(AcmChooserDialog, OpensAtTheGivenFormatAndConfirmsTheChoice) {
    ChooseCall call;
    call.Put(Record(Pcm(22050, 16, 2)));
    call.record.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    QString title, tagAtOpen, attributesAtOpen;
    QStringList tagItems;
    test::WhenModalOpens([&](QWidget* modal) {
        DialogView view(modal);
        // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
        ASSERT_TRUE(view.Complete());
        title = view.dialog->windowTitle();
        tagAtOpen = view.tags->currentText();
        attributesAtOpen = view.attributes->currentText();
        for (int i = 0; i < view.tags->count(); ++i)
            tagItems << view.tags->itemText(i);
        // Only the tag is changed. The attributes must follow it, since confirming has to give the
        // full GSM record and not a PCM one.
        view.tags->setCurrentText("GSM 6.10");
        view.buttons->button(QDialogButtonBox::Ok)->click();
    });
    ASSERT_EQ(acmFormatChooseA(&call.record), MMSYSERR_NOERROR);
    EXPECT_EQ(title, "Sound Selection");
    EXPECT_EQ(tagItems, QStringList({"GSM 6.10", "PCM"}));
    EXPECT_EQ(tagAtOpen, "PCM");
    EXPECT_EQ(attributesAtOpen, "22.050 kHz, 16 Bit, Stereo, 88200 bytes/sec");
    EXPECT_EQ(Bytes(call.buffer.get(), call.buffer.get() + 20), GsmBytes);
    EXPECT_STREQ(call.record.szFormatTag, "GSM 6.10");
}

// Runs twice, once with the Cancel button and once by closing the window. Both must give the same
// code and leave the buffer alone.
TEST(AcmChooserDialog, CancelAndClosingAnswerCanceled) {
    for (bool close : {false, true}) {
        ChooseCall call(129, 0x11);
        QString atOpen;
        test::WhenModalOpens([&](QWidget* modal) {
            DialogView view(modal);
            ASSERT_TRUE(view.Complete());
            atOpen = view.attributes->currentText();
            if (close)
                view.dialog->close();
            else
                view.buttons->button(QDialogButtonBox::Cancel)->click();
        });
        EXPECT_EQ(acmFormatChooseA(&call.record), ACMERR_CANCELED);
        EXPECT_EQ(atOpen, "8.000 kHz, Mono, 1625 bytes/sec"); // no initial format: first entry
        EXPECT_EQ(call.Buffer(), Bytes(129, 0x11));
    }
}

// --- Streams ------------------------------------------------------------------------------

// A header over two buffers of its own (filled in place: the header points into them).
struct Buffers {
    // The lengths are in bytes. A copy of this struct would still point into the vectors of the
    // one it was copied from, so pass it by reference.
    Buffers(std::uint32_t source, std::uint32_t dest) : src(source), dst(dest) {
        header.cbStruct = AcmStreamHeaderSize;
        header.pbSrc = src.data();
        header.cbSrcLength = source;
        header.pbDst = dst.data();
        header.cbDstLength = dest;
    }
    Bytes src, dst;
    ACMSTREAMHEADER header{};
};

// Opens a stream and closes it when the test ends.
struct Stream {
    // The references may stand for more than their type shows: for GSM they must refer to the
    // start of a longer record, because the two extra bytes are read from behind it.
    Stream(const WAVEFORMATEX& source, const WAVEFORMATEX& dest) {
        result = acmStreamOpen(&handle, &source, &dest, 0);
    }
    // A failed open leaves the handle null and there is nothing to close. The result of the close
    // is dropped, and a stream with a header still prepared refuses to close, so unprepare every
    // header before this runs. Do not copy a Stream: both copies would close the same handle.
    ~Stream() {
        if (handle) acmStreamClose(handle, 0);
    }
    HACMSTREAM handle = nullptr;
    MMRESULT result;
};

TEST(AcmStream, OpensOnlyPairsTheCodersCanConvert) {
    struct Case {
        const char* what;
        WAVEFORMATEX source, dest;
        MMRESULT expected;
    };
    WAVEFORMATEX badAlign = Pcm(8000, 16, 1);
    // 16-bit mono needs 2 bytes a frame. The record contradicts itself, and would otherwise be a
    // valid source for GSM.
    badAlign.nBlockAlign = 1;
    const Case cases[] = {
        {"PCM 8 to 16 bit", Pcm(22050, 8, 1), Pcm(22050, 16, 1), 0},
        {"PCM 16 to 8 bit stereo", Pcm(44100, 16, 2), Pcm(44100, 8, 2), 0},
        {"PCM to itself", Pcm(22050, 8, 1), Pcm(22050, 8, 1), 0},
        {"PCM to GSM", Pcm(8000, 16, 1), Gsm, 0},
        {"GSM to PCM", Gsm, Pcm(8000, 16, 1), 0},
        {"other rate", Pcm(8000, 8, 1), Pcm(11025, 8, 1), ACMERR_NOTPOSSIBLE},
        {"other channels", Pcm(8000, 16, 1), Pcm(8000, 16, 2), ACMERR_NOTPOSSIBLE},
        {"8-bit PCM to GSM", Pcm(8000, 8, 1), Gsm, ACMERR_NOTPOSSIBLE},
        {"GSM to 11025 Hz", Gsm, Pcm(11025, 16, 1), ACMERR_NOTPOSSIBLE},
        {"GSM to GSM", Gsm, Gsm, ACMERR_NOTPOSSIBLE},
        {"no coder for the tag",
         {0x1101, 1, 8000, 600, 12, 16, 0},
         Pcm(8000, 16, 1),
         ACMERR_NOTPOSSIBLE},
        {"inconsistent PCM", badAlign, Gsm, ACMERR_NOTPOSSIBLE},
    };
    for (const auto& c : cases) {
        // GSM records need their two extra bytes behind them.
        const Bytes source = Record(c.source, c.source.wFormatTag == 49 ? Bytes{0x40, 1} : Bytes{});
        const Bytes dest = Record(c.dest, c.dest.wFormatTag == 49 ? Bytes{0x40, 1} : Bytes{});
        HACMSTREAM handle = nullptr;
        EXPECT_EQ(acmStreamOpen(&handle, reinterpret_cast<const WAVEFORMATEX*>(source.data()),
                                reinterpret_cast<const WAVEFORMATEX*>(dest.data()), 0),
                  c.expected)
            << c.what;
        // The handle is set exactly when the open succeeds, so callers can test either one.
        EXPECT_EQ(handle != nullptr, c.expected == 0) << c.what;
        if (handle) {
            EXPECT_EQ(acmStreamClose(handle, 0), 0);
        }
    }
    HACMSTREAM handle = nullptr;
    const WAVEFORMATEX pcm = Pcm(8000, 8, 1);
    EXPECT_EQ(acmStreamOpen(nullptr, &pcm, &pcm, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&handle, nullptr, &pcm, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&handle, &pcm, nullptr, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&handle, &pcm, &pcm, 1), MMSYSERR_INVALFLAG);
    // None of the four refused opens above may have touched the handle.
    EXPECT_EQ(handle, nullptr);
}

// The answer is the number of whole source blocks times the size of a destination block. 2048
// bytes of PCM hold 3 blocks of 640, so 3 * 65 = 195 bytes of GSM. 2047 bytes of 16-bit stereo
// hold 511 frames of 4 bytes, so 511 * 2 = 1022. An input of 0xFFFFFFFF bytes of GSM holds
// 66076419 blocks, and 640 times that no longer fits in 32 bits.
TEST(AcmStream, SizeCountsWholeBlocksOfTheDestination) {
    struct Case {
        const char* what;
        WAVEFORMATEX source, dest;
        std::uint32_t input;
        MMRESULT expected;
        std::uint32_t output;
    };
    const Case cases[] = {
        {"same PCM", Pcm(22050, 8, 1), Pcm(22050, 8, 1), 2048, 0, 2048},
        {"8 to 16 bit", Pcm(22050, 8, 1), Pcm(22050, 16, 1), 2048, 0, 4096},
        {"16 to 8 bit, odd byte left", Pcm(8000, 16, 2), Pcm(8000, 8, 2), 2047, 0, 1022},
        {"PCM to GSM", Pcm(8000, 16, 1), Gsm, 2048, 0, 3 * 65},
        {"GSM to PCM", Gsm, Pcm(8000, 16, 1), 2048, 0, 31 * 640},
        {"less than a block", Pcm(8000, 16, 1), Gsm, 639, ACMERR_NOTPOSSIBLE, 0},
        {"nothing", Pcm(8000, 8, 1), Pcm(8000, 8, 1), 0, ACMERR_NOTPOSSIBLE, 0},
        {"more than the answer holds", Gsm, Pcm(8000, 16, 1), 0xFFFFFFFF, ACMERR_NOTPOSSIBLE, 0},
    };
    for (const auto& c : cases) {
        const Bytes source = Record(c.source, c.source.wFormatTag == 49 ? Bytes{0x40, 1} : Bytes{});
        const Bytes dest = Record(c.dest, c.dest.wFormatTag == 49 ? Bytes{0x40, 1} : Bytes{});
        Stream s(*reinterpret_cast<const WAVEFORMATEX*>(source.data()),
                 *reinterpret_cast<const WAVEFORMATEX*>(dest.data()));
        ASSERT_EQ(s.result, 0) << c.what;
        std::uint32_t output = 0;
        EXPECT_EQ(acmStreamSize(s.handle, c.input, &output, ACM_STREAMSIZEF_SOURCE), c.expected)
            << c.what;
        EXPECT_EQ(output, c.output) << c.what;
    }
    Stream s(Pcm(8000, 8, 1), Pcm(8000, 8, 1));
    std::uint32_t output = 0;
    // Flag 1 asks the opposite question, the source size for a given destination, and is refused
    // here.
    EXPECT_EQ(acmStreamSize(s.handle, 100, &output, 1), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamSize(s.handle, 100, nullptr, 0), MMSYSERR_INVALPARAM);
}

// Takes one stream and one header through their life in order: bad headers, not yet prepared,
// prepared, changed since, unprepared, closed. Each step depends on the state the one before it
// left, so the order of the calls matters.
TEST(AcmStream, HandlesAndHeadersAreChecked) {
    const WAVEFORMATEX pcm = Pcm(8000, 8, 1);
    HACMSTREAM handle = nullptr;
    ASSERT_EQ(acmStreamOpen(&handle, &pcm, &pcm, 0), 0);
    Buffers b(64, 64);

    // Bad headers, bad flags.
    for (auto spoil : std::initializer_list<void (*)(ACMSTREAMHEADER&)>{
             [](ACMSTREAMHEADER& h) { h.cbStruct = sizeof h; },
             [](ACMSTREAMHEADER& h) { h.pbSrc = nullptr; },
             [](ACMSTREAMHEADER& h) { h.pbDst = nullptr; },
             [](ACMSTREAMHEADER& h) { h.cbDstLength = 0; }}) {
        // Spoils a copy, so that the good header is still unprepared and intact for the steps
        // below.
        ACMSTREAMHEADER bad = b.header;
        spoil(bad);
        EXPECT_EQ(acmStreamPrepareHeader(handle, &bad, 0), MMSYSERR_INVALPARAM);
    }
    EXPECT_EQ(acmStreamPrepareHeader(handle, nullptr, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamPrepareHeader(handle, &b.header, 1), MMSYSERR_INVALFLAG);

    // Not prepared yet.
    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamConvert(handle, &b.header, 0), ACMERR_UNPREPARED);

    ASSERT_EQ(acmStreamPrepareHeader(handle, &b.header, 0), 0);
    // Compares the whole status, not just one bit: nothing but prepared may be set yet.
    EXPECT_EQ(b.header.fdwStatus, ACMSTREAMHEADER_STATUSF_PREPARED);
    EXPECT_EQ(acmStreamPrepareHeader(handle, &b.header, 0), ACMERR_BUSY);
    // A stream cannot be closed while a header is still prepared on it.
    EXPECT_EQ(acmStreamClose(handle, 0), ACMERR_BUSY);
    EXPECT_EQ(acmStreamConvert(handle, &b.header, 0x1), MMSYSERR_INVALFLAG);

    // Buffers moved or grown since they were prepared.
    ACMSTREAMHEADER saved = b.header;
    b.header.cbSrcLength = 65;
    EXPECT_EQ(acmStreamConvert(handle, &b.header, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 0), MMSYSERR_INVALPARAM);
    b.header = saved;
    b.header.pbDst = b.src.data();
    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 0), MMSYSERR_INVALPARAM);
    b.header = saved;

    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 1), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 0), 0);
    EXPECT_EQ(b.header.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED, 0u);
    EXPECT_EQ(acmStreamUnprepareHeader(handle, &b.header, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamClose(handle, 1), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamClose(handle, 0), 0);

    // A closed handle, and one that never was.
    std::uint32_t output = 0;
    // The address of a local variable: not null, but no stream either.
    auto never = reinterpret_cast<HACMSTREAM>(&output);
    for (HACMSTREAM h : {handle, never, HACMSTREAM{}}) {
        // The header is unprepared by now, yet the answer is about the handle, so the handle is
        // checked before the header.
        EXPECT_EQ(acmStreamSize(h, 64, &output, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamPrepareHeader(h, &b.header, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamUnprepareHeader(h, &b.header, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamConvert(h, &b.header, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(acmStreamClose(h, 0), MMSYSERR_INVALHANDLE);
    }
}

TEST(AcmStream, ConvertsPcmSampleWidths) {
    // 8-bit samples are unsigned around 0x80 and 16-bit ones signed around zero, so a sample x
    // becomes (x - 0x80) * 256, low byte first. 0xFF gives 0x7F00, stored as 00 7F; 0x00 gives
    // 0x8000, stored as 00 80.
    Stream widen(Pcm(11025, 8, 2), Pcm(11025, 16, 2));
    ASSERT_EQ(widen.result, 0);
    Buffers up(5, 16); // two whole frames and one byte over
    const Bytes samples{0x80, 0xFF, 0x00, 0x81, 0x42};
    std::copy(samples.begin(), samples.end(), up.src.begin());
    ASSERT_EQ(acmStreamPrepareHeader(widen.handle, &up.header, 0), 0);
    ASSERT_EQ(acmStreamConvert(widen.handle, &up.header, 0), 0);
    // A stereo frame of 8-bit samples is 2 bytes, so 4 of the 5 are used and the last, 0x42, is
    // left for the caller.
    EXPECT_EQ(up.header.cbSrcLengthUsed, 4u);
    EXPECT_EQ(up.header.cbDstLengthUsed, 8u);
    EXPECT_NE(up.header.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE, 0u);
    EXPECT_EQ(Bytes(up.dst.begin(), up.dst.begin() + 8),
              (Bytes{0x00, 0x00, 0x00, 0x7F, 0x00, 0x80, 0x00, 0x01}));

    // And back: the original 8-bit samples return.
    Stream narrow(Pcm(11025, 16, 2), Pcm(11025, 8, 2));
    Buffers down(8, 4);
    std::copy(up.dst.begin(), up.dst.begin() + 8, down.src.begin());
    ASSERT_EQ(acmStreamPrepareHeader(narrow.handle, &down.header, 0), 0);
    ASSERT_EQ(acmStreamConvert(narrow.handle, &down.header, 0), 0);
    EXPECT_EQ(down.dst, (Bytes{0x80, 0xFF, 0x00, 0x81}));

    // A shortened source converts only its whole frames.
    down.header.cbSrcLength = 6; // may shrink, not grow
    ASSERT_EQ(acmStreamConvert(narrow.handle, &down.header, 0), 0);
    EXPECT_EQ(down.header.cbSrcLengthUsed, 4u);
    EXPECT_EQ(down.header.cbDstLengthUsed, 2u);

    EXPECT_EQ(acmStreamUnprepareHeader(widen.handle, &up.header, 0), 0);
    down.header.cbSrcLength = 8;
    EXPECT_EQ(acmStreamUnprepareHeader(narrow.handle, &down.header, 0), 0);
}

// Power of the samples at `frequency` (Goertzel).
double PowerAt(const std::vector<std::int16_t>& samples, double frequency, double rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Converts `input` through a new stream from `source` to `dest` in one buffer.
Bytes ConvertAll(const Bytes& source, const Bytes& dest, const Bytes& input) {
    Stream s(*reinterpret_cast<const WAVEFORMATEX*>(source.data()),
             *reinterpret_cast<const WAVEFORMATEX*>(dest.data()));
    EXPECT_EQ(s.result, 0);
    std::uint32_t size = 0;
    EXPECT_EQ(acmStreamSize(s.handle, static_cast<std::uint32_t>(input.size()), &size, 0), 0);
    Buffers b(static_cast<std::uint32_t>(input.size()), size);
    std::copy(input.begin(), input.end(), b.src.begin());
    EXPECT_EQ(acmStreamPrepareHeader(s.handle, &b.header, 0), 0);
    EXPECT_EQ(acmStreamConvert(s.handle, &b.header, ACM_STREAMCONVERTF_START), 0);
    // The first byte of the record is the low byte of the tag, 49 for GSM, and picks the source
    // block: 65 bytes, or 640 for 16-bit mono PCM. 16200 bytes of PCM round down to 16000 used.
    // These sizes hold just for conversions between those two formats.
    EXPECT_EQ(b.header.cbSrcLengthUsed,
              input.size() / (source[0] == 49 ? 65 : 640) * (source[0] == 49 ? 65 : 640));
    EXPECT_EQ(b.header.cbDstLengthUsed, size);
    EXPECT_EQ(acmStreamUnprepareHeader(s.handle, &b.header, 0), 0);
    return Bytes(b.dst.begin(), b.dst.begin() + b.header.cbDstLengthUsed);
}

TEST(AcmStream, GsmRoundTripKeepsATonesFrequency) {
    constexpr double Rate = 8000, Tone = 1000;
    // 8100 samples: 25 blocks of 320 and 100 samples that do not fill another. Those are dropped,
    // which leaves exactly 8000 samples after the round trip.
    constexpr std::size_t Samples = 25 * 320 + 100; // a second of sound and a partial block
    Bytes pcm(Samples * 2);
    for (std::size_t i = 0; i < Samples; ++i) {
        const auto v =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * Tone * i / Rate));
        // Samples are written low byte first, as PCM has them, independent of the machine's own
        // byte order.
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    const Bytes pcmRecord = Record(Pcm(8000, 16, 1));
    const Bytes coded = ConvertAll(pcmRecord, GsmBytes, pcm);
    ASSERT_EQ(coded.size(), 25u * 65);
    const Bytes decoded = ConvertAll(GsmBytes, pcmRecord, coded);
    ASSERT_EQ(decoded.size(), 25u * 640);

    std::vector<std::int16_t> out(decoded.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(decoded[2 * i] | decoded[2 * i + 1] << 8);
    // The output is exactly one second long, so every frequency tested here completes whole cycles
    // in it. A clean tone would then give almost nothing at the others.
    const double atTone = PowerAt(out, Tone, Rate);
    for (double other : {250.0, 500.0, 750.0, 1250.0, 1500.0, 2000.0, 3000.0})
        EXPECT_GT(atTone, 50 * PowerAt(out, other, Rate)) << other;
    // Loud enough to be the tone, not a whisper of it: the input's power at the tone is
    // (8000 * N / 2)^2; GSM keeps most of it.
    const double full = std::pow(8000.0 * static_cast<double>(out.size()) / 2, 2);
    // A quarter of the power is half of the amplitude. The ratios above would pass for a very
    // faint tone as well, so this bounds the loudness itself.
    EXPECT_GT(atTone, full / 4);
}

// The scripted driver stands in front of the real one: it records each call, fails those it was
// told to, and lets the rest through. It is a local object, so it is uninstalled before the test
// ends; its records can still be read afterwards.
TEST(ScriptedAcm, RecordsPassesOnAndFailsWhatItIsTold) {
    ScriptedAcmDriver driver;
    InstallAcmDriver(&driver);
    const WAVEFORMATEX pcm = Pcm(8000, 8, 1);
    HACMSTREAM handle = nullptr;
    driver.Fail(AcmCall::Open, MMSYSERR_NOMEM);
    EXPECT_EQ(acmStreamOpen(&handle, &pcm, &pcm, 0), MMSYSERR_NOMEM);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(acmStreamOpen(&handle, &pcm, &pcm, 0), 0); // the failure was for one call
    std::uint32_t size = 0;
    EXPECT_EQ(acmStreamSize(handle, 100, &size, 0), 0);
    // The -1 makes the failure last until ClearFailures, where the earlier Fail without a count
    // covered a single call.
    driver.Fail(AcmCall::Close, ACMERR_BUSY, -1);
    EXPECT_EQ(acmStreamClose(handle, 0), ACMERR_BUSY);
    EXPECT_EQ(acmStreamClose(handle, 0), ACMERR_BUSY);
    driver.ClearFailures();
    EXPECT_EQ(acmStreamClose(handle, 0), 0); // the failed closes had no effect
    InstallAcmDriver(nullptr);

    // Calls that were made to fail are recorded too: two opens, one size and three closes.
    EXPECT_EQ(driver.Sequence(),
              (std::vector<AcmCall>{AcmCall::Open, AcmCall::Open, AcmCall::Size, AcmCall::Close,
                                    AcmCall::Close, AcmCall::Close}));
    const auto& calls = driver.Calls();
    // A failed open has no stream to record. The one that succeeded is recorded with the handle it
    // gave out.
    EXPECT_EQ(calls[0].stream, nullptr);
    EXPECT_EQ(calls[1].stream, handle);
    EXPECT_EQ(calls[1].source, Record(pcm));
    EXPECT_EQ(calls[2].input, 100u);
    // The stream converts 8-bit mono PCM to itself, so 100 bytes in need 100 bytes out. The
    // recorded output is the answer, not the zero the caller passed in.
    EXPECT_EQ(calls[2].output, 100u);
    EXPECT_EQ(calls[3].result, ACMERR_BUSY);
    EXPECT_EQ(calls[5].result, 0);
}

} // namespace
} // namespace vorela::acm
