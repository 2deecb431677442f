// SPDX-License-Identifier: GPL-3.0-or-later
// The voice path of one telephone over the scripted sound driver: how it settles the format and
// sizes its capture buffers, how a start fails, the drop rule, Mute and Volume.
#include <gtest/gtest.h>

#include <deque>

#include "audio/codecprofiles.h"
#include "audio/soundconverter.h"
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

// Draws the test chooses, in order; the generator again once they run out.
struct Draws {
    // Draws handed out front first, one for each buffer that is drawn for; a test may refill the
    // queue between rounds while made goes on counting.
    std::deque<int> next;
    int made = 0;
    Draws() {
        SubstituteSyncDraws([this] {
            ++made;
            // An empty queue gives a fixed high draw that lets the buffer through, so a test that
            // queues nothing sees no random drops.
            if (next.empty()) return SyncDrawRange - 1;
            const int r = next.front();
            next.pop_front();
            return r;
        });
    }
    // The installed function holds a pointer to this object, so it has to be taken out before the
    // object goes.
    ~Draws() { SubstituteSyncDraws({}); }
};

// A telephone wired to doubles on every side: driver stands in for the sound devices, chooser for
// the format dialog and peer for the other end. The two string lists collect what the audio
// handlers are told, so a test can check that a start was announced or refused exactly once.
struct VoicePath : ::testing::Test {
    wave::ScriptedWaveDriver driver;
    acm::ScriptedFormatChooser chooser;
    TBelmora phone{nullptr};
    test::PhoneOnLoopback loopback{phone};
    test::UdpPeer peer;
    std::vector<std::string> opened, openErrors;

    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        acm::InstallFormatChooser(&chooser);
        // The dialog record is shared between tests, so boxes from an earlier one would otherwise
        // be counted here.
        test::Dialogs().shown.clear();
        phone.SetRemote_Port(peer.Port());
        phone.OnAudioDeviceOpen =
            TGeneralEvent([this](TObject*, const AnsiString& t) { opened.push_back(t); });
        phone.OnDeviceOpenError =
            TGeneralEvent([this](TObject*, const AnsiString& t) { openErrors.push_back(t); });
    }
    void TearDown() override {
        // The path goes off while the scripted driver is still installed, so that open devices are
        // closed through the driver that opened them.
        Access::SwitchAudio(phone, false);
        acm::InstallFormatChooser(nullptr);
        wave::InstallWaveDriver(nullptr);
    }
    bool Active() { return Access::AudioActive(phone); }
    // The capture buffer size a start settles on.
    std::uint32_t StartAndReadBufferSize() {
        // Switching off again afterwards matters: a start while the path is already on opens
        // nothing, so the next case would read the old size.
        Access::SwitchAudio(phone, true);
        EXPECT_TRUE(Active());
        const std::uint32_t size = Access::Recorder(phone).BufferSize();
        Access::SwitchAudio(phone, false);
        return size;
    }
    // Mono, 8000 samples a second, 8 bits. The byte rate and block align are taken as given and
    // need not agree with those figures, because the buffer size is worked out from these two
    // alone.
    static Bytes Format(std::uint16_t tag, std::uint32_t bytesPerSecond, std::uint16_t blockAlign) {
        wave::WAVEFORMATEX f{tag, 1, 8000, bytesPerSecond, blockAlign, 8, 0};
        const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
        return Bytes(p, p + sizeof f);
    }
};

// The PCM sizes fit a twentieth of a second of sound, rounded down: 22050 bytes a second gives
// 1102.5 and so 1102, and 11025 gives 551.
TEST_F(VoicePath, CaptureBufferSizeFollowsTheProfile) {
    struct Case {
        Tverbinding kind;
        std::uint32_t size;
    };
    for (auto c : {Case{Tverbinding::LERNOUT4, 30}, Case{Tverbinding::PCM8, 400},
                   Case{Tverbinding::GSM610, 81}, Case{Tverbinding::PCM22, 1102},
                   Case{Tverbinding::PCM11, 551}, Case{Tverbinding::LERNOUT8, 92}}) {
        phone.Connection = c.kind;
        EXPECT_EQ(StartAndReadBufferSize(), c.size) << VerbindingNames[static_cast<int>(c.kind)];
    }
}

TEST_F(VoicePath, CaptureBufferSizeOfAHandPickedFormat) {
    struct Case {
        std::uint32_t bytesPerSecond;
        std::uint16_t blockAlign;
        std::uint32_t size;
        const char* why;
    };
    // With this set the format comes from the chooser's answer and not from Connection.
    phone.User_Chosen_Codec = true;
    // The start point is a twentieth of the byte rate: 3000 gives 150, the control size, and is
    // moved to 215, while 3020 gives 151 and stays. 40000 gives 2000 and is cut to 1900. Doubling
    // the block align is no general minimum: a twentieth of 150 over an align of 149 still ends at
    // 215, not 298, whereas 50 over an align of 50 becomes 100.
    for (auto c : {Case{3000, 1, 215, "a twentieth would be the control size"},
                   Case{3000, 149, 215, "block align just below the control size"},
                   Case{40000, 2, 1900, "capped at what a datagram carries"},
                   Case{1000, 50, 100, "at least twice the block align"},
                   Case{2000, 1000, 1900, "twice the block align, then capped"},
                   Case{3020, 1, 151, "a byte above the control size stays"}}) {
        chooser.Answer(Format(wave::WAVE_FORMAT_PCM, c.bytesPerSecond, c.blockAlign));
        EXPECT_EQ(StartAndReadBufferSize(), c.size) << c.why;
    }
    // Each hand-picked start asked the chooser once, at its fixed first format.
    EXPECT_EQ(chooser.offers.size(), 6u);
}

TEST_F(VoicePath, StartOpensPlayerThenRecorderOnceAndSaysSo) {
    Access::SwitchAudio(phone, true);
    // The repeated start must change nothing: the counts below stay at one and soundstart is
    // announced once.
    Access::SwitchAudio(phone, true);
    EXPECT_TRUE(Active());
    EXPECT_EQ(driver.Count(WaveCall::OutOpen), 1);
    EXPECT_EQ(driver.Count(WaveCall::InOpen), 1);
    EXPECT_EQ(driver.Sequence().front(), WaveCall::OutOpen);
    EXPECT_EQ(opened, std::vector<std::string>{"soundstart"});
    // Both devices in the GSM 6.10 profile.
    const auto profile = CodecProfile(Tverbinding::GSM610);
    // The 18 bytes of the WAVEFORMATEX header and the 2 extra bytes GSM 6.10 adds. Connection is
    // not set in this test, so this is also the telephone's default format.
    const Bytes gsm(profile->Bytes(), profile->Bytes() + 18 + 2);
    EXPECT_EQ(driver.CallsOf(WaveCall::OutOpen)[0].format, gsm);
    EXPECT_EQ(driver.CallsOf(WaveCall::InOpen)[0].format, gsm);

    Access::SwitchAudio(phone, false);
    EXPECT_FALSE(Active());
    EXPECT_EQ(driver.OpenCaptureDevices() + driver.OpenPlaybackDevices(), 0);
}

TEST_F(VoicePath, SwitchingOffWhileOffOnlyStopsTheTimer) {
    // The timer can run while no audio does, so switching off has to stop it before concluding
    // that there is nothing to close.
    Access::NoResponseTimer(phone).SetEnabled(true);
    Access::SwitchAudio(phone, false);
    EXPECT_FALSE(Access::NoResponseTimer(phone).Enabled());
    EXPECT_FALSE(Active());
    EXPECT_TRUE(driver.Calls().empty());
}

TEST_F(VoicePath, AFailedStartClosesBothDevicesAndReportsTheDeviceError) {
    struct Case {
        WaveCall call;
        std::string message;
    };
    // The cases follow the order of a start, so each later one leaves more to undo: at OutOpen
    // nothing is open yet, at InStart both devices are.
    for (const auto& c : {Case{WaveCall::OutOpen, "WaveOutOpen Unsupported audio format."},
                          Case{WaveCall::InOpen, "WaveIn-Open Unsupported audio format."},
                          Case{WaveCall::InAddBuffer, "WaveIn-AddBuffer Unsupported audio format."},
                          Case{WaveCall::InStart, "WaveIn-Start Unsupported audio format."}}) {
        openErrors.clear();
        opened.clear();
        driver.Fail(c.call, wave::WAVERR_BADFORMAT);
        Access::SwitchAudio(phone, true);
        EXPECT_FALSE(Active()) << c.message;
        EXPECT_EQ(openErrors, std::vector<std::string>{c.message});
        EXPECT_TRUE(opened.empty()) << c.message;
        EXPECT_EQ(driver.OpenCaptureDevices() + driver.OpenPlaybackDevices(), 0) << c.message;
        driver.ClearFailures();
    }
    // Without a handler the message goes to a plain box; the next start works.
    phone.OnDeviceOpenError = {};
    driver.Fail(WaveCall::OutOpen, wave::WAVERR_BADFORMAT);
    Access::SwitchAudio(phone, true);
    ASSERT_EQ(test::Dialogs().shown.size(), 1u);
    EXPECT_EQ(test::Dialogs().shown[0].kind, RecordingDialogs::Kind::Message);
    EXPECT_EQ(test::Dialogs().shown[0].text, "WaveOutOpen Unsupported audio format.");
    EXPECT_FALSE(Active());
    // The failure is not cleared first; it holds for one call only, so this start succeeds.
    Access::SwitchAudio(phone, true);
    EXPECT_TRUE(Active());
}

TEST_F(VoicePath, AnErrorFromTheStartHandlerUndoesTheStart) {
    // The handler runs when both devices are already open, so its exception has to be caught, the
    // devices closed and its text passed to OnDeviceOpenError.
    phone.OnAudioDeviceOpen =
        TGeneralEvent([](TObject*, const AnsiString&) { throw Exception("handler broke"); });
    Access::SwitchAudio(phone, true);
    EXPECT_FALSE(Active());
    EXPECT_EQ(openErrors, std::vector<std::string>{"handler broke"});
    EXPECT_EQ(driver.OpenCaptureDevices() + driver.OpenPlaybackDevices(), 0);
}

TEST_F(VoicePath, ConnectionWithoutAProfileIsRefusedLikeAnUnsupportedFormat) {
    // A value that has no codec profile. The refusal carries the same text as a failed OutOpen,
    // though the driver is never called.
    phone.Connection = static_cast<Tverbinding>(7);
    Access::SwitchAudio(phone, true);
    EXPECT_FALSE(Active());
    EXPECT_EQ(openErrors, std::vector<std::string>{"WaveOutOpen Unsupported audio format."});
    EXPECT_TRUE(driver.Calls().empty()) << "no device is opened with an unset format";
}

TEST_F(VoicePath, CancelledOrFailedChoiceOpensNothingAndSaysNothing) {
    phone.User_Chosen_Codec = true;
    for (wave::MMRESULT code : {acm::ACMERR_CANCELED, wave::MMSYSERR_NODRIVER}) {
        chooser.Refuse(code);
        Access::SwitchAudio(phone, true);
        EXPECT_FALSE(Active()) << code;
    }
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_TRUE(openErrors.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(test::Dialogs().shown.empty());
    // No start leaves its convertor with the telephone.
    int convertors = 0;
    // The telephone's component list is where a convertor made for a start would remain if an
    // abandoned start did not remove it.
    for (TComponent* c : phone.Components())
        if (dynamic_cast<TACMConvertor*>(c)) ++convertors;
    EXPECT_EQ(convertors, 0);
}

TEST_F(VoicePath, HandPickedStartsLeaveNothingBehindWithTheTelephone) {
    phone.User_Chosen_Codec = true;
    // Compared by pointer and order, so a part that was replaced would show as well as one added.
    // The check inside the loop runs with audio on: the convertor is gone by then, not just after
    // the switch-off.
    const std::vector<TComponent*> parts = phone.Components();
    for (int call = 0; call < 3; ++call) {
        chooser.Answer(Format(wave::WAVE_FORMAT_PCM, 8000, 1));
        Access::SwitchAudio(phone, true);
        ASSERT_TRUE(Active());
        EXPECT_EQ(phone.Components(), parts) << "call " << call;
        Access::SwitchAudio(phone, false);
    }
    EXPECT_EQ(chooser.offers.size(), 3u);
    EXPECT_EQ(phone.Components(), parts);
}

TEST_F(VoicePath, PathSwitchedOffWhileTheChooserIsOpenStaysOff) {
    phone.User_Chosen_Codec = true;
    chooser.Answer(Format(wave::WAVE_FORMAT_PCM, 8000, 1));
    // This runs inside the outer SwitchAudio call, before the chooser returns its valid answer.
    // The start therefore has to check again after the dialog whether it is still wanted.
    chooser.whileOpen = [this] { Access::SwitchAudio(phone, false); };
    Access::SwitchAudio(phone, true);
    EXPECT_FALSE(Active());
    EXPECT_TRUE(driver.Calls().empty()) << "the microphone must not open after the call ended";
}

TEST_F(VoicePath, DropRuleDropsExactlyTheDrawsUpToTwenty) {
    Access::SwitchAudio(phone, true);
    const Bytes buffer(65, 0x5A);
    for (bool sync : {true, false}) {
        phone.Auto_synchronise = sync;
        Draws draws;
        // Draws of 20 or less drop the buffer: 0, 20 and 7 go, while 21, 1199 and 400 pass,
        // leaving three of six.
        draws.next = {0, 20, 21, 1199, 7, 400};
        const std::size_t before = peer.received.size();
        for (int i = 0; i < 6; ++i)
            Access::RecorderBufferFull(phone, buffer.data(), 65);
        const std::size_t expected = sync ? 3 : 6;
        ASSERT_TRUE(test::SpinUntil([&] { return peer.received.size() - before == expected; }));
        // SpinUntil stops as soon as the count fits, so this wait gives a surplus datagram time to
        // arrive and fail the next check.
        test::SpinFor(std::chrono::milliseconds(50));
        EXPECT_EQ(peer.received.size() - before, expected) << "Auto_synchronise " << sync;
        EXPECT_EQ(draws.made, 6) << "every buffer is drawn for";

        const std::size_t written = driver.Written().size();
        // Six pass with the rule on, more than the Player's start-up cushion of four.
        draws.next = {0, 21, 20, 22, 1199, 3, 500, 600, 20, 700};
        // The draws 0, 20, 3 and 20 drop four of the ten. The writes are counted without waiting,
        // since ReceiveAudio passes them to the driver before it returns.
        for (int i = 0; i < 10; ++i)
            Access::ReceiveAudio(phone, buffer.data(), 65);
        EXPECT_EQ(driver.Written().size() - written, sync ? 6u : 10u)
            << "Auto_synchronise " << sync;
        // A restart gives the second round a Player with its cushion to fill afresh.
        Access::SwitchAudio(phone, false);
        Access::SwitchAudio(phone, true);
    }
}

TEST_F(VoicePath, MuteSendsNothingAndStillPlays) {
    Access::SwitchAudio(phone, true);
    phone.Mute = true;
    phone.Auto_synchronise = false;
    Draws draws;
    const Bytes buffer(81, 0x11);
    for (int i = 0; i < 5; ++i)
        Access::RecorderBufferFull(phone, buffer.data(), 81);
    // Draws are made even with Auto_synchronise off, so a count of zero shows that Mute is tested
    // before the draw.
    EXPECT_EQ(draws.made, 0) << "a muted buffer is not drawn for";
    for (int i = 0; i < 5; ++i)
        Access::ReceiveAudio(phone, buffer.data(), 81);
    EXPECT_EQ(driver.Written().size(), 5u);
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(peer.received.empty());
}

TEST_F(VoicePath, AudioWhileOffIsDrawnForAndIgnored) {
    // With nothing queued every draw passes the drop rule, so the silence below comes from the
    // path being off and not from dropped buffers.
    Draws draws;
    const Bytes buffer(81, 0x11);
    for (int i = 0; i < 6; ++i)
        Access::ReceiveAudio(phone, buffer.data(), 81);
    EXPECT_EQ(draws.made, 6);
    EXPECT_TRUE(driver.Calls().empty());
}

TEST_F(VoicePath, VolumeWorkedValues) {
    // While off nothing is written or remembered.
    phone.SetVolume(40);
    EXPECT_EQ(phone.Volume(), 0);
    EXPECT_TRUE(driver.Calls().empty());

    Access::SwitchAudio(phone, true);
    struct Case {
        std::int32_t value;
        std::uint32_t level;
    };
    // Outside 0..100 the value is held to the scale first.
    for (auto c : {Case{0, 0}, Case{1, 654}, Case{30, 19649}, Case{100, 65499}, Case{150, 65499},
                   Case{-5, 0}}) {
        phone.SetVolume(c.value);
        // The level is value * 65499 / 100 rounded down, so 30 gives 19649. Multiplying by 0x10001
        // puts the same level in both 16-bit halves, left and right.
        EXPECT_EQ(driver.CallsOf(WaveCall::OutSetVolume).back().volume, c.level * 0x10001u)
            << c.value;
    }
    phone.SetVolume(30);
    // Reading back divides by 65535 and rounds down, so 19649 comes out as 29 and not the 30 that
    // was set.
    EXPECT_EQ(phone.Volume(), 29);
    for (auto [right, reads] : {std::pair{65499u, 99}, {0u, 0}, {65535u, 100}}) {
        // Only the high half, the right channel, is read; the odd value in the low half would show
        // if the left one were used.
        driver.volume = (right << 16) | 0x1234;
        EXPECT_EQ(phone.Volume(), reads) << right;
    }
    // A device that cannot report its volume reads as 0, not as the last value set.
    driver.Fail(WaveCall::OutGetVolume, wave::MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(phone.Volume(), 0);

    // Off again: the reader gives the last value written while on.
    Access::SwitchAudio(phone, false);
    // This is the 30 passed to SetVolume, not the 29 the device gave back, nor the 0 from the
    // failed read.
    EXPECT_EQ(phone.Volume(), 30);
}

} // namespace
} // namespace vorela
