// SPDX-License-Identifier: GPL-3.0-or-later
// The capture and playback components over the real driver and the private sound server: a
// tone played through TACMOut is heard on the speaker, a tone spoken into the microphone comes
// back from TACMIn as GSM blocks that an independent decoder understands, and a profile whose
// codec this host lacks is refused with the user's message.
#include <gtest/gtest.h>

#include "audio/audioerror.h"
#include "audio/codecprofiles.h"
#include "audio/soundin.h"
#include "audio/soundout.h"
#include "support/sound.h"
#include "support/spin.h"

namespace vorela {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ComponentSound = test::SoundServerTest;

TCodecFormat Profile(Tverbinding kind) {
    TCodecFormat format{};
    MakeCodecFormat(kind, format);
    return format;
}

TEST_F(ComponentSound, PlaybackOfGsmBlocksIsHeardAtTheirFrequency) {
    const Bytes blocks = test::SoxEncodeGsm(test::Tone(700, 1.5, 8000));
    test::Listener listener(8000);
    ASSERT_TRUE(listener.Start());
    TACMOut player(nullptr);
    player.Open(Profile(Tverbinding::GSM610));
    // As the telephone receives them: one 81-byte datagram per block, one every 40 ms as the
    // network brings them (the first five are held back as the start-up cushion).
    std::size_t next = 0, played = 0;
    auto playNext = [&] {
        Bytes datagram(blocks.begin() + static_cast<long>(next),
                       blocks.begin() + static_cast<long>(next) + 65);
        datagram.resize(81, 0);
        next += 65;
        player.Play(datagram.data(), static_cast<int>(datagram.size()));
    };
    player.OnBufferPlayed = TBufferPlayedEvent([&](TObject*, wave::WAVEHDR*) { ++played; });
    test::Every every(std::chrono::milliseconds(40), [&] {
        if (next + 65 <= blocks.size()) playNext();
    });
    const std::size_t total = blocks.size() / 65;
    ASSERT_TRUE(test::SpinUntil([&] { return played == total; }, std::chrono::seconds(20)));
    test::SpinFor(std::chrono::milliseconds(300));
    player.Close();
    const test::Samples heard = listener.Stop();
    // Of 1.5 s: the playout lets go of most of the start-up cushion at once, and on a busy
    // machine fills in for some sound that comes too late, and stays quiet in longer gaps.
    EXPECT_GE(test::LoudSeconds(heard, 8000), 0.75) << test::LoudnessMap(heard, 8000);
    EXPECT_NEAR(test::ToneHz(heard, 8000), 700, 14);
}

TEST_F(ComponentSound, CaptureReturnsGsmBlocksOfWhatTheMicrophoneHears) {
    test::Talker talker(test::Tone(600, 5, 8000, 10000), 8000);
    TACMIn recorder(nullptr);
    recorder.SetBufferSize(81); // the telephone's GSM buffer: room for one 40 ms block
    Bytes blocks;
    std::vector<int> sizes;
    recorder.OnBufferFull = TBufferFullEvent([&](TObject*, const void* data, int size) {
        sizes.push_back(size);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        blocks.insert(blocks.end(), bytes, bytes + size);
    });
    recorder.Open(Profile(Tverbinding::GSM610));
    ASSERT_TRUE(test::SpinUntil([&] { return sizes.size() >= 60; }, std::chrono::seconds(20)));
    recorder.Close();
    for (int size : sizes)
        ASSERT_EQ(size, 65);
    const test::Samples decoded = test::SoxDecodeGsm(blocks);
    EXPECT_GE(test::LoudSeconds(decoded, 8000), 1.8) << test::LoudnessMap(decoded, 8000);
    EXPECT_NEAR(test::ToneHz(decoded, 8000), 600, 12);
}

TEST_F(ComponentSound, ProfilesWithoutACodecOnThisHostAreRefused) {
    for (Tverbinding kind : {Tverbinding::LERNOUT4, Tverbinding::LERNOUT8}) {
        TACMOut player(nullptr);
        try {
            player.Open(Profile(kind));
            ADD_FAILURE() << "Open did not raise";
        } catch (const EACMOut& e) {
            EXPECT_EQ(e.Message(), "WaveOutOpen Unsupported audio format.");
        }
        EXPECT_FALSE(player.Active());
        TACMIn recorder(nullptr);
        try {
            recorder.Open(Profile(kind));
            ADD_FAILURE() << "Open did not raise";
        } catch (const EACMIn& e) {
            EXPECT_EQ(e.Message(), "WaveIn-Open Unsupported audio format.");
        }
        EXPECT_FALSE(recorder.Active());
    }
}

} // namespace
} // namespace vorela
