// SPDX-License-Identifier: GPL-3.0-or-later
// Private calls: two telephones agree keys in the fill of their invitation and answer, then on
// their voice ports, and seal their call; a peer that knows only the plain wire sees nothing of
// it; whatever does not open is dropped and
// counted; a man in the middle shows in the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "doubles/scripted_acm.h"
#include "doubles/scripted_wave_driver.h"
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

// --- Two private calls, their messages carried by the test ------------------------------------

// Carries the messages each side sends on its own (Reveal, Confirm) to the other side.
struct Link {
    std::deque<std::pair<int, Bytes>> queue;
    std::vector<PrivateCall*> sides;
    std::vector<int> route; // side i sends to side route[i]

    PrivateCall::Send SenderFor(int i) {
        return [this, i](std::span<const std::uint8_t> b) {
            queue.push_back({route[static_cast<std::size_t>(i)], Bytes(b.begin(), b.end())});
        };
    }
    void Pump() {
        while (!queue.empty()) {
            auto [to, bytes] = std::move(queue.front());
            queue.pop_front();
            if (to < 0) continue; // nobody there
            sides[static_cast<std::size_t>(to)]->HandshakeArrived(*crypto::ParseHandshake(bytes));
        }
    }
};

constexpr std::uint32_t Peer = 1;

// The invitation and its answer, as two telephones carry the offers in their fills.
void InviteAndAnswer(PrivateCall& caller, PrivateCall& callee) {
    caller.StartCalling(Peer);
    callee.StartCalled(Peer, caller.InvitationOffer());
    Bytes accepted = BuildControlDatagram(std::string(AcceptedText) + ControlTerminator);
    if (const auto key = callee.AcceptedOffer()) {
        const auto bytes = crypto::EncodeHandshake(*key);
        std::copy(bytes.begin(), bytes.end(), accepted.begin() + PrivateCall::TailOffset);
    }
    EXPECT_FALSE(caller.ControlArrived(accepted)) << "the answer is still an answer";
}

TEST(PrivateCallAgreement, TwoSidesAgreeTheSameWordsAndSealForEachOther) {
    Link link;
    link.route = {1, 0};
    PrivateCall caller(link.SenderFor(0), 150), callee(link.SenderFor(1), 150);
    link.sides = {&caller, &callee};
    InviteAndAnswer(caller, callee);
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
    InviteAndAnswer(caller, towardsCaller);
    InviteAndAnswer(towardsCallee, callee);
    ASSERT_TRUE(test::SpinUntil([&] {
        link.Pump();
        return caller.GetState() == State::Encrypted && callee.GetState() == State::Encrypted;
    }));
    EXPECT_NE(caller.Words(), callee.Words());
}

TEST(PrivateCallAgreement, APeerThatOffersNoKeysMakesTheCallPlainAtOnce) {
    int sent = 0;
    const auto count = [&](std::span<const std::uint8_t>) { ++sent; };
    PrivateCall caller(count, 150), callee(count, 150);
    int changes = 0;
    caller.OnChange = [&] { ++changes; };

    caller.StartCalling(Peer);
    ASSERT_TRUE(caller.InvitationOffer());
    Bytes out;
    // Sound waits for the answer; control texts go as ever; sound from a peer that has not
    // offered keys plays.
    EXPECT_EQ(caller.Outgoing(Bytes(65, 1), false, out), PrivateCall::Out::Hold);
    EXPECT_EQ(caller.Outgoing(Bytes(150, 1), true, out), PrivateCall::Out::Plain);
    EXPECT_EQ(caller.Incoming(Bytes(65, 1), out), PrivateCall::In::Plain);
    // A plain answer: zero fill.
    caller.ControlArrived(BuildControlDatagram(std::string(AcceptedText) + ControlTerminator));
    EXPECT_EQ(caller.GetState(), State::Plain);
    EXPECT_EQ(caller.GetWhy(), PrivateCall::Why::PeerPlain);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(caller.Outgoing(Bytes(65, 1), false, out), PrivateCall::Out::Plain);

    // A plain invitation: the callee is plain at once and offers nothing in its answer.
    callee.StartCalled(Peer, std::nullopt);
    EXPECT_EQ(callee.GetState(), State::Plain);
    EXPECT_FALSE(callee.AcceptedOffer());
    test::SpinFor(400ms);
    EXPECT_EQ(sent, 0);
}

TEST(PrivateCallAgreement, SwitchedOffItOffersNothingAndIsPlainAtOnce) {
    int sent = 0;
    PrivateCall call([&](std::span<const std::uint8_t>) { ++sent; }, 150);
    call.SetEnabled(false);
    call.StartCalling(Peer);
    EXPECT_EQ(call.GetState(), State::Plain);
    EXPECT_EQ(call.GetWhy(), PrivateCall::Why::Disabled);
    EXPECT_FALSE(call.InvitationOffer());
    crypto::Agreement caller(crypto::Role::Caller);
    call.StartCalled(Peer,
                     crypto::HandshakeMessage{crypto::HandshakeKind::Commit,
                                              crypto::Agreement::CommitmentTo(caller.PublicKey()),
                                              {}});
    EXPECT_EQ(call.GetWhy(), PrivateCall::Why::Disabled);
    EXPECT_FALSE(call.AcceptedOffer());
    test::SpinFor(400ms);
    EXPECT_EQ(sent, 0);
}

TEST(PrivateCallAgreement, AnAgreementThatStallsGoesPlainAfterTheLimit) {
    Link link;
    link.route = {-1, -1}; // Reveal and Confirm are lost
    PrivateCall caller(link.SenderFor(0), 150), callee(link.SenderFor(1), 150);
    link.sides = {&caller, &callee};
    InviteAndAnswer(caller, callee);
    EXPECT_EQ(caller.GetState(), State::Agreeing);
    ASSERT_TRUE(test::SpinUntil(
        [&] {
            link.Pump();
            return caller.GetState() == State::Plain && callee.GetState() == State::Plain;
        },
        std::chrono::milliseconds(PrivateCall::AgreeLimitMs + 3000)));
    EXPECT_EQ(caller.GetWhy(), PrivateCall::Why::Failed);
    EXPECT_EQ(callee.GetWhy(), PrivateCall::Why::Failed);
}

TEST(PrivateCallAgreement, OffersOnlyCountAfterTheTextAndWhereTheyBelong) {
    crypto::Agreement caller(crypto::Role::Caller);
    const crypto::HandshakeMessage commit{
        crypto::HandshakeKind::Commit, crypto::Agreement::CommitmentTo(caller.PublicKey()), {}};
    const auto bytes = crypto::EncodeHandshake(commit);
    Bytes withOffer = BuildControlDatagram("I10.0.0.1P8000V2ZF@");
    std::copy(bytes.begin(), bytes.end(), withOffer.begin() + PrivateCall::TailOffset);
    EXPECT_EQ(PrivateCall::OfferIn(withOffer), commit);
    EXPECT_FALSE(PrivateCall::IsHandshakeOnly(withOffer));
    // A text that runs into the fill's end carries no offer, whatever its bytes.
    Bytes noTerminator(150, 'x');
    std::copy(bytes.begin(), bytes.end(), noTerminator.begin() + PrivateCall::TailOffset);
    EXPECT_FALSE(PrivateCall::OfferIn(noTerminator));
    EXPECT_FALSE(PrivateCall::OfferIn(BuildControlDatagram("I10.0.0.1P8000V2ZF@")));
    // A message of its own: an empty text.
    const Bytes alone = PrivateCall::HandshakeDatagram(commit);
    EXPECT_EQ(alone.size(), 150u);
    EXPECT_TRUE(PrivateCall::IsHandshakeOnly(alone));
    EXPECT_EQ(PrivateCall::OfferIn(alone), commit);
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
        ASSERT_TRUE(test::SpinUntil(
            [&] { return StateOf(a) == State::Encrypted && StateOf(b) == State::Encrypted; }));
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
        for (const auto& said : saidA)
            EXPECT_FALSE(Contains(arrival.bytes, said));

    // The end goes sealed both ways, and each side still reads it.
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return endedA.size() == 2 && !Access::AudioActive(b); }));
    EXPECT_EQ(endedA, (std::vector<std::string>{"~Connection ended.@", "Connection ended."}));
    EXPECT_EQ(tapB.ControlArrivals("~"), 0);
    EXPECT_EQ(tapA.ControlArrivals("~"), 0);
    EXPECT_EQ(StateOf(a), State::Off);
    EXPECT_EQ(StateOf(b), State::Off);
    EXPECT_EQ(a.PrivateCallState().Dropped() + b.PrivateCallState().Dropped(), 0u);
}

TEST_F(PrivateCalls, ReplayedChangedAndMadeUpDatagramsFromThePeersAddressAreDroppedAndCounted) {
    ConnectEncrypted();
    for (int k = 0; k < 8; ++k)
        Record(a, Speech('A', k));
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(b).size() == 8; }));
    const auto genuine = std::find_if(tapB.arrivals.rbegin(), tapB.arrivals.rend(),
                                      [](const auto& x) { return x.size == 65 + 24; });
    ASSERT_NE(genuine, tapB.arrivals.rend());
    std::string changed = genuine->bytes;
    changed[20] = static_cast<char>(changed[20] ^ 1);
    const std::string madeUp(65 + 24, 'x');
    const Bytes plainControl = BuildControlDatagram("~Connection ended.@");

    Forger forger;
    forger.Send(genuine->bytes, tapB.Port());                                        // replayed
    forger.Send(changed, tapB.Port());                                               // changed
    forger.Send(madeUp, tapB.Port());                                                // made up
    forger.Send(std::string(65, 'p'), tapB.Port());                                  // plain sound
    forger.Send(std::string(plainControl.begin(), plainControl.end()), tapB.Port()); // plain end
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
    ASSERT_TRUE(
        test::SpinUntil([&] { return StateOf(a) == State::Plain && StateOf(b) == State::Plain; }));
    EXPECT_EQ(a.PrivateCallState().GetWhy(), PrivateCall::Why::PeerPlain);
    EXPECT_EQ(b.PrivateCallState().GetWhy(), PrivateCall::Why::Disabled);
    // The Player holds its first buffers back until more follow: eight make sure of sound.
    for (int k = 0; k < 8; ++k)
        Record(a, Speech('A', k));
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(b).size() == 8; }));
    EXPECT_EQ(PlayedBy(b)[0], Speech('A', 0));
    EXPECT_EQ(tapB.AudioSizes(), std::vector<int>(8, 65));
}

// A plain peer: a voice port that records everything, and nothing more.
TEST_F(PrivateCalls, APlainPeerIsCalledAndCallsAsBefore) {
    test::UdpPeer voice;
    ASSERT_TRUE(voice.bound);
    a.SetRemote_Port(voice.Port());
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 1; }));
    // The invitation: its text as ever (what a plain peer reads, up to the terminator), the
    // offer in the fill behind it.
    const Bytes text = BuildControlDatagram(
        BuildInvitation("127.0.0.1", a.Local_Port(), Tverbinding::GSM610, false));
    const QByteArray& invitation = voice.received[0];
    ASSERT_EQ(invitation.size(), int(ControlPacketSize));
    EXPECT_EQ(invitation.left(int(PrivateCall::TailOffset)),
              QByteArray(reinterpret_cast<const char*>(text.data()), int(PrivateCall::TailOffset)));
    // Its plain answer: the call is plain at once, and the sound goes as it always did.
    const Bytes accepted = BuildControlDatagram("^Connected@");
    voice.socket.writeDatagram(reinterpret_cast<const char*>(accepted.data()),
                               static_cast<qint64>(accepted.size()), QHostAddress::LocalHost,
                               static_cast<quint16>(a.Local_Port()));
    ASSERT_TRUE(test::SpinUntil([&] { return StateOf(a) == State::Plain; }));
    Record(a, Speech('A', 0));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 2; }));
    const Bytes speech = Speech('A', 0);
    EXPECT_EQ(voice.received[1], QByteArray(reinterpret_cast<const char*>(speech.data()),
                                            static_cast<int>(speech.size())));
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 3; }));
    EXPECT_EQ(voice.received[2].left(20), QByteArray("~Connection ended.@\0", 20));
    test::SpinFor(200ms);
    EXPECT_EQ(voice.received.size(), 3u) << "nothing else reached the plain peer's voice port";

    // Called by the plain peer: the answer byte for byte as ever, and then the sound.
    voice.received.clear();
    ASSERT_TRUE(test::SpinUntil([&] { return !Access::AudioActive(a); }));
    const Bytes call = BuildControlDatagram(
        BuildInvitation("127.0.0.1", voice.Port(), Tverbinding::GSM610, false));
    voice.socket.writeDatagram(reinterpret_cast<const char*>(call.data()),
                               static_cast<qint64>(call.size()), QHostAddress::LocalHost,
                               static_cast<quint16>(a.Local_Port()));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 1; }));
    EXPECT_EQ(voice.received[0],
              QByteArray(reinterpret_cast<const char*>(accepted.data()), int(ControlPacketSize)));
    EXPECT_EQ(StateOf(a), State::Plain);
    Record(a, Speech('A', 1));
    ASSERT_TRUE(test::SpinUntil([&] { return voice.received.size() == 2; }));
    EXPECT_EQ(voice.received[1].size(), 65);
}

// A call that waits for the person (the caller is not on the callee's own networks) agrees its
// keys once answered: the answer the person gives carries the callee's key as auto-answer's
// does. Declined, it sends the plain rejection and nothing is sealed.
TEST_F(PrivateCalls, ACallAnsweredByThePersonIsSealedAndADeclinedOneRejectedPlain) {
    b.OwnNetwork = [](std::uint32_t) { return false; }; // a's calls come from the internet
    std::vector<std::string> rejectedA;
    a.OnCallRejected =
        TGeneralEvent([&](TObject*, const AnsiString& t) { rejectedA.push_back(t); });

    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return b.WaitingForPerson(); }));
    test::SpinFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(Access::AudioActive(b));
    EXPECT_EQ(tapA.ControlArrivals("^"), 0) << "nothing answers before the person";
    ASSERT_TRUE(b.AnswerCall());
    ASSERT_TRUE(test::SpinUntil(
        [&] { return StateOf(a) == State::Encrypted && StateOf(b) == State::Encrypted; }));
    EXPECT_EQ(a.PrivateCallState().Words(), b.PrivateCallState().Words());
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return !Access::AudioActive(b); }));

    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return b.WaitingForPerson(); }));
    ASSERT_TRUE(b.DeclineCall());
    ASSERT_TRUE(test::SpinUntil([&] { return !rejectedA.empty(); }));
    EXPECT_EQ(rejectedA, std::vector<std::string>{"Call declined"});
    EXPECT_FALSE(a.Calling());
    EXPECT_EQ(tapA.ControlArrivals("|Call declined@"), 1);
    EXPECT_EQ(StateOf(b), State::Off);
    a.OnCallRejected = {};
}

} // namespace
} // namespace vorela
