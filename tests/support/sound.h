// SPDX-License-Identifier: GPL-3.0-or-later
// Tests that use the private sound server started by scripts/test (scripts/testenv/pulse.sh):
// its "speaker" is the default sink, whatever is played into its "micfeed" sink is what the
// default source "mic" records. Helpers to make tones, to listen to the speaker, to talk into
// the microphone, to measure what came out, and to code GSM 6.10 independently of our coders.
//
// Everything waits by spinning the event loop with a deadline; nothing sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QStringList>

class QProcess;
class QTemporaryDir;

namespace vorela::test {

using Samples = std::vector<std::int16_t>;

// A sine tone, 16-bit signed mono.
Samples Tone(double hz, double seconds, int rate, double amplitude = 8000);

// Root mean square of the samples.
double Rms(const Samples& samples);

// The longest stretch whose 10 ms windows are all louder than `threshold` RMS.
Samples LoudestStretch(const Samples& samples, int rate, double threshold = 300);

// How long the sound is louder than `threshold` RMS, in 10 ms windows, gaps not counted.
double LoudSeconds(const Samples& samples, int rate, double threshold = 300);

// One character per 10 ms window, '#' louder than `threshold` RMS, '.' quieter: for messages.
std::string LoudnessMap(const Samples& samples, int rate, double threshold = 300);

// The frequency of a pure tone, from its zero crossings.
double ToneFrequency(const Samples& samples, int rate);

// The frequency of a tone that may have glitches: from the periods between its upward zero
// crossings near their median (0 for fewer than ten periods), so that a gap or a phase jump (a
// buffer the drop rule took out, a server that ran late on a busy machine) spoils only the
// period it falls in, where ToneFrequency spreads it over the whole.
double ToneHz(const Samples& samples, int rate);

// Set by scripts/test; tests that need the server skip without it.
bool SoundServerAvailable();

// The same tests run against either of the suite's sound servers (scripts/testenv): with
// VORELA_SOUND_SERVER=pipewire in its environment, the test program takes PipeWire's pulse
// server (the VORELA_PIPEWIRE_* variables) in place of PulseAudio, or none when it was not
// started. Called by the test program's main before anything reaches a server.
void ChooseSoundServer();

// Base for tests that need the sound server: skips without it, and holds the server's test
// lock for the test's whole run so that no other test process plays into the same speaker
// or microphone meanwhile.
class SoundServerTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    int lock_ = -1;
};

// Records a source of the sound server (by default the speaker's monitor) as 16-bit mono.
class Listener {
public:
    explicit Listener(int rate = 8000, std::string source = "speaker.monitor");
    ~Listener();
    // True once sound is flowing (the recorder is up and delivers).
    bool Start();
    // Bytes recorded so far.
    qint64 Available() const;
    Samples Stop();

private:
    int rate_;
    std::string source_;
    std::unique_ptr<QProcess> process_;
};

// Plays samples into a microphone (by default "micfeed", which feeds "mic") until done or
// destroyed.
class Talker {
public:
    Talker(const Samples& samples, int rate, const std::string& feed = "micfeed");
    ~Talker();
    bool Running() const;

private:
    std::unique_ptr<QProcess> process_;
};

// Runs pactl against the server with `args` to its end; false (and a test failure naming its
// error output) when it fails. Its standard output goes to `output` when given.
bool Pactl(const QStringList& args, QByteArray* output = nullptr);

// A stream of this process as the sound server lists it.
struct ServerStream {
    std::string device; // the sink or source it runs on, by name
    std::map<std::string, std::string> properties;

    std::string Property(const std::string& key) const;
    std::string Describe() const;
};
// This process's playback streams ("sink-inputs") and capture streams ("source-outputs").
std::vector<ServerStream> OwnPlaybackStreams();
std::vector<ServerStream> OwnCaptureStreams();

// A microphone on the server: NAME records what is played into the sink NAMEfeed. Made here
// unless the server has a source of that name already (the suite's servers have "mic" and
// "mic2"); what was made here goes on Remove(), as a device that is unplugged, or at the end.
class Microphone {
public:
    explicit Microphone(std::string name);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    bool Ready() const { return ready_; }
    // True once the source is gone from the server.
    bool Remove();

private:
    std::string name_;
    std::vector<std::string> modules_; // loaded here, to unload
    bool ready_ = false;
};

// A sound server of the test's own, made like the suite's (scripts/testenv/pulse.sh), for tests
// that pause or kill it. Use() points this process, the real wave driver's next connection and
// the tools tests start, at it; the environment goes back when the object goes, and the server
// is stopped.
class PrivateSoundServer {
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool Ready() const { return !environment_.empty(); }
    // What clients need to reach it (PULSE_SERVER and friends).
    const std::map<QString, QString>& Environment() const { return environment_; }
    void Use();
    // Stops the server's process as a hung server would be (SIGSTOP), and lets it go on.
    void Pause();
    void Resume();
    // Ends the server at once, as a crash would (SIGKILL).
    void Kill();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::map<QString, QString> environment_;
    std::map<QString, std::optional<QByteArray>> saved_; // what Use() replaced
    long pid_ = 0;
};

// The server's default source, by name, and making another one the default.
std::string DefaultSource();
bool SetDefaultSource(const std::string& name);

// GSM 6.10 in 65-byte blocks through sox, the independent coder.
std::vector<std::uint8_t> SoxEncodeGsm(const Samples& samples);
Samples SoxDecodeGsm(const std::vector<std::uint8_t>& blocks);

} // namespace vorela::test
