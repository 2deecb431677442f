// Tests that use the private sound server started by scripts/test (scripts/testenv/pulse.sh):
// its "speaker" is the default sink, whatever is played into its "micfeed" sink is what the
// default source "mic" records. Helpers to make tones, to listen to the speaker, to talk into
// the microphone, to measure what came out, and to code GSM 6.10 independently of our coders.
//
// Everything waits by spinning the event loop with a deadline; nothing sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class QProcess;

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

// Set by scripts/test; tests that need the server skip without it.
bool SoundServerAvailable();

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
    Samples Stop();

private:
    int rate_;
    std::string source_;
    std::unique_ptr<QProcess> process_;
};

// Plays samples into the microphone (the "micfeed" sink) until done or destroyed.
class Talker {
public:
    Talker(const Samples& samples, int rate);
    ~Talker();
    bool Running() const;

private:
    std::unique_ptr<QProcess> process_;
};

// GSM 6.10 in 65-byte blocks through sox, the independent coder.
std::vector<std::uint8_t> SoxEncodeGsm(const Samples& samples);
Samples SoxDecodeGsm(const std::vector<std::uint8_t>& blocks);

} // namespace vorela::test
