// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/ringer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace vorela {

using namespace wave;

namespace {

constexpr double ToneHz = 440.0;
constexpr double Level = 0.25; // of full scale: heard, not startling
constexpr int ToneMs = 400;
constexpr int GapMs = 200;
constexpr int QuietMs = 2000;
// Each burst fades in and out over this long, so it starts and ends without a click.
constexpr int FadeMs = 10;

// Multiplies before dividing, so the integer division loses nothing here: 400 ms gives 400 * 8000
// / 1000 = 3200 samples.
constexpr std::size_t Samples(int ms) {
    return static_cast<std::size_t>(ms) * Ringer::SampleRate / 1000;
}

// Appends one 3200-sample tone. The gain is the distance to the nearer end, capped at the
// 80-sample fade: sample 0 gets 0, sample 40 gets 0.5, samples 80 to 3119 get 1, and sample 3199
// is back at 0. The peak is about 0.25 * 32767 = 8192.
void AddBurst(std::vector<std::int16_t>& out) {
    const std::size_t count = Samples(ToneMs);
    const std::size_t fade = Samples(FadeMs);
    for (std::size_t i = 0; i < count; ++i) {
        const double edge =
            static_cast<double>(std::min({i, count - 1 - i, fade})) / static_cast<double>(fade);
        const double t = static_cast<double>(i) / Ringer::SampleRate;
        const double value = Level * edge * std::sin(2 * std::numbers::pi * ToneHz * t);
        out.push_back(static_cast<std::int16_t>(std::lround(value * 32767)));
    }
}

WAVEFORMATEX RingFormat() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = Ringer::SampleRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = Ringer::SampleRate * 2;
    return format;
}

} // namespace

// The parts add up to 3200 + 1600 + 3200 + 16000 = 24000 samples, which is 30 buffers of 800.
std::vector<std::int16_t> Ringer::Cadence() {
    std::vector<std::int16_t> out;
    AddBurst(out);
    out.resize(out.size() + Samples(GapMs), 0);
    AddBurst(out);
    out.resize(out.size() + Samples(QuietMs), 0);
    return out;
}

// Write copies a full buffer without checking for the cadence's end, which holds only while the
// length divides evenly. The 3000 is the sum of the parts in milliseconds and has to change with
// them.
static_assert(3000 * Ringer::SampleRate / 1000 % Ringer::BufferSamples == 0);

Ringer::Ringer()
    : cadence_(Cadence()), notify_(std::make_unique<NotifyWindow>(
                               [this](unsigned message, std::uintptr_t, std::uintptr_t lParam) {
                                   Notice(message, lParam);
                               })) {}

// The device is closed before the window it sends its notices to is destroyed.
Ringer::~Ringer() {
    Stop();
    notify_.reset(); // notices still on their way die with it
}

bool Ringer::Start() {
    if (device_) return true;
    const WAVEFORMATEX format = RingFormat();
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &format, notify_.get(), 0, CALLBACK_WINDOW) !=
        MMSYSERR_NOERROR)
        return false;
    // Set before the loop because Write and Stop both work on device_.
    device_ = device;
    position_ = 0;
    for (Slot& slot : slots_) {
        slot.header = {};
        // The header points into the slot itself, so a slot must stay where it is while the device
        // is open.
        slot.header.lpData = reinterpret_cast<char*>(slot.samples.data());
        slot.header.dwBufferLength = static_cast<std::uint32_t>(sizeof slot.samples);
        if (waveOutPrepareHeader(device_, &slot.header, WaveHeaderSize) != MMSYSERR_NOERROR ||
            !Write(slot)) {
            Stop();
            return false;
        }
    }
    return true;
}

// The header stays prepared from Start on; only the samples change between writes. The position
// wraps exactly: 23200 + 800 = 24000 becomes 0.
bool Ringer::Write(Slot& slot) {
    std::copy_n(cadence_.begin() + static_cast<std::ptrdiff_t>(position_), BufferSamples,
                slot.samples.begin());
    position_ = (position_ + BufferSamples) % cadence_.size();
    return waveOutWrite(device_, &slot.header, WaveHeaderSize) == MMSYSERR_NOERROR;
}

void Ringer::Stop() {
    if (!device_) return;
    // device_ is emptied first, so a notice handled from here on is ignored and a second Stop
    // returns at once.
    HWAVEOUT device = std::exchange(device_, nullptr);
    // The reset makes the device give back its queued buffers; a header still queued cannot be
    // unprepared.
    waveOutReset(device);
    for (Slot& slot : slots_)
        waveOutUnprepareHeader(device, &slot.header, WaveHeaderSize);
    waveOutClose(device);
}

void Ringer::Notice(unsigned message, std::uintptr_t lParam) {
    if (message != MM_WOM_DONE || !device_) return;
    auto* header = reinterpret_cast<WAVEHDR*>(lParam);
    // A notice of a ring already stopped can arrive after the next one started, naming a
    // header that is queued again by now: only a header the device has given back is filled
    // and written again.
    for (Slot& slot : slots_) {
        if (header != &slot.header) continue;
        if ((header->dwFlags & WHDR_INQUEUE) || !(header->dwFlags & WHDR_PREPARED)) return;
        // A refused buffer ends the ring quietly; nothing is raised out of the notice.
        if (!Write(slot)) Stop();
        return;
    }
}

} // namespace vorela
