// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/spin.h"

namespace vorela::test {

namespace {

// Makes, records, plays and measures 16-bit mono sound for tests, and steers the sound server they
// run against. Samples come from Tone or from a recording and go into the measuring functions,
// which work on plain vectors and need no server. All contact with the server goes through child
// processes: parec records, pacat plays, pactl queries and changes the server, and each is waited
// for with SpinUntil. The fixture takes a file lock so that tests sharing one server run in turn.
// PrivateSoundServer instead starts a server of its own and points the environment at it; sox
// serves as an independent GSM coder.
constexpr auto ToolTimeout = std::chrono::seconds(30);

QStringList RawArgs(int rate, int latencyMs) {
    return {"--raw", "--format=s16le", QString("--rate=%1").arg(rate), "--channels=1",
            QString("--latency-msec=%1").arg(latencyMs)};
}

// An odd last byte is dropped: 5 bytes give 2 samples, and only 4 bytes are copied.
Samples FromBytes(const QByteArray& bytes) {
    Samples samples(static_cast<std::size_t>(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a tool to its end; its exit status and its error output go into the test's failure.
bool RunTool(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    const bool ended =
        SpinUntil([&] { return process.state() == QProcess::NotRunning; }, ToolTimeout);
    // A tool that overran the timeout is killed and waited for, so that its error output can be
    // read and no running process is destroyed with the QProcess.
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    const bool ok =
        ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    EXPECT_TRUE(ok) << program.toStdString()
                    << " failed: " << process.readAllStandardError().toStdString();
    return ok;
}

// RIFF fields are little-endian, so the low byte goes first whatever the host's order: 1625
// (0x0659) becomes 59 06.
void PutU16(QByteArray& out, std::uint16_t v) {
    out.append(static_cast<char>(v & 0xFF)).append(static_cast<char>(v >> 8));
}
void PutU32(QByteArray& out, std::uint32_t v) {
    PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

// Asks politely first and kills only when the process has not ended in time. On return it has been
// waited for, so whatever it wrote can be read.
void StopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!SpinUntil([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace

// The length is cut to whole samples. The amplitude is the peak and must stay within 32767 to fit
// a sample. At 8000 Hz a 1000 Hz tone repeats every 8 samples.
Samples Tone(double hz, double seconds, int rate, double amplitude) {
    Samples samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return samples;
}

// Summed in double, as the squares of loud samples would soon overflow an int. Empty input gives 0
// rather than a division by zero.
double Rms(const Samples& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (std::int16_t s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / samples.size());
}

// Returns the longest unbroken run of windows louder than the threshold; length decides, not
// loudness, and the earlier of two equal runs wins. Windows are 10 ms, 80 samples at 8000 Hz, and
// a partial window at the end is not looked at. With no loud window the result is empty.
Samples LoudestStretch(const Samples& samples, int rate, double threshold) {
    const auto window = static_cast<std::size_t>(rate / 100);
    std::size_t bestStart = 0, bestLength = 0, start = 0, length = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        Samples part(samples.begin() + at, samples.begin() + at + window);
        if (Rms(part) > threshold) {
            if (length == 0) start = at;
            length += window;
            if (length > bestLength) bestStart = start, bestLength = length;
        } else {
            length = 0;
        }
    }
    return Samples(samples.begin() + bestStart, samples.begin() + bestStart + bestLength);
}

// One character per 10 ms window, '#' above the threshold and '.' otherwise, so a failure message
// can show where the sound has gaps.
std::string LoudnessMap(const Samples& samples, int rate, double threshold) {
    const auto window = static_cast<std::size_t>(rate / 100);
    std::string map;
    for (std::size_t at = 0; at + window <= samples.size(); at += window)
        map += Rms(Samples(samples.begin() + at, samples.begin() + at + window)) > threshold ? '#'
                                                                                             : '.';
    return map;
}

double LoudSeconds(const Samples& samples, int rate, double threshold) {
    const std::string map = LoudnessMap(samples, rate, threshold);
    return std::count(map.begin(), map.end(), '#') * 0.01;
}

// Averages over the whole span from first to last crossing, so a gap in the sound lowers the
// result; ToneHz is the one that leaves gaps out. Silence, or fewer than two crossings, gives 0.
double ToneFrequency(const Samples& samples, int rate) {
    // Upward zero crossings, each armed by a dip well below zero so that noise near zero does
    // not count twice; positions interpolated between samples.
    const double hysteresis = 0.1 * Rms(samples);
    bool armed = false;
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i] < -hysteresis) armed = true;
        if (armed && samples[i - 1] < 0 && samples[i] >= 0) {
            // The straight line between the two samples gives the fraction: from -30 to 10 the
            // crossing lies 30/40, or 0.75, of a sample after the first. The sign test above keeps
            // the divisor positive.
            const double at = (i - 1) + double(-samples[i - 1]) / (samples[i] - samples[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
            armed = false;
        }
    }
    if (crossings < 2) return 0;
    // One period fewer than crossings: crossings at 10, 18 and 26 at 8000 Hz give 2 * 8000 / 16 =
    // 1000 Hz.
    return (crossings - 1) * rate / (last - first);
}

double ToneHz(const Samples& samples, int rate) {
    // Upward zero crossings as in ToneFrequency, and the periods between neighbours.
    const double hysteresis = 0.1 * Rms(samples);
    bool armed = false;
    double last = -1;
    std::vector<double> periods;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i] < -hysteresis) armed = true;
        if (armed && samples[i - 1] < 0 && samples[i] >= 0) {
            const double at = (i - 1) + double(-samples[i - 1]) / (samples[i] - samples[i - 1]);
            // The first crossing has no neighbour before it and only sets the starting point.
            if (last >= 0) periods.push_back(at - last);
            last = at;
            armed = false;
        }
    }
    // Ten periods take eleven crossings; with fewer, the median is not trusted and the answer is
    // 0.
    if (periods.size() < 10) return 0;
    // Near the median, the mean: coarse samples (8-bit sound) put single periods a fraction of
    // a sample off either way, which only the mean evens out.
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    const double median = periods[periods.size() / 2];
    double sum = 0;
    int near = 0;
    for (double p : periods) {
        // Drops periods stretched by a gap or split by a click. With a median of 8 samples, those
        // from 6.4 to 10 count. The median always passes its own test, so near is at least 1 at
        // the division below.
        if (p < 0.8 * median || p > 1.25 * median) continue;
        sum += p;
        ++near;
    }
    return rate / (sum / near);
}

// Looks at the environment only; it does not try to reach the server.
bool SoundServerAvailable() {
    return !qEnvironmentVariableIsEmpty("PULSE_SERVER");
}

// Overwrites the usual sound variables with their PipeWire counterparts, so that later code and
// child processes need not know which server was chosen. Any other choice leaves the environment
// alone.
void ChooseSoundServer() {
    if (qgetenv("VORELA_SOUND_SERVER") != "pipewire") return;
    const char* const swapped[][2] = {
        {"PULSE_SERVER", "VORELA_PIPEWIRE_PULSE_SERVER"},
        {"PULSE_RUNTIME_PATH", "VORELA_PIPEWIRE_PULSE_RUNTIME_PATH"},
        {"PULSE_CLIENTCONFIG", "VORELA_PIPEWIRE_PULSE_CLIENTCONFIG"},
        {"PULSE_COOKIE", "VORELA_PIPEWIRE_PULSE_COOKIE"},
        {"VORELA_SOUND_LOCK", "VORELA_PIPEWIRE_SOUND_LOCK"},
        {"PIPEWIRE_RUNTIME_DIR", "VORELA_PIPEWIRE_RUNTIME_DIR"},
    };
    for (const auto& [name, from] : swapped) {
        const QByteArray value = qgetenv(from);
        // A counterpart that is missing or empty removes the variable, so no setting of the other
        // server lingers. If the server address itself is missing, SoundServerAvailable turns
        // false and the fixture skips its tests.
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
}

void SoundServerTest::SetUp() {
    if (!SoundServerAvailable())
        GTEST_SKIP() << "no sound server: PULSE_SERVER is not set (scripts/test starts one)";
    const QByteArray lockPath = qgetenv("VORELA_SOUND_LOCK");
    if (lockPath.isEmpty()) return;
    // The lock belongs to the open file, so a child process that inherited the descriptor could
    // hold it past TearDown; O_CLOEXEC prevents that.
    lock_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0) << "cannot open " << lockPath.constData();
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0); // held until TearDown
}

void SoundServerTest::TearDown() {
    // Closing the descriptor releases the lock.
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

Listener::Listener(int rate, std::string source)
    : rate_(rate), source_(std::move(source)), process_(std::make_unique<QProcess>()) {}

Listener::~Listener() {
    StopProcess(*process_);
}

// Returns once sound is really arriving, so a test can start its source afterwards without losing
// the beginning. False means that nothing came in time.
bool Listener::Start() {
    QStringList args = RawArgs(rate_, 20);
    args << QString("--device=%1").arg(QString::fromStdString(source_));
    process_->start("parec", args);
    // A twentieth of a second at two bytes per sample: 800 bytes at 8000 Hz. They stay buffered
    // and are part of what Stop returns.
    const qint64 someSound = rate_ * 2 / 20;
    return SpinUntil([&] { return process_->bytesAvailable() >= someSound; });
}

// Counts bytes, two to a sample.
qint64 Listener::Available() const {
    return process_->bytesAvailable();
}

// The recorder is ended before reading, so the result holds everything it delivered since Start,
// including any silence before the sound.
Samples Listener::Stop() {
    StopProcess(*process_);
    return FromBytes(process_->readAllStandardOutput());
}

Talker::Talker(const Samples& samples, int rate, const std::string& feed)
    : process_(std::make_unique<QProcess>()) {
    // A generous cushion: on a busy machine the talker must not stutter, or the gaps would
    // look like sound lost in the device under test.
    QStringList args = RawArgs(rate, 250);
    args << QString("--device=%1").arg(QString::fromStdString(feed));
    process_->start("pacat", args);
    process_->write(reinterpret_cast<const char*>(samples.data()),
                    static_cast<qint64>(samples.size()) * 2);
    // The channel closes only after the queued samples are written; pacat then sees the end of its
    // input and can finish by itself.
    process_->closeWriteChannel();
}

Talker::~Talker() {
    StopProcess(*process_);
}

bool Talker::Running() const {
    // A process still starting counts as running.
    return process_->state() != QProcess::NotRunning;
}

// A failure is also recorded in the running test, so callers may ignore the result. The output,
// when wanted, is handed over even if the command failed.
bool Pactl(const QStringList& args, QByteArray* output) {
    QProcess process;
    process.start("pactl", args);
    const bool ended =
        SpinUntil([&] { return process.state() == QProcess::NotRunning; }, ToolTimeout);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    const bool ok =
        ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    EXPECT_TRUE(ok) << "pactl " << args.join(' ').toStdString()
                    << " failed: " << process.readAllStandardError().toStdString();
    if (output) *output = process.readAllStandardOutput();
    return ok;
}

namespace {

// Empty both when nothing is listed and when pactl fails; in the second case Pactl has already
// recorded the failure.
QJsonArray PactlList(const QString& what) {
    QByteArray output;
    if (!Pactl({"-f", "json", "list", what}, &output)) return {};
    return QJsonDocument::fromJson(output).array();
}

std::string Text(const QJsonValue& value) {
    return value.toString().toStdString();
}

// `what` is "sink-inputs" or "source-outputs"; `deviceKey` and `devices` name where they run.
std::vector<ServerStream> OwnStreams(const QString& what, const QString& deviceKey,
                                     const QString& devices) {
    // Streams name their device by index only, so the indexes are first mapped to names.
    std::map<int, std::string> names;
    for (const QJsonValue d : PactlList(devices))
        names[d["index"].toInt()] = Text(d["name"]);
    std::vector<ServerStream> own;
    for (const QJsonValue s : PactlList(what)) {
        const QJsonObject props = s["properties"].toObject();
        // Keeps only streams opened by this very process, not those of the parec and pacat
        // children. A stream without the property reads as 0 and never matches.
        if (props["application.process.id"].toString().toLongLong() != getpid()) continue;
        ServerStream stream{names[s[deviceKey].toInt()], {}};
        for (auto it = props.begin(); it != props.end(); ++it)
            stream.properties[it.key().toStdString()] = Text(it.value());
        own.push_back(stream);
    }
    return own;
}

bool HasSource(const std::string& name) {
    for (const QJsonValue d : PactlList("sources"))
        if (Text(d["name"]) == name) return true;
    return false;
}

} // namespace

// A missing property and an empty one look the same.
std::string ServerStream::Property(const std::string& key) const {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::string ServerStream::Describe() const {
    std::string text = "on " + device + ":";
    for (const auto& [key, value] : properties)
        text.append(" ").append(key).append("=").append(value);
    return text;
}

std::vector<ServerStream> OwnPlaybackStreams() {
    return OwnStreams("sink-inputs", "sink", "sinks");
}

std::vector<ServerStream> OwnCaptureStreams() {
    return OwnStreams("source-outputs", "source", "sources");
}

// Builds a source out of two modules: for "mic", a null sink "micfeed" and a source "mic" that
// takes its sound from "micfeed.monitor". What a Talker plays into "micfeed" can then be recorded
// from "mic".
Microphone::Microphone(std::string name) : name_(std::move(name)) {
    // A source that already exists is used as it is. No module is noted, so Remove leaves it in
    // place.
    if (HasSource(name_)) {
        ready_ = true;
        return;
    }
    const QString source = QString::fromStdString(name_), feed = source + "feed";
    for (const QStringList& module :
         {QStringList{"load-module", "module-null-sink", "sink_name=" + feed,
                      "sink_properties=device.description=" + feed},
          QStringList{"load-module", "module-remap-source", "source_name=" + source,
                      "master=" + feed + ".monitor",
                      "source_properties=device.description=" + source}}) {
        QByteArray index;
        // If the second module fails, the first is already noted and the destructor unloads it.
        if (!Pactl(module, &index)) return;
        modules_.push_back(index.trimmed().toStdString());
    }
    ready_ = SpinUntil([&] { return HasSource(name_); });
}

Microphone::~Microphone() {
    Remove();
}

bool Microphone::Remove() {
    // The last loaded goes first: a module may stand on one loaded before it.
    std::for_each(modules_.rbegin(), modules_.rend(), [](const std::string& module) {
        Pactl({"unload-module", QString::fromStdString(module)});
    });
    // Read before the list is cleared. Clearing makes a second call, such as the destructor's
    // after an explicit Remove, do nothing and return false.
    const bool removed = !modules_.empty();
    modules_.clear();
    return removed && SpinUntil([&] { return !HasSource(name_); });
}

PrivateSoundServer::PrivateSoundServer() : dir_(std::make_unique<QTemporaryDir>()) {
    QProcess start;
    // Puts both output streams of the script into the failure message.
    start.setProcessChannelMode(QProcess::MergedChannels);
    start.start("bash", {VORELA_SOURCE_DIR "/scripts/testenv/pulse.sh", dir_->path()});
    if (!SpinUntil([&] { return start.state() == QProcess::NotRunning; }, ToolTimeout) ||
        start.exitCode() != 0) {
        ADD_FAILURE() << "pulse.sh failed: " << start.readAll().toStdString();
        return;
    }
    QFile file(dir_->filePath("env.d/pulse"));
    file.open(QIODevice::ReadOnly);
    // Takes lines of the form export NAME='value'; the multiline option lets ^ and $ match at each
    // line.
    static const QRegularExpression line("^export (\\w+)='([^']*)'$",
                                         QRegularExpression::MultilineOption);
    for (auto m = line.globalMatch(QString::fromLocal8Bit(file.readAll())); m.hasNext();) {
        const auto match = m.next();
        environment_[match.captured(1)] = match.captured(2);
    }
    // The server is the first process the script started.
    pid_ = ReadFile(dir_->filePath("pulse/pids")).split('\n').value(0).trimmed().toLong();
    // Without a usable process number the server could not be paused or killed, so the environment
    // is emptied as well and Use changes nothing.
    if (pid_ <= 0) environment_.clear();
}

PrivateSoundServer::~PrivateSoundServer() {
    // A stopped process does not act on a request to end until it continues, so this comes before
    // the cleanup script.
    Resume();
    QProcess::execute(dir_->filePath("cleanup.d/pulse"), {});
    for (const auto& [name, value] : saved_) {
        // No saved value means the variable was not set before Use, which differs from being set
        // but empty.
        if (value)
            qputenv(name.toLocal8Bit().constData(), *value);
        else
            qunsetenv(name.toLocal8Bit().constData());
    }
}

void PrivateSoundServer::Use() {
    for (const auto& [name, value] : environment_) {
        const QByteArray key = name.toLocal8Bit();
        // Only the first call saves; a second would otherwise save this server's own values as the
        // ones to restore.
        if (!saved_.count(name))
            saved_[name] = qEnvironmentVariableIsSet(key.constData())
                               ? std::optional<QByteArray>(qgetenv(key.constData()))
                               : std::nullopt;
        qputenv(key.constData(), value.toLocal8Bit());
    }
}

void PrivateSoundServer::Pause() {
    // The check matters: kill with 0 would signal the test's own process group, and with -1 every
    // process it may signal. A stopped server keeps its connections open but answers nothing.
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGSTOP);
}

void PrivateSoundServer::Resume() {
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGCONT);
}

void PrivateSoundServer::Kill() {
    // Works on a paused server too. Clients see their connections close, unlike after Pause.
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    pid_ = 0; // gone: its number may soon name another process
}

// pactl ends the name with a newline, which is trimmed. Empty when the command fails.
std::string DefaultSource() {
    QByteArray name;
    Pactl({"get-default-source"}, &name);
    return name.trimmed().toStdString();
}

// Changes the setting for the whole server; a test that must restore it reads DefaultSource first.
bool SetDefaultSource(const std::string& name) {
    return Pactl({"set-default-source", QString::fromStdString(name)});
}

// The samples must be at 8000 Hz. Returns bare GSM blocks of 65 bytes, each holding 320 samples,
// without the WAV header.
std::vector<std::uint8_t> SoxEncodeGsm(const Samples& samples) {
    QTemporaryDir dir;
    const QString raw = dir.filePath("in.raw"), wav = dir.filePath("out.wav");
    WriteFile(raw, QByteArray(reinterpret_cast<const char*>(samples.data()),
                              static_cast<qsizetype>(samples.size() * 2)));
    if (!RunTool("sox", {"-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1",
                         raw, "-t", "wav", "-e", "gsm-full-rate", wav}))
        return {};
    // Chunks start after the 12 bytes of RIFF header. With a 20-byte fmt and a 4-byte fact chunk,
    // the walk goes from 12 to 40 to 52, where "data" stands.
    const QByteArray file = ReadFile(wav);
    // Walk the chunks to "data".
    for (qsizetype at = 12; at + 8 <= file.size();) {
        std::uint32_t size;
        std::memcpy(&size, file.constData() + at + 4, 4);
        if (file.mid(at, 4) == "data") {
            QByteArray data = file.mid(at + 8, size);
            // Keeps whole blocks only: 200 bytes become 195.
            data.truncate(data.size() - data.size() % 65);
            return std::vector<std::uint8_t>(data.begin(), data.end());
        }
        // Chunks are padded to even length, and the padding byte is not counted in the size.
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "sox wrote no data chunk";
    return {};
}

Samples SoxDecodeGsm(const std::vector<std::uint8_t>& blocks) {
    // An incomplete last block is left out.
    const auto count = static_cast<std::uint32_t>(blocks.size() / 65);
    const std::uint32_t dataBytes = count * 65;
    // The classic 60-byte header: RIFF, a 20-byte fmt chunk, fact, data.
    QByteArray wav("RIFF");
    // Everything after this field: "WAVE", the fmt, fact and data headers with their contents, the
    // sound and its padding. Three blocks give 4 + 28 + 12 + 8 + 195 + 1 = 248.
    PutU32(wav, 4 + 28 + 12 + 8 + dataBytes + (dataBytes & 1));
    wav.append("WAVEfmt ");
    PutU32(wav, 20);
    PutU16(wav, 49);   // GSM 6.10
    PutU16(wav, 1);    // mono
    PutU32(wav, 8000); // samples per second
    // 8000 / 320 is 25 blocks a second, of 65 bytes each.
    PutU32(wav, 1625); // bytes per second
    PutU16(wav, 65);   // block align
    PutU16(wav, 0);    // bits per sample
    PutU16(wav, 2);    // extra bytes
    PutU16(wav, 320);  // samples per block
    wav.append("fact");
    PutU32(wav, 4);
    // The decoded length in samples, 960 for three blocks.
    PutU32(wav, count * 320);
    wav.append("data");
    // The padding byte is counted in the RIFF size but not here.
    PutU32(wav, dataBytes);
    wav.append(reinterpret_cast<const char*>(blocks.data()), dataBytes);
    if (dataBytes & 1) wav.append('\0');

    QTemporaryDir dir;
    const QString in = dir.filePath("in.wav"), out = dir.filePath("out.raw");
    WriteFile(in, wav);
    if (!RunTool("sox", {in, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", out}))
        return {};
    return FromBytes(ReadFile(out));
}

} // namespace vorela::test
