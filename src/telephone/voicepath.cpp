// SPDX-License-Identifier: GPL-3.0-or-later
// The voice path: the sound devices of a call. Switched on, it settles the call's format, sizes
// the capture buffers and opens both devices in that format; switched off, it closes them.
//
//   SwitchAudio(True) → OpenAudioDevices ─┬ a hand-picked format: TACMConvertor::ChooseFormat
//                                         └ otherwise: CodecProfile(Connection)
//                     → SizeCaptureBuffers → Player->Open, Recorder->Open → OnAudioDeviceOpen
//   SwitchAudio(False) → CloseAudioDevices → Recorder->Close, Player->Close
//
// While the devices are open the voice port (voiceport.cpp) carries the sound:
//   microphone → Recorder → RecorderBufferFull → [Mute, drop rule, sealing] → VoiceUdp → peer
//   peer → VoiceUdp → VoiceDatagramReceived → [FromPeer, opening] → ReceiveAudio → [drop rule]
//        → Player
//
// The devices are opened in the call's coded format; nothing in an audio datagram names the
// format, so each side plays what arrives in its own. The telephone keeps no queue of its own
// in either direction: a buffer is sent in the handler that receives it, and a datagram goes to
// the Player at once. What waits does so in the Player's start-up cushion (its first
// NumBuffers buffers) and in the sound driver's playout (HACKING.md, "The voice pipeline").
//
// Runs on the UI thread, SwitchAudio inside call control. The modal format chooser lets other
// handlers run while it is open, the end of the call among them.
#include <algorithm>

#include "audio/audioerror.h"
#include "audio/codecprofiles.h"
#include "audio/soundconverter.h"
#include "platform/wave/coder.h"
#include "telephone/belmora.h"
#include "telephone/controltext.h"

namespace vorela {

namespace {

// Every capture buffer stays within what the voice endpoint sends in one datagram.
constexpr std::uint32_t MaxCaptureBuffer = 1900;
// The capture buffer never takes the control datagram's size: a buffer that would is made
// one GSM block longer.
constexpr std::uint32_t ControlSizeStepAside = wave::GsmBlockBytes;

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
        // The convertor serves this start's choice only, and goes when the start is done.
        TACMConvertor convertor(nullptr);
        bool chosen = false;
        try {
            chosen = convertor.ChooseFormat(block, false);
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
        const AnsiString message = MessageOf(error);
        Tell(CallChange::NoDevices); // before the box, which waits
        Report(OnDeviceOpenError, message);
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
    constexpr auto controlSize = static_cast<std::uint32_t>(ControlPacketSize);
    if (Recorder->BufferSize() == controlSize)
        Recorder->SetBufferSize(controlSize + ControlSizeStepAside);
}

void TBelmora::CloseAudioDevices() {
    Recorder->Close();
    Player->Close();
}

bool TBelmora::SoundFigures(wave::CaptureFigures* capture, wave::PlaybackFigures* playback,
                            double* captureBufferMs) const {
    if (!AudioActive || !Recorder->Active() || !Player->DeviceHandle()) return false;
    *capture = {};
    *playback = {};
    // A driver that knows nothing leaves the figures unknown; the call goes on all the same.
    wave::waveInGetFigures(Recorder->DeviceHandle(), capture);
    wave::waveOutGetFigures(Player->DeviceHandle(), playback);
    const auto& format = Recorder->WaveFormat().format;
    // A buffer carries whole blocks only: 81 bytes of GSM 6.10 hold one 65-byte block, 40 ms.
    const std::uint32_t align = std::max<std::uint32_t>(1, format.nBlockAlign);
    const std::uint32_t used = Recorder->BufferSize() / align * align;
    *captureBufferMs = format.nAvgBytesPerSec ? 1000.0 * used / format.nAvgBytesPerSec : 0.0;
    return true;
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
