// SPDX-License-Identifier: GPL-3.0-or-later
// The ring of an incoming call: a short repeating tone on the speaker, played through the
// wave-out service, so it sounds over whichever wave driver is installed.
//
//   | tone 0.4 s | 0.2 s | tone 0.4 s |        quiet 2 s        | again ...
//
// It goes to the device the way a call's sound does, in short buffers: a few stay queued (well
// under what a device keeps waiting before it drops the oldest), and each that comes back
// played is filled with the next stretch of the cadence and written again, so the ring repeats
// without a gap until Stop. A device that cannot be opened, or that refuses a buffer, leaves
// the ring silent: a ring is a courtesy, never a reason for an error box.
//
// UI thread only; the device's notices arrive through the event loop. It opens a playback
// device of its own, so it is for while no call's sound runs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wave/wave.h"

namespace vorela {

class Ringer {
public:
    static constexpr std::uint32_t SampleRate = 8000;
    // One buffer: 100 ms. A cadence is a whole number of them.
    static constexpr std::size_t BufferSamples = SampleRate / 10;
    // Buffers queued at the device at once: 300 ms of sound.
    static constexpr std::size_t QueuedBuffers = 3;

    Ringer();
    ~Ringer();
    Ringer(const Ringer&) = delete;
    Ringer& operator=(const Ringer&) = delete;

    // Starts ringing; does nothing while ringing. False when the device would not play it
    // (nothing is left open then).
    bool Start();
    // Stops at once and closes the device. Does nothing while quiet.
    void Stop();
    bool Ringing() const { return device_ != nullptr; }

    // One cadence as 16-bit mono samples at SampleRate.
    static std::vector<std::int16_t> Cadence();

private:
    struct Slot {
        wave::WAVEHDR header{};
        std::array<std::int16_t, BufferSamples> samples{};
    };
    void Notice(unsigned message, std::uintptr_t lParam);
    // Fills the slot with the next stretch of the cadence and writes it.
    bool Write(Slot& slot);

    std::vector<std::int16_t> cadence_;
    std::size_t position_ = 0; // the cadence's next sample to queue
    std::array<Slot, QueuedBuffers> slots_{};
    wave::HWAVEOUT device_ = nullptr;
    std::unique_ptr<wave::NotifyWindow> notify_;
};

} // namespace vorela
