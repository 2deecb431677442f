// The voice path: while a call is up, every capture buffer leaves as one datagram and every
// audio datagram that arrives is played.
//
//   microphone → Recorder (TACMIn) → RecorderBufferFull → [Mute, drop rule] → VoiceUdp → peer
//   peer → VoiceUdp → VoiceDataReceived → ReceiveAudio → [drop rule] → Player (TACMOut) → speaker
//
// The devices are opened in the call's coded format; nothing in an audio datagram names the
// format, so each side plays what arrives in its own. There is no queue of our own in either
// direction: a buffer is sent in the handler that receives it, and a datagram goes to the
// Player at once.
//
// Runs on the UI thread: RecorderBufferFull inside the Recorder's handling of a device notice,
// ReceiveAudio inside the voice endpoint's handling of a datagram, SwitchAudio inside call
// control. A send that waits for a name lookup, and the modal format chooser, let other
// handlers run meanwhile, the end of the call among them.
#include <algorithm>
#include <memory>

#include "audio/audioerror.h"
#include "audio/codecprofiles.h"
#include "audio/soundconverter.h"
#include "telephone/belmora.h"
#include "telephone/controltext.h"
#include "telephone/syncdraw.h"

namespace vorela {

namespace {

// Every capture buffer stays within what the voice endpoint sends in one datagram.
constexpr std::uint32_t MaxCaptureBuffer = 1900;
// The capture buffer never takes the control datagram's size: a buffer that would is made
// one GSM block longer.
constexpr std::uint32_t ControlSizeStepAside = 65;

// The playback level is carried on a 0..100 scale; the device's is 16 bits per channel.
constexpr std::int32_t VolumeLevelStep = 655;

} // namespace

void TBelmora::SwitchAudio(bool on) {
    if (!on) NoResponseTimer->SetEnabled(false);
    if (on && AudioActive) return;
    if (on) {
        AudioActive = true;
        try {
            OpenAudioDevices();
        } catch (...) {
            // A start that fails has reported itself (or, for the chooser, stays silent); the
            // call goes on without sound.
        }
    } else {
        CloseAudioDevices();
        AudioActive = false;
    }
}

void TBelmora::OpenAudioDevices() {
    TCodecFormat block{};
    if (User_Chosen_Codec) {
        // The convertor belongs to the telephone from here on, whatever the outcome.
        auto* convertor = new TACMConvertor(this);
        bool chosen = false;
        try {
            chosen = convertor->ChooseFormat(block, false);
        } catch (...) {
            AudioActive = false;
            throw;
        }
        if (!chosen) {
            AudioActive = false;
            return;
        }
        // The dialog is modal but the loop runs on: the call may have ended (or the path been
        // switched off) while it was open. Opening the microphone now would stream to a peer
        // that has hung up, with AudioActive false and nothing left to close it.
        if (!AudioActive) return;
    } else if (auto profile = CodecProfile(Connection)) {
        block = *profile;
    } else {
        // A connection kind adopted from a peer may name no profile at all (a digit 6..9). It
        // is refused as a playback device refuses a format it cannot play: no device is ever
        // opened with an unset format.
        AudioActive = false;
        CloseAudioDevices();
        Report(OnDeviceOpenError,
               ErrorMessage(ErrorTable::Wave, "WaveOutOpen", wave::WAVERR_BADFORMAT));
        return;
    }

    SizeCaptureBuffers(block.format);

    try {
        Player->Open(block);
        Recorder->Open(block);
        if (OnAudioDeviceOpen) OnAudioDeviceOpen(this, "soundstart");
    } catch (const std::exception& error) {
        AudioActive = false;
        Recorder->Close();
        Player->Close();
        Report(OnDeviceOpenError, MessageOf(error));
    }
}

void TBelmora::SizeCaptureBuffers(const wave::WAVEFORMATEX& format) {
    // About a twentieth of a second of sound per buffer, and so per datagram; at least two
    // coded blocks; never more than one datagram carries; never the control datagram's size.
    // The Recorder is closed here, so it takes every size written.
    Recorder->SetBufferSize(format.nAvgBytesPerSec / static_cast<std::uint32_t>(PacketsPerSecond));
    if (Recorder->BufferSize() <= format.nBlockAlign)
        Recorder->SetBufferSize(2u * format.nBlockAlign);
    if (Recorder->BufferSize() > MaxCaptureBuffer) Recorder->SetBufferSize(MaxCaptureBuffer);
    if (Recorder->BufferSize() == static_cast<std::uint32_t>(ControlPacketSize))
        Recorder->SetBufferSize(static_cast<std::uint32_t>(ControlPacketSize) +
                                ControlSizeStepAside);
}

void TBelmora::CloseAudioDevices() {
    Recorder->Close();
    Player->Close();
}

bool TBelmora::PassesSync() {
    // Drawn whether or not the rule is on, so the sequence does not depend on the setting.
    const int r = DrawSync();
    return r > SyncDropLimit || !Auto_synchronise;
}

void TBelmora::RecorderBufferFull(TObject*, const void* data, int size) {
    // The bytes are the Recorder's only during this call.
    TMemoryStream stream(data, static_cast<std::size_t>(std::max(size, 0)));
    if (Mute) return;
    if (PassesSync()) VoiceUdp->SendFromStream(stream);
}

void TBelmora::ReceiveAudio(const void* data, int size) {
    // The Player ignores what arrives while it is closed.
    if (PassesSync()) Player->Play(data, size);
}

void TBelmora::SetVolume(std::int32_t value) {
    // The playback level only exists while the voice path runs; a value written while it is
    // off is not remembered.
    if (!AudioActive) return;
    value = std::clamp(value, 0, 100);
    const std::uint32_t level =
        value == 0 ? 0u : static_cast<std::uint32_t>(value * VolumeLevelStep - 1);
    StoredVolume = value;
    // Left channel in the low half, right in the high half. A device that refuses keeps its
    // level; the reader then says so.
    wave::waveOutSetVolume(Player->DeviceHandle(), level * 0x10001u);
}

std::int32_t TBelmora::Volume() const {
    if (!AudioActive) return StoredVolume;
    std::uint32_t word = 0;
    if (wave::waveOutGetVolume(Player->DeviceHandle(), &word) != wave::MMSYSERR_NOERROR) return 0;
    return static_cast<std::int32_t>((word >> 16) / VolumeLevelStep);
}

} // namespace vorela
