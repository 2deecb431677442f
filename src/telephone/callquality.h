// SPDX-License-Identifier: GPL-3.0-or-later
// What a call's sound is like, in a word and two figures a person understands, from what the
// sound devices tell a second at a time (wave::CaptureFigures, wave::PlaybackFigures).
//
// The delay is this telephone's estimate of mouth to ear without the network's own transit:
// the far side's capture buffer (the same length as ours: both ends code the call alike), the
// capture in the sound server, the echo and noise processing, what waits in the playout and in
// the sound server before the speaker. The lost share is the sound filled in for datagrams that
// never came or came too late, of all the sound played, over the last few seconds.
//
// Plain data work on the UI thread: no device, no clock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/wave/wave.h"

namespace vorela {

struct CallQuality {
    const char* word = "";  // "good", "fair" or "poor"
    int delayMs = 0;        // mouth to ear, less the network
    double lostPercent = 0; // of the sound played lately
};

// "good · 85 ms · 0 % lost"
std::string QualityText(const CallQuality& quality);

class CallQualityMeter {
public:
    // Seconds of samples the quality is read over.
    static constexpr std::size_t Span = 5;

    // A call's sound starts: forgets the last call. `captureBufferMs` is how much sound one
    // capture buffer holds.
    void Start(double captureBufferMs);
    // One sample, about a second after the last. A figure a device does not know is negative
    // and counts as zero.
    void Sample(const wave::CaptureFigures& capture, const wave::PlaybackFigures& playback);

    // Nothing until the first sound has played.
    std::optional<CallQuality> Now() const;
    // The whole call so far, stage by stage, for a log: the samples' averages.
    std::string Summary() const;

private:
    struct Stages {
        double captureServer = 0, processing = 0, playout = 0, playbackServer = 0;
        double target = 0; // what the playout aimed for: beside its share, not added to it
        double Sum() const { return captureServer + processing + playout + playbackServer; }
    };
    struct Counts {
        std::uint64_t played = 0, concealed = 0, discarded = 0;
    };

    double captureBufferMs_ = 0;
    std::deque<Stages> recent_;
    std::deque<Counts> counts_; // Span + 1 samples: the differences span Span seconds
    Stages total_;
    std::size_t samples_ = 0;
    Counts last_;
    std::uint64_t serverRanDry_ = 0;
};

} // namespace vorela
