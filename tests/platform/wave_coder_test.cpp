// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <random>

#include "platform/wave/coder.h"
#include "support/sound.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::FormatBlock;
using test::MakeFormat;
using test::Samples;

// Checks which format blocks the coder code accepts, what sizes a coder reports, and how GSM sound
// fares through it. The GSM tests pass samples through the Encode and Decode helpers, which work
// in whole blocks of 320 samples and 65 coded bytes. Since sound is changed by the coding, results
// are compared by pitch and level within a tolerance, not sample by sample. A coder carries
// decoder history from one Decode call to the next, so a stream that must start fresh needs
// ResetDecoder first.
struct FormatCase {
    const char* name;
    FormatBlock format;
    MMRESULT expected;
};

TEST(WaveCoder, AcceptsWellFormedPcmAndGsmOnly) {
    // Most refused blocks are otherwise consistent, so that a single field decides. GSM at 16000
    // Hz has the byte rate that fits it, 16000 / 320 * 65 = 3250, and is refused for its rate
    // alone; at 8000 Hz the same sum gives 1625, which makes 1624 wrong.
    const FormatCase cases[] = {
        {"telephone GSM 6.10", test::GsmFormat(), MMSYSERR_NOERROR},
        {"PCM 8-bit 8000", test::PcmFormat(8000), MMSYSERR_NOERROR},
        {"PCM 8-bit 11025", test::PcmFormat(11025), MMSYSERR_NOERROR},
        {"PCM 8-bit 22050", test::PcmFormat(22050), MMSYSERR_NOERROR},
        {"PCM 16-bit stereo 44100", test::PcmFormat(44100, 16, 2), MMSYSERR_NOERROR},
        {"PCM lowest rate", test::PcmFormat(1000), MMSYSERR_NOERROR},
        {"PCM highest rate", test::PcmFormat(192000, 16), MMSYSERR_NOERROR},
        {"PCM rate too low", test::PcmFormat(999), WAVERR_BADFORMAT},
        {"PCM rate too high", test::PcmFormat(192001), WAVERR_BADFORMAT},
        {"PCM 24-bit", test::PcmFormat(8000, 24), WAVERR_BADFORMAT},
        {"PCM 12-bit", MakeFormat(1, 1, 8000, 16000, 2, 12), WAVERR_BADFORMAT},
        {"PCM no channels", MakeFormat(1, 0, 8000, 0, 0, 8), WAVERR_BADFORMAT},
        {"PCM three channels", test::PcmFormat(8000, 8, 3), WAVERR_BADFORMAT},
        {"PCM block align off", MakeFormat(1, 1, 8000, 8000, 2, 8), WAVERR_BADFORMAT},
        {"PCM byte rate off", MakeFormat(1, 1, 8000, 8001, 1, 8), WAVERR_BADFORMAT},
        {"GSM stereo", MakeFormat(49, 2, 8000, 1625, 65, 0, 2, 320), WAVERR_BADFORMAT},
        {"GSM 16000 Hz", MakeFormat(49, 1, 16000, 3250, 65, 0, 2, 320), WAVERR_BADFORMAT},
        {"GSM block align 33", MakeFormat(49, 1, 8000, 1650, 33, 0, 2, 160), WAVERR_BADFORMAT},
        {"GSM byte rate off", MakeFormat(49, 1, 8000, 1624, 65, 0, 2, 320), WAVERR_BADFORMAT},
        {"GSM without extra bytes", MakeFormat(49, 1, 8000, 1625, 65, 0, 0, 320), WAVERR_BADFORMAT},
        {"GSM 160 samples per block", MakeFormat(49, 1, 8000, 1625, 65, 0, 2, 160),
         WAVERR_BADFORMAT},
        {"CELP 4.8 kbit/s profile", MakeFormat(0x1101, 1, 8000, 600, 12, 16), WAVERR_BADFORMAT},
        {"CELP 7.4 kbit/s profile", MakeFormat(0x1102, 1, 8000, 1850, 37, 16), WAVERR_BADFORMAT},
        {"tag 0", MakeFormat(0, 1, 8000, 8000, 1, 8), WAVERR_BADFORMAT},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(CheckFormat(c.format.Get()), c.expected) << c.name;
        // The two entry points must agree: a coder is made exactly when the check passes.
        EXPECT_EQ(MakeCoder(c.format.Get()) != nullptr, c.expected == MMSYSERR_NOERROR) << c.name;
    }
    EXPECT_EQ(CheckFormat(nullptr), WAVERR_BADFORMAT);
}

TEST(WaveCoder, DescribesBlocksAndDevicePcm) {
    // The format block is a temporary that ends with this statement, while the coder is used after
    // it.
    const auto gsm = MakeCoder(test::GsmFormat().Get());
    EXPECT_EQ(gsm->BlockBytes(), 65u);
    // One GSM block decodes to 320 mono samples of 2 bytes each.
    EXPECT_EQ(gsm->PcmBlockBytes(), 640u);
    EXPECT_EQ(gsm->Pcm().sampleRate, 8000u);
    EXPECT_EQ(gsm->Pcm().channels, 1u);
    EXPECT_EQ(gsm->Pcm().bitsPerSample, 16u);

    const auto pcm = MakeCoder(test::PcmFormat(22050, 16, 2).Get());
    // For PCM a block is one sample for every channel, here 2 channels of 2 bytes, and it has the
    // same size on both sides.
    EXPECT_EQ(pcm->BlockBytes(), 4u);
    EXPECT_EQ(pcm->PcmBlockBytes(), 4u);
    EXPECT_EQ(pcm->Pcm().sampleRate, 22050u);
    EXPECT_EQ(pcm->Pcm().BytesPerSecond(), 88200u);
}

std::vector<std::uint8_t> Encode(Coder& coder, const Samples& samples) {
    // The division drops a tail shorter than a block, so callers that compare sizes need a
    // multiple of 320 samples: 8000 samples make 25 blocks and 1625 bytes.
    const std::size_t blocks = samples.size() / 320;
    std::vector<std::uint8_t> coded(blocks * 65);
    coder.Encode(reinterpret_cast<const std::uint8_t*>(samples.data()), blocks, coded.data());
    return coded;
}

Samples Decode(Coder& coder, const std::vector<std::uint8_t>& coded) {
    const std::size_t blocks = coded.size() / 65;
    Samples samples(blocks * 320);
    coder.Decode(coded.data(), blocks, reinterpret_cast<std::uint8_t*>(samples.data()));
    return samples;
}

TEST(WaveCoder, GsmRoundTripKeepsTheTone) {
    auto coder = MakeCoder(test::GsmFormat().Get());
    for (double hz : {300.0, 700.0, 1800.0}) {
        const Samples tone = test::Tone(hz, 1.0, 8000);
        const Samples back = Decode(*coder, Encode(*coder, tone));
        // Holds only because the tone fills whole blocks.
        ASSERT_EQ(back.size(), tone.size());
        EXPECT_NEAR(test::ToneFrequency(back, 8000), hz, hz * 0.01) << hz;
        EXPECT_NEAR(test::Rms(back), test::Rms(tone), test::Rms(tone) * 0.3) << hz;
    }
}

// The blocks are the standard 65-byte ones: another coder reads ours and we read its.
TEST(WaveCoder, GsmBlocksInterworkWithAnIndependentCoder) {
    auto coder = MakeCoder(test::GsmFormat().Get());
    const Samples tone = test::Tone(700, 1.0, 8000);

    const Samples theirs = test::SoxDecodeGsm(Encode(*coder, tone));
    // The other coder may return up to one block less than it was given.
    ASSERT_GE(theirs.size(), tone.size() - 320);
    EXPECT_NEAR(test::ToneFrequency(theirs, 8000), 700, 7);

    const std::vector<std::uint8_t> blocks = test::SoxEncodeGsm(tone);
    ASSERT_GE(blocks.size(), 24u * 65);
    // The blocks that follow are a stream of their own, so decoding starts without history.
    coder->ResetDecoder();
    const Samples ours = Decode(*coder, blocks);
    EXPECT_NEAR(test::ToneFrequency(ours, 8000), 700, 7);
    EXPECT_NEAR(test::Rms(ours), test::Rms(tone), test::Rms(tone) * 0.3);
}

// Played bytes come from the network: any bytes at all decode to some sound, no fault.
TEST(WaveCoder, GsmDecodesArbitraryBytes) {
    auto coder = MakeCoder(test::GsmFormat().Get());
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::uint8_t> junk(std::size_t{200} * 65);
    for (auto& b : junk)
        b = static_cast<std::uint8_t>(random());
    const Samples out = Decode(*coder, junk);
    EXPECT_EQ(out.size(), 200u * 320);
}

// A reset decoder decodes a stream exactly as a fresh one does.
TEST(WaveCoder, GsmResetStartsAFreshStream) {
    auto coder = MakeCoder(test::GsmFormat().Get());
    // Encoded once and decoded three times, so that only the decoder's state can make the results
    // differ.
    const std::vector<std::uint8_t> coded = Encode(*coder, test::Tone(500, 0.4, 8000));
    const Samples first = Decode(*coder, coded);
    const Samples continued = Decode(*coder, coded);
    coder->ResetDecoder();
    const Samples again = Decode(*coder, coded);
    EXPECT_EQ(again, first);
    // Without this check the test would also pass for a decoder that keeps no history, where a
    // reset has nothing to do.
    EXPECT_NE(continued, first); // the history carried over
}

} // namespace
} // namespace vorela::wave
