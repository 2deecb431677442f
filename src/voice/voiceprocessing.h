// SPDX-License-Identifier: GPL-3.0-or-later
// Echo cancellation, noise suppression and level control for what the microphone records,
// done in the program before the sound is coded, so they work on every sound server.
//
//   playback: ... --> write callback --Render--> (what was handed to the server, the echo's
//                                                 reference)
//   capture:  read callback --Capture(delay)--> echo removed, noise lowered, level evened
//             --> coder --> datagram
//
// The processing works on chunks of 10 ms at the device rate (rate / 100 frames: 80 at 8000 Hz,
// 110 at 11025, 220 at 22050) and both calls take any number of frames: partial chunks wait
// inside until they are complete. Capture gives back each chunk as soon as it is complete, in
// step with the microphone: a driver whose fragments are whole chunks gets back every frame it
// handed over at once, and no frame ever waits longer than a chunk less one frame.
//
// Rates from 8000 to 48000 Hz, which covers the telephone's 8000 Hz and the hand-picked 11025,
// 22050 and 44100 Hz (the library resamples them to its own rates and back, so a chunk at
// 11025 Hz is 110 frames: 9.98 ms); mono or stereo, the same layout both ways. For any other
// layout, or should the library refuse to start, Capture leaves the sound as it is and adds no
// delay (Active() is false).
//
// The library's own work delays the sound a little more: at 8000 Hz its canceller holds back
// 14 ms and its noise suppression 6 ms, less at higher rates.
//
// Not thread-safe: Render, Capture and Reset must not run at the same time. The sound driver
// calls all three from its one sound thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorela::voice {

class VoiceProcessing {
public:
    VoiceProcessing(std::uint32_t sampleRate, std::uint16_t channels);
    ~VoiceProcessing();
    VoiceProcessing(const VoiceProcessing&) = delete;
    VoiceProcessing& operator=(const VoiceProcessing&) = delete;

    // Whether the processing runs; when false, Capture passes the sound through untouched.
    bool Active() const { return apm_ != nullptr; }
    std::uint32_t SampleRate() const { return rate_; }
    std::uint16_t Channels() const { return channels_; }
    // Frames (one sample per channel) in one 10 ms chunk.
    std::size_t ChunkFrames() const { return chunk_; }
    // Frames of the microphone's sound waiting inside for their chunk to be complete.
    std::size_t WaitingFrames() const { return Active() ? capturePending_.size() / channels_ : 0; }
    // How much later the library's own work lets a talker's voice out than it came in, in ms
    // (0 when not active): measured, not announced by the library (bench/voiceprocessing_bench's
    // added_delay_ms; the voice processing test holds the 8000 Hz figure to it).
    double LibraryDelayMs() const;

    // What was just handed to the sound server for the speaker, exactly as it will be heard
    // (after the volume): `count` frames of interleaved 16-bit samples.
    void Render(const std::int16_t* frames, std::size_t count);

    // Processes `count` frames just recorded and appends to `out` the processed sound of every
    // chunk they complete (all of them unchanged when not active). `delayMs` is the sound path as
    // the driver measures it at this call: the playback latency (how long a sample handed over now
    // takes until it is heard) plus the capture latency (how long ago the first of `frames`
    // was recorded). The canceller works out from it, and from where each chunk starts, where
    // the echo of the speaker's sound lies in what the microphone recorded; an inexact figure
    // costs only some time to converge. A figure that jumps from one call to the next costs
    // more (the canceller keeps moving its reference), and a server's can (PipeWire's pulse
    // server gave 30 to 290 ms within a second on a busy machine). The part of the figure that
    // follows how far the speaker's sound runs ahead of the microphone's is counted here
    // exactly; the rest (the devices' own latency) is taken as the median of the last 200
    // figures (two seconds of 10 ms fragments, eight of 40 ms ones).
    void Capture(const std::int16_t* frames, std::size_t count, int delayMs,
                 std::vector<std::int16_t>& out);

    // Forgets everything: what the speaker played, the echo path it learned, the noise and the
    // level, and partial chunks. For the start of each call.
    void Reset();

private:
    struct Library;

    void ProcessChunk(std::int16_t* chunk, int delayMs);
    // Drops the partial chunks and the delay history: a fresh start for Reset.
    void ForgetPending();
    // Adds the driver's figure to the history; the median of the history.
    void RecordDelay(int delayMs);
    int SteadyDelay() const;

    std::uint32_t rate_;
    std::uint16_t channels_;
    std::size_t chunk_ = 0;
    std::unique_ptr<Library> apm_;
    // Partial chunks, interleaved: the speaker's sound not yet analysed, the microphone's not
    // yet processed.
    std::vector<std::int16_t> renderPending_, capturePending_;
    // The driver's last delay figures less how far the speaker ran ahead, oldest overwritten
    // first; and the frames each way since the start.
    std::array<int, 200> delays_{};
    std::size_t delayCount_ = 0, delayNext_ = 0;
    long long rendered_ = 0, captured_ = 0;
};

} // namespace vorela::voice
