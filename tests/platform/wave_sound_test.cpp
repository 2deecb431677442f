// SPDX-License-Identifier: GPL-3.0-or-later
// Sound through the real driver and the private sound server: what the wave-out calls play is
// heard on the speaker at its frequency, and a tone spoken into the microphone comes back from
// the wave-in calls in the open format, checked with an independent decoder.
#include <gtest/gtest.h>

#include <deque>

#include "platform/wave/pulse_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::FormatBlock;
using test::NoticeLog;
using test::Samples;
using Bytes = std::vector<std::uint8_t>;

constexpr int ListenRate = 8000;
// Written ahead of the device, as the playback component's start-up cushion does.
constexpr std::size_t WrittenAhead = 5;

std::uint32_t FlagsFor(const FormatBlock& format) {
    return format.Get()->wFormatTag == WAVE_FORMAT_PCM ? CALLBACK_WINDOW
                                                       : CALLBACK_WINDOW | WAVE_MAPPED;
}

Bytes ToUnsigned8(const Samples& samples) {
    Bytes out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<std::uint8_t>((samples[i] >> 8) + 128);
    return out;
}

Samples FromUnsigned8(const Bytes& bytes) {
    Samples out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<std::int16_t>((bytes[i] - 128) << 8);
    return out;
}

std::vector<Bytes> Split(const Bytes& bytes, std::size_t size) {
    std::vector<Bytes> parts;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        parts.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    return parts;
}

// A tone as the telephone receives it: GSM in one block per datagram, each with the 16 bytes
// of a capture buffer's unused tail after it (the player must ignore a partial block).
std::vector<Bytes> GsmDatagrams(double hz, double seconds) {
    std::vector<Bytes> datagrams = Split(test::SoxEncodeGsm(test::Tone(hz, seconds, 8000)), 65);
    for (Bytes& d : datagrams)
        d.resize(81, 0xA5);
    return datagrams;
}

std::vector<Bytes> PcmDatagrams(double hz, double seconds, int rate, std::size_t size) {
    return Split(ToUnsigned8(test::Tone(hz, seconds, rate, 25000)), size);
}

// How long the sound of one datagram lasts.
std::chrono::milliseconds Lasts(const FormatBlock& format, const Bytes& datagram) {
    const WAVEFORMATEX& f = *format.Get();
    const std::size_t whole = datagram.size() / f.nBlockAlign * f.nBlockAlign;
    return std::chrono::milliseconds(whole * 1000 / f.nAvgBytesPerSec);
}

// Plays the buffers as a call's datagrams come, one as long as the sound of each after a
// start-up cushion, and returns what the speaker heard; the device's figures at the end go to
// `figures` when given.
Samples PlayAndListen(const FormatBlock& format, const std::vector<Bytes>& datagrams,
                      std::uint32_t volume = 0xFFFFFFFF, PlaybackFigures* figures = nullptr) {
    WaveDriver& driver = RealWaveDriver();
    test::Listener listener(ListenRate);
    EXPECT_TRUE(listener.Start()) << "the speaker's monitor delivers nothing";

    NoticeLog log;
    HWAVEOUT out = nullptr;
    if (driver.OutOpen(&out, 0, format.Get(), log.Window(), 0, FlagsFor(format)) != 0) {
        ADD_FAILURE() << "waveOutOpen failed";
        return {};
    }
    EXPECT_EQ(driver.OutSetVolume(out, volume), 0);
    std::deque<Buffer> buffers;
    std::size_t next = 0;
    auto writeNext = [&] {
        if (next == datagrams.size()) return;
        Buffer& b = buffers.emplace_back(datagrams[next].size());
        b.data = datagrams[next++];
        b.header.lpData = reinterpret_cast<char*>(b.data.data());
        EXPECT_EQ(driver.OutPrepareHeader(out, &b.header, WaveHeaderSize), 0);
        EXPECT_EQ(driver.OutWrite(out, &b.header, WaveHeaderSize), 0);
    };
    for (std::size_t i = 0; i < WrittenAhead; ++i)
        writeNext();
    {
        const test::Every every(Lasts(format, datagrams.front()), writeNext);
        EXPECT_TRUE(test::SpinUntil([&] { return log.notices.size() == datagrams.size(); },
                                    std::chrono::seconds(20)));
    }
    // The last buffer went to the sound server; let it come out of the speaker.
    test::SpinFor(std::chrono::milliseconds(400));
    if (figures) {
        EXPECT_EQ(driver.OutFigures(out, figures), 0);
    }
    EXPECT_EQ(driver.OutReset(out), 0);
    EXPECT_EQ(driver.OutSetVolume(out, 0xFFFFFFFF), 0);
    EXPECT_EQ(driver.OutClose(out), 0);
    return listener.Stop();
}

using WaveSound = test::SoundServerTest;

TEST_F(WaveSound, PlayedToneIsHeardAtItsFrequency) {
    struct Case {
        const char* name;
        FormatBlock format;
        std::vector<Bytes> datagrams;
        double hz;
    };
    const Case cases[] = {
        {"GSM 6.10", test::GsmFormat(), GsmDatagrams(700, 1.2), 700},
        {"8-bit PCM 8000 Hz", test::PcmFormat(8000), PcmDatagrams(500, 1.2, 8000, 400), 500},
        {"8-bit PCM 11025 Hz", test::PcmFormat(11025), PcmDatagrams(1000, 1.2, 11025, 551), 1000},
        {"8-bit PCM 22050 Hz", test::PcmFormat(22050), PcmDatagrams(1500, 1.2, 22050, 1102), 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackFigures figures;
        const Samples heard = PlayAndListen(c.format, c.datagrams, 0xFFFFFFFF, &figures);
        // Of 1.2 s: the playout lets go of most of the start-up cushion at once, and on a busy
        // machine fills in for some sound that comes too late, and stays quiet in longer gaps.
        EXPECT_GE(test::LoudSeconds(heard, ListenRate), 0.6)
            << "too little of the tone was heard: " << test::LoudnessMap(heard, ListenRate);
        EXPECT_NEAR(test::ToneHz(heard, ListenRate), c.hz, c.hz * 0.02);
        // The server is given only a little more than it takes between two of its requests:
        // that must still be enough for it never (or, on a busy machine, hardly ever) to find
        // nothing to play. Short of it, it would run dry at nearly every request.
        EXPECT_LE(figures.serverRanDry, 2u);
        EXPECT_GT(figures.serverMs, 0);
    }
}

TEST_F(WaveSound, VolumeScalesThePlayedSound) {
    const std::vector<Bytes> datagrams = GsmDatagrams(700, 0.8);
    const double full =
        test::Rms(test::LoudestStretch(PlayAndListen(test::GsmFormat(), datagrams), ListenRate));
    ASSERT_GT(full, 2000);
    // The louder channel sets the level: half on the right, less on the left.
    const double half = test::Rms(test::LoudestStretch(
        PlayAndListen(test::GsmFormat(), datagrams, 0x80002000), ListenRate, 200));
    EXPECT_NEAR(half / full, 0.5, 0.08);
    const Samples silent = PlayAndListen(test::GsmFormat(), datagrams, 0);
    EXPECT_LT(test::Rms(silent), 30);
}

// Records from the wave-in device until `count` buffers came back; returns their bytes.
std::vector<Bytes> Record(const FormatBlock& format, std::size_t bufferBytes, std::size_t count) {
    WaveDriver& driver = RealWaveDriver();
    NoticeLog log;
    HWAVEIN in = nullptr;
    if (driver.InOpen(&in, 0, format.Get(), log.Window(), 0, FlagsFor(format)) != 0) {
        ADD_FAILURE() << "waveInOpen failed";
        return {};
    }
    std::deque<Buffer> buffers;
    for (int i = 0; i < 4; ++i) {
        Buffer& b = buffers.emplace_back(bufferBytes);
        EXPECT_EQ(driver.InPrepareHeader(in, &b.header, WaveHeaderSize), 0);
        EXPECT_EQ(driver.InAddBuffer(in, &b.header, WaveHeaderSize), 0);
    }
    std::vector<Bytes> recorded;
    log.onNotice = [&](const NoticeLog::Notice& n) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(n.header->lpData);
        recorded.emplace_back(data, data + n.header->dwBytesRecorded);
        if (recorded.size() + 4 <= count) {
            EXPECT_EQ(driver.InAddBuffer(in, n.header, WaveHeaderSize), 0);
        }
    };
    EXPECT_EQ(driver.InStart(in), 0);
    EXPECT_TRUE(
        test::SpinUntil([&] { return recorded.size() >= count; }, std::chrono::seconds(20)));
    log.onNotice = nullptr;
    EXPECT_EQ(driver.InReset(in), 0);
    EXPECT_EQ(driver.InClose(in), 0);
    return recorded;
}

TEST_F(WaveSound, SpokenToneComesBackAsGsmBlocks) {
    test::Talker talker(test::Tone(600, 5, 8000, 10000), 8000);
    // The telephone's buffers: 81 bytes, room for one block of 40 ms.
    const std::vector<Bytes> buffers = Record(test::GsmFormat(), 81, 60);
    ASSERT_EQ(buffers.size(), 60u);
    Bytes blocks;
    for (const Bytes& b : buffers) {
        ASSERT_EQ(b.size(), 65u);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    const Samples decoded = test::SoxDecodeGsm(blocks);
    EXPECT_GE(test::LoudSeconds(decoded, 8000), 1.8)
        << "too little of the tone was recorded: " << test::LoudnessMap(decoded, 8000);
    EXPECT_NEAR(test::ToneHz(decoded, 8000), 600, 12);
}

TEST_F(WaveSound, SpokenToneComesBackAsFullPcmBuffers) {
    test::Talker talker(test::Tone(900, 5, 11025, 10000), 11025);
    const std::vector<Bytes> buffers = Record(test::PcmFormat(11025), 551, 48);
    ASSERT_EQ(buffers.size(), 48u);
    Bytes bytes;
    for (const Bytes& b : buffers) {
        ASSERT_EQ(b.size(), 551u);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    const Samples recorded = FromUnsigned8(bytes);
    EXPECT_GE(test::LoudSeconds(recorded, 11025), 1.8)
        << "too little of the tone was recorded: " << test::LoudnessMap(recorded, 11025);
    EXPECT_NEAR(test::ToneHz(recorded, 11025), 900, 18);
}

} // namespace
} // namespace vorela::wave
