// SPDX-License-Identifier: GPL-3.0-or-later
// The echo cancellation of the real driver against the private sound servers.
//
// What the streams ask the server: never its own canceller ("filter.suppress"), whichever way
// the switch is, so that nothing is cancelled twice; a request of the user's own in PULSE_PROP
// wins; the user's other client properties survive; sound comes and goes as before; and a server
// with the filter modules a desktop loads leaves the streams where they are (unless the user
// asked for its canceller). Each of those cases runs in a fresh copy of this program, which
// opens its streams and asks the server about them, so that it can be given a PULSE_PROP and a
// server of its own.
//
// What the processing does in a room: a loopback from the speaker's monitor into the
// microphone's feed brings what the program plays back into what it records, 30 ms later and
// 6 dB down, and the far side's voice (a tone, or noise in syllables) is measured in what the
// program records with the processing on and off, alone and while someone talks here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "platform/wave/pulse_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "voice_room.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::NoticeLog;
using test::Samples;

// Set in the copy that opens the streams: the mode, one of the Mode rows below.
constexpr char ChildModeVariable[] = "VORELA_ECHO_CHILD";
// What the user had in PULSE_PROP before the program started, in every copy.
constexpr char UserProperties[] = "vorela.test=\"kept\"";
constexpr int Rate = 8000;

// One way of running the copy, and what its streams must then show.
struct Mode {
    const char* name;
    bool switchOn;
    const char* userProperties; // added to PULSE_PROP
    bool cancellerServer;       // a server whose filter modules act on the request
    const char* want;           // the streams' filter.want, "" for none
    const char* suppress;       // the streams' filter.suppress, "" for none
    bool moved;                 // onto the canceller's devices
};

const Mode Modes[] = {
    {"on", true, "", false, "", "echo-cancel", false},
    {"off", false, "", false, "", "echo-cancel", false},
    {"off, the user wants it", false, "filter.want=\"echo-cancel\"", false, "echo-cancel", "",
     false},
    {"on, with a canceller", true, "", true, "", "echo-cancel", false},
    {"off, with a canceller", false, "", true, "", "echo-cancel", false},
    {"on, with a canceller the user wants", true, "filter.want=\"echo-cancel\"", true,
     "echo-cancel", "", true},
};

std::optional<test::ServerStream> OnlyStream(const std::vector<test::ServerStream>& streams) {
    if (streams.size() != 1) return std::nullopt;
    return streams.front();
}

// A capture and a playback device of the real driver in 8-bit or 16-bit PCM, both kept busy:
// every returned capture buffer is queued again, and the next piece of `played` (from its start
// again at its end) is written as long after the one before as it lasts, as a call's datagrams
// come.
class BothWays {
public:
    BothWays(Samples played, std::uint16_t bits)
        : played_(std::move(played)), bytesPerSample_(bits / 8u),
          bufferBytes_(BufferMs * Rate / 1000 * bytesPerSample_) {
        WaveDriver& driver = RealWaveDriver();
        const test::FormatBlock format = test::PcmFormat(Rate, bits);
        if (driver.InOpen(&in_, 0, format.Get(), inLog_.Window(), 0, CALLBACK_WINDOW) != 0 ||
            driver.OutOpen(&out_, 0, format.Get(), outLog_.Window(), 0, CALLBACK_WINDOW) != 0) {
            ADD_FAILURE() << "the devices did not open";
            return;
        }
        for (int i = 0; i < 4; ++i) {
            Buffer& b = inBuffers_.emplace_back(bufferBytes_);
            EXPECT_EQ(driver.InPrepareHeader(in_, &b.header, WaveHeaderSize), 0);
            EXPECT_EQ(driver.InAddBuffer(in_, &b.header, WaveHeaderSize), 0);
        }
        inLog_.onNotice = [this](const NoticeLog::Notice& n) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(n.header->lpData);
            for (std::uint32_t i = 0; i + bytesPerSample_ <= n.header->dwBytesRecorded;
                 i += bytesPerSample_)
                recorded_.push_back(bytesPerSample_ == 1
                                        ? static_cast<std::int16_t>((data[i] - 128) << 8)
                                        : static_cast<std::int16_t>(data[i] | data[i + 1] << 8));
            if (running_) {
                EXPECT_EQ(RealWaveDriver().InAddBuffer(in_, n.header, WaveHeaderSize), 0);
            }
        };
        outLog_.onNotice = [this](const NoticeLog::Notice& n) {
            ++playedBuffers_;
            idle_.push_back(n.header);
        };
        for (int i = 0; i < 4; ++i) // the start-up cushion
            Write();
        pace_.emplace(std::chrono::milliseconds(BufferMs), [this] { Write(); });
        EXPECT_EQ(driver.InStart(in_), 0);
    }

    ~BothWays() {
        running_ = false;
        pace_.reset();
        WaveDriver& driver = RealWaveDriver();
        if (in_) {
            driver.InReset(in_);
            driver.InClose(in_);
        }
        if (out_) {
            driver.OutReset(out_);
            driver.OutClose(out_);
        }
    }

    // Until both ways moved `seconds` more of sound.
    bool Run(double seconds) {
        const std::size_t recordedGoal = recorded_.size() + std::size_t(seconds * Rate);
        const std::size_t playedGoal = playedBuffers_ + std::size_t(seconds * 1000 / BufferMs);
        return test::SpinUntil(
            [&] { return recorded_.size() >= recordedGoal && playedBuffers_ >= playedGoal; },
            std::chrono::seconds(20));
    }

    const Samples& Recorded() const { return recorded_; }

private:
    static constexpr std::size_t BufferMs = 50;

    void Write() {
        if (!running_) return;
        if (idle_.empty()) { // the server may take a while to start asking for sound
            Buffer& b = outBuffers_.emplace_back(bufferBytes_);
            EXPECT_EQ(RealWaveDriver().OutPrepareHeader(out_, &b.header, WaveHeaderSize), 0);
            idle_.push_back(&b.header);
        }
        WAVEHDR& header = *idle_.back();
        idle_.pop_back();
        auto* data = reinterpret_cast<std::uint8_t*>(header.lpData);
        for (std::size_t i = 0; i < bufferBytes_;
             i += bytesPerSample_, playedAt_ = (playedAt_ + 1) % played_.size()) {
            const std::int16_t s = played_[playedAt_];
            if (bytesPerSample_ == 1) {
                data[i] = static_cast<std::uint8_t>((s >> 8) + 128);
            } else {
                data[i] = static_cast<std::uint8_t>(s & 0xFF);
                data[i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
            }
        }
        EXPECT_EQ(RealWaveDriver().OutWrite(out_, &header, WaveHeaderSize), 0);
    }

    Samples played_;
    std::size_t playedAt_ = 0;
    std::size_t bytesPerSample_, bufferBytes_;
    NoticeLog inLog_, outLog_;
    HWAVEIN in_ = nullptr;
    HWAVEOUT out_ = nullptr;
    std::deque<Buffer> inBuffers_, outBuffers_;
    std::vector<WAVEHDR*> idle_; // played buffers free for the next piece
    std::optional<test::Every> pace_;
    Samples recorded_;
    std::size_t playedBuffers_ = 0;
    bool running_ = true;
};

const Mode* FindMode(const QByteArray& name) {
    for (const Mode& m : Modes)
        if (name == m.name) return &m;
    return nullptr;
}

// In a fresh copy: opens both devices with the switch as the mode says, and checks what the
// server made of them.
TEST(EchoCancellationChild, OpensStreamsAndChecksThem) {
    const QByteArray name = qgetenv(ChildModeVariable);
    if (name.isEmpty()) GTEST_SKIP() << "runs only in the copies the checks below start";
    const Mode* mode = FindMode(name);
    ASSERT_NE(mode, nullptr) << name.constData();
    ASSERT_TRUE(SetEchoCancellation(mode->switchOn));
    EXPECT_EQ(EchoCancellation(), mode->switchOn);

    test::Talker talker(test::Tone(600, 6, Rate, 10000), Rate);
    test::Listener listener(Rate);
    ASSERT_TRUE(listener.Start());
    BothWays streams(test::Tone(1000, 1, Rate, 25000), 8);
    ASSERT_TRUE(streams.Run(1.5)) << "sound does not flow both ways";

    const std::string movedSink = "speaker.echo-cancel", movedSource = "mic.echo-cancel";
    std::optional<test::ServerStream> playback, capture;
    auto look = [&] {
        playback = OnlyStream(test::OwnPlaybackStreams());
        capture = OnlyStream(test::OwnCaptureStreams());
        return playback && capture;
    };
    if (mode->moved) {
        // The server moves the streams as soon as it has both of a pair; ask until it did.
        ASSERT_TRUE(test::SpinUntil(
            [&] {
                return look() && playback->device == movedSink && capture->device == movedSource;
            },
            std::chrono::seconds(10)))
            << "playback on " << (playback ? playback->device : "?") << ", capture on "
            << (capture ? capture->device : "?");
        EXPECT_TRUE(streams.Run(1)) << "sound stopped after the move";
    } else {
        ASSERT_TRUE(look()) << "the server does not list one stream each way for this process";
        if (mode->cancellerServer) streams.Run(1); // time enough for a move that must not come
        ASSERT_TRUE(look());
        EXPECT_EQ(playback->device, "speaker");
        EXPECT_EQ(capture->device, "mic");
    }
    for (const test::ServerStream* s : {&*playback, &*capture}) {
        SCOPED_TRACE(s->Describe());
        if (mode->want) {
            EXPECT_EQ(s->Property("filter.want"), mode->want);
        }
        EXPECT_EQ(s->Property("filter.suppress"), mode->suppress);
        EXPECT_EQ(s->Property("vorela.test"), "kept");
    }

    // Without a canceller in between, what goes in and out is the tone itself.
    if (!mode->moved) {
        const Samples heard = listener.Stop();
        EXPECT_NEAR(test::ToneHz(heard, Rate), 1000, 20);
        const Samples& recorded = streams.Recorded();
        EXPECT_GE(test::LoudSeconds(recorded, Rate), 1.0) << test::LoudnessMap(recorded, Rate);
        EXPECT_NEAR(test::ToneHz(recorded, Rate), 600, 12);
    }
}

// Runs the check above in a fresh copy, in the given mode, with the given server's environment.
void RunChild(const Mode& mode, const std::map<QString, QString>& server = {}) {
    SCOPED_TRACE(mode.name);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ChildModeVariable, mode.name);
    env.insert("PULSE_PROP", QString(UserProperties) + " " + mode.userProperties);
    // A server given here is the one the copy talks to, whichever the suite's choice is.
    if (!server.empty()) env.remove("VORELA_SOUND_SERVER");
    for (const auto& [name, value] : server)
        env.insert(name, value);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=EchoCancellationChild.OpensStreamsAndChecksThem"});
    const bool ended = test::SpinUntil([&] { return child.state() == QProcess::NotRunning; },
                                       std::chrono::seconds(90));
    if (!ended) child.kill(), child.waitForFinished();
    const QString out = QString::fromLocal8Bit(child.readAll());
    // What the copy printed goes into this test's output, where CTest would take a skip mark
    // of it for this test having been skipped.
    const QString skipMark = QString("[  SKIPPED") + " ]";
    const bool passed = ended && child.exitCode() == 0 && out.contains("[  PASSED  ] 1 test") &&
                        !out.contains(skipMark);
    EXPECT_TRUE(passed) << QString(out).replace(skipMark, "[ (skipped) ]").toStdString();
}

using EchoCancellation = test::SoundServerTest;

TEST_F(EchoCancellation, StreamsAskForItAsTheSwitchAndTheUserSay) {
    for (const Mode& mode : Modes)
        if (!mode.cancellerServer) RunChild(mode);
}

// A private server of the same make-up as the suite's, plus the filter modules a desktop loads:
// they start the canceller for a pair of streams that want it.
TEST(EchoCancellationServer, MovesBothStreamsOntoTheCancellerOnlyWhenAsked) {
    if (!test::SoundServerAvailable()) GTEST_SKIP() << "needs the sound server tools";
    test::PrivateSoundServer server;
    ASSERT_TRUE(server.Ready());
    server.Use();
    for (const char* module : {"module-filter-heuristics", "module-filter-apply"})
        ASSERT_TRUE(test::Pactl({"load-module", module}));
    for (const Mode& mode : Modes)
        if (mode.cancellerServer) RunChild(mode, server.Environment());
}

// The room: the server plays what reaches the speaker back into the microphone's feed through a
// loopback, about 30 ms later and 6 dB down, for as long as this object lives.
class AcousticEcho {
public:
    AcousticEcho() {
        QByteArray index;
        if (!test::Pactl({"load-module", "module-loopback", "source=speaker.monitor",
                          "sink=micfeed", "latency_msec=30", "adjust_time=0"},
                         &index))
            return;
        module_ = QString::fromLatin1(index.trimmed());
        // The loopback's own playback into the feed, turned down by 6 dB: the server's volumes
        // are cubic, 0.5 in amplitude is 0.7937 of 65536.
        std::optional<int> input;
        ready_ = test::SpinUntil([&] { return (input = LoopbackInput()).has_value(); }) &&
                 test::Pactl({"set-sink-input-volume", QString::number(*input), "52016"});
    }
    ~AcousticEcho() {
        if (!module_.isEmpty()) test::Pactl({"unload-module", module_});
    }
    bool Ready() const { return ready_; }

private:
    std::optional<int> LoopbackInput() const {
        QByteArray out;
        if (!test::Pactl({"-f", "json", "list", "sink-inputs"}, &out)) return std::nullopt;
        for (const QJsonValue input : QJsonDocument::fromJson(out).array())
            if (input["owner_module"].toVariant().toString() == module_)
                return input["index"].toInt();
        return std::nullopt;
    }

    QString module_;
    bool ready_ = false;
};

test::Signal ToSignal(const Samples& samples) {
    test::Signal signal(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        signal[i] = samples[i] / 32768.0;
    return signal;
}

Samples ToSamples(const test::Signal& signal) {
    Samples samples(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(signal[i] * 32767));
    return samples;
}

// A stretch of a call with the processing on: `far` is what the far side says, played through
// the real driver's speaker (into the room when there is one); from `nearFromSecond` on, `near`
// is said into the microphone here. Gives what the driver recorded, `seconds` of it, and what
// the microphone recorded meanwhile, as the driver would have recorded it with the processing
// off: heard by a recorder of the server's own beside it, so that both go through the same
// moments of the room (a loopback that stutters on a busy machine does so for both).
struct Conversation {
    test::Signal processed, microphone;
};

Conversation Converse(const test::Signal& far, const test::Signal& near, double nearFromSecond,
                      double seconds) {
    EXPECT_TRUE(SetEchoCancellation(true));
    test::Listener microphone(Rate, "mic");
    EXPECT_TRUE(microphone.Start()) << "the microphone delivers nothing";
    BothWays streams(ToSamples(far), 16);
    std::unique_ptr<test::Talker> talker;
    // Where the driver's recording starts in the recorder's: as much as the recorder had when
    // the driver's first sound arrived, less that first sound.
    std::optional<std::size_t> start;
    const bool ran = test::SpinUntil(
        [&] {
            const std::size_t recorded = streams.Recorded().size();
            if (!start && recorded > 0) {
                const auto heard = static_cast<std::size_t>(microphone.Available() / 2);
                start = heard > recorded ? heard - recorded : 0;
            }
            if (!talker && recorded >= std::size_t(nearFromSecond * Rate))
                talker = std::make_unique<test::Talker>(ToSamples(near), Rate);
            // Both recordings hold the whole stretch.
            const auto goal = static_cast<std::size_t>(seconds * Rate);
            return recorded >= goal &&
                   std::size_t(microphone.Available() / 2) >= start.value_or(0) + goal;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ran) << "the capture did not deliver " << seconds << " s";
    Conversation c{ToSignal(streams.Recorded()), ToSignal(microphone.Stop())};
    c.microphone.erase(c.microphone.begin(),
                       c.microphone.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                  start.value_or(0), c.microphone.size())));
    EXPECT_GE(c.microphone.size(), std::size_t(seconds * Rate)) << "the recorder fell short";
    c.microphone.resize(std::max(c.microphone.size(), std::size_t(seconds * Rate)), 0.0);
    return c;
}

// In what was recorded between two seconds, the level of the band around a tone, in dB.
double ToneLevel(const test::Signal& recorded, double from, double to, double hz) {
    return test::PowerDb(test::BandPower(recorded, Rate, from, to, hz - 60, hz + 60));
}

// What the far side says in the room below, and how its echo is measured.
struct FarSide {
    const char* name;
    // The far side's voice, `seconds` long.
    test::Signal (*voice)(double seconds);
    // The band its echo is measured in, and from which second on (time for the canceller to
    // learn the room), how far down it must be by then.
    double loHz, hiHz, echoFromSecond, echoDownDb;
};

const FarSide FarSides[] = {
    // A 1000 Hz tone in syllables: a narrow band, learned quickly.
    {"tone", [](double s) { return test::ToneTalk(Rate, s, 1000, -12, 1); }, 940, 1060, 2, 25},
    // Noise in syllables with a voice's slope: every frequency a voice has, which the
    // canceller must learn across the whole band before the echo goes.
    {"speech bursts", [](double s) { return test::NoiseTalk(Rate, s, -20, 3); }, 100, 3400, 3, 30},
    // A voice: harmonics whose formants move from vowel to vowel, nearer what a caller says.
    {"voice", [](double s) { return test::VoiceTalk(Rate, s, -20, 3); }, 100, 3400, 3, 30},
};

// From 6 s on someone here talks too, a 600 Hz tone in syllables at a talker's usual level, as
// loud as the far side's voice (a talker far louder is turned down by the level control, which
// is its job and no loss to the canceller). The far side alone: its echo is as far down as the
// row says; both talk: the near talker loses at most 6 dB.
TEST_F(EchoCancellation, TakesTheFarSidesEchoOutAndKeepsTheNearTalker) {
    constexpr double NearFromSecond = 6, Seconds = 12;
    for (const FarSide& far : FarSides) {
        SCOPED_TRACE(far.name);
        AcousticEcho room;
        ASSERT_TRUE(room.Ready());
        const Conversation c = Converse(far.voice(Seconds + 2),
                                        test::ToneTalk(Rate, Seconds - NearFromSecond, 600, -20, 7),
                                        NearFromSecond, Seconds);
        std::string key = far.name;
        std::replace(key.begin(), key.end(), ' ', '_'); // the key is an XML attribute's name
        auto record = [&](const char* what, double db) {
            RecordProperty(key + "_" + what, std::to_string(db));
        };

        auto echo = [&](const test::Signal& s) {
            return test::PowerDb(
                test::BandPower(s, Rate, far.echoFromSecond, NearFromSecond, far.loHz, far.hiHz));
        };
        const double echoOff = echo(c.microphone), echoOn = echo(c.processed);
        record("echo_off_db", echoOff);
        record("echo_on_db", echoOn);
        ASSERT_GT(echoOff, -40) << "no echo came back through the loopback";
        EXPECT_LE(echoOn, echoOff - far.echoDownDb)
            << "off " << echoOff << " dB, on " << echoOn << " dB";

        const double nearOff = ToneLevel(c.microphone, NearFromSecond + 1, Seconds, 600);
        const double nearOn = ToneLevel(c.processed, NearFromSecond + 1, Seconds, 600);
        record("near_off_db", nearOff);
        record("near_on_db", nearOn);
        ASSERT_GT(nearOff, -40) << "the near talker did not reach the microphone";
        EXPECT_GE(nearOn, nearOff - 6) << "off " << nearOff << " dB, on " << nearOn << " dB";

        // What is left of the echo while both talk, beside the near talker's band: there the
        // canceller holds back its suppression for the near talker's sake, and what it took
        // out by learning the room shows.
        auto echoBeside = [&](const test::Signal& s) {
            return test::PowerDb(
                test::BandPower(s, Rate, NearFromSecond + 1, Seconds, far.loHz, 500) +
                test::BandPower(s, Rate, NearFromSecond + 1, Seconds, 700, far.hiHz));
        };
        record("echo_both_off_db", echoBeside(c.microphone));
        record("echo_both_on_db", echoBeside(c.processed));
    }
}

// A steady hiss in the room under a talker (a 1020 Hz tone in syllables): relative to the
// talker, it is at least 10 dB lower with the processing on.
TEST_F(EchoCancellation, LowersSteadyNoiseUnderTheNearTalker) {
    constexpr double Seconds = 6;
    test::Signal near = test::ToneTalk(Rate, Seconds + 1, 1020, -20, 7);
    const test::Signal noise = test::SteadyNoise(Rate, Seconds + 1, -35, 9);
    for (std::size_t i = 0; i < near.size(); ++i)
        near[i] += noise[i];
    const Conversation c = Converse(test::Signal(std::size_t(Rate), 0.0), near, 0, Seconds);
    // The tone's band against the rest of the band a telephone carries, from 3 s on.
    auto toneToNoise = [](const test::Signal& s) {
        const double tone = test::BandPower(s, Rate, 3, Seconds, 960, 1080);
        const double rest = test::BandPower(s, Rate, 3, Seconds, 100, 900) +
                            test::BandPower(s, Rate, 3, Seconds, 1140, 3400);
        return test::PowerDb(tone) - test::PowerDb(rest);
    };
    const double off = toneToNoise(c.microphone), on = toneToNoise(c.processed);
    RecordProperty("tone_to_noise_off_db", std::to_string(off));
    RecordProperty("tone_to_noise_on_db", std::to_string(on));
    ASSERT_GT(ToneLevel(c.microphone, 3, Seconds, 1020), -50) << "the talker did not arrive";
    EXPECT_GE(on, off + 10) << "off " << off << " dB, on " << on << " dB";
}

// A microphone 20 dB too quiet: a few seconds into the call, its talker comes out within 10 dB
// of the same talker on a microphone at a normal level.
TEST_F(EchoCancellation, BringsAQuietMicrophoneNearANormalOne) {
    constexpr double Seconds = 7;
    auto talk = [](double dbfs) {
        return Converse(test::Signal(std::size_t(Rate), 0.0),
                        test::VoiceTalk(Rate, Seconds + 1, dbfs, 11), 0, Seconds);
    };
    const Conversation normal = talk(-26), quiet = talk(-46);
    const double normalIn = test::PowerDb(test::Power(normal.microphone, Rate, 4, Seconds));
    const double quietIn = test::PowerDb(test::Power(quiet.microphone, Rate, 4, Seconds));
    const double normalOut = test::PowerDb(test::Power(normal.processed, Rate, 4, Seconds));
    const double quietOut = test::PowerDb(test::Power(quiet.processed, Rate, 4, Seconds));
    RecordProperty("normal_in_db", std::to_string(normalIn));
    RecordProperty("quiet_in_db", std::to_string(quietIn));
    RecordProperty("normal_out_db", std::to_string(normalOut));
    RecordProperty("quiet_out_db", std::to_string(quietOut));
    ASSERT_NEAR(quietIn, normalIn - 20, 4) << "the microphones were not 20 dB apart";
    EXPECT_NEAR(quietOut, normalOut, 10) << "in " << normalIn << " and " << quietIn << " dB, out "
                                         << normalOut << " and " << quietOut;
}

} // namespace
} // namespace vorela::wave
