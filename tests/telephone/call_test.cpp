// SPDX-License-Identifier: GPL-3.0-or-later
// Whole calls between two telephones in one process, on loopback ports of the test's own, over
// the scripted sound driver: what each side's microphone records is what the other side plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "doubles/scripted_acm.h"
#include "doubles/scripted_wave_driver.h"
#include "support/phones.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/syncdraw.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;
using wave::WaveCall;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const auto& box : test::Dialogs().shown)
        texts.push_back(box.text);
    return texts;
}
int BoxesSaying(const std::string& text) {
    const auto texts = Boxes();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// A sender on a loopback address of its own, 127.0.0.2 by default: another host.
struct Stranger {
    QUdpSocket socket;
    std::vector<QByteArray> received;
    explicit Stranger(const char* address = "127.0.0.2") {
        EXPECT_TRUE(socket.bind(QHostAddress(QString(address)), 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                QByteArray d(static_cast<int>(socket.pendingDatagramSize()), 0);
                socket.readDatagram(d.data(), d.size());
                received.push_back(d);
            }
        });
    }
    void Send(const std::string& bytes, int port) {
        socket.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()),
                             QHostAddress::LocalHost, static_cast<quint16>(port));
    }
    void SendControl(const std::string& text, int port) {
        const Bytes d = BuildControlDatagram(text);
        Send(std::string(d.begin(), d.end()), port);
    }
    int Port() const { return socket.localPort(); }
};

// Every draw passes unless a test says otherwise.
struct PassingDraws {
    PassingDraws() {
        SubstituteSyncDraws([] { return SyncDrawRange - 1; });
    }
    ~PassingDraws() { SubstituteSyncDraws({}); }
};

struct Call : ::testing::Test {
    wave::ScriptedWaveDriver driver;
    acm::ScriptedFormatChooser chooser;
    PassingDraws draws;
    TBelmora a{nullptr}, b{nullptr};
    test::PhoneOnLoopback tapA{a}, tapB{b};
    std::vector<std::string> calledB;

    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        acm::InstallFormatChooser(&chooser);
        test::Dialogs().shown.clear();
        a.SetRemote_Port(tapB.Port());
        b.SetRemote_Port(tapA.Port());
        // These calls are about the plain wire; privatecall_test.cpp seals them.
        a.SetEncryption(false);
        b.SetEncryption(false);
        b.OnCalled = TGeneralEvent([this](TObject*, const AnsiString& t) { calledB.push_back(t); });
    }
    void TearDown() override {
        // The telephones go before the drivers they use.
        a.OnConnectionEnded = b.OnConnectionEnded = {};
        Access::SwitchAudio(a, false);
        Access::SwitchAudio(b, false);
        acm::InstallFormatChooser(nullptr);
        wave::InstallWaveDriver(nullptr);
    }
    static bool Active(TBelmora& p) { return Access::AudioActive(p); }
    static bool Waiting(TBelmora& p) { return Access::NoResponseTimer(p).Enabled(); }

    // A calls B and B answers.
    void Connect() {
        a.PlaceCall("127.0.0.1");
        ASSERT_TRUE(test::SpinUntil([&] { return tapA.ControlArrivals("^Connected@") == 1; }));
        ASSERT_TRUE(test::SpinUntil([&] { return !Waiting(a); }));
        ASSERT_TRUE(Active(a) && Active(b));
    }
    // One capture buffer recorded by `phone`'s microphone.
    void Record(TBelmora& phone, const Bytes& bytes) {
        const wave::HWAVEIN device = Access::Recorder(phone).DeviceHandle();
        // Once the Recorder has queued a buffer again.
        bool filled = false;
        ASSERT_TRUE(test::SpinUntil(
            [&] { return filled || (filled = driver.FillCapture(device, bytes)); }));
    }
    std::vector<Bytes> PlayedBy(TBelmora& phone) {
        return driver.WrittenTo(Access::Player(phone).DeviceHandle());
    }
    // A GSM buffer of whole blocks that no other buffer of the test repeats.
    static Bytes Speech(char side, int k) {
        Bytes bytes(65);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(side * 31 + k * 7 + static_cast<int>(i));
        return bytes;
    }
};

TEST_F(Call, RoadOfACallFromInvitationToConnectionEndedOnBothSides) {
    std::vector<std::string> endedA;
    a.OnConnectionEnded =
        TGeneralEvent([&](TObject*, const AnsiString& t) { endedA.push_back(t); });
    Connect();

    // B took A's settings and answered where the invitation came from.
    EXPECT_TRUE(a.Calling());
    EXPECT_FALSE(b.Calling());
    EXPECT_EQ(b.Remote_IP(), "127.0.0.1");
    EXPECT_EQ(b.Remote_Port(), tapA.Port());
    EXPECT_EQ(Access::VoiceUdp(b).RemotePort(), tapA.Port());
    EXPECT_EQ(b.Connection, Tverbinding::GSM610);
    EXPECT_EQ(calledB,
              std::vector<std::string>{"I127.0.0.1P" + std::to_string(tapA.Port()) + "V2ZF"});
    // Without OnCallAccepted or OnTextMessage, A says "Connected" in a box.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Connected"});

    // Speech both ways: each buffer one datagram of its own size, played unchanged and in order.
    std::vector<Bytes> saidA, saidB;
    for (int k = 0; k < 12; ++k) {
        saidA.push_back(Speech('A', k));
        saidB.push_back(Speech('B', k));
        Record(a, saidA.back());
        Record(b, saidB.back());
    }
    ASSERT_TRUE(
        test::SpinUntil([&] { return PlayedBy(a).size() == 12 && PlayedBy(b).size() == 12; }));
    EXPECT_EQ(PlayedBy(b), saidA);
    EXPECT_EQ(PlayedBy(a), saidB);
    EXPECT_EQ(tapB.AudioSizes(), std::vector<int>(12, 65));

    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil(
        [&] { return endedA.size() == 2 && BoxesSaying("Connection ended.") == 1; }));
    test::SpinFor(std::chrono::milliseconds(100));
    // A: its own end with the text it sent, then B's answer; B: one box.
    EXPECT_EQ(endedA, (std::vector<std::string>{"~Connection ended.@", "Connection ended."}));
    EXPECT_EQ(BoxesSaying("Connection ended."), 1);
    EXPECT_EQ(tapB.ControlArrivals("~Connection ended.@"), 1);
    EXPECT_EQ(tapA.ControlArrivals("~Connection ended.@"), 1);
    EXPECT_FALSE(Active(a) || Active(b) || a.Calling());
    EXPECT_EQ(driver.OpenCaptureDevices() + driver.OpenPlaybackDevices(), 0);
}

TEST_F(Call, SpeechArrivesInOrderApartFromTheBuffersTheDropRuleTakes) {
    // Every seventh draw drops, the others pass; both directions share the one generator.
    int made = 0, dropped = 0;
    SubstituteSyncDraws([&] {
        if (++made % 7 != 3) return 600;
        ++dropped;
        return 20;
    });
    Connect();
    int sent = 0;
    a.OnDataSend = b.OnDataSend = TGeneralEvent([&](TObject*, const AnsiString&) { ++sent; });
    std::vector<Bytes> saidA, saidB;
    for (int k = 0; k < 30; ++k) {
        saidA.push_back(Speech('A', k));
        saidB.push_back(Speech('B', k));
        Record(a, saidA.back());
        Record(b, saidB.back());
    }
    // Done once every buffer has been drawn for and every datagram sent has arrived and been
    // drawn for.
    const auto arrived = [&] {
        return static_cast<int>(tapA.AudioSizes().size() + tapB.AudioSizes().size());
    };
    ASSERT_TRUE(test::SpinUntil([&] { return made - arrived() == 60 && arrived() == sent; }));
    const auto isOrderedPartOf = [](const std::vector<Bytes>& played,
                                    const std::vector<Bytes>& said) {
        auto at = said.begin();
        for (const Bytes& p : played) {
            at = std::find(at, said.end(), p);
            if (at == said.end()) return false;
            ++at;
        }
        return true;
    };
    EXPECT_TRUE(isOrderedPartOf(PlayedBy(b), saidA));
    EXPECT_TRUE(isOrderedPartOf(PlayedBy(a), saidB));
    EXPECT_GT(dropped, 0);
    // Nothing else went missing (past its start-up cushion the Player holds nothing back).
    EXPECT_EQ(PlayedBy(a).size() + PlayedBy(b).size() + static_cast<std::size_t>(dropped), 60u);
}

TEST_F(Call, UnansweredCallEndsAfterTheWaitingTime) {
    b.Auto_Answer = false;
    a.SetWaitForconnectionTime(1);
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return calledB.size() == 1; }));
    EXPECT_FALSE(Active(b));
    EXPECT_TRUE(Waiting(a));
    ASSERT_TRUE(test::SpinUntil([&] { return BoxesSaying("Connection ended.") == 1; }));
    EXPECT_EQ(BoxesSaying("No responce"), 1);
    EXPECT_FALSE(a.Calling() || Active(a) || Waiting(a));
    EXPECT_EQ(tapB.ControlArrivals("~Connection ended.@"), 1);
    // B sent nothing at all: no answer, no sound, and its own end found no sound to stop.
    EXPECT_TRUE(tapA.arrivals.empty());
}

TEST_F(Call, CalleeThatDoesNotAdoptAnswersItsOwnRemoteAddress) {
    test::UdpPeer elsewhere;
    b.Adopt_Settings_Off_Caller = false;
    b.SetRemote_Port(elsewhere.Port());
    a.Connection = Tverbinding::PCM8;
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return elsewhere.received.size() == 1; }));
    EXPECT_TRUE(elsewhere.received[0].startsWith("^Connected@"));
    EXPECT_EQ(tapA.ControlArrivals("^"), 0);
    EXPECT_EQ(b.Connection, Tverbinding::GSM610) << "B keeps its own format";
    EXPECT_EQ(b.Remote_Port(), elsewhere.Port());
}

TEST_F(Call, AStrangersInvitationDuringACallIsLeftUnanswered) {
    Connect();
    Stranger other;
    const int acceptedBefore = tapA.ControlArrivals("^Connected@");
    for (int i = 0; i < 20; ++i)
        other.SendControl("I127.0.0.2P" + std::to_string(other.Port()) + "V1ZT@", tapB.Port());
    ASSERT_TRUE(test::SpinUntil([&] { return b.StrangerInvitations() == 20; }));
    // Nothing adopted, nothing reported, nothing sent to the peer or to the stranger.
    EXPECT_EQ(calledB.size(), 1u);
    EXPECT_EQ(b.Remote_Port(), tapA.Port());
    EXPECT_EQ(b.Connection, Tverbinding::GSM610);
    EXPECT_FALSE(b.User_Chosen_Codec);
    EXPECT_EQ(tapA.ControlArrivals("^Connected@"), acceptedBefore);
    EXPECT_TRUE(other.received.empty());
    EXPECT_TRUE(Boxes() == std::vector<std::string>{"Connected"});
}

TEST_F(Call, ThePeersOwnInvitationDuringACallIsAnsweredToThePeer) {
    Connect();
    // The peer invites again (its first answer lost, say): answered, nothing adopted.
    Stranger peerAgain("127.0.0.1");
    peerAgain.SendControl("I127.0.0.1P" + std::to_string(peerAgain.Port()) + "V1ZT@", tapB.Port());
    ASSERT_TRUE(test::SpinUntil([&] { return calledB.size() == 2; }));
    EXPECT_EQ(b.Remote_Port(), tapA.Port());
    EXPECT_EQ(b.Connection, Tverbinding::GSM610);
    ASSERT_TRUE(test::SpinUntil([&] { return tapA.ControlArrivals("^Connected@") == 2; }));
    EXPECT_EQ(b.StrangerInvitations(), 0u);
}

TEST_F(Call, TwoTelephonesInvitingEachOtherAtOnceBothConnect) {
    a.PlaceCall("127.0.0.1");
    b.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] {
        return tapA.ControlArrivals("^Connected@") == 1 && tapB.ControlArrivals("^Connected@") == 1;
    }));
    ASSERT_TRUE(test::SpinUntil([&] { return !Waiting(a) && !Waiting(b); }));
    EXPECT_TRUE(a.Calling() && b.Calling() && Active(a) && Active(b));
    Record(a, Speech('A', 0));
    for (int k = 1; k < 5; ++k)
        Record(a, Speech('A', k));
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(b).size() == 5; }));
}

TEST_F(Call, PlacingACallDuringOneRedirectsItAndSaysSo) {
    Connect();
    a.PlaceCall("127.0.0.5");
    EXPECT_EQ(BoxesSaying("U are already in a call"), 1);
    EXPECT_EQ(a.Remote_IP(), "127.0.0.5");
    EXPECT_EQ(Access::VoiceUdp(a).RemoteHost(), "127.0.0.5");
    EXPECT_TRUE(Active(a));
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(tapB.ControlArrivals("I"), 1) << "no second invitation";
    // A blank address changes nothing but the field.
    a.PlaceCall("  ");
    EXPECT_EQ(a.Remote_IP(), "  ");
    EXPECT_EQ(Access::VoiceUdp(a).RemoteHost(), "127.0.0.5");
}

TEST_F(Call, EndingWhileIdleSendsNothing) {
    Access::NoResponseTimer(a).SetEnabled(true);
    a.SetCalling(false);
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(a.Calling());
    EXPECT_TRUE(Waiting(a)) << "the timer is not touched";
    EXPECT_TRUE(tapB.arrivals.empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(Call, CallerWithAHandPickedCodecMakesTheCalleePickByHand) {
    const wave::WAVEFORMATEX pcm{wave::WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&pcm);
    chooser.Answer(Bytes(p, p + sizeof pcm));
    a.User_Chosen_Codec = true;
    Connect();
    EXPECT_TRUE(b.User_Chosen_Codec);
    ASSERT_EQ(chooser.offers.size(), 2u) << "caller and callee each chose";
    const auto opens = driver.CallsOf(WaveCall::OutOpen);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].format, Bytes(p, p + sizeof pcm));
    EXPECT_EQ(Access::Recorder(b).BufferSize(), 400u);
}

TEST_F(Call, CalleeWhoseSoundFailsAnswersNothingButIsTold) {
    driver.Fail(WaveCall::OutOpen, wave::MMSYSERR_ALLOCATED, 1, /*skip: A's own start*/ 1);
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return calledB.size() == 1; }));
    EXPECT_FALSE(Active(b));
    EXPECT_FALSE(Waiting(b));
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"WaveOutOpen The specified resource is already in use."});
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(tapA.ControlArrivals("^"), 0);
    EXPECT_TRUE(Waiting(a) && a.Calling() && Active(a)) << "A still waits for an answer";
}

TEST_F(Call, CallerWhoseSoundFailsStillInvitesAndWaits) {
    driver.Fail(WaveCall::OutOpen, wave::MMSYSERR_ALLOCATED);
    a.PlaceCall("127.0.0.1");
    EXPECT_TRUE(a.Calling());
    EXPECT_FALSE(Active(a));
    EXPECT_TRUE(Waiting(a));
    // B answers; the answer stops A's wait.
    ASSERT_TRUE(test::SpinUntil([&] { return !Waiting(a); }));
    EXPECT_TRUE(Active(b));
    // Ending without sound only clears Calling: nothing is sent.
    a.SetCalling(false);
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(tapB.ControlArrivals("~"), 0);
    EXPECT_FALSE(a.Calling());
}

TEST_F(Call, ConnectionKindWithoutAProfileIsRefusedOnBothSides) {
    a.Connection = static_cast<Tverbinding>(7);
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return calledB.size() == 1; }));
    EXPECT_EQ(calledB[0], "I127.0.0.1P" + std::to_string(tapA.Port()) + "V7ZF");
    EXPECT_EQ(BoxesSaying("WaveOutOpen Unsupported audio format."), 2);
    EXPECT_EQ(static_cast<int>(b.Connection), 7);
    EXPECT_FALSE(Active(a) || Active(b));
    EXPECT_TRUE(driver.Calls().empty()) << "no device opened with an unset format";
    EXPECT_EQ(tapA.ControlArrivals("^"), 0);
}

TEST_F(Call, ThirdHostCanNeitherEndNorInjectNorBeSentTo) {
    Connect();
    test::Dialogs().shown.clear();
    Stranger stranger;
    const Bytes noise(65, 0xEE);
    for (int i = 0; i < 10; ++i)
        stranger.Send(std::string(noise.begin(), noise.end()), tapB.Port());
    // And one too large to read.
    stranger.Send(std::string(3000, 'x'), tapB.Port());
    for (const char* text : {"~Connection ended.@", "|rejected@", "^Connected@", "hello@"})
        stranger.SendControl(text, tapB.Port());
    auto fromStranger = [&] {
        return std::count_if(tapB.arrivals.begin(), tapB.arrivals.end(),
                             [](const auto& a) { return a.fromIP == "127.0.0.2"; });
    };
    ASSERT_TRUE(test::SpinUntil([&] { return fromStranger() >= 4; }));
    test::SpinFor(std::chrono::milliseconds(50));
    // Only the control datagrams were read at all: the system turned the sound-sized and the
    // oversized ones away before they could wake the telephone.
    EXPECT_EQ(fromStranger(), 4);
    EXPECT_TRUE(Active(b));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(PlayedBy(b).empty() && Access::Player(b).PrerollBuffers().empty());
    // The call goes on: A's speech still reaches B, and B still talks only to A.
    for (int k = 0; k < 5; ++k)
        Record(a, Speech('A', k));
    for (int k = 0; k < 5; ++k)
        Record(b, Speech('B', k));
    ASSERT_TRUE(
        test::SpinUntil([&] { return PlayedBy(b).size() == 5 && PlayedBy(a).size() == 5; }));
    EXPECT_TRUE(stranger.received.empty());
}

TEST_F(Call, APeerNamedByHostNameIsHeardOnceADatagramHasGoneToIt) {
    // A names B by a host name and has sent nothing there yet: it cannot tell B's speech from a
    // stranger's, so none of it is played.
    a.SetRemote_IP("localhost");
    Access::SwitchAudio(a, true);
    Access::SwitchAudio(b, true);
    int sentByB = 0;
    b.OnDataSend = TGeneralEvent([&](TObject*, const AnsiString&) { ++sentByB; });
    for (int k = 0; k < 5; ++k)
        Record(b, Speech('B', k));
    ASSERT_TRUE(test::SpinUntil([&] { return sentByB == 5; }));
    test::SpinFor(std::chrono::milliseconds(50));
    b.OnDataSend = {};
    // Not even read: the system turns away a sender's sound until it is known as the peer.
    EXPECT_TRUE(tapA.AudioSizes().empty());
    EXPECT_TRUE(PlayedBy(a).empty() && Access::Player(a).PrerollBuffers().empty());
    Access::SwitchAudio(a, false);
    Access::SwitchAudio(b, false);

    // The invitation's send looks the name up: from then on B's answer and speech are heard.
    a.PlaceCall("localhost");
    ASSERT_TRUE(test::SpinUntil([&] { return !Waiting(a); })) << "B's answer was heard";
    std::vector<Bytes> saidB;
    for (int k = 5; k < 10; ++k) {
        saidB.push_back(Speech('B', k));
        Record(b, saidB.back());
    }
    ASSERT_TRUE(test::SpinUntil([&] { return PlayedBy(a).size() == 5; }));
    EXPECT_EQ(PlayedBy(a), saidB);
}

TEST_F(Call, InvitationNamingAThirdAddressIsAnsweredToItsSource) {
    Stranger caller;
    caller.SendControl("I127.0.0.9P" + std::to_string(caller.Port()) + "V2ZF@", tapB.Port());
    ASSERT_TRUE(test::SpinUntil([&] { return caller.received.size() == 1; }));
    EXPECT_TRUE(caller.received[0].startsWith("^Connected@"));
    EXPECT_EQ(b.Remote_IP(), "127.0.0.2");
    EXPECT_EQ(Access::CallerIP(b), "127.0.0.9");
    EXPECT_EQ(calledB,
              std::vector<std::string>{"I127.0.0.9P" + std::to_string(caller.Port()) + "V2ZF"});
}

TEST_F(Call, DestroyingTheCallerEndsTheCallWhileACalleeOnlyStops) {
    // A caller tells its peer as it goes.
    b.OnConnectionEnded = TGeneralEvent([](TObject*, const AnsiString&) {});
    auto caller = std::make_unique<TBelmora>(nullptr);
    test::PhoneOnLoopback tapCaller(*caller);
    caller->SetRemote_Port(tapB.Port());
    caller->PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return tapCaller.ControlArrivals("^Connected@") == 1; }));
    caller.reset();
    ASSERT_TRUE(test::SpinUntil([&] { return !Active(b); }));
    EXPECT_EQ(tapB.ControlArrivals("~Connection ended.@"), 1);

    // A callee's sound stops, and its caller hears nothing of it.
    auto callee = std::make_unique<TBelmora>(nullptr);
    test::PhoneOnLoopback tapCallee(*callee);
    a.SetRemote_Port(tapCallee.Port());
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return tapA.ControlArrivals("^Connected@") == 1; }));
    const std::size_t before = tapA.arrivals.size();
    callee.reset();
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(tapA.arrivals.size(), before);
    EXPECT_EQ(driver.OpenCaptureDevices(), 1) << "only A's own device remains";
}

// The reports of a control text from the peer, for each combination of markers.
TEST_F(Call, ControlTextReportsByMarkers) {
    struct Case {
        const char* text;
        bool withAcceptedHandler;
        const char* report; // event name that fires, or "box"
        bool ends;
    };
    const Case cases[] = {
        {"just words@", true, "text", false},
        {"a|b@", true, "rejected", true},
        {"~bye@", true, "ended", true},
        {"~a|b@", false, "ended", true},
        {"^Connected@", true, "accepted", false},
        {"^Connected@", false, "text", false},
        {"^a|b@", true, "accepted", true},
        {"^a|b@", false, "rejected", true},
        {"^~both@", true, "accepted", true},
        {"^~both@", false, "ended", true},
        {"@~after the terminator", true, "text", false},
    };
    a.OnConnectionEnded = TGeneralEvent([](TObject*, const AnsiString&) {});
    int endings = 0;
    for (const Case& c : cases) {
        std::vector<std::string> reports;
        auto record = [&](const char* name) {
            return TGeneralEvent([&reports, name](TObject*, const AnsiString& t) {
                reports.push_back(std::string(name) + ":" + t);
            });
        };
        b.OnTextMessage = record("text");
        b.OnCallRejected = record("rejected");
        b.OnCallAccepted = c.withAcceptedHandler ? record("accepted") : TGeneralEvent{};
        b.OnConnectionEnded = {};
        Access::SwitchAudio(b, true);
        Access::NoResponseTimer(b).SetEnabled(true);
        test::Dialogs().shown.clear();

        const std::size_t before = tapA.arrivals.size();
        TMemoryStream s;
        const Bytes d = BuildControlDatagram(c.text);
        s.Write(d.data(), d.size());
        Access::VoiceUdp(a).SendFromStream(s);
        ASSERT_TRUE(test::SpinUntil([&] { return !reports.empty() || !Boxes().empty(); }))
            << c.text;
        const std::string display = ScanControlText(c.text).display;
        if (std::string(c.report) == "ended") {
            EXPECT_TRUE(reports.empty()) << c.text;
            EXPECT_EQ(Boxes(), std::vector<std::string>{display}) << c.text;
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{std::string(c.report) + ":" + display})
                << c.text;
        }
        EXPECT_EQ(Active(b), !c.ends) << c.text;
        if (c.ends) {
            ASSERT_TRUE(test::SpinUntil([&] { return tapA.arrivals.size() == before + 1; }))
                << c.text;
            EXPECT_EQ(tapA.ControlArrivals("~Connection ended.@"), ++endings) << c.text;
        }
        const std::string t = c.text;
        const bool stopsWait = t.find_first_of("^|~") < t.find('@');
        EXPECT_EQ(Waiting(b), !stopsWait) << c.text;
        Access::SwitchAudio(b, false);
    }
}

} // namespace
} // namespace vorela
