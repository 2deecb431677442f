// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QHostAddress>
#include <QUdpSocket>

#include "support/belmora_access.h"
#include "support/hostaddress.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/pingtext.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;

// Passes the bytes exactly as given, without padding to the forty-byte area. A case written as a C
// string ends at its first zero byte.
PingScan Scan(const std::string& s) {
    return ScanPing(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(PingScan, CollectsAddressPortAndAnswerMark) {
    struct Case {
        const char* bytes;
        const char* address;
        const char* port;
        bool answer;
    };
    // In the first row the digits after "P" and "V" are skipped, so only 8001 lands in the port
    // text. In the second, "1.2" and "3" are joined to "1.23" with no separator.
    for (auto c : std::initializer_list<Case>{
             {"I10.0.0.1P8000V2Q8001AFOF@", "10.0.0.1", "8001", false},
             {"I1.2I3", "1.23", "", false},  // each "I" run appends
             {"IX5Q", "", "", false},        // "I" then a letter: nothing collected
             {"Q12x34Q5", "", "125", false}, // each "Q" run appends; a non-digit ends one
             {"QI9.9", "9.9", "", false},    // "I" ends the port, starts the address
             {"I1.1;Q7", "1.1", "7", true},  // ";" anywhere marks an answer
             {"Q.5", "", "", false},         // a dot is not a port digit
             {"I.1.", ".1.", "", false}}) {
        PingScan s = Scan(c.bytes);
        EXPECT_EQ(s.addressText, c.address) << c.bytes;
        EXPECT_EQ(s.portText, c.port) << c.bytes;
        EXPECT_EQ(s.isAnswer, c.answer) << c.bytes;
    }
}

TEST(PingReply, NamesAddressPortsKindAndState) {
    // The two flags come out as "A" and "O", each followed by T or F: false, true gives "AFOT".
    // The number after "V" is the codec's enum value.
    EXPECT_EQ(BuildPingReplyText("10.0.0.2", 8000, Tverbinding::GSM610, 8001, false, true),
              "I10.0.0.2P8000V2;Q8001AFOT@");
    // Nothing is range-checked when the text is built: an empty address, a negative voice port and
    // a ping port above 65535 are written as they are.
    EXPECT_EQ(BuildPingReplyText("", -5, Tverbinding::LERNOUT8, 65537, true, false),
              "IP-5V5;Q65537ATOF@");
    EXPECT_EQ(BuildPingReplyText("1.2.3.4", 1, static_cast<Tverbinding>(9), 2, false, false),
              "I1.2.3.4P1V9;Q2AFOF@");
}

TEST(PingReply, PortIsTheRequestsQDigitsWhenTheyFitAndNoAnswerMarkCame) {
    struct Case {
        const char* bytes;
        std::optional<std::int32_t> port;
    };
    // The limit is on the value and not on the count of digits: leading zeros are harmless,
    // 2147483647 is the largest 32-bit value that passes, and one more yields no port.
    for (auto c : std::initializer_list<Case>{{"Q8001", 8001},
                                              {"Q0008001", 8001},
                                              {"Q0", 0},
                                              {"Q2147483647", 2147483647},
                                              {"Q000000000002147483647", 2147483647},
                                              {"Q2147483648", std::nullopt},
                                              {"Q99999999999999999999", std::nullopt},
                                              {"Q8001;", std::nullopt}, // an answer
                                              {"I1.2.3.4", std::nullopt},
                                              {"Qx", std::nullopt}})
        EXPECT_EQ(PingReplyPort(Scan(c.bytes)), c.port) << c.bytes;
}

TEST(PingReply, DatagramIsTheTextOverTheRequestCutToTheArea) {
    PingArea request;
    // A running alphabet makes neighbouring bytes differ, so a tail copied from the wrong offset
    // would show in the comparison below.
    for (std::size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<std::uint8_t>('a' + i % 26);
    const PingArea shortReply = PingReplyDatagram(request, "I1P2V3;Q4AFOF@");
    EXPECT_EQ(std::string(shortReply.begin(), shortReply.begin() + 14), "I1P2V3;Q4AFOF@");
    EXPECT_TRUE(std::equal(shortReply.begin() + 14, shortReply.end(), request.begin() + 14));

    const std::string longText(45, 'x');
    const PingArea cut = PingReplyDatagram(request, longText);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), longText.substr(0, PingAreaSize));
}

// A telephone whose ping port is a port of the test's own, and a requester on loopback.
struct PingTest : ::testing::Test {
    TBelmora phone{nullptr};
    test::UdpPeer requester;
    // An alias and not a copy: clearing or popping here changes the peer's own list.
    std::vector<QByteArray>& replies = requester.received;
    struct Report {
        TObject* sender;
        AnsiString text;
        bool isAnswer;
        AnsiString fromIP;
        int fromPort;
    };
    std::vector<Report> reports;

    void SetUp() override {
        test::Dialogs().shown.clear();
        // The voice port of 0 is what the expected replies below show as "P0". The ping port of 0
        // leaves the choice to the system, so Send has to ask the socket which port it got.
        phone.SetLocal_Port(0);
        phone.SetLocal_Ping_Port(0);
        phone.Local_IP = "10.0.0.2";
        phone.Ping_Auto_Respond = true;
        phone.OnPinnged = TpingEvent(
            [this](TObject* s, const AnsiString& t, bool a, const AnsiString& ip, int port) {
                reports.push_back({s, t, a, ip, port});
            });
        ASSERT_TRUE(requester.bound);
    }

    int MyPort() const { return requester.Port(); }
    // The port digits that bring a reply back to the requester; a request without them gets none.
    std::string Q() const { return "Q" + std::to_string(MyPort()); }

    // padTo only lengthens, with zero bytes; longer input goes out whole. Datagrams outside 31 to
    // 50 bytes are ignored by the telephone, so short requests are padded to 40.
    void Send(std::string bytes, std::size_t padTo = 0) {
        if (bytes.size() < padTo) bytes.resize(padTo, '\0');
        requester.socket.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()),
                                       QHostAddress::LocalHost,
                                       static_cast<quint16>(Access::PingUdp(phone).BoundPort()));
    }

    // Datagrams are handled in order: once the reply to a marker request arrives, everything sent
    // before it has been handled.
    void SendMarkerAndWait() {
        // Needs auto-respond on, a usable Local_IP and the recording handler still in place, since
        // the marker's own reply and report are popped again afterwards. The marker also leaves
        // the requester's port in Remote_Ping_port.
        std::size_t before = replies.size();
        Send("IMARK" + Q(), 40);
        ASSERT_TRUE(test::SpinUntil([&] { return replies.size() > before; }));
        replies.pop_back();
        reports.pop_back();
    }
};

TEST_F(PingTest, OnlyDatagramsOf31To50BytesAreHandled) {
    for (std::size_t size : {30u, 31u, 50u, 51u})
        Send("I9.9.9.9", size);
    SendMarkerAndWait();
    // Four datagrams were sent, and those of 30 and 51 bytes left no report.
    ASSERT_EQ(reports.size(), 2u);
    // 31 bytes: the datagram followed by zero bytes to 40.
    EXPECT_EQ(reports[0].text, std::string("I9.9.9.9") + std::string(32, '\0'));
    EXPECT_EQ(reports[0].fromIP, "9.9.9.9");
    EXPECT_EQ(reports[0].sender, &Access::PingUdp(phone));
    EXPECT_EQ(reports[0].fromPort, MyPort());
    EXPECT_FALSE(reports[0].isAnswer);
    // The 50-byte datagram is reported by its first 40 bytes only.
    EXPECT_EQ(reports[1].text.size(), 40u);
    EXPECT_TRUE(replies.empty()); // no "Q" digits, no reply
}

TEST_F(PingTest, WorkedRequestIsAnsweredWithExactlyFortyBytes) {
    std::string request = "I10.0.0.1P8000V2" + Q() + "AFOF@";
    Send(request, 40);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    std::string reply = "I10.0.0.2P0V2;" + Q() + "AFOT@";
    // The reply overwrites the start of the request and leaves the rest. With a five-digit port
    // the reply is 25 bytes and the request 27, so the request's last "F@" stays behind the
    // reply's "@", followed by zeros.
    std::string expected = reply + request.substr(reply.size());
    expected.resize(40, '\0');
    EXPECT_EQ(replies[0].toStdString(), expected);
    EXPECT_EQ(phone.Remote_Ping_port(), MyPort());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fromIP, "10.0.0.1");
    EXPECT_FALSE(reports[0].isAnswer);
}

TEST_F(PingTest, LongRequestIsScannedOnItsFirstFortyBytesAndKeepsItsTail) {
    // 45 bytes; the ";" at byte 42 lies beyond the area and is not seen.
    std::string request = Q() + std::string(30, 'z');
    // Filling up to 42 fixes the place of the ";" however many digits the port has.
    request.resize(42, 'y');
    request += ";ww";
    Send(request);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].isAnswer);
    EXPECT_EQ(reports[0].text, request.substr(0, 40));
    std::string reply = "I10.0.0.2P0V2;" + Q() + "AFOT@";
    EXPECT_EQ(replies[0].toStdString(), reply + request.substr(reply.size(), 40 - reply.size()));
}

TEST_F(PingTest, RequestsThatGetNoReply) {
    phone.SetRemote_Ping_port(4242);
    // Replies carry a ";" themselves, so leaving marked datagrams unanswered keeps two telephones
    // from answering each other endlessly.
    Send("I1.1.1.1;" + Q(), 40);     // an answer
    Send("I1.1.1.1Qx", 40);          // no port digits
    Send("I1.1.1.1Q2147483648", 40); // does not fit a 32-bit port field
    SendMarkerAndWait();
    // A request that earns no reply is still reported.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[0].isAnswer);
    EXPECT_FALSE(reports[1].isAnswer);
    EXPECT_TRUE(replies.empty());
    // Only the marker changed the reply port.
    EXPECT_EQ(phone.Remote_Ping_port(), MyPort());
}

TEST_F(PingTest, AutoRespondOffStillReportsAndAHandlerMaySwitchItOn) {
    phone.Ping_Auto_Respond = false;
    Send("I1.1.1.1" + Q(), 40);
    // The first request has to be handled before the handler is replaced, or the new handler would
    // switch auto-respond on for it too.
    test::SpinUntil([&] { return reports.size() == 1; });
    phone.OnPinnged = TpingEvent([this](TObject*, const AnsiString&, bool, const AnsiString&, int) {
        phone.Ping_Auto_Respond = true;
    });
    // The switch is read after the handler has run, so this same request is already answered. The
    // new handler records nothing, hence the single report at the end.
    Send("I1.1.1.1" + Q(), 40);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(PingTest, ReplyGoesToTheSourceWhateverTheRequestNames) {
    phone.OnPinnged = {}; // unassigned: the reply rules are unchanged
    // The request names an address other than its source, yet the reply reaches the requester on
    // loopback. Only the port is taken from the request.
    Send("I192.0.2.99" + Q(), 40);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(Access::PingUdp(phone).RemoteHost(), "127.0.0.1");
}

TEST_F(PingTest, PortFieldAbove16BitsKeepsItsValueAndSendsToTheLow16Bits) {
    // Adding 65536 leaves the low 16 bits alone: for port 50000 the field is 115536, and 115536
    // modulo 65536 is 50000 again.
    std::string q = std::to_string(65536 + MyPort());
    Send("Q" + q, 40);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(phone.Remote_Ping_port(), 65536 + MyPort());
    // The "AF" right after the digits proves that the whole number was echoed, not a shortened
    // one.
    EXPECT_NE(replies[0].toStdString().find(";Q" + q + "AF"), std::string::npos);
}

TEST_F(PingTest, ReplyTextLongerThanFortyBytesIsCut) {
    // A 15-character address, a five-digit voice port and a ten-digit ping port make 41 bytes.
    int fiveDigitPort = 0;
    {
        // The inner scope closes the probe, which releases the port before the telephone is given
        // it.
        QUdpSocket probe; // an ephemeral port is five digits; free it for the telephone
        ASSERT_TRUE(probe.bind(QHostAddress::AnyIPv4, 0));
        fiveDigitPort = probe.localPort();
    }
    ASSERT_GE(fiveDigitPort, 10000);
    phone.SetLocal_Port(fiveDigitPort);
    phone.Local_IP = "255.255.255.255";
    // 1310720000 is 20000 times 65536, so adding a port changes only the low 16 bits and the sum
    // still fits 32 bits.
    const std::int32_t q = 1310720000 + MyPort(); // ten digits whose low 16 bits are my port
    Send("Q" + std::to_string(q), 40);
    ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
    std::string full =
        BuildPingReplyText("255.255.255.255", fiveDigitPort, Tverbinding::GSM610, q, false, true);
    // Counted out: "I" and 15 characters, "P" and 5, "V2", ";", "Q" and 10, then the five of
    // "AFOT@" make 41.
    ASSERT_EQ(full.size(), 41u);
    EXPECT_EQ(replies[0].toStdString(), full.substr(0, 40)); // without its "@"
}

TEST_F(PingTest, StateFlagsFollowAudioAndAutoAnswer) {
    struct Case {
        bool audio, autoAnswer;
        const char* flags;
    };
    // One flag changes from each case to the next, so a mix-up of the two would show.
    for (auto c : {Case{false, true, "AFOT@"}, Case{true, true, "ATOT@"},
                   Case{true, false, "ATOF@"}, Case{false, false, "AFOF@"}}) {
        Access::AudioActive(phone) = c.audio;
        phone.Auto_Answer = c.autoAnswer;
        // Without this the wait below would be met at once by the reply of the previous case.
        replies.clear();
        Send(Q(), 40);
        ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
        EXPECT_EQ(replies[0].toStdString().substr(0, 14 + Q().size() + 5),
                  "I10.0.0.2P0V2;" + Q() + c.flags);
    }
    Access::AudioActive(phone) = false;
}

TEST_F(PingTest, BlankLocalAddressIsLookedUpAndKeptOrTheReplyIsDropped) {
    // Spaces alone count as blank. Which half of the test runs depends on whether this host's
    // address can be resolved.
    phone.Local_IP = "  ";
    const auto expected = test::ResolverAddressOfThisHost();
    if (expected) {
        Send(Q(), 40);
        ASSERT_TRUE(test::SpinUntil([&] { return replies.size() == 1; }));
        // The address found is stored in Local_IP as well as put in the reply.
        EXPECT_EQ(phone.Local_IP, *expected);
        EXPECT_EQ(replies[0].toStdString().substr(0, 1 + expected->size()), "I" + *expected);
        return;
    }
    // A host whose own address cannot be determined sends no reply, silently; the reply port
    // is already taken over and the address stays blank for the next try.
    Send(Q(), 40);
    ASSERT_TRUE(test::SpinUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(phone.Remote_Ping_port(), MyPort());
    EXPECT_EQ(phone.Local_IP, "  ");
    // The marker can only be answered once an address is set. Since datagrams are handled in
    // order, an empty list afterwards shows that the earlier reply was dropped and not merely
    // late.
    phone.Local_IP = "10.0.0.2";
    SendMarkerAndWait();
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(test::Dialogs().shown.empty());
}

} // namespace
} // namespace vorela
