// SPDX-License-Identifier: GPL-3.0-or-later
// Where the real driver's playback and capture meet for the voice processing
// (voiceprocessing.h): the sound a playback stream hands to the server is the echo reference
// of the capture stream's processing, and the capture is processed with the delay the two
// streams measure together.
//
//   playback feed:         Playout --volume--> server's queue
//                                          \--> Rendered --> held until it leaves the queue
//   capture read callback: Release: VoiceProcessing::Render of what has left the queue;
//                          server --> VoiceProcessing::Capture, in place, with DelayMs
//                          (playback latency less what is held, + capture latency)
//                          --> store --> coder
//
// The playback device hands a datagram's sound to the server at once, so the server's queue
// holds up to a datagram and the jitter margin; given to the canceller then, its reference
// would come in bursts 40 ms apart and its delay swing by as much within each. Held until it
// leaves the queue, it comes in step with the speaker, and the delay the canceller is given
// is the steady part: the sink's latency and the capture's.
//
// One link per server connection, since both streams' callbacks then run on that connection's
// loop thread. Every member runs on that thread or with the loop's lock held, so the processing
// is never entered twice at once. The link holds no processing of its own: the capture device
// owns one per opening and attaches it; the playback stream that writes last is the reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pulse/stream.h>

#include "voice/voiceprocessing.h"

namespace vorela::wave {

class EchoLink {
public:
    // The capture device's processing, which the playback's sound goes to from now on. The
    // processing is left as it is.
    void Attach(voice::VoiceProcessing* processing) {
        processing_ = processing;
        held_.clear();
        head_ = 0;
    }
    // Lets go of the processing if it is this one.
    void Detach(const voice::VoiceProcessing* processing) {
        if (processing_ == processing) processing_ = nullptr;
    }

    // From a playback device's feed: `frames` frames of 16-bit sound at `rate` with `channels`
    // channels just handed to the server, the first of which leaves its queue for the sink
    // `queuedMs` from now. They are the reference when they are laid out as the capture is;
    // otherwise no reference is given (the canceller then has nothing to take out).
    void Rendered(pa_stream* playback, const std::int16_t* samples, std::size_t frames,
                  std::uint32_t rate, std::uint16_t channels, double queuedMs);
    // From the capture stream's read callback, before each Capture: the reference that has
    // left the server's queue by now goes to the processing.
    void Release();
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
    using Clock = std::chrono::steady_clock;

    voice::VoiceProcessing* processing_ = nullptr;
    pa_stream* playback_ = nullptr;
    // The reference not yet released, from `head_`; the frame at `head_` leaves the server's
    // queue at `firstAt_`, the rest one after another at the processing's rate.
    std::vector<std::int16_t> held_;
    std::size_t head_ = 0;
    Clock::time_point firstAt_{};
};

} // namespace vorela::wave
