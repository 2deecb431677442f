// SPDX-License-Identifier: GPL-3.0-or-later
// Whole calls over the real sound driver and a sound server: what the answering side's default
// microphone hears comes out of the caller's speaker, whichever microphone the user made the
// default, before the call or during it; and a server that goes away in a call costs that call
// its sound, not the telephone: the next call, once a server is back, sounds as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QUdpSocket>

#include "platform/wave/pulse_driver.h"
#include "support/phones.h"
#include "support/sound.h"
#include "support/spin.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;

constexpr int Rate = 8000;
constexpr double FirstMicHz = 600, SecondMicHz = 900;
constexpr char DriverGone[] =
    "WaveOut-Write A suitable driver is not available to provide valid format selections.";

// The boxes shown about the sound devices (the telephone also shows its own reports, such as
// "Connected", in boxes when no handler takes them).
std::vector<std::string> DeviceBoxes() {
    std::vector<std::string> texts;
    for (const auto& box : test::Dialogs().shown)
        if (box.text.rfind("Wave", 0) == 0) texts.push_back(box.text);
    return texts;
}

// Two telephones on loopback; the callee answers. Both share this host's microphone and
// speaker: the caller keeps its own microphone quiet, so all that reaches the speaker is what
// the callee sent. They share one connection to the server too, so the callee's echo canceller
// would take the caller's speaker, which plays the callee's own tone, for the echo of it and
// take the tone out: these calls run without the voice processing (the echo tests have it).
struct Call {
    TBelmora a{nullptr}, b{nullptr};
    test::PhoneOnLoopback tapA{a}, tapB{b};
    const bool processing = wave::EchoCancellation();

    Call() {
        wave::SetEchoCancellation(false);
        test::Dialogs().shown.clear();
        a.SetRemote_Port(tapB.Port());
        a.Mute = true;
        // These calls count the plain wire's datagrams; privatecall_test.cpp seals them.
        a.SetEncryption(false);
        b.SetEncryption(false);
    }
    ~Call() {
        if (Access::AudioActive(a)) a.SetCalling(false);
        test::SpinUntil([&] { return !Access::AudioActive(b); });
        wave::SetEchoCancellation(processing);
    }
    bool Place() {
        const int connected = tapA.ControlArrivals("^Connected@");
        a.PlaceCall("127.0.0.1");
        return test::SpinUntil([&] { return tapA.ControlArrivals("^Connected@") > connected; }) &&
               Access::AudioActive(a) && Access::AudioActive(b);
    }
    // What the caller's speaker plays while `datagrams` more of the callee's sound arrive.
    test::Samples Hear(std::size_t datagrams) {
        test::Listener listener(Rate);
        EXPECT_TRUE(listener.Start());
        const std::size_t goal = tapA.AudioSizes().size() + datagrams;
        EXPECT_TRUE(test::SpinUntil([&] { return tapA.AudioSizes().size() >= goal; },
                                    std::chrono::seconds(20)));
        test::SpinFor(std::chrono::milliseconds(300)); // the last of it leaves the speaker
        return listener.Stop();
    }
    bool End() {
        a.SetCalling(false);
        return test::SpinUntil([&] { return !Access::AudioActive(b); });
    }
};

// The tone in the last `seconds` of what was heard: after a change of microphone, what came
// before the change is left out.
double LastToneHz(const test::Samples& heard, double seconds) {
    const std::size_t n = std::min(heard.size(), static_cast<std::size_t>(seconds * Rate));
    return test::ToneHz(test::Samples(heard.end() - static_cast<std::ptrdiff_t>(n), heard.end()),
                        Rate);
}

using CallSound = test::SoundServerTest;

TEST_F(CallSound, ToneIntoTheCalleesMicrophoneIsHeardOnTheCallersSpeaker) {
    Call call;
    test::Talker talker(test::Tone(FirstMicHz, 8, Rate, 10000), Rate);
    ASSERT_TRUE(call.Place());
    const test::Samples heard = call.Hear(60);
    ASSERT_TRUE(call.End());

    // GSM 6.10 from the callee: 65-byte datagrams, one block each.
    for (int size : call.tapA.AudioSizes())
        ASSERT_EQ(size, 65);
    EXPECT_TRUE(call.tapB.AudioSizes().empty()) << "the muted caller sent no sound";
    EXPECT_GE(test::LoudSeconds(heard, Rate), 1.5) << test::LoudnessMap(heard, Rate);
    EXPECT_NEAR(test::ToneHz(heard, Rate), FirstMicHz, 12);
}

// A host with two microphones, each with a tone of its own in it. The driver names no device,
// so the callee records from whichever the user made the default: set before the call, or
// changed while it runs.
class TwoMicrophones : public test::SoundServerTest {
protected:
    void SetUp() override {
        test::SoundServerTest::SetUp();
        if (IsSkipped()) return;
        mic2_.emplace("mic2");
        ASSERT_TRUE(mic2_->Ready());
        original_ = test::DefaultSource();
    }
    void TearDown() override {
        if (!original_.empty()) test::SetDefaultSource(original_);
        first_.reset();
        second_.reset();
        mic2_.reset();
        test::SoundServerTest::TearDown();
    }

private:
    std::optional<test::Microphone> mic2_;
    std::optional<test::Talker> first_, second_;
    std::string original_;

protected:
    // A tone of its own into each microphone, for the test's whole run.
    void Speak(double intoMic, double intoMic2) {
        first_.emplace(test::Tone(intoMic, 20, Rate, 10000), Rate, "micfeed");
        second_.emplace(test::Tone(intoMic2, 20, Rate, 10000), Rate, "mic2feed");
    }
};

TEST_F(TwoMicrophones, TheDefaultChosenBeforeTheCallIsHeard) {
    Speak(FirstMicHz, SecondMicHz);
    ASSERT_TRUE(test::SetDefaultSource("mic2"));
    Call call;
    ASSERT_TRUE(call.Place());
    const test::Samples heard = call.Hear(40);
    EXPECT_GE(test::LoudSeconds(heard, Rate), 1.0) << test::LoudnessMap(heard, Rate);
    EXPECT_NEAR(LastToneHz(heard, 1.0), SecondMicHz, 15);
    EXPECT_TRUE(call.End());
}

TEST_F(TwoMicrophones, TheDefaultChangedDuringTheCallIsHeardFromThenOn) {
    Speak(FirstMicHz, SecondMicHz);
    ASSERT_TRUE(test::SetDefaultSource("mic"));
    Call call;
    ASSERT_TRUE(call.Place());
    const test::Samples before = call.Hear(30);
    EXPECT_NEAR(LastToneHz(before, 0.8), FirstMicHz, 15) << "not the first microphone at first";

    ASSERT_TRUE(test::SetDefaultSource("mic2"));
    const test::Samples after = call.Hear(40);
    EXPECT_GE(test::LoudSeconds(after, Rate), 1.0) << test::LoudnessMap(after, Rate);
    EXPECT_NEAR(LastToneHz(after, 0.8), SecondMicHz, 15) << "the call stayed on the old one";
    // Both telephones record (the caller only keeps quiet): both moved.
    const std::vector<test::ServerStream> capture = test::OwnCaptureStreams();
    ASSERT_EQ(capture.size(), 2u);
    for (const test::ServerStream& stream : capture)
        EXPECT_EQ(stream.device, "mic2");
    EXPECT_TRUE(call.End());
}

// The microphone in use is unplugged during the call: the server moves the recording to the
// default it picks then (both other microphones carry the same tone here, so either will do),
// and the call goes on with sound and without a box.
TEST_F(TwoMicrophones, AMicrophoneUnpluggedDuringTheCallGivesWayToAnother) {
    test::Microphone plugged("unplugged");
    ASSERT_TRUE(plugged.Ready());
    std::optional<test::Talker> intoPlugged;
    intoPlugged.emplace(test::Tone(SecondMicHz, 20, Rate, 10000), Rate, "unpluggedfeed");
    Speak(FirstMicHz, FirstMicHz);
    ASSERT_TRUE(test::SetDefaultSource("unplugged"));
    Call call;
    ASSERT_TRUE(call.Place());
    EXPECT_NEAR(LastToneHz(call.Hear(30), 0.8), SecondMicHz, 15) << "not on the plugged one";

    // Its talker goes first: the server would move it onto the speaker.
    intoPlugged.reset();
    ASSERT_TRUE(plugged.Remove());
    const test::Samples after = call.Hear(40);
    EXPECT_GE(test::LoudSeconds(after, Rate), 1.0) << test::LoudnessMap(after, Rate);
    EXPECT_NEAR(LastToneHz(after, 0.8), FirstMicHz, 15);
    EXPECT_TRUE(DeviceBoxes().empty()) << DeviceBoxes().front();
    EXPECT_TRUE(call.End());
}

// The server is killed in the middle of a call (on a server of the test's own). Nothing hangs;
// the callee's microphone falls silent, the caller's playback reports at the next sound that
// comes in that its driver is gone, once; the call ends as usual; and the next call, on the
// server that takes the old one's place, is heard.
TEST(CallSoundServerGone, TheNextCallWorksOnceAServerIsBack) {
    if (!test::SoundServerAvailable()) GTEST_SKIP() << "needs the sound server tools";
    {
        test::PrivateSoundServer server;
        ASSERT_TRUE(server.Ready());
        server.Use();
        Call call;
        test::Talker talker(test::Tone(FirstMicHz, 8, Rate, 10000), Rate);
        ASSERT_TRUE(call.Place());
        const std::size_t arrived = call.tapA.AudioSizes().size();
        ASSERT_TRUE(test::SpinUntil([&] { return call.tapA.AudioSizes().size() >= arrived + 10; }));
        server.Kill();
        // Both telephones share the server here, so the callee sends nothing more; sound from
        // the callee's address, as a callee on a host of its own would go on sending it.
        QUdpSocket callee;
        auto next = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::SpinUntil([&] {
            if (std::chrono::steady_clock::now() >= next) {
                next += std::chrono::milliseconds(40);
                callee.writeDatagram(QByteArray(65, 'v'), QHostAddress::LocalHost,
                                     static_cast<quint16>(call.tapA.Port()));
            }
            return !DeviceBoxes().empty();
        })) << "the lost server went unnoticed";
        test::SpinFor(std::chrono::milliseconds(300));
        EXPECT_EQ(DeviceBoxes(), std::vector<std::string>{DriverGone});
        EXPECT_FALSE(Access::Player(call.a).Active());
        EXPECT_TRUE(call.End());
        EXPECT_FALSE(Access::Recorder(call.a).Active() || Access::Recorder(call.b).Active());
    }
    test::PrivateSoundServer server;
    ASSERT_TRUE(server.Ready());
    server.Use();
    Call call;
    test::Talker talker(test::Tone(SecondMicHz, 8, Rate, 10000), Rate);
    ASSERT_TRUE(call.Place());
    const test::Samples heard = call.Hear(40);
    EXPECT_TRUE(call.End());
    EXPECT_TRUE(DeviceBoxes().empty()) << DeviceBoxes().front();
    EXPECT_GE(test::LoudSeconds(heard, Rate), 1.0) << test::LoudnessMap(heard, Rate);
    EXPECT_NEAR(test::ToneHz(heard, Rate), SecondMicHz, 15);
}

} // namespace
} // namespace vorela
