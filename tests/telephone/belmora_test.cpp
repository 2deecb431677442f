// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "app/storedvalues.h"
#include "support/belmora_access.h"
#include "support/hostaddress.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/controltext.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;

using Peer = test::UdpPeer;

// A telephone whose endpoints sit on ports of the test's own, talking to a Peer.
struct TelephoneTest : ::testing::Test {
    TBelmora phone{nullptr};
    Peer peer;
    void SetUp() override {
        test::Dialogs().shown.clear();
        phone.SetLocal_Port(0);
        phone.SetLocal_Ping_Port(0);
        phone.SetRemote_Port(peer.Port());
    }
    // Goes straight to the voice socket, past SendControlText and its check that the voice path
    // runs. The stream holds exactly the string's bytes, with no terminator or padding, so the
    // peer receives the text as given.
    void SendFromVoicePort(const std::string& bytes) {
        TMemoryStream s(bytes.data(), bytes.size());
        Access::VoiceUdp(phone).SendFromStream(s);
    }
};

TEST(Telephone, NewTelephoneReadsItsInitialValues) {
    TBelmora b(nullptr);
    EXPECT_EQ(b.Remote_IP(), "127.0.0.1");
    EXPECT_EQ(b.Remote_Port(), 8000);
    EXPECT_EQ(b.Local_Port(), 8000);
    EXPECT_EQ(b.Local_Ping_Port(), 8001);
    EXPECT_EQ(b.Remote_Ping_port(), 8001);
    EXPECT_EQ(b.Connection, Tverbinding::GSM610);
    EXPECT_FALSE(b.User_Chosen_Codec);
    EXPECT_FALSE(b.Calling());
    EXPECT_TRUE(b.Adopt_Settings_Off_Caller);
    EXPECT_TRUE(b.Auto_Answer);
    EXPECT_EQ(b.Local_IP, "");
    EXPECT_FALSE(b.Ping_Auto_Respond);
    EXPECT_FALSE(b.Mute);
    EXPECT_TRUE(b.Auto_synchronise);
    EXPECT_EQ(b.Volume(), 0);
    EXPECT_EQ(b.Version(), "Version 0.81");
    EXPECT_EQ(b.Author_Email(), TBelmora::AuthorContact);
    EXPECT_EQ(b.WaitForconnectionTime(), 15);
    // An event property reads as its handler's name, so an unassigned one gives an empty text. The
    // kind is checked first because std::get throws when the variant holds another type.
    for (const auto& p : b.Properties()) {
        if (p.kind != PropKind::Event) continue;
        EXPECT_EQ(std::get<AnsiString>(p.read(b)), "") << p.name;
    }
    EXPECT_FALSE(Access::NoResponseTimer(b).Enabled());
    // The timer counts milliseconds: the 15 seconds read above times 1000.
    EXPECT_EQ(Access::NoResponseTimer(b).Interval(), 15000u);
    EXPECT_FALSE(Access::AudioActive(b));
    EXPECT_EQ(Access::SyncDropLimit(b), 20);
    EXPECT_EQ(Access::PacketsPerSecond(b), 20);
    EXPECT_EQ(Access::ControlPacketSize(b), 150);
    EXPECT_EQ(Access::VoiceUdp(b).ReportLevel(), 2);
    EXPECT_EQ(Access::VoiceUdp(b).RemoteHost(), "127.0.0.1");
    EXPECT_EQ(Access::VoiceUdp(b).RemotePort(), 8000);
    // Unlike the voice socket, which already has the telephone's remote address and port, the ping
    // socket has no destination yet; a test that sends through it must set one.
    EXPECT_EQ(Access::PingUdp(b).RemoteHost(), "");
    EXPECT_EQ(Access::PingUdp(b).RemotePort(), 0);
}

TEST(Telephone, PublishedOrderIsTheStoredOrder) {
    TBelmora b(nullptr);
    std::vector<std::string> names;
    for (const auto& p : b.Properties())
        names.push_back(p.name);
    // Vector equality compares position, spelling and case, so a property that is added, dropped,
    // renamed or moved fails here. Stored descriptions use these names, so their odd spellings
    // have to stay.
    EXPECT_EQ(names, (std::vector<std::string>{"Remote_IP",
                                               "Remote_Port",
                                               "Local_Port",
                                               "Connection",
                                               "User_Chosen_Codec",
                                               "Author_Email",
                                               "Calling",
                                               "Adopt_Settings_Off_Caller",
                                               "Auto_Answer",
                                               "Answer_Everyone",
                                               "Local_IP",
                                               "Local_Ping_Port",
                                               "Remote_Ping_port",
                                               "Ping_Auto_Respond",
                                               "Mute",
                                               "Auto_synchronise",
                                               "OnUdpStatus",
                                               "OnDataSend",
                                               "OnCalled",
                                               "OnConnectionEnded",
                                               "OnTextMessage",
                                               "OnDeviceOpenError",
                                               "OnCallAccepted",
                                               "OnPinnged",
                                               "Volume",
                                               "OnAudioDeviceOpen",
                                               "Version",
                                               "OnCallRejected",
                                               "WaitForconnectionTime",
                                               "OnNoResponce"}));
}

// The writers accept a value and drop it, so a stored description that contains these two
// properties can still be loaded without changing them.
TEST(Telephone, BuiltInTextsIgnoreWhatIsWritten) {
    TBelmora b(nullptr);
    b.SetVersion("Version 9");
    b.SetAuthor_Email("someone@else");
    EXPECT_EQ(b.Version(), "Version 0.81");
    EXPECT_EQ(b.Author_Email(), TBelmora::AuthorContact);
}

TEST(Telephone, WaitTimeSetsTheTimerInMilliseconds) {
    struct Case {
        std::int32_t seconds;
        std::int32_t readBack;
        std::uint32_t interval;
    };
    // Seconds times 1000 is kept in 32 bits, read as signed by the property and as unsigned by the
    // timer. For -1 the product is -1000, which the timer sees as 4294967296 - 1000 = 4294966296.
    // For 3000000 the product 3000000000 is read as signed -1294967296, and dividing by 1000
    // toward zero gives -1294967.
    for (auto c :
         {Case{20, 20, 20000u}, Case{0, 0, 0u}, Case{5, 5, 5000u}, Case{-1, -1, 4294966296u},
          // 3000000 s overflows the 32-bit product: it wraps, as the field does.
          Case{3000000, -1294967, 3000000000u}}) {
        TBelmora b(nullptr);
        b.SetWaitForconnectionTime(c.seconds);
        EXPECT_EQ(b.WaitForconnectionTime(), c.readBack) << c.seconds;
        EXPECT_EQ(Access::NoResponseTimer(b).Interval(), c.interval) << c.seconds;
        // The cast turns the signed field into the timer's unsigned view, so both can be compared
        // with the same expected number.
        EXPECT_EQ(static_cast<std::uint32_t>(Access::WaitTimeMs(b)), c.interval) << c.seconds;
    }
}

TEST(Telephone, StoringANewTelephoneWritesTheBaseRules) {
    TBelmora b(nullptr);
    // Connection at its default and Calling False are not stored; Local_IP is empty; every event
    // is unassigned.
    EXPECT_EQ(StoreProperties(b), "Remote_IP = '127.0.0.1'\n"
                                  "Remote_Port = 8000\n"
                                  "Local_Port = 8000\n"
                                  "User_Chosen_Codec = False\n"
                                  "Author_Email = 'authors@vorela.example.org'\n"
                                  "Adopt_Settings_Off_Caller = True\n"
                                  "Auto_Answer = True\n"
                                  "Answer_Everyone = False\n"
                                  "Local_Ping_Port = 8001\n"
                                  "Remote_Ping_port = 8001\n"
                                  "Ping_Auto_Respond = False\n"
                                  "Mute = False\n"
                                  "Auto_synchronise = True\n"
                                  "Volume = 0\n"
                                  "Version = 'Version 0.81'\n"
                                  "WaitForconnectionTime = 15\n");
    // Moves both properties off the values that are left out of storage, so that their lines must
    // now appear. Only these lines are looked for, since the full text is compared above.
    b.Connection = Tverbinding::PCM11;
    b.SetCalling(true);
    auto stored = StoreProperties(b);
    EXPECT_NE(stored.find("Connection = PCM11\n"), std::string::npos);
    EXPECT_NE(stored.find("Calling = True\n"), std::string::npos);
}

// The main window as far as its stored description needs it: the owner that resolves the
// telephone's handler names.
class WindowStandIn : public TComponent {
public:
    WindowStandIn() : TComponent(nullptr) {}
    int called = 0;
    // Gives the handler for the one name the stored description uses and an empty std::any for any
    // other. The any has to hold exactly TGeneralEvent::Handler, because std::any_cast does not
    // convert between types. The handler captures this window, so the window must outlive any call
    // of the event.
    std::any MethodAddress(const std::string& name) override {
        if (name == "Belmora1Called")
            return TGeneralEvent::Handler([this](TObject*, const AnsiString&) { ++called; });
        return {};
    }
};

TEST(Telephone, LoadingTheWindowsStoredValuesGoesThroughTheWriters) {
    WindowStandIn window;
    // The window is passed as owner so that loading can turn the stored handler name into a
    // callable through its MethodAddress.
    auto* b = new TBelmora(&window);
    // Port and wait time start away from the stored values, so the checks below pass only if
    // loading really writes them. The version text is ignored by its writer and must not show up
    // when the telephone is stored again.
    b->SetLocal_Port(0);
    b->SetWaitForconnectionTime(3);
    b->SetVersion("x");
    LoadProperties(*b, Belmora1StoredValues);
    EXPECT_EQ(b->Local_Port(), 8000);
    // Here the real port numbers are used, so 8000 and 8001 have to be free on the machine running
    // the test.
    EXPECT_EQ(Access::VoiceUdp(*b).LocalPort(), 8000); // re-bound by the writer
    EXPECT_EQ(Access::PingUdp(*b).LocalPort(), 8001);
    EXPECT_EQ(Access::PingUdp(*b).RemotePort(), 8001);
    EXPECT_EQ(Access::VoiceUdp(*b).RemoteHost(), "127.0.0.1");
    EXPECT_EQ(b->WaitForconnectionTime(), 15);
    EXPECT_EQ(Access::NoResponseTimer(*b).Interval(), 15000u);
    EXPECT_EQ(b->Volume(), 0);
    ASSERT_TRUE(b->OnCalled.Assigned());
    EXPECT_EQ(b->OnCalled.HandlerName(), "Belmora1Called");
    // A matching name alone would not prove that the event is connected; calling it must reach the
    // window's counter.
    b->OnCalled(b, "");
    EXPECT_EQ(window.called, 1);
    // Stored again, the description comes back as it was.
    EXPECT_EQ(StoreProperties(*b), Belmora1StoredValues);
}

TEST_F(TelephoneTest, RemoteAddressAndPortDecideWhereTheNextDatagramGoes) {
    Peer other;
    SendFromVoicePort("one");
    // Waits for the first datagram before the port changes, so it is certain that "one" went to
    // the old destination.
    ASSERT_TRUE(test::SpinUntil([&] { return peer.received.size() == 1; }));
    phone.SetRemote_Port(other.Port());
    SendFromVoicePort("two");
    ASSERT_TRUE(test::SpinUntil([&] { return other.received.size() == 1; }));
    EXPECT_EQ(other.received[0], "two");
    phone.SetRemote_IP("");
    // The new address reaches the socket at once: the next send raises an Exception to the caller
    // instead of losing the datagram silently.
    EXPECT_THROW(SendFromVoicePort("three"), Exception);
    EXPECT_EQ(Access::VoiceUdp(phone).RemoteHost(), "");
}

TEST_F(TelephoneTest, VoiceSendsAreReportedBeforeAndAfterPingSendsAreNot) {
    std::vector<std::string> events;
    // The sender handed to the handlers is the voice socket, not the telephone. Both handlers
    // write to `events`, which is local to this test body while `phone` belongs to the fixture, so
    // nothing may be sent after the body ends.
    phone.OnUdpStatus = TGeneralEvent([&](TObject* s, const AnsiString& t) {
        EXPECT_EQ(s, &Access::VoiceUdp(phone));
        events.push_back("status:" + t);
    });
    phone.OnDataSend = TGeneralEvent([&](TObject* s, const AnsiString& t) {
        EXPECT_EQ(s, &Access::VoiceUdp(phone));
        EXPECT_FALSE(t.empty()); // the time of day
        events.push_back("sent");
    });
    SendFromVoicePort("abc");
    auto& ping = Access::PingUdp(phone);
    // The ping socket does not follow the telephone's Remote_Port, so its destination is set by
    // hand to the same peer.
    ping.SetRemoteHost("127.0.0.1");
    ping.SetRemotePort(peer.Port());
    ping.SendFromBuffer("ping", 4);
    // Both datagrams must have arrived before the events are compared; otherwise a missing ping
    // report could just mean that the ping was never sent.
    ASSERT_TRUE(test::SpinUntil([&] { return peer.received.size() == 2; }));
    // Exactly two entries, in this order: the status before the voice send and the time after it.
    // A report from the ping socket would add more.
    EXPECT_EQ(events, (std::vector<std::string>{"status:Sending Data", "sent"}));
}

TEST_F(TelephoneTest, ControlTextGoesOutOnlyWhileTheVoicePathRunsAndOnlyWhenItFits) {
    phone.SendControlText("^Connected");
    // Nothing can be waited for when nothing should arrive, so the loop runs for a fixed time to
    // give a wrongly sent datagram the chance to show up.
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(peer.received.empty());

    // Sets the flag directly through the access class, so the check in SendControlText passes
    // without a call being set up.
    Access::AudioActive(phone) = true;
    phone.SendControlText(std::string(149, 'x')); // 150 with the terminator: too long
    // The longest text that fits: 148 characters, the '@' that ends the text and one zero byte
    // make the 150 bytes of a control packet.
    phone.SendControlText(std::string(148, 'y'));
    phone.SendControlText("^Connected");
    // Two datagrams for three calls. Had the 149-character text been sent, it would have come
    // first and failed the checks on received[0].
    ASSERT_TRUE(test::SpinUntil([&] { return peer.received.size() == 2; }));
    // Put back before the ASSERTs below, which leave the test body at once when they fail.
    Access::AudioActive(phone) = false;

    QByteArray longest = peer.received[0];
    ASSERT_EQ(longest.size(), 150);
    EXPECT_EQ(longest.left(149), QByteArray(148, 'y') + '@');
    EXPECT_EQ(longest[149], '\0');
    QByteArray accepted = peer.received[1];
    ASSERT_EQ(accepted.size(), 150);
    EXPECT_EQ(accepted.left(11), "^Connected@");
    // A short text is padded to the full packet: "^Connected@" takes 11 bytes, which leaves 139
    // zeros.
    EXPECT_EQ(accepted.mid(11), QByteArray(139, '\0'));
}

TEST(Telephone, LookupLocalIPStoresThisHostsAddressOrKeepsTheOldValue) {
    TBelmora b(nullptr);
    // A recognisable earlier value lets one branch show that it was replaced and the other that a
    // failed lookup left it alone.
    b.Local_IP = "old";
    // Whether the host's own name resolves depends on the machine, so the test asks the resolver
    // itself first and then expects either that address or the Exception.
    if (const auto expected = test::ResolverAddressOfThisHost()) {
        b.LookupLocalIP();
        EXPECT_EQ(b.Local_IP, *expected);
    } else {
        EXPECT_THROW(b.LookupLocalIP(), Exception);
        EXPECT_EQ(b.Local_IP, "old");
    }
}

} // namespace
} // namespace vorela
