// The echo canceller request of the real driver: its streams carry the request when the switch
// is on and not when it is off, the user's own client properties survive, sound comes and goes
// as before through a server without a canceller, and a server that has one moves both streams
// onto its echo-cancelled devices.
//
// The request belongs to the process's one connection to the sound server, so each case runs
// in a fresh copy of this program, which opens its streams and asks the server about them.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include "platform/wave/qt_driver.h"
#include "support/sound.h"
#include "support/spin.h"
#include "wave_fixtures.h"

namespace vorela::wave {
namespace {

using test::Buffer;
using test::NoticeLog;
using test::Samples;

// Set in the copy that opens the streams: "on", "off" or "moved" (on, and the server has a
// canceller).
constexpr char ChildModeVariable[] = "VORELA_ECHO_CHILD";
// What the user had in PULSE_PROP before the program started, in every copy.
constexpr char UserProperties[] = "vorela.test=\"kept\"";
constexpr int Rate = 8000;
constexpr std::size_t BufferBytes = 400; // 50 ms of 8-bit PCM

// The streams of this process, as the server lists them.
struct ServerStream {
    QString device; // the sink or source it runs on, by name
    std::map<QString, QString> properties;

    std::string Describe() const {
        std::string text = "on " + device.toStdString() + ":";
        for (const auto& [key, value] : properties)
            text += " " + key.toStdString() + "=" + value.toStdString();
        return text;
    }
};

QJsonArray PactlList(const QString& what) {
    QProcess pactl;
    pactl.start("pactl", {"-f", "json", "list", what});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0) {
        ADD_FAILURE() << "pactl list " << what.toStdString()
                      << " failed: " << pactl.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(pactl.readAllStandardOutput()).array();
}

// `what` is "sink-inputs" or "source-outputs"; `deviceKey` and `devices` name where they run.
std::vector<ServerStream> OwnStreams(const QString& what, const QString& deviceKey,
                                     const QString& devices) {
    std::map<int, QString> names;
    for (const QJsonValue d : PactlList(devices))
        names[d["index"].toInt()] = d["name"].toString();
    std::vector<ServerStream> own;
    for (const QJsonValue s : PactlList(what)) {
        const QJsonObject props = s["properties"].toObject();
        if (props["application.process.id"].toString().toLongLong() != getpid()) continue;
        ServerStream stream{names[s[deviceKey].toInt()], {}};
        for (auto it = props.begin(); it != props.end(); ++it)
            stream.properties[it.key()] = it.value().toString();
        own.push_back(stream);
    }
    return own;
}

std::optional<ServerStream> OnlyStream(const std::vector<ServerStream>& streams) {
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

// In a fresh copy: opens both devices with the switch as the mode says, and checks what the
// server made of them.
TEST(EchoCancellationChild, OpensStreamsAndChecksThem) {
    const QByteArray mode = qgetenv(ChildModeVariable);
    if (mode.isEmpty()) GTEST_SKIP() << "runs only in the copies the checks below start";
    const bool on = mode != "off";
    ASSERT_TRUE(SetEchoCancellation(on));

    test::Talker talker(test::Tone(600, 6, Rate, 10000), Rate);
    test::Listener listener(Rate);
    ASSERT_TRUE(listener.Start());
    BothWays streams(1000);
    ASSERT_TRUE(streams.Run(1.5)) << "sound does not flow both ways";

    // The request is out: the switch stays as it was.
    EXPECT_FALSE(SetEchoCancellation(!on));
    EXPECT_EQ(EchoCancellation(), on);

    const QString movedSink = "speaker.echo-cancel", movedSource = "mic.echo-cancel";
    std::optional<ServerStream> playback, capture;
    auto look = [&] {
        playback = OnlyStream(OwnStreams("sink-inputs", "sink", "sinks"));
        capture = OnlyStream(OwnStreams("source-outputs", "source", "sources"));
        return playback && capture;
    };
    if (mode == "moved") {
        // The server moves the streams as soon as it has both of a pair; ask until it did.
        ASSERT_TRUE(test::SpinUntil(
            [&] {
                return look() && playback->device == movedSink && capture->device == movedSource;
            },
            std::chrono::seconds(10)))
            << "playback on " << (playback ? playback->device.toStdString() : "?")
            << ", capture on " << (capture ? capture->device.toStdString() : "?");
        EXPECT_TRUE(streams.Run(1)) << "sound stopped after the move";
    } else {
        ASSERT_TRUE(look()) << "the server does not list one stream each way for this process";
        EXPECT_EQ(playback->device, "speaker");
        EXPECT_EQ(capture->device, "mic");
    }
    for (const ServerStream* s : {&*playback, &*capture}) {
        SCOPED_TRACE(s->Describe());
        const auto want = s->properties.find("filter.want");
        if (on) {
            EXPECT_TRUE(want != s->properties.end() && want->second == "echo-cancel");
        } else {
            EXPECT_TRUE(want == s->properties.end())
                << "filter.want=" << want->second.toStdString();
        }
        EXPECT_EQ(s->properties.count("vorela.test") ? s->properties.at("vorela.test") : "",
                  "kept");
    }

    // Without a canceller in between, what goes in and out is the tone itself.
    if (mode != "moved") {
        const Samples heard = listener.Stop();
        EXPECT_NEAR(test::ToneFrequency(test::LoudestStretch(heard, Rate), Rate), 1000, 20);
        const Samples tone = test::LoudestStretch(streams.Recorded(), Rate);
        EXPECT_GE(tone.size(), std::size_t(Rate)) << test::LoudnessMap(streams.Recorded(), Rate);
        EXPECT_NEAR(test::ToneFrequency(tone, Rate), 600, 12);
    }
}

// Runs the check above in a fresh copy, with the given mode and extra environment.
void RunChild(const char* mode, const std::map<QString, QString>& extra = {}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ChildModeVariable, mode);
    env.insert("PULSE_PROP", UserProperties);
    for (const auto& [name, value] : extra)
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

TEST_F(EchoCancellation, StreamsAskForItOnlyWhenSwitchedOn) {
    for (const char* mode : {"on", "off"}) {
        SCOPED_TRACE(mode);
        RunChild(mode);
    }
}

// A private server of the same make-up as the suite's, plus the filter modules a desktop loads:
// they start the canceller for a pair of streams that want it.
class ServerWithCanceller {
public:
    ServerWithCanceller() {
        QProcess start;
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start("bash", {VORELA_SOURCE_DIR "/scripts/testenv/pulse.sh", dir_.path()});
        start.waitForFinished(60000);
        if (start.exitCode() != 0) {
            ADD_FAILURE() << "pulse.sh failed: " << start.readAll().toStdString();
            return;
        }
        QFile file(dir_.filePath("env.d/pulse"));
        file.open(QIODevice::ReadOnly);
        static const QRegularExpression line("^export (\\w+)='([^']*)'$",
                                             QRegularExpression::MultilineOption);
        for (auto m = line.globalMatch(QString::fromLocal8Bit(file.readAll())); m.hasNext();) {
            const auto match = m.next();
            env_[match.captured(1)] = match.captured(2);
        }
        for (const char* module : {"module-filter-heuristics", "module-filter-apply"}) {
            QProcess load;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const auto& [name, value] : env_)
                env.insert(name, value);
            load.setProcessEnvironment(env);
            load.start("pactl", {"load-module", module});
            EXPECT_TRUE(load.waitForFinished(10000) && load.exitCode() == 0)
                << module << ": " << load.readAllStandardError().toStdString();
        }
    }
    ~ServerWithCanceller() { QProcess::execute(dir_.filePath("cleanup.d/pulse"), {}); }
    const std::map<QString, QString>& Environment() const { return env_; }

private:
    QTemporaryDir dir_;
    std::map<QString, QString> env_;
};

TEST(EchoCancellationServer, MovesBothStreamsOntoTheCanceller) {
    if (!test::SoundServerAvailable()) GTEST_SKIP() << "needs the sound server tools";
    const ServerWithCanceller server;
    ASSERT_FALSE(server.Environment().empty());
    RunChild("moved", server.Environment());
}

} // namespace
} // namespace vorela::wave
