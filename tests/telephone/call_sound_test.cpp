// A whole call over the real sound driver and the private sound server: what the answering
// side's microphone hears comes out of the caller's speaker.
#include <gtest/gtest.h>

#include "support/phones.h"
#include "support/sound.h"
#include "support/spin.h"

namespace vorela {
namespace {

using Access = TBelmoraTestAccess;
using CallSound = test::SoundServerTest;

TEST_F(CallSound, ToneIntoTheCalleesMicrophoneIsHeardOnTheCallersSpeaker) {
    test::Dialogs().shown.clear();
    TBelmora a(nullptr), b(nullptr);
    test::PhoneOnLoopback tapA(a), tapB(b);
    a.SetRemote_Port(tapB.Port());
    // Both telephones share this host's one microphone and one speaker: the caller keeps its
    // own microphone quiet, so all that reaches the speaker is what the callee sent.
    a.Mute = true;
    test::Talker talker(test::Tone(600, 8, 8000, 10000), 8000);
    a.PlaceCall("127.0.0.1");
    ASSERT_TRUE(test::SpinUntil([&] { return tapA.ControlArrivals("^Connected@") == 1; }));
    ASSERT_TRUE(Access::AudioActive(a) && Access::AudioActive(b));

    test::Listener listener(8000);
    ASSERT_TRUE(listener.Start());
    ASSERT_TRUE(
        test::SpinUntil([&] { return tapA.AudioSizes().size() >= 60; }, std::chrono::seconds(20)));
    test::SpinFor(std::chrono::milliseconds(300));
    const test::Samples heard = listener.Stop();
    a.SetCalling(false);
    ASSERT_TRUE(test::SpinUntil([&] { return !Access::AudioActive(b); }));

    // GSM 6.10 from the callee: 65-byte datagrams, one block each.
    for (int size : tapA.AudioSizes())
        ASSERT_EQ(size, 65);
    EXPECT_TRUE(tapB.AudioSizes().empty()) << "the muted caller sent no sound";
    EXPECT_GE(test::LoudSeconds(heard, 8000), 1.5) << test::LoudnessMap(heard, 8000);
    EXPECT_NEAR(test::ToneFrequency(test::LoudestStretch(heard, 8000), 8000), 600, 12);
}

} // namespace
} // namespace vorela
