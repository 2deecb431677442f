// SPDX-License-Identifier: GPL-3.0-or-later
// Where the real driver's playback and capture meet for the voice processing
// (voiceprocessing.h): the sound a playback stream hands to the server is the echo reference
// of the capture stream's processing, and the capture is processed with the delay the two
// streams measure together.
//
//   playback write callback: Playout --volume--> server
//                                            \--> Rendered --> VoiceProcessing::Render
//   capture read callback:   server --> VoiceProcessing::Capture, in place, with DelayMs
//                                       (playback + capture latency) --> store --> coder
//
// One link per server connection, since both streams' callbacks then run on that connection's
// loop thread. Every member runs on that thread or with the loop's lock held, so the processing
// is never entered twice at once. The link holds no processing of its own: the capture device
// owns one per opening and attaches it; the playback stream that writes last is the reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pulse/stream.h>

#include "voice/voiceprocessing.h"

namespace vorela::wave {

class EchoLink {
public:
    // The capture device's processing, which the playback's sound goes to from now on. The
    // processing is left as it is.
    void Attach(voice::VoiceProcessing* processing) { processing_ = processing; }
    // Lets go of the processing if it is this one.
    void Detach(const voice::VoiceProcessing* processing) {
        if (processing_ == processing) processing_ = nullptr;
    }

    // From a playback stream's write callback: `frames` frames of 16-bit sound at `rate` with
    // `channels` channels just handed to the server. They are the reference when they are laid
    // out as the capture is; otherwise no reference is given (the canceller then has nothing
    // to take out).
    void Rendered(pa_stream* playback, const std::int16_t* samples, std::size_t frames,
                  std::uint32_t rate, std::uint16_t channels);
    // A stream goes (PulseStream's destructor, for every stream): a playback stream that wrote
    // last is no longer asked for its latency.
    void Forget(const pa_stream* playback) {
        if (playback_ == playback) playback_ = nullptr;
    }

    // For the capture stream's read callback: the path from handing a sample to the server for
    // the last playback stream that wrote, to reading it back from `capture`, as the two
    // streams measure it now (see VoiceProcessing::Capture); the capture's share alone while
    // nothing plays.
    int DelayMs(pa_stream* capture) const;

private:
    voice::VoiceProcessing* processing_ = nullptr;
    pa_stream* playback_ = nullptr;
};

} // namespace vorela::wave
