// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "telephone/controltext.h"

namespace vorela {
namespace {

// Fixes the control text format from both ends: how invitations and control datagrams are built,
// how their size sets them apart from audio, and what the readers make of good and damaged text.
// Most tests run a table of cases through one function. AsText turns datagram bytes into a string
// so that the zero fill is compared too. The example invitation is checked byte by byte after
// building and then parsed again in the first row of the parsing table, which ties the two
// directions together.
AnsiString AsText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The invitation a telephone at 192.0.2.7, port 8000, GSM610, no hand-picked codec sends.
AnsiString ExampleInvitationDatagram() {
    return AsText(
        BuildControlDatagram(BuildInvitation("192.0.2.7", 8000, Tverbinding::GSM610, false)));
}

TEST(ControlText, ExampleInvitationIsTextTerminatorAndZeroFill) {
    const AnsiString datagram = ExampleInvitationDatagram();
    // The text takes 20 of the 150 bytes and leaves 130 zeros. A wrong size ends the test here,
    // since substr(20) throws on a string shorter than that.
    ASSERT_EQ(datagram.size(), 150u);
    EXPECT_EQ(datagram.substr(0, 20), "I192.0.2.7P8000V2ZF@");
    EXPECT_EQ(datagram.substr(20), AnsiString(130, '\0'));
    EXPECT_TRUE(IsInvitation(datagram));
}

TEST(ControlText, BuildInvitationWritesEveryField) {
    struct Case {
        AnsiString address;
        std::int32_t port;
        Tverbinding connection;
        bool userCodec;
        AnsiString expected;
    };
    // The letters I, P, V and Z open the address, port, connection and codec flag, and '@' closes
    // the text. The port is written as given, without a range check, so negative values and both
    // ends of the 32-bit range have to come out as plain decimal.
    const Case cases[] = {
        {"10.0.0.1", 1, Tverbinding::LERNOUT4, true, "I10.0.0.1P1V0ZT@"},
        {"10.0.0.1", -5, Tverbinding::LERNOUT8, false, "I10.0.0.1P-5V5ZF@"},
        {"", 2147483647, Tverbinding::PCM8, false, "IP2147483647V1ZF@"},
        {"h", -2147483647 - 1, Tverbinding::PCM11, true, "IhP-2147483648V4ZT@"},
        // Ordinals adopted from a peer lie outside the enum and still travel as their decimal text.
        {"h", 0, static_cast<Tverbinding>(7), false, "IhP0V7ZF@"},
        {"h", 0, static_cast<Tverbinding>(200), false, "IhP0V200ZF@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(BuildInvitation(c.address, c.port, c.connection, c.userCodec), c.expected);
    }
}

TEST(ControlText, ControlDatagramIsZeroFilledAndNeverCut) {
    EXPECT_EQ(AsText(BuildControlDatagram("")), AnsiString(150, '\0'));
    // EndedText is 19 bytes long, which leaves 131 zeros. BuildControlDatagram adds no terminator
    // of its own, as the empty text above shows, so a text passed to it has to bring its '@'
    // along.
    EXPECT_EQ(AsText(BuildControlDatagram(EndedText)),
              AnsiString(EndedText) + AnsiString(150 - 19, '\0'));
    // A text that fills the packet exactly goes out unchanged, with no zero behind it.
    const AnsiString exact(150, 'a');
    EXPECT_EQ(AsText(BuildControlDatagram(exact)), exact);
    // Too long for control: goes out at its own length, so the receiver takes it for audio.
    const AnsiString longText = "I" + AnsiString(200, '9') + "P8000V2ZF@";
    EXPECT_EQ(AsText(BuildControlDatagram(longText)), longText);
}

TEST(ControlText, SizeRuleTakesOnlyExactlyControlPacketSize) {
    // The size is a signed number, so a negative one has to be refused as well as the neighbours
    // of 150.
    for (int size : {-1, 0, 1, 149, 151, 2048}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(IsControlDatagram(size));
    }
    EXPECT_TRUE(IsControlDatagram(150));
}

TEST(ControlText, ControlDatagramForTextAddsTerminatorAndRefusesWhatDoesNotFit) {
    const auto accepted = ControlDatagramForText(AcceptedText);
    // The result is an optional that is empty on refusal, so it has to be checked before it is
    // dereferenced.
    ASSERT_TRUE(accepted);
    EXPECT_EQ(AsText(*accepted), AnsiString("^Connected@") + AnsiString(139, '\0'));

    // Empty text is not refused: it becomes a lone terminator and 149 zeros, where
    // BuildControlDatagram gives zeros alone.
    const auto empty = ControlDatagramForText("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(AsText(*empty), "@" + AnsiString(149, '\0'));

    // The longest text that fits is 148 bytes, since the terminator and at least one zero must
    // follow it. With 149 the terminator would take the last byte and leave no zero, so that
    // length is already refused.
    const auto longest = ControlDatagramForText(AnsiString(148, 'a'));
    ASSERT_TRUE(longest);
    EXPECT_EQ(AsText(*longest), AnsiString(148, 'a') + "@" + AnsiString(1, '\0'));

    EXPECT_FALSE(ControlDatagramForText(AnsiString(149, 'a')));
    EXPECT_FALSE(ControlDatagramForText(AnsiString(150, 'a')));
    EXPECT_FALSE(ControlDatagramForText(AnsiString(3000, 'a')));
}

TEST(ControlText, InvitationTestLooksAtFirstByteAboveBlank) {
    struct Case {
        AnsiString text;
        bool invitation;
    };
    // Bytes up to 0x20, zeros included, are skipped, and the first one above them must be a
    // capital 'I'. The row that begins with a zero byte passes its length, because as a plain C
    // string it would be empty.
    const Case cases[] = {
        {AnsiString(150, '\0'), false},
        {"", false},
        {"   \t\r\n", false},
        {"I", true},
        {"   I1.2.3.4P1V2ZF@", true},
        {AnsiString("\0\x01\x20I", 4), true},
        {"i1.2.3.4P1V2ZF@", false},
        {"xI", false},
        {"^Connected@", false},
        // Bytes from 0x80 up are text, not blanks, however a char's sign falls.
        {"\xA0I", false},
        {"\xFFI", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(IsInvitation(c.text), c.invitation);
    }
}

// What a successful parse must give. The display comes first here but last in the initialiser of
// Start, so the two lists of values cannot be swapped. The connection is a plain number because
// values outside the enum, such as 7, must come back unchanged.
struct ParseExpect {
    AnsiString display;
    AnsiString callerIP;
    std::int32_t callerPort;
    std::uint8_t callerConnection;
    bool callerUserCodec;
};

// The receiving telephone's own values, chosen so that a field the text leaves alone is visible.
const InvitationFields Start{"start.host", 4321, 4, true, "not part of the result"};

TEST(ControlText, ParseInvitationReadsFields) {
    struct Case {
        const char* name;
        AnsiString text;
        std::variant<ParseExpect, AnsiString> expected; // fields, or the error's message
    };
    // A bad port and a bad connection end differently: the port quietly becomes 0, while the
    // connection throws, so a caller must be ready for an Exception. Bytes after Z set the flag
    // again one by one, so "ZTF@" ends false and "ZFT@" true. The last byte of a text without '@'
    // does not count, which is why "IaP1V2ZT" gives false although Start holds true. Once P has
    // opened the port, a Z before any V is not taken as the flag's marker: "IaP8000ZF@" keeps the
    // start flag.
    const Case cases[] = {
        {"worked example", ExampleInvitationDatagram(),
         ParseExpect{"I192.0.2.7P8000V2ZF", "192.0.2.7", 8000, 2, false}},
        {"leading blanks are kept in the display", "  I10.0.0.1P9V1ZT@",
         ParseExpect{"  I10.0.0.1P9V1ZT", "10.0.0.1", 9, 1, true}},
        {"connection takes its last digit", "IaP1V12ZF@",
         ParseExpect{"IaP1V12ZF", "a", 1, 2, false}},
        {"connection outside the enum comes back unchanged", "IaP1V7ZF@",
         ParseExpect{"IaP1V7ZF", "a", 1, 7, false}},
        {"non-digit connection", "IaP1VxZF@", AnsiString("'x' is not a valid integer value")},
        {"blank as connection", "IaP1V ZF@", AnsiString("' ' is not a valid integer value")},
        {"high byte as connection", "IaP1V\xE9ZF@",
         AnsiString("'\xE9' is not a valid integer value")},
        {"flag T then F", "IaP1V2ZTF@", ParseExpect{"IaP1V2ZTF", "a", 1, 2, false}},
        {"flag F then T", "IaP1V2ZFT@", ParseExpect{"IaP1V2ZFT", "a", 1, 2, true}},
        {"any byte but T clears the flag", "IaP1V2ZTx@",
         ParseExpect{"IaP1V2ZTx", "a", 1, 2, false}},
        {"last byte of the text is never the flag", "IaP1V2ZT",
         ParseExpect{"IaP1V2ZT", "a", 1, 2, false}},
        {"the byte before the last is", "IaP1V2ZTT", ParseExpect{"IaP1V2ZTT", "a", 1, 2, true}},
        // Only the marker ending the address is kept out of it, so 'V' lands in CallerIP.
        {"no P keeps the start port", "IaV3ZF@", ParseExpect{"IaV3ZF", "aV", 4321, 3, false}},
        {"P but no V gives port 0 and keeps the connection", "IaP8000ZF@",
         ParseExpect{"IaP8000ZF", "a", 0, 4, false}},
        {"no Z keeps the start flag", "IaP1V3", ParseExpect{"IaP1V3", "a", 1, 3, true}},
        {"a terminator inside the connection field is a conversion error", "IaP1V3@",
         AnsiString("'@' is not a valid integer value")},
        {"second I restarts the address", "I1.1.1.1I2.2.2.2P5V0ZF@",
         ParseExpect{"I1.1.1.1I2.2.2.2P5V0ZF", "2.2.2.2", 5, 0, false}},
        {"terminator ending the address stays in it", "I1.2.3.4@",
         ParseExpect{"I1.2.3.4", "1.2.3.4@", 4321, 4, true}},
        {"nothing after the terminator is read", "IaP1V2ZF@IbP9V5ZT",
         ParseExpect{"IaP1V2ZF", "a", 1, 2, false}},
        {"no markers at all", "hello@", ParseExpect{"hello", "start.host", 4321, 4, true}},
        {"empty text", "", ParseExpect{"", "start.host", 4321, 4, true}},
        {"negative port", "IaP-5V2ZF@", ParseExpect{"IaP-5V2ZF", "a", -5, 2, false}},
        {"hexadecimal port", "IaP$1FV2ZF@", ParseExpect{"IaP$1FV2ZF", "a", 31, 2, false}},
        {"unconvertible port is 0", "IaP12aV2ZF@", ParseExpect{"IaP12aV2ZF", "a", 0, 2, false}},
        {"overflowing port is 0", "IaP2147483648V2ZF@",
         ParseExpect{"IaP2147483648V2ZF", "a", 0, 2, false}},
        {"second P inside the port spoils it", "IaP80P00V2ZF@",
         ParseExpect{"IaP80P00V2ZF", "a", 0, 2, false}},
        {"a V before any P keeps the start port", "VZT@",
         ParseExpect{"VZT", "start.host", 4321, 4, true}},
        {"zero fill before a missing terminator is part of the display",
         AnsiString("IaP1V2ZT\0\0", 10),
         ParseExpect{AnsiString("IaP1V2ZT\0\0", 10), "a", 1, 2, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (const auto* fields = std::get_if<ParseExpect>(&c.expected)) {
            // Start supplies the values for fields the text leaves alone; its display must not
            // show through, as the result's display comes from the text even when that is empty.
            const InvitationFields r = ParseInvitation(c.text, Start);
            EXPECT_EQ(r.display, fields->display);
            EXPECT_EQ(r.callerIP, fields->callerIP);
            EXPECT_EQ(r.callerPort, fields->callerPort);
            EXPECT_EQ(r.callerConnection, fields->callerConnection);
            EXPECT_EQ(r.callerUserCodec, fields->callerUserCodec);
        } else {
            // Written out rather than left to a throw assertion because the message is compared as
            // well. Without the failure after the call, a parse that wrongly returned would pass
            // unnoticed.
            try {
                ParseInvitation(c.text, Start);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), std::get<AnsiString>(c.expected));
            }
        }
    }
}

TEST(ControlText, StrToIntFollowsTheIntegerConversionRules) {
    struct Case {
        AnsiString text;
        // Empty means the text is no integer, which keeps a failure apart from a genuine "0".
        // ParseInvitation loses that difference, since an unconvertible port becomes 0 there.
        std::optional<std::int32_t> value;
    };
    // Leading spaces, but not tabs, are skipped; then come one optional sign, an optional prefix
    // ($, x or 0x, in either case) and at least one digit, with nothing after the digits. The
    // limit depends on the sign: "-$80000000" is the lowest value and passes, while "0x80000000"
    // is one too high. Leading zeros do not count towards it, so the long "$0...01" is 1. The
    // lowest value is spelled -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus applies.
    const Case cases[] = {
        {"8000", 8000},
        {"0", 0},
        {"007", 7},
        {" 12", 12},
        {"   -3", -3},
        {"-5", -5},
        {"+7", 7},
        {"$1F", 31},
        {"$1f", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"0x10", 16},
        {"0X10", 16},
        {"-$10", -16},
        {"+0x10", 16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"$7FFFFFFF", 2147483647},
        {"-$80000000", -2147483647 - 1},
        {"$00000000000000000001", 1},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"12a", std::nullopt},
        {"12 ", std::nullopt},
        {"\t12", std::nullopt},
        {"- 5", std::nullopt},
        {"--5", std::nullopt},
        {"$-5", std::nullopt},
        {"0x0x1", std::nullopt},
        {"$G", std::nullopt},
        {"1.5", std::nullopt},
        {AnsiString("12\0", 3), std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        // Hexadecimal obeys the same signed range as decimal rather than wrapping.
        {"0x80000000", std::nullopt},
        {"$FFFFFFFF", std::nullopt},
        {"-$80000001", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(StrToIntOpt(c.text), c.value);
    }
}

TEST(ControlText, ScanControlTextReportsMarkersAndDisplay) {
    struct Case {
        const char* name;
        AnsiString text;
        // The flags are independent, and one text can set all three.
        bool ended, accepted, rejected;
        AnsiString display;
    };
    // The scan stops at the first '@'. On the way '~' sets ended, '^' accepted and '|' rejected;
    // the first two vanish from the display and the bar becomes a space, so "^a~b|c@" reads "ab
    // c". Blanks and zeros are then trimmed from the ends, which empties "~^|@" and the zero
    // datagram, while a zero between two letters stays.
    const Case cases[] = {
        {"accepted datagram", AsText(*ControlDatagramForText(AcceptedText)), false, true, false,
         "Connected"},
        {"ended datagram", AsText(BuildControlDatagram(EndedText)), true, false, false,
         "Connection ended."},
        {"bar in the middle", "Line|busy@", false, false, true, "Line busy"},
        {"all three markers", "^a~b|c@", true, true, true, "ab c"},
        {"zero datagram", AnsiString(150, '\0'), false, false, false, ""},
        {"plain text", "  hello there \t@", false, false, false, "hello there"},
        {"markers after the terminator are unseen", "hi@~^|", false, false, false, "hi"},
        {"terminator first", "@Connected", false, false, false, ""},
        {"no terminator: scanned to the end, zeros included", AnsiString("a\0b", 3), false, false,
         false, AnsiString("a\0b", 3)},
        {"markers alone leave an empty display", "~^|@", true, true, true, ""},
        {"high bytes are kept", "\xE9t\xE9@", false, false, false, "\xE9t\xE9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlScan scan = ScanControlText(c.text);
        EXPECT_EQ(scan.ended, c.ended);
        EXPECT_EQ(scan.accepted, c.accepted);
        EXPECT_EQ(scan.rejected, c.rejected);
        // Trimmed, unlike the display of ParseInvitation, which keeps its leading blanks.
        EXPECT_EQ(scan.display, c.display);
    }
}

} // namespace
} // namespace vorela
