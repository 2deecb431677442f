// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/pulse_echo.h"

#include <pulse/timeval.h>

namespace vorela::wave {

namespace {

// A stream's latency as the server reports it, in µs; 0 while it has no timing yet. A capture
// stream's figure is how long ago the first sound waiting in it was recorded, a playback
// stream's how long a sample written now waits until it is heard.
pa_usec_t Latency(pa_stream* stream) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (!stream || pa_stream_get_latency(stream, &usec, &negative) < 0 || negative) return 0;
    return usec;
}

} // namespace

void EchoLink::Rendered(pa_stream* playback, const std::int16_t* samples, std::size_t frames,
                        std::uint32_t rate, std::uint16_t channels) {
    playback_ = playback;
    if (!processing_ || rate != processing_->SampleRate() || channels != processing_->Channels())
        return;
    processing_->Render(samples, frames);
}

int EchoLink::DelayMs(pa_stream* capture) const {
    return static_cast<int>((Latency(playback_) + Latency(capture)) / PA_USEC_PER_MSEC);
}

} // namespace vorela::wave
