// SPDX-License-Identifier: GPL-3.0-or-later
// A received audio datagram on its way to the speaker, in every format a call can play:
//
//   datagram bytes --TACMOut::Play--> buffer --waveOutWrite--> device --DecodeBuffer--> PCM
//                                                                 \--MM_WOM_DONE--> released
//
// The playback component runs over the scripted wave driver, and what the device is given is
// decoded by the coder the real driver would open for that format, buffer by buffer, as the
// real driver does. Whatever the bytes and their number, every buffer is copied whole, decodes
// to the sound of its whole blocks, and is released once played or closed, with no error. The
// same bytes then go through the device's playout, pulled as a sound server pulls.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <memory>

#include "audio/codecprofiles.h"
#include "audio/soundout.h"
#include "doubles/recording_dialogs.h"
#include "doubles/scripted_wave_driver.h"
#include "fuzz/targets.h"
#include "platform/application.h"
#include "platform/wave/coder.h"
#include "voice/playout.h"

namespace vorela::fuzz {

namespace {

using namespace wave;

// The formats a received datagram can be played in; the two others have no coder here and
// are refused when the device opens.
constexpr Tverbinding PlayedKinds[] = {Tverbinding::PCM8, Tverbinding::PCM11, Tverbinding::PCM22,
                                       Tverbinding::GSM610};

// The scripted driver and recording dialogs in place for one play-through, and gone after it.
class Stage {
public:
    Stage() : previousDialogs_(Application::Instance().InstalledDialogs()) {
        InstallWaveDriver(&driver);
        Application::Instance().SetDialogs(&dialogs);
    }
    ~Stage() {
        InstallWaveDriver(nullptr);
        Application::Instance().SetDialogs(previousDialogs_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    ScriptedWaveDriver driver;
    RecordingDialogs dialogs;

private:
    IDialogs* previousDialogs_;
};

// Hands every notice the driver posted to its component.
void DeliverNotices() {
    QCoreApplication::sendPostedEvents();
}

std::string CheckDecoded(Coder& coder, const std::vector<std::uint8_t>& buffer) {
    const std::vector<std::uint8_t> pcm = DecodeBuffer(coder, buffer.data(), buffer.size());
    const std::size_t blocks = buffer.size() / coder.BlockBytes();
    if (pcm.size() != blocks * coder.PcmBlockBytes()) return "decoded sound of the wrong length";
    if (coder.FormatTag() == WAVE_FORMAT_PCM) {
        if (!std::equal(pcm.begin(), pcm.end(), buffer.begin())) return "PCM changed on its way";
        return {};
    }
    // GSM 6.10 decodes to 13-bit samples scaled up to 16 bits: any other low bits mean a sample
    // was not written where the decoder put it.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
        if (pcm[i] & 0x07) return "decoded GSM sample with its low bits set";
    return {};
}

std::string PlayThrough(Tverbinding kind, const std::uint8_t* data, std::size_t size) {
    Stage stage;
    ScriptedWaveDriver& driver = stage.driver;
    const std::vector<std::uint8_t> datagram(data, data + size);
    {
        TACMOut out(nullptr);
        // One block held back, so the datagram passes the pre-roll and the streaming path.
        out.SetNumBuffers(1);
        out.Open(*CodecProfile(kind));
        const auto opens = driver.CallsOf(WaveCall::OutOpen);
        std::unique_ptr<Coder> coder =
            MakeCoder(reinterpret_cast<const WAVEFORMATEX*>(opens.at(0).format.data()));
        if (!coder) return "the device has no coder for the profile";

        out.Play(data, static_cast<int>(size));
        out.Play(data, static_cast<int>(size));
        if (size == 0) {
            if (!driver.Written().empty() || !out.Buffers().empty())
                return "an empty datagram reached the device";
            return {};
        }
        if (driver.Written() != std::vector<std::vector<std::uint8_t>>(2, datagram))
            return "the device was not given the datagram, twice";
        for (const auto& buffer : driver.Written())
            if (std::string fault = CheckDecoded(*coder, buffer); !fault.empty()) return fault;

        // One played, one still queued when the component closes.
        driver.FinishPlayback(1);
        DeliverNotices();
        if (out.Buffers().size() != 1) return "a played buffer was not released";
        out.Close();
        DeliverNotices();
        if (!out.Buffers().empty()) return "a buffer outlived the close";
    }
    DeliverNotices();
    if (driver.OpenPlaybackDevices() != 0) return "the device stayed open";
    if (!stage.dialogs.shown.empty()) return "an error escaped: " + stage.dialogs.shown[0].text;
    return {};
}

// The same datagram arriving three times, 40 ms apart, played through the device's playout as a
// sound server asks for sound (10 ms at a time), then drained: whatever the sound, the playout
// stays within its cap, and every buffer is finished once its sound has left, none before.
std::string PullThrough(Tverbinding kind, const std::uint8_t* data, std::size_t size) {
    Stage stage;
    ScriptedWaveDriver& driver = stage.driver;
    driver.pullPlayback = true;
    {
        TACMOut out(nullptr);
        out.SetNumBuffers(0); // the other play-through holds one back; here each plays at once
        out.Open(*CodecProfile(kind));
        voice::Playout* playout = driver.PlaybackPlayout();
        if (!playout) return "no playout behind a pulling device";
        const WAVEFORMATEX& format = out.WaveFormat().format;
        const std::size_t pull = format.nSamplesPerSec / 100;
        std::unique_ptr<Coder> coder = MakeCoder(&format);
        if (!coder) return "the device has no coder for the profile";
        // Frames of sound in each buffer (all are the datagram).
        const std::size_t frames =
            size / coder->BlockBytes() * coder->PcmBlockBytes() / coder->Pcm().BytesPerFrame();
        for (int k = 0; k < 3; ++k) {
            driver.clock += std::chrono::milliseconds(40);
            out.Play(data, static_cast<int>(size));
            for (int i = 0; i < 4; ++i) {
                driver.clock += std::chrono::milliseconds(10);
                if (driver.Pull(pull).size() != pull * format.nChannels)
                    return "a pull was not filled";
                if (playout->Level() > playout->Cap()) return "the playout passed its cap";
                if (playout->Consumed() + playout->Level() != playout->Pushed())
                    return "frames went missing in the playout";
                // What waits is the sound of the buffers the device still holds: all of it
                // but what already left the first of them.
                const std::size_t held = driver.PlaybackQueue().size() * frames;
                if (held < playout->Level())
                    return "a buffer was finished before its sound had left";
                if (held > 0 && held >= playout->Level() + frames)
                    return "a buffer was held after its sound had left";
            }
        }
        for (std::size_t drained = 0; playout->Level() > 0; drained += pull) {
            if (drained > playout->Cap() + pull) return "the playout never drained";
            driver.clock += std::chrono::milliseconds(10);
            driver.Pull(pull);
        }
        DeliverNotices();
        if (!out.Buffers().empty()) return "a buffer outlived its sound";
        out.Close();
        DeliverNotices();
    }
    if (!stage.dialogs.shown.empty()) return "an error escaped: " + stage.dialogs.shown[0].text;
    return {};
}

} // namespace

std::string FuzzPlayback(const std::uint8_t* data, std::size_t size) {
    // Nothing larger arrives in one datagram.
    size = std::min(size, LargestUdpPayload);
    for (Tverbinding kind : PlayedKinds) {
        std::string fault = PlayThrough(kind, data, size);
        if (fault.empty()) fault = PullThrough(kind, data, size);
        if (!fault.empty())
            return std::string(VerbindingNames[static_cast<std::size_t>(kind)]) + ": " + fault;
    }
    return {};
}

} // namespace vorela::fuzz
