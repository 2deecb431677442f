// Private calls: two telephones agree keys over their ping ports and seal their call; a peer
// that knows only the plain wire sees nothing of it; whatever does not open is dropped and
// counted; a man in the middle shows in the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "platform/acm/scripted.h"
#include "platform/wave/scripted_driver.h"
#include "support/phones.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/privatecall.h"
#include "telephone/syncdraw.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;
using Bytes = std::vector<std::uint8_t>;
using State = PrivateCall::State;
using namespace std::chrono_literals;

// --- Two private calls on a link of the test's own --------------------------------------------

// Carries handshake datagrams between sides by name; `Pump` delivers what is queued.
struct Link {
    struct Datagram {
        int to;
        Bytes bytes;
    };
    std::deque<Datagram> queue;
    std::vector<PrivateCall*> sides;
    // Side i sends to side route[i].
    std::vector<int> route;
    int delivered = 0;

    PrivateCall::Send SenderFor(int i) {
        return [this, i](std::span<const std::uint8_t> b, std::uint32_t, int) {
            queue.push_back({route[static_cast<std::size_t>(i)], Bytes(b.begin(), b.end())});
        };
    }
    void Pump() {
        while (!queue.empty()) {
            auto d = std::move(queue.front());
            queue.pop_front();
            if (d.to < 0) continue; // nobody there
            ++delivered;
            // Each side believes the datagram came from its peer's address.
            sides[static_cast<std::size_t>(d.to)]->HandshakeArrived(d.bytes, 1, 2);
        }
    }
};

constexpr std::uint32_t Peer = 1;

TEST(PrivateCallAgreement, TwoSidesAgreeTheSameWordsAndSealForEachOther) {
    Link link;
    link.route = {1, 0};
    PrivateCall caller(link.SenderFor(0), 150), callee(link.SenderFor(1), 150);
    link.sides = {&caller, &callee};
    caller.Start(crypto::Role::Caller, Peer, 2);
    callee.Start(crypto::Role::Callee, Peer, 2);
    ASSERT_TRUE(test::SpinUntil([&] {
        link.Pump();
        return caller.GetState() == State::Encrypted && callee.GetState() == State::Encrypted;
    }));
    EXPECT_EQ(caller.Words(), callee.Words());
    EXPECT_EQ(caller.Words().size(), 4u);

    const Bytes speech(65, 0x42);
    Bytes sealed, opened;
    ASSERT_EQ(caller.Outgoing(speech, false, sealed), PrivateCall::Out::Sealed);
    EXPECT_EQ(sealed.size(), speech.size() + crypto::SealOverhead);
    ASSERT_EQ(callee.Incoming(sealed, opened), PrivateCall::In::Opened);
    EXPECT_EQ(opened, speech);
    // Replayed, or plain in a sealed call: dropped and counted.
    EXPECT_EQ(callee.Incoming(sealed, opened), PrivateCall::In::Dropped);
    EXPECT_EQ(callee.Incoming(speech, opened), PrivateCall::In::Dropped);
    EXPECT_EQ(callee.Incoming(Bytes(150, 0), opened), PrivateCall::In::Dropped);
    EXPECT_EQ(callee.Dropped(), 3u);

    // After the call nothing is sealed; what the peer sends as it ends still opens for a while.
    Bytes ended;
    ASSERT_EQ(callee.Outgoing(Bytes(150, 0x7E), true, ended), PrivateCall::Out::Sealed);
    caller.Stop();
    EXPECT_EQ(caller.Outgoing(speech, false, sealed), PrivateCall::Out::Plain);
    EXPECT_EQ(caller.Incoming(ended, opened), PrivateCall::In::Opened);
    EXPECT_EQ(caller.Words(), "");
}

TEST(PrivateCallAgreement, AManInTheMiddleAnsweringBothSidesGivesDifferentWords) {
    // 0 the caller, 1 his callee side, 2 his caller side, 3 the callee.
    Link link;
    link.route = {1, 0, 3, 2};
    PrivateCall caller(link.SenderFor(0), 150), towardsCaller(link.SenderFor(1), 150),
        towardsCallee(link.SenderFor(2), 150), callee(link.SenderFor(3), 150);
    link.sides = {&caller, &towardsCaller, &towardsCallee, &callee};
    caller.Start(crypto::Role::Caller, Peer, 2);
    towardsCaller.Start(crypto::Role::Callee, Peer, 2);
    towardsCallee.Start(crypto::Role::Caller, Peer, 2);
    callee.Start(crypto::Role::Callee, Peer, 2);
    ASSERT_TRUE(test::SpinUntil([&] {
        link.Pump();
        return caller.GetState() == State::Encrypted && callee.GetState() == State::Encrypted;
    }));
    EXPECT_NE(caller.Words(), callee.Words());
}

TEST(PrivateCallAgreement, APeerThatNeverAnswersLeavesTheCallPlainAfterTheWindow) {
    Link link;
    link.route = {-1};
    PrivateCall caller(link.SenderFor(0), 150);
    link.sides = {&caller};
    int changes = 0;
    caller.OnChange = [&] { ++changes; };
    caller.Start(crypto::Role::Caller, Peer, 2);
    Bytes out;
    EXPECT_EQ(caller.GetState(), State::Agreeing);
    // Sound waits; the call's control texts go as they always did; plain sound from a peer we
    // have not heard from plays.
    EXPECT_EQ(caller.Outgoing(Bytes(65, 1), false, out), PrivateCall::Out::Hold);
    EXPECT_EQ(caller.Outgoing(Bytes(150, 1), true, out), PrivateCall::Out::Plain);
    EXPECT_EQ(caller.Incoming(Bytes(65, 1), out), PrivateCall::In::Plain);
    ASSERT_TRUE(test::SpinUntil([&] {
        link.Pump();
        return caller.GetState() == State::Plain;
    }));
    EXPECT_EQ(caller.GetWhy(), PrivateCall::Why::NoAnswer);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(caller.Outgoing(Bytes(65, 1), false, out), PrivateCall::Out::Plain);
}

TEST(PrivateCallAgreement, SwitchedOffItIsPlainAtOnceAndSendsNothing) {
    int sent = 0;
    PrivateCall call([&](std::span<const std::uint8_t>, std::uint32_t, int) { ++sent; }, 150);
    call.SetEnabled(false);
    call.Start(crypto::Role::Callee, Peer, 2);
    EXPECT_EQ(call.GetState(), State::Plain);
    EXPECT_EQ(call.GetWhy(), PrivateCall::Why::Disabled);
    test::SpinFor(400ms);
    EXPECT_EQ(sent, 0);
}

TEST(PrivateCallAgreement, MessagesFromAnotherAddressOrOfTheWrongRoleAreIgnored) {
    int sent = 0;
    PrivateCall callee([&](std::span<const std::uint8_t>, std::uint32_t, int) { ++sent; }, 150);
    callee.Start(crypto::Role::Callee, Peer, 2);
    const int hellos = sent;
    crypto::Agreement caller(crypto::Role::Caller);
    const auto commit = crypto::EncodeHandshake(
        {crypto::HandshakeKind::Commit, crypto::Agreement::CommitmentTo(caller.PublicKey()), {}});
    callee.HandshakeArrived(commit, Peer + 1, 2); // a stranger
    callee.HandshakeArrived(crypto::EncodeHandshake({crypto::HandshakeKind::Hello, {}, {}}), Peer,
                            2); // a callee's message, to a callee
    EXPECT_EQ(sent, hellos);
    callee.HandshakeArrived(commit, Peer, 2);
    EXPECT_EQ(sent, hellos + 1); // its Key
}

// --- Two telephones ---------------------------------------------------------------------------

struct PassingDraws {
    PassingDraws() {
        SubstituteSyncDraws([] { return SyncDrawRange - 1; });
    }
    ~PassingDraws() { SubstituteSyncDraws({}); }
};

// A sender on the peer's own address (loopback): what an attacker who forges it can send.
struct Forger {
    QUdpSocket socket;
    Forger() { EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0)); }
    void Send(const std::string& bytes, int port) {
        socket.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()),
                             QHostAddress::LocalHost, static_cast<quint16>(port));
    }
};

int PingPort(TBelmora& phone) {
    return Access::PingUdp(phone).BoundPort();
}

struct PrivateCalls : ::testing::Test {
    wave::ScriptedWaveDriver driver;
    acm::ScriptedFormatChooser chooser;
    PassingDraws draws;
    TBelmora a{nullptr}, b{nullptr};
    test::PhoneOnLoopback tapA{a}, tapB{b};
    std::vector<std::string> endedA;

    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        acm::InstallFormatChooser(&chooser);
        test::Dialogs().shown.clear();
        a.SetRemote_Port(tapB.Port());
        b.SetRemote_Port(tapA.Port());
        a.SetRemote_Ping_port(PingPort(b));
        b.SetRemote_Ping_port(PingPort(a));
        a.OnConnectionEnded =
            TGeneralEvent([this](TObject*, const AnsiString& t) { endedA.push_back(t); });
    }
    void TearDown() override {
        a.OnConnectionEnded = b.OnConnectionEnded = {};
        Access::SwitchAudio(a, false);
        Access::SwitchAudio(b, false);
        acm::InstallFormatChooser(nullptr);
        wave::InstallWaveDriver(nullptr);
    }
    static State StateOf(TBelmora& p) { return p.PrivateCallState().GetState(); }

    void Record(TBelmora& phone, const Bytes& bytes) {
        const wave::HWAVEIN device = Access::Recorder(phone).DeviceHandle();
        bool filled = false;
        ASSERT_TRUE(test::SpinUntil(
            [&] { return filled || (filled = driver.FillCapture(device, bytes)); }));
    }
    std::vector<Bytes> PlayedBy(TBelmora& phone) {
        return driver.WrittenTo(Access::Player(phone).DeviceHandle());
    }
    static Bytes Speech(char side, int k) {
        Bytes bytes(65);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(side * 31 + k * 7 + static_cast<int>(i));
        return bytes;
    }
    void ConnectEncrypted() {
        a.PlaceCall("127.0.0.1");
        ASSERT_TRUE(test::SpinUntil([&] {
            return StateOf(a) == State::Encrypted && StateOf(b) == State::Encrypted;
        }));
        ASSERT_TRUE(Access::AudioActive(a) && Access::AudioActive(b));
    }
};

bool Contains(const std::string& haystack, const Bytes& needle) {
    return haystack.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

TEST_F(PrivateCalls, TwoTelephonesSealTheirCallAndShowTheSameWords) {
    ConnectEncrypted();
    EXPECT_EQ(a.PrivateCallState().Words(), b.PrivateCallState().Words());
    EXPECT_EQ(a.PrivateCallState().Words().size(), 4u);

    std::vector<Bytes> saidA, saidB;
    for (int k = 0; k < 8; ++k) {
        saidA.push_back(Speech('A', k));
        saidB.push_back(Speech('B', k));
        Record(a, saidA.back());
        Record(b, saidB.back());
    }
    ASSERT_TRUE(
        test::SpinUntil([&] { return PlayedBy(a).size() == 8 && PlayedBy(b).size() == 8; }));
    EXPECT_EQ(PlayedBy(b), saidA);
    EXPECT_EQ(PlayedBy(a), saidB);
    // On the wire: sealed sizes only, and none of the speech.
    EXPECT_EQ(tapB.AudioSizes(), std::vector<int>(8, 65 + 24));
    for (const auto& arrival : tapB.arrivals)
        for (const auto& said : saidA) EXPECT_FALSE(Contains(arrival.bytes, said));

    // The end goes sealed both ways, and each side still reads it.
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] {
        return endedA.size() == 2 && !Access::AudioActive(b);
    }));
    EXPECT_EQ(endedA, (std::vector<std::string>{"~Connection ended.@", "Connection ended."}));
    EXPECT_EQ(tapB.ControlArrivals("~"), 0);
    EXPECT_EQ(tapA.ControlArrivals("~"), 0);
    EXPECT_EQ(StateOf(a), State::Off);
    EXPECT_EQ(StateOf(b), State::Off);
    EXPECT_EQ(a.PrivateCallState().Dropped() + b.PrivateCallState().Dropped(), 0u);
}

TEST_F(PrivateCalls, ReplayedChangedAndMadeUpDatagramsFromThePeersAddressAreDroppedAndCounted) {
    ConnectEncrypted();
    for (int k = 0; k < 8; ++k) Record(a, Speech('A', k));
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(b).size() == 8; }));
    const auto genuine = std::find_if(tapB.arrivals.rbegin(), tapB.arrivals.rend(),
                                      [](const auto& x) { return x.size == 65 + 24; });
    ASSERT_NE(genuine, tapB.arrivals.rend());
    std::string changed = genuine->bytes;
    changed[20] = static_cast<char>(changed[20] ^ 1);
    const std::string madeUp(65 + 24, 'x');
    const Bytes plainControl = BuildControlDatagram("~Connection ended.@");

    Forger forger;
    forger.Send(genuine->bytes, tapB.Port());                                          // replayed
    forger.Send(changed, tapB.Port());                                                 // changed
    forger.Send(madeUp, tapB.Port());                                                  // made up
    forger.Send(std::string(65, 'p'), tapB.Port());                                    // plain sound
    forger.Send(std::string(plainControl.begin(), plainControl.end()), tapB.Port());  // plain end
    ASSERT_TRUE(test::SpinUntil([&] { return b.PrivateCallState().Dropped() == 5; }));
    test::SpinFor(100ms);
    EXPECT_EQ(b.PrivateCallState().Dropped(), 5u);
    EXPECT_EQ(PlayedBy(b).size(), 8u);
    EXPECT_TRUE(Access::AudioActive(b));
    EXPECT_TRUE(test::Dialogs().shown.empty() ||
                std::none_of(test::Dialogs().shown.begin(), test::Dialogs().shown.end(),
                             [](const auto& box) { return box.text == "Connection ended."; }));
}

TEST_F(PrivateCalls, WithoutEncryptionOnOneSideTheCallGoesPlainOnBoth) {
    b.SetEncryption(false);
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil(
        [&] { return StateOf(a) == State::Plain && StateOf(b) == State::Plain; }));
    EXPECT_EQ(a.PrivateCallState().GetWhy(), PrivateCall::Why::NoAnswer);
    EXPECT_EQ(b.PrivateCallState().GetWhy(), PrivateCall::Why::Disabled);
    // The Player holds its first buffers back until more follow: eight make sure of sound.
    for (int k = 0; k < 8; ++k) Record(a, Speech('A', k));
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(b).size() == 8; }));
    EXPECT_EQ(PlayedBy(b)[0], Speech('A', 0));
    EXPECT_EQ(tapB.AudioSizes(), std::vector<int>(8, 65));
}

// A plain peer: a voice port and a ping port that record everything, and no more.
TEST_F(PrivateCalls, APlainPeerIsCalledAndCallsAsBeforeByteForByte) {
    test::UdpPeer voice, ping;
    ASSERT_TRUE(voice.bound && ping.bound);
    a.SetRemote_Port(voice.Port());
    a.SetRemote_Ping_port(ping.Port());
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return StateOf(a) == State::Plain; }));
    Record(a, Speech('A', 0));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 2; }));
    test::SpinFor(100ms);
    // Its voice port got the invitation as ever and then plain sound; nothing else.
    const Bytes invitation = BuildControlDatagram(BuildInvitation(
        "127.0.0.1", a.Local_Port(), Tverbinding::GSM610, false));
    ASSERT_EQ(voice.received.size(), 2u);
    EXPECT_EQ(voice.received[0], QByteArray(reinterpret_cast<const char*>(invitation.data()),
                                             static_cast<int>(invitation.size())));
    const Bytes speech = Speech('A', 0);
    EXPECT_EQ(voice.received[1], QByteArray(reinterpret_cast<const char*>(speech.data()),
                                            static_cast<int>(speech.size())));
    // Its ping port only got offers of a size that a ping responder drops without a trace.
    EXPECT_FALSE(ping.received.empty());
    for (const auto& d : ping.received) EXPECT_EQ(d.size(), int(crypto::HandshakeSize));
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 3; }));
    EXPECT_TRUE(voice.received[2].startsWith("~Connection ended.@"));

    // Called by the plain peer: the answer and the sound as ever.
    voice.received.clear();
    ASSERT_TRUE(test::SpinUntil([&] { return StateOf(a) == State::Off; }));
    ASSERT_TRUE(test::SpinUntil([&] { return !Access::AudioActive(a); }));
    const Bytes call = BuildControlDatagram(
        BuildInvitation("127.0.0.1", voice.Port(), Tverbinding::GSM610, false));
    voice.socket.writeDatagram(reinterpret_cast<const char*>(call.data()),
                               static_cast<qint64>(call.size()), QHostAddress::LocalHost,
                               static_cast<quint16>(a.Local_Port()));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 1; }));
    EXPECT_EQ(voice.received[0], QByteArray(reinterpret_cast<const char*>(
                                                BuildControlDatagram("^Connected@").data()),
                                            int(ControlPacketSize)));
    ASSERT_TRUE(test::SpinUntil([&] { return StateOf(a) == State::Plain; }));
    Record(a, Speech('A', 1));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 2; }));
    EXPECT_EQ(voice.received[1].size(), 65);
}

} // namespace
} // namespace vorela
