// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "audio/audioerror.h"
#include "audio/soundconverter.h"
#include "doubles/scripted_acm.h"
#include "support/modal.h"

namespace vorela {
namespace {

using acm::AcmCall;
using Bytes = std::vector<std::uint8_t>;

// Writes two uppercase digits for each byte. The comma expression formats into the buffer first
// and then yields that buffer as the text to append.
std::string Hex(const Bytes& bytes) {
    std::string out;
    // Room for two digits and the terminating zero, so no byte value is cut short.
    char two[3];
    for (auto b : bytes)
        out += (std::snprintf(two, sizeof two, "%02X", b), two);
    return out;
}

// Copies the whole block, not just the format record at its start, so comparisons also catch a
// change in the bytes behind the record.
Bytes BlockBytes(const TCodecFormat& f) {
    return Bytes(f.Bytes(), f.Bytes() + TCodecFormat::Size);
}

// Gives a block a recognisable background: a byte that a call leaves alone still holds the value,
// while one it clears or overwrites stands out.
TCodecFormat Filled(std::uint8_t value) {
    TCodecFormat f;
    std::memset(f.Bytes(), value, TCodecFormat::Size);
    return f;
}

// The block as the stored form holds it: a count, then that many bytes.
std::string Stored(const char* name, std::uint32_t count, const Bytes& bytes) {
    // The count goes out low byte first, so 129 becomes 81 00 00 00. It is passed separately from
    // the bytes so that a test can store a count that disagrees with the data after it.
    Bytes data{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    data.insert(data.end(), bytes.begin(), bytes.end());
    return std::string(name) + " = {" + Hex(data) + "}\n";
}

// A new convertor's format: PCM 22050 Hz mono 8-bit, cbSize naming the block, zeros after.
const Bytes DefaultBlock = [] {
    // The fields are little-endian: 22 56 is 0x5622 = 22050, used for both the sample rate and the
    // bytes per second because a mono 8-bit sample is one byte. The closing 81 00 is 129.
    Bytes b{0x01, 0x00, 0x01, 0x00, 0x22, 0x56, 0x00, 0x00, 0x22,
            0x56, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x81, 0x00};
    b.resize(129, 0);
    return b;
}();

// 40 1F is 8000 samples a second and 80 3E is 16000 bytes a second, two bytes per sample. The
// record ends with a cbSize of 0, so it is 18 bytes long.
const Bytes PcmMono16At8000{0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80,
                            0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00};
// cbSize is 2 here, so two bytes follow the 18-byte record: 40 01, or 320 samples per block. A
// block is 65 bytes (0x41) and lasts 320 / 8000 = 40 ms, which gives the 1625 bytes a second
// stored as 59 06.
const Bytes Gsm{0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x59, 0x06,
                0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x01};

// Puts a scripted driver and a scripted format chooser in place of the real ones for each test. A
// test scripts answers or failures, acts on a convertor, then reads back the calls and offers the
// doubles recorded. Convertors local to a test body are destroyed before TearDown, so their
// closing calls still reach the scripted driver.
class Convertor : public testing::Test {
protected:
    void SetUp() override {
        acm::InstallAcmDriver(&driver);
        acm::InstallFormatChooser(&chooser);
    }
    // The doubles are members of the fixture and die with it, so they must be uninstalled first or
    // the installed pointers would dangle.
    void TearDown() override {
        acm::InstallAcmDriver(nullptr);
        acm::InstallFormatChooser(nullptr);
    }

    // Returns the text of the convertor's own exception type. An exception of another type passes
    // through and fails the test, and a call that raises nothing yields a placeholder that matches
    // none of the expected messages.
    std::string Message(const std::function<void()>& f) {
        try {
            f();
        } catch (const EACMConvertor& e) {
            return e.Message();
        }
        return "(nothing raised)";
    }

    acm::ScriptedAcmDriver driver;
    acm::ScriptedFormatChooser chooser;
};

// --- Stored form --------------------------------------------------------------------------

TEST_F(Convertor, ANewOneStoresItsBufferSizeAndBothFormats) {
    TACMConvertor c(nullptr);
    EXPECT_EQ(StoreProperties(c), "InputBufferSize = 2048\n" +
                                      Stored("ACMFormatIn", 129, DefaultBlock) +
                                      Stored("ACMFormatOut", 129, DefaultBlock));
    EXPECT_EQ(BlockBytes(c.FormatIn()), DefaultBlock);
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.StreamHandle(), nullptr);

    // The two formats appear in the stored text above but not in this list, so they are stored by
    // a route other than the published properties.
    ASSERT_EQ(c.Properties().size(), 1u);
    EXPECT_EQ(c.Properties()[0].name, "InputBufferSize");
    EXPECT_EQ(c.Properties()[0].kind, PropKind::Integer);
    EXPECT_FALSE(c.Properties()[0].defaultValue); // so it is always stored
    // Neither creating nor storing a convertor may reach the driver; the stream is opened on
    // activation.
    EXPECT_TRUE(driver.Calls().empty());
}

TEST_F(Convertor, LoadsWhatItStoredByteForByte) {
    TACMConvertor a(nullptr), b(nullptr);
    Bytes in(129), out(129);
    // The two patterns differ at every index: 3i + 1 and 255 - i never agree modulo 256. Within a
    // pattern no value repeats over the 129 bytes, so a shifted, dropped or swapped byte shows up.
    // Neither pattern is a valid format, which loading must not mind.
    for (int i = 0; i < 129; ++i) {
        in[i] = static_cast<std::uint8_t>(i * 3 + 1);
        out[i] = static_cast<std::uint8_t>(255 - i);
    }
    LoadProperties(a, "InputBufferSize = 4096\n" + Stored("ACMFormatIn", 129, in) +
                          Stored("ACMFormatOut", 129, out));
    EXPECT_EQ(BlockBytes(a.FormatIn()), in);
    EXPECT_EQ(BlockBytes(a.FormatOut()), out);
    // Loading the stored text into a second convertor closes the circle, and 4096 differs from the
    // default size, so a value that was never loaded would be noticed.
    LoadProperties(b, StoreProperties(a));
    EXPECT_EQ(BlockBytes(b.FormatIn()), in);
    EXPECT_EQ(BlockBytes(b.FormatOut()), out);
    EXPECT_EQ(b.InputBufferSize(), 4096u);
}

TEST_F(Convertor, AStoredCountOtherThanTheBlocksIsReadSafely) {
    const Bytes ones(129, 0xAA);
    struct Case {
        const char* what;
        std::uint32_t count;
        Bytes data;
        Bytes expected; // the block afterwards, from a block of 0xAA
    };
    // The stored data is a full 129 bytes although the case's count says 18. Bytes 18 and 19 of
    // the block must therefore stay 0xAA and not become the 40 01 that the data holds there.
    const Bytes gsmBlock = [&] {
        Bytes b = Gsm;
        b.resize(129, 0x77);
        return b;
    }();
    // Builds the expected block: the bytes that were taken, then the old 0xAA for whatever the
    // stored data did not reach.
    auto prefix = [&](const Bytes& head) {
        Bytes b = ones;
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    const Bytes big(200, 0x33);
    const Case cases[] = {
        {"18 replaces only the record", 18, gsmBlock,
         prefix(Bytes(gsmBlock.begin(), gsmBlock.begin() + 18))},
        {"0 replaces nothing", 0, {}, ones},
        {"above 129: the first 129 are taken", 200, big, Bytes(129, 0x33)},
        {"more than is there: as far as it goes", 129, Bytes(50, 0x44), prefix(Bytes(50, 0x44))},
        {"far more than is there", 0xFFFFFFFF, Bytes(3, 0x44), prefix(Bytes(3, 0x44))},
    };
    for (const auto& c : cases) {
        TACMConvertor conv(nullptr);
        // Fills the block with a well-formed load first, so that bytes the odd load leaves alone
        // can be told from bytes it sets to zero.
        LoadProperties(conv, Stored("ACMFormatIn", 129, ones));
        // The next property still loads after an odd one.
        LoadProperties(conv, Stored("ACMFormatIn", c.count, c.data) +
                                 Stored("ACMFormatOut", 18, PcmMono16At8000));
        EXPECT_EQ(BlockBytes(conv.FormatIn()), c.expected) << c.what;
        EXPECT_EQ(Bytes(conv.FormatOut().Bytes(), conv.FormatOut().Bytes() + 18), PcmMono16At8000)
            << c.what;
    }
    // A count cut short takes nothing.
    TACMConvertor conv(nullptr);
    // The value holds only the two bytes 12 00, fewer than the four that a count needs.
    LoadProperties(conv, "ACMFormatIn = {1200}\n");
    EXPECT_EQ(BlockBytes(conv.FormatIn()), DefaultBlock);
}

// --- Format chooser -----------------------------------------------------------------------

TEST_F(Convertor, ChoosingFromScratchOffersGsmAndReplacesTheWholeBlock) {
    TACMConvertor c(nullptr);
    // The background shows what becomes of the bytes behind the 20 chosen ones: they must end up
    // zero, not 0xAA.
    TCodecFormat format = Filled(0xAA);
    chooser.Answer(Gsm);
    EXPECT_TRUE(c.ChooseFormat(format, false));

    ASSERT_EQ(chooser.offers.size(), 1u);
    const auto& offer = chooser.offers[0];
    // GSM 6.10, 8000 Hz, mono, with cbSize naming the block: read no further than its 129 bytes.
    ASSERT_EQ(offer.initial.size(), 129u);
    // Compared with the real GSM record above, this starting offer shares the tag, rate and
    // channel count, but has 8000 bytes a second, a block of 1 and 8 bits where that one has 1625,
    // 65 and 0.
    EXPECT_EQ(Bytes(offer.initial.begin(), offer.initial.begin() + 18),
              (Bytes{0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x01,
                     0x00, 0x08, 0x00, 0x81, 0x00}));
    EXPECT_EQ(offer.title, "Sound Selection");
    EXPECT_EQ(offer.owner, nullptr);

    // The chosen record is 20 bytes long; the remaining 109 are cleared.
    Bytes expected = Gsm;
    expected.resize(129, 0);
    EXPECT_EQ(BlockBytes(format), expected);
    // Neither the stream nor the stored formats are touched.
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_EQ(BlockBytes(c.FormatIn()), DefaultBlock);
}

TEST_F(Convertor, ChoosingFromTheCurrentFormatOffersIt) {
    TACMConvertor c(nullptr);
    // The bytes behind the GSM record are 0x55, so the test can tell carrying over from clearing.
    TCodecFormat format = Filled(0x55);
    std::copy(Gsm.begin(), Gsm.end(), format.Bytes());
    chooser.Answer(PcmMono16At8000);
    // Taken before the call, because the call overwrites the block. After the 18 PCM bytes, the
    // expected block still has the GSM record's 40 01 and then 0x55.
    Bytes expected = BlockBytes(format);
    std::copy(PcmMono16At8000.begin(), PcmMono16At8000.end(), expected.begin());
    EXPECT_TRUE(c.ChooseFormat(format, true));
    ASSERT_EQ(chooser.offers.size(), 1u);
    EXPECT_EQ(chooser.offers[0].initial, Gsm); // the format's own 20 bytes
    // The PCM record replaces the first 18 bytes; the rest of the block is carried over.
    EXPECT_EQ(BlockBytes(format), expected);
}

TEST_F(Convertor, CancellingLeavesTheFormat) {
    TACMConvertor c(nullptr);
    TCodecFormat format = Filled(0x42);
    // Cancelling is an ordinary answer: the call returns false and does not raise, unlike the
    // other chooser errors.
    chooser.Refuse(acm::ACMERR_CANCELED);
    EXPECT_FALSE(c.ChooseFormat(format, false));
    EXPECT_FALSE(c.ChooseFormat(format, true));
    EXPECT_EQ(BlockBytes(format), Bytes(129, 0x42));
    EXPECT_EQ(chooser.offers.size(), 2u);
}

TEST_F(Convertor, AChoiceMadeWhileTheDialogIsOpenKeepsBothAnswersApart) {
    // The event loop runs while the dialog is open; a handler there may choose on the same
    // component. Each call gets its own answer in its own block.
    TACMConvertor c(nullptr);
    TCodecFormat outer = Filled(0x11), inner = Filled(0x22);
    chooser.Answer(Gsm);
    // The inner call runs to its end while the outer one is still waiting, and changes the
    // chooser's answer on the way. A choice kept in the component instead of in each call would
    // let the inner PCM record end up in the outer block.
    chooser.whileOpen = [&] {
        chooser.Answer(PcmMono16At8000);
        EXPECT_TRUE(c.ChooseFormat(inner, true));
    };
    EXPECT_TRUE(c.ChooseFormat(outer, false));
    EXPECT_EQ(Bytes(outer.Bytes(), outer.Bytes() + 20), Gsm);
    EXPECT_EQ(Bytes(inner.Bytes(), inner.Bytes() + 18), PcmMono16At8000);
    EXPECT_EQ(chooser.offers.size(), 2u);
}

TEST_F(Convertor, ChooserErrorsRaiseWithTheirText) {
    // A code with no text of its own is reported by number, and the number is signed, so -1
    // appears as #-1.
    const std::pair<acm::MMRESULT, const char*> cases[] = {
        {6, "Choose format A suitable driver is not available to provide valid format selections."},
        {11, "Choose format At least one parameter is invalid."},
        {512, "Choose format The requested operation cannot be performed."},
        {2, "Choose format raised an unknown error (code #2)"},
        {516, "Choose format raised an unknown error (code #516)"},
        {-1, "Choose format raised an unknown error (code #-1)"},
    };
    for (const auto& [code, message] : cases) {
        TACMConvertor c(nullptr);
        TCodecFormat format = Filled(0x42);
        chooser.Refuse(code);
        EXPECT_EQ(Message([&] { c.ChooseFormat(format, false); }), message);
        // A raised error must leave the caller's block as it was, just like a cancelled choice.
        EXPECT_EQ(BlockBytes(format), Bytes(129, 0x42));
    }
}

TEST_F(Convertor, ChoosesThroughTheRealDialog) {
    // With no chooser installed the component shows its own Qt dialog.
    acm::InstallFormatChooser(nullptr);
    TACMConvertor c(nullptr);
    TCodecFormat format = Filled(0x42);
    QString title, atOpen;
    // The steps have to be registered before ChooseFormat is called, since that call does not
    // return until the dialog is closed.
    test::WhenModalOpens([&](QWidget* modal) {
        auto* tags = modal->findChild<QComboBox*>("FormatTag");
        auto* attributes = modal->findChild<QComboBox*>("FormatAttributes");
        auto* buttons = modal->findChild<QDialogButtonBox*>("Buttons");
        ASSERT_TRUE(tags && attributes && buttons);
        title = modal->windowTitle();
        atOpen = tags->currentText() + ": " + attributes->currentText();
        // The tag is set before the attribute is looked up, so that the search runs over the PCM
        // entries and not the GSM ones shown at first.
        tags->setCurrentText("PCM");
        const int at = attributes->findText("11.025 kHz, 8 Bit, Mono, 11025 bytes/sec");
        ASSERT_GE(at, 0);
        attributes->setCurrentIndex(at);
        buttons->button(QDialogButtonBox::Ok)->click();
    });
    ASSERT_TRUE(c.ChooseFormat(format, false));
    EXPECT_EQ(title, "Sound Selection");
    EXPECT_EQ(atOpen, "GSM 6.10: 8.000 kHz, Mono, 1625 bytes/sec");
    // 11 2B is 0x2B11 = 11025, for both the rate and the bytes per second. The rest is zero, not
    // 0x42, because the choice started from scratch.
    Bytes expected{0x01, 0x00, 0x01, 0x00, 0x11, 0x2B, 0x00, 0x00, 0x11,
                   0x2B, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00};
    expected.resize(129, 0);
    EXPECT_EQ(BlockBytes(format), expected);
}

// --- Stream -------------------------------------------------------------------------------

TEST_F(Convertor, ActiveOpensOneStreamAndClosesIt) {
    TACMConvertor c(nullptr);
    // The second call must find the stream already open and do nothing, so the sequence below
    // holds one Open.
    c.SetActive(true);
    c.SetActive(true);
    ASSERT_TRUE(c.Active());
    ASSERT_EQ(driver.Sequence(),
              (std::vector<AcmCall>{AcmCall::Open, AcmCall::Size, AcmCall::PrepareHeader}));
    const auto& open = driver.Calls()[0];
    // The driver sees the 18-byte PCM record, although the block's cbSize says 129.
    EXPECT_EQ(open.source, Bytes(DefaultBlock.begin(), DefaultBlock.begin() + 18));
    EXPECT_EQ(open.dest, open.source);
    EXPECT_EQ(open.flags, 0u);
    EXPECT_EQ(c.StreamHandle(), open.stream);
    const auto& size = driver.Calls()[1];
    EXPECT_EQ(size.stream, open.stream);
    EXPECT_EQ(size.input, 2048u);
    EXPECT_EQ(size.flags, acm::ACM_STREAMSIZEF_SOURCE);
    // Both formats are the same, so the output needs exactly as many bytes as the 2048 of input.
    EXPECT_EQ(c.OutputBufferSize(), 2048u);

    const auto& prepare = driver.Calls()[2];
    // The driver must be given the component's own header, not a temporary copy, because the same
    // header is unprepared later.
    EXPECT_EQ(prepare.header, &c.StreamHeader());
    EXPECT_EQ(prepare.flags, 0u);
    const acm::ACMSTREAMHEADER& seen = prepare.headerSeen;
    EXPECT_EQ(seen.cbStruct, 84u);
    EXPECT_EQ(seen.fdwStatus, 0u);
    EXPECT_EQ(seen.dwUser, 0u);
    EXPECT_EQ(seen.pbSrc, c.SourceBuffer());
    EXPECT_EQ(seen.cbSrcLength, 2048u);
    EXPECT_EQ(seen.cbSrcLengthUsed, 0u);
    EXPECT_EQ(seen.dwSrcUser, 0u);
    EXPECT_EQ(seen.pbDst, c.DestBuffer());
    EXPECT_EQ(seen.cbDstLength, 2048u);
    EXPECT_EQ(seen.cbDstLengthUsed, 0u);
    EXPECT_EQ(seen.dwDstUser, 0u);
    EXPECT_NE(c.SourceBuffer(), nullptr);
    EXPECT_NE(c.DestBuffer(), nullptr);

    driver.ClearCalls();
    // The header is unprepared before the stream is closed, since ACM needs the open stream to
    // release it. The second call finds nothing left to close.
    c.SetActive(false);
    c.SetActive(false);
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(driver.Sequence(), (std::vector<AcmCall>{AcmCall::UnprepareHeader, AcmCall::Close}));
    EXPECT_EQ(driver.Calls()[0].header, &c.StreamHeader());
    EXPECT_EQ(driver.Calls()[1].stream, open.stream);
    EXPECT_EQ(driver.Calls()[1].result, 0);
    EXPECT_EQ(c.SourceBuffer(), nullptr);
    EXPECT_EQ(c.DestBuffer(), nullptr);
}

TEST_F(Convertor, DestroyingClosesAnOpenStreamOnly) {
    delete new TACMConvertor(nullptr);
    EXPECT_TRUE(driver.Calls().empty());

    {
        // The owner's destruction at the end of the block destroys the convertor. The calls are
        // cleared just before, so those checked below come from the destruction alone.
        TComponent owner(nullptr);
        (new TACMConvertor(&owner))->SetActive(true);
        driver.ClearCalls();
    }
    EXPECT_EQ(driver.Sequence(), (std::vector<AcmCall>{AcmCall::UnprepareHeader, AcmCall::Close}));
    EXPECT_EQ(driver.Calls()[1].result, 0);
}

TEST_F(Convertor, AStreamThatWillNotCloseDoesNotStopDestruction) {
    auto* c = new TACMConvertor(nullptr);
    c->SetActive(true);
    // Destruction gives up at the failing step: one unprepare, then no close. The error has to be
    // swallowed, because an exception leaving a destructor ends the program.
    driver.Fail(AcmCall::UnprepareHeader, acm::ACMERR_BUSY, -1);
    EXPECT_NO_THROW(delete c); // the sanitizer build checks the buffers went with it
    EXPECT_EQ(driver.Count(AcmCall::UnprepareHeader), 1);
    EXPECT_EQ(driver.Count(AcmCall::Close), 0);
}

TEST_F(Convertor, FailingOpenStepsLeaveItInactiveWithTheirMessage) {
    struct Case {
        AcmCall call;
        acm::MMRESULT code;
        const char* message;
        // The calls expected up to and including the one that fails; none may follow it.
        std::vector<AcmCall> calls;
    };
    const Case cases[] = {
        {AcmCall::Open, 10, "acmStreamOpen: At least one flag is invalid.", {AcmCall::Open}},
        {AcmCall::Open, 4, "acmStreamOpen: raised an unknown error (code #4)", {AcmCall::Open}},
        {AcmCall::Size,
         5,
         "acmStreamSize: The specified handle is invalid.",
         {AcmCall::Open, AcmCall::Size}},
        {AcmCall::PrepareHeader,
         7,
         "acmStreamPrepareHeader: The system is unable to allocate resources.",
         {AcmCall::Open, AcmCall::Size, AcmCall::PrepareHeader}},
    };
    for (const auto& c : cases) {
        driver.ClearCalls();
        TACMConvertor conv(nullptr);
        driver.Fail(c.call, c.code);
        EXPECT_EQ(Message([&] { conv.SetActive(true); }), c.message);
        EXPECT_FALSE(conv.Active());
        EXPECT_EQ(conv.SourceBuffer(), nullptr);
        EXPECT_EQ(conv.DestBuffer(), nullptr);
        // Nothing is closed: a stream that was opened stays open.
        EXPECT_EQ(driver.Sequence(), c.calls) << c.message;
        // The handle stays readable after the failure, so the test can close the stream itself. A
        // result of 0 also proves that it was still open.
        if (c.call != AcmCall::Open) {
            EXPECT_EQ(acm::acmStreamClose(conv.StreamHandle(), 0), 0);
        }
        driver.ClearCalls();
    }
    // The last convertor is destroyed after the loop's final clear, so a driver call from its
    // destructor would show here.
    EXPECT_TRUE(driver.Calls().empty()); // inactive ones go without a call
}

TEST_F(Convertor, FailingCloseStepsLeaveItActiveWithItsBuffers) {
    const std::tuple<AcmCall, acm::MMRESULT, const char*> cases[] = {
        {AcmCall::UnprepareHeader, 514,
         "acmStreamUnPrepareHeader: Cannot perform this action on a header that has not been "
         "prepared."},
        {AcmCall::Close, 513, "acmStreamClose: The conversion stream is already in use."},
        {AcmCall::Close, 35, "acmStreamClose: raised an unknown error (code #35)"},
    };
    for (const auto& [call, code, message] : cases) {
        TACMConvertor conv(nullptr);
        conv.SetActive(true);
        // Kept to show that a failed close leaves the same buffer in place and does not allocate a
        // new one.
        std::uint8_t* source = conv.SourceBuffer();
        driver.Fail(call, code);
        EXPECT_EQ(Message([&] { conv.SetActive(false); }), message);
        EXPECT_TRUE(conv.Active());
        EXPECT_EQ(conv.SourceBuffer(), source);
        EXPECT_NE(conv.DestBuffer(), nullptr);
        // What a second attempt does depends on the step that failed. A failed unprepare changed
        // nothing and can be repeated; a failed close comes after the header was unprepared, so
        // repeating it stops at the unprepare.
        if (call == AcmCall::UnprepareHeader) {
            conv.SetActive(false); // the header is still prepared: closing works now
            EXPECT_FALSE(conv.Active());
        } else {
            // The header went with the failed close; the stream stays open to its handle.
            acm::HACMSTREAM handle = conv.StreamHandle();
            EXPECT_EQ(Message([&] { conv.SetActive(false); }),
                      std::string("acmStreamUnPrepareHeader:") +
                          " Cannot perform this action on a header "
                          "that has not been prepared.");
            EXPECT_TRUE(conv.Active());
            EXPECT_EQ(acm::acmStreamClose(handle, 0), 0);
        }
    }
}

TEST_F(Convertor, BufferSizeIsFixedWhileActive) {
    TACMConvertor c(nullptr);
    // While inactive the setter takes any value, even 0 and the largest one. The last value, 512,
    // is the size the stream is then opened with.
    for (std::uint32_t size : {0u, 1u, 0xFFFFFFFFu, 512u}) {
        c.SetInputBufferSize(size);
        EXPECT_EQ(c.InputBufferSize(), size);
    }
    c.SetActive(true);
    EXPECT_EQ(Message([&] { c.SetInputBufferSize(4096); }),
              "You cannot change the buffer size while active.");
    // The property route must be refused as well, or loading a property could change the size
    // under a prepared header.
    EXPECT_EQ(Message([&] { c.SetPropertyValue("InputBufferSize", std::int32_t{0}); }),
              "You cannot change the buffer size while active.");
    EXPECT_EQ(c.InputBufferSize(), 512u);
    EXPECT_EQ(c.StreamHeader().cbSrcLength, 512u);
    c.SetActive(false);
    c.SetInputBufferSize(0);
    EXPECT_EQ(c.InputBufferSize(), 0u);
}

TEST_F(Convertor, AnEmptyBufferCannotBeSized) {
    TACMConvertor c(nullptr);
    // The setter accepts 0; the failure comes when activation asks the driver for the output size.
    // By then the stream is open, so the test closes it through its handle.
    c.SetInputBufferSize(0);
    EXPECT_EQ(Message([&] { c.SetActive(true); }),
              "acmStreamSize: The requested operation cannot be performed.");
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(acm::acmStreamClose(c.StreamHandle(), 0), 0);
}

TEST_F(Convertor, ConvertsThroughItsStream) {
    TACMConvertor c(nullptr);
    LoadProperties(c, Stored("ACMFormatIn", 18, PcmMono16At8000) + Stored("ACMFormatOut", 20, Gsm));
    c.SetActive(true);
    ASSERT_TRUE(c.Active());
    // A block takes 320 samples of two bytes, or 640 bytes. 2048 / 640 gives 3 whole blocks, so
    // the output is 3 * 65 = 195 bytes.
    EXPECT_EQ(c.OutputBufferSize(), 3u * 65); // 2048 bytes of PCM hold three whole blocks
    std::memset(c.SourceBuffer(), 0, c.InputBufferSize());
    ASSERT_EQ(
        acm::acmStreamConvert(c.StreamHandle(), &c.StreamHeader(), acm::ACM_STREAMCONVERTF_START),
        0);
    // Only whole blocks are converted: 1920 of the 2048 bytes are used and 128 are left over.
    EXPECT_EQ(c.StreamHeader().cbSrcLengthUsed, 3u * 640);
    EXPECT_EQ(c.StreamHeader().cbDstLengthUsed, 3u * 65);
    c.SetActive(false);
}

} // namespace
} // namespace vorela
