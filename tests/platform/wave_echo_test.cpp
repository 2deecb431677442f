// The echo canceller request of the real driver: its streams ask for the canceller when the
// switch is on and suppress it when it is off (so that no filter module adds it to a call's
// streams of its own accord), a request of the user's own in PULSE_PROP wins, the user's other
// client properties survive, sound comes and goes as before through a server without a
// canceller, and a server that has one moves both streams onto its echo-cancelled devices only
// while the switch is on.
//
// Each case runs in a fresh copy of this program, which opens its streams and asks the server
// about them, so that it can be given a PULSE_PROP and a server of its own.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include <QCoreApplication>
#include <QProcess>

#include "platform/wave/pulse_driver.h"
#include "support/sound.h"
#include "support/spin.h"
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
constexpr std::size_t BufferBytes = 400; // 50 ms of 8-bit PCM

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
    {"on", true, "", false, "echo-cancel", "", false},
    {"off", false, "", false, "", "echo-cancel", false},
    {"off, the user wants it", false, "filter.want=\"echo-cancel\"", false, "echo-cancel", "",
     false},
    {"on, the user suppresses it", true, "filter.suppress=\"echo-cancel\"", false, "",
     "echo-cancel", false},
    {"on, with a canceller", true, "", true, "echo-cancel", "", true},
    {"off, with a canceller", false, "", true, nullptr, "echo-cancel", false},
};

std::optional<test::ServerStream> OnlyStream(const std::vector<test::ServerStream>& streams) {
    if (streams.size() != 1) return std::nullopt;
    return streams.front();
}

// A capture and a playback device of the real driver, both kept busy: every returned capture
// buffer is queued again, and every played buffer is followed by the next piece of a tone.
class BothWays {
public:
    explicit BothWays(double playedHz) : tone_(test::Tone(playedHz, 1, Rate, 25000)) {
        WaveDriver& driver = RealWaveDriver();
        const test::FormatBlock format = test::PcmFormat(Rate);
        if (driver.InOpen(&in_, 0, format.Get(), inLog_.Window(), 0, CALLBACK_WINDOW) != 0 ||
            driver.OutOpen(&out_, 0, format.Get(), outLog_.Window(), 0, CALLBACK_WINDOW) != 0) {
            ADD_FAILURE() << "the devices did not open";
            return;
        }
        for (int i = 0; i < 4; ++i) {
            Buffer& b = inBuffers_.emplace_back(BufferBytes);
            EXPECT_EQ(driver.InPrepareHeader(in_, &b.header, WaveHeaderSize), 0);
            EXPECT_EQ(driver.InAddBuffer(in_, &b.header, WaveHeaderSize), 0);
        }
        inLog_.onNotice = [this](const NoticeLog::Notice& n) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(n.header->lpData);
            for (std::uint32_t i = 0; i < n.header->dwBytesRecorded; ++i)
                recorded_.push_back(static_cast<std::int16_t>((data[i] - 128) << 8));
            if (running_) {
                EXPECT_EQ(RealWaveDriver().InAddBuffer(in_, n.header, WaveHeaderSize), 0);
            }
        };
        outLog_.onNotice = [this](const NoticeLog::Notice& n) {
            ++played_;
            if (running_) Write(*n.header);
        };
        for (int i = 0; i < 4; ++i) {
            Buffer& b = outBuffers_.emplace_back(BufferBytes);
            EXPECT_EQ(driver.OutPrepareHeader(out_, &b.header, WaveHeaderSize), 0);
            Write(b.header);
        }
        EXPECT_EQ(driver.InStart(in_), 0);
    }

    ~BothWays() {
        running_ = false;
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
        const std::size_t playedGoal = played_ + std::size_t(seconds * Rate / BufferBytes);
        return test::SpinUntil(
            [&] { return recorded_.size() >= recordedGoal && played_ >= playedGoal; },
            std::chrono::seconds(20));
    }

    const Samples& Recorded() const { return recorded_; }

private:
    void Write(WAVEHDR& header) {
        for (std::size_t i = 0; i < BufferBytes; ++i, toneAt_ = (toneAt_ + 1) % tone_.size())
            reinterpret_cast<std::uint8_t*>(header.lpData)[i] =
                static_cast<std::uint8_t>((tone_[toneAt_] >> 8) + 128);
        EXPECT_EQ(RealWaveDriver().OutWrite(out_, &header, WaveHeaderSize), 0);
    }

    Samples tone_;
    std::size_t toneAt_ = 0;
    NoticeLog inLog_, outLog_;
    HWAVEIN in_ = nullptr;
    HWAVEOUT out_ = nullptr;
    std::deque<Buffer> inBuffers_, outBuffers_;
    Samples recorded_;
    std::size_t played_ = 0;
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
    BothWays streams(1000);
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
        const Samples tone = test::LoudestStretch(streams.Recorded(), Rate);
        EXPECT_GE(tone.size(), std::size_t(Rate)) << test::LoudnessMap(streams.Recorded(), Rate);
        EXPECT_NEAR(test::ToneHz(tone, Rate), 600, 12);
    }
}

// Runs the check above in a fresh copy, in the given mode, with the given server's environment.
void RunChild(const Mode& mode, const std::map<QString, QString>& server = {}) {
    SCOPED_TRACE(mode.name);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ChildModeVariable, mode.name);
    env.insert("PULSE_PROP", QString(UserProperties) + " " + mode.userProperties);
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
    EXPECT_TRUE(ended && child.exitCode() == 0 && out.contains("[  PASSED  ] 1 test") &&
                !out.contains("[  SKIPPED ]"))
        << out.toStdString();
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

} // namespace
} // namespace vorela::wave
