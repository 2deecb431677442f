// The real wave driver: the default capture and playback devices of the sound server, through
// Qt Multimedia in push mode, with the coders between the open format and the device's PCM.
//
//   capture:  QAudioSource --PCM--> whole blocks --Coder::Encode--> queued WAVEHDR --MM_WIM_DATA-->
//   playback: WAVEHDR --Coder::Decode--> own queue (bounded) --bytesFree()--> QAudioSink
//             and MM_WOM_DONE as soon as a buffer's last sample went to the sink
//
// Everything runs on the UI thread: the calls come from the components, and the devices are
// served from short timers of their own. Handles are opaque numbers that are never reused, so
// a closed or made-up handle is always refused with MMSYSERR_INVALHANDLE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wave/wave.h"

namespace vorela::wave {

// The driver behind the wave calls when no other is installed. Lives until the process ends.
WaveDriver& RealWaveDriver();

// Whether the streams the real driver opens ask the sound server for its echo canceller (on by
// default). The request goes to the server with the process's connections to it, which are
// made once, so the switch is read at the driver's first open: set it before the first call
// starts. After that it stays as it is, and a call that would change it returns false. Nothing
// else in the process may start a Qt audio stream before the driver's first open, or the
// streams' connection is made without the request.
bool SetEchoCancellation(bool on);
bool EchoCancellation();

// At most this much sound waits in a playback device's own queue; a write that would pass it
// finishes the oldest waiting buffers unplayed. Well above the components' start-up cushion.
inline constexpr std::uint32_t MaxWaitingPlaybackMs = 500;
// How much sound we ask the sound server to hold for a playback stream: short, yet long
// enough not to run dry between two of our feeding ticks.
inline constexpr std::uint32_t PlaybackDeviceBufferMs = 80;
// At most this much recorded sound waits for a buffer to be queued; older sound is dropped.
inline constexpr std::uint32_t MaxWaitingCaptureMs = 250;
// The capture fragment: a block leaves as soon as it is complete, give or take this.
inline constexpr std::uint32_t CaptureFragmentMs = 20;
// How often the devices are served.
inline constexpr int ServiceIntervalMs = 10;

// What waits in a real playback device's own queue, not yet handed to the sound server.
struct PlaybackBacklog {
    std::size_t buffers = 0;
    std::uint32_t milliseconds = 0;
};
// For tests: the backlog of an open real playback device; false for any other handle.
bool RealPlaybackBacklog(HWAVEOUT device, PlaybackBacklog* backlog);

} // namespace vorela::wave
