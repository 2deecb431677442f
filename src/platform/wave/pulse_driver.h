// SPDX-License-Identifier: GPL-3.0-or-later
// The real wave driver: the sound server's default source and sink through its own client
// library (libpulse, which serves PulseAudio and PipeWire's pulse server alike), with the coders
// between the open format and the streams' 16-bit PCM.
//
//   capture:  source --S16, ~10 ms fragments--> voice processing (echo, noise, level; see
//             pulse_echo.h) --> store (lock) --one wake per block--> UI thread:
//             Coder::Encode into the queued WAVEHDR --MM_WIM_DATA-->
//   playback: WAVEHDR --Coder::Decode, S16--> Playout (lock) --handed on as it comes, filled
//             in before the server's queue runs dry, volume--> sink, and to the voice
//             processing as the echo reference; MM_WOM_DONE on the UI thread once a buffer's
//             sound left the Playout
//
// No device is ever named: the server puts the streams on the user's default devices and moves
// them when the user picks another default. Handles, headers, coding and notices live on the UI
// thread; the server's thread (one threaded main loop per connection) only moves PCM and wakes
// the UI thread by posted events. Handles are opaque numbers that are never reused, so a closed
// or made-up handle is always refused with MMSYSERR_INVALHANDLE.
//
// The connection is made at the first open, waiting a few seconds at most, and closed in the
// order the library prescribes when the last device on it closes, so nothing of the library runs
// once no device is open. A server that went away is connected to again at the next open.
// Failures map onto the results the components report: no server (or none that answers in
// time) gives MMSYSERR_BADDEVICEID at open, a stream the server refuses MMSYSERR_ERROR; once a
// device's stream has died (server gone, device lost) its capture stops delivering and the next
// write, add or start on it returns MMSYSERR_NODRIVER, while reset and close still work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wave/wave.h"

namespace vorela::wave {

// The driver behind the wave calls when no other is installed. Lives until the process ends;
// devices still open when the application object goes are closed then.
WaveDriver& RealWaveDriver();

// Whether capture devices of the real driver run the program's echo cancellation, noise
// suppression and level control (voiceprocessing.h) on what they record, with the sound their
// connection's playback hands to the server as the echo reference (on by default). A device
// takes the switch at its opening, so a change applies to the devices opened after it. Either
// way the streams ask the server not to put them through its own canceller ("filter.suppress"),
// unless the user's PULSE_PROP says otherwise. Always returns true.
bool SetEchoCancellation(bool on);
bool EchoCancellation();

// The speaker's sound goes to the server as it comes, not when the server asks; the server's
// queue holds the playout's margin, steered by what it measures (pulse_wave_out.cpp). Its
// requests then only cost wake-ups, so it is asked to make them seldom (minreq), and its sink
// to keep a latency of its own of (tlength - 2 minreq) / 2: PlaybackSinkMs.
inline constexpr std::uint32_t PlaybackRequestMs = 100;
inline constexpr std::uint32_t PlaybackSinkMs = 5;
inline constexpr std::uint32_t PlaybackBufferMs = 2 * PlaybackRequestMs + 2 * PlaybackSinkMs;
// Beyond its sink's latency, what the server's queue is never let fall below: what a late
// wake-up of ours, or the server's, may cost.
inline constexpr std::uint32_t ServerSlackMs = 3;
// While nothing comes, fill-in is handed on in pieces this long: what the server already holds
// of it when sound comes again delays that sound, so they are short.
inline constexpr std::uint32_t FillPieceMs = 2;
// The server's queue reaches at most this far beyond the playout's target and a datagram;
// pieces of sound are handed on this long at most, so that the playout may steer between them.
inline constexpr std::uint32_t HandOnMs = 5;
// After the first sound of a call (or after Reset) the server gets nothing for this long: the
// buffers written together at the start all arrive first, and the playout keeps only the
// newest of them.
inline constexpr std::uint32_t FirstFeedMs = 10;
// The capture fragment the server is asked to deliver in until a device starts; it then asks
// for fragments as long as its first buffer (a datagram's sound: 40 ms of GSM 6.10, 50 ms of
// PCM8), one wake-up a buffer, where that buffer is whole 10 ms chunks and at most
// MaxCaptureFragmentMs long.
inline constexpr std::uint32_t CaptureFragmentMs = 10;
inline constexpr std::uint32_t MaxCaptureFragmentMs = 100;
// A played buffer is finished when the next one is written; only when none comes within this
// time (the call's last buffers, a stalled sender) does the sound thread wake the UI thread for
// it. During a call this saves a wake-up per datagram, for a notice about bytes long copied.
inline constexpr std::uint32_t FinishLateMs = 200;
// At most this much recorded sound waits for a buffer to be queued; older sound is dropped.
inline constexpr std::uint32_t MaxWaitingCaptureMs = 250;
// The longest the UI thread waits for the server: to connect, or for a stream to be set up.
inline constexpr int ServerWaitMs = 3000;

// What waits in a real playback device: buffers written and not finished, and the sound not yet
// handed to the server (in the device's Playout, which keeps it short and caps it).
struct PlaybackBacklog {
    std::size_t buffers = 0;
    std::uint32_t milliseconds = 0;
};
// For tests: the backlog of an open real playback device; false for any other handle.
bool RealPlaybackBacklog(HWAVEOUT device, PlaybackBacklog* backlog);

} // namespace vorela::wave
