// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/wavebuffers.h"

#include <algorithm>

namespace vorela {

// Picks the device a format opens on and keeps sound buffers in two lists: owned_ for those in
// use, released_ for those let go while atDevice was still set. Free moves an entry from the first
// list to the second, or destroys it when the device does not hold it, and Returned drops it from
// the second. Nothing here sets atDevice, so the code that writes a buffer has to, or Free would
// destroy its header at once.
WaveDeviceChoice ChooseWaveDevice(const TCodecFormat& format) {
    if (format.format.wFormatTag == wave::WAVE_FORMAT_PCM)
        return {wave::WAVE_MAPPER, wave::CALLBACK_WINDOW};
    return {0, wave::CALLBACK_WINDOW | wave::WAVE_MAPPED};
}

WaveBufferList::Buffer& WaveBufferList::Add(std::uint32_t size) {
    auto buffer = std::make_unique<Buffer>();
    buffer->data.reset(new char[size]);
    buffer->header.lpData = buffer->data.get();
    buffer->header.dwBufferLength = size;
    owned_.push_back(std::move(buffer));
    // The reference survives later growth of owned_, which moves only the pointers and not the
    // Buffer.
    return *owned_.back();
}

WaveBufferList::Buffer* WaveBufferList::Find(const wave::WAVEHDR* header) {
    for (const auto& b : owned_)
        if (&b->header == header) return b.get();
    return nullptr;
}

void WaveBufferList::Free(const wave::WAVEHDR* header) {
    auto it = std::find_if(owned_.begin(), owned_.end(),
                           [header](const auto& b) { return &b->header == header; });
    if (it == owned_.end()) return;
    // Taken out before the erase, which would otherwise destroy the header along with the list
    // entry.
    std::unique_ptr<Buffer> buffer = std::move(*it);
    owned_.erase(it);
    buffer->data.reset();
    if (buffer->atDevice) released_.push_back(std::move(buffer));
}

void WaveBufferList::FreeAll() {
    while (!owned_.empty())
        Free(&owned_.back()->header);
}

WaveBufferList::Buffer* WaveBufferList::Returned(const wave::WAVEHDR* header) {
    auto it = std::find_if(released_.begin(), released_.end(),
                           [header](const auto& b) { return &b->header == header; });
    if (it != released_.end()) {
        released_.erase(it);
        return nullptr;
    }
    Buffer* buffer = Find(header);
    // An owned buffer that is not at the device also gives nullptr, so a second notice for one
    // write reports nothing.
    if (!buffer || !buffer->atDevice) return nullptr;
    buffer->atDevice = false;
    return buffer;
}

std::vector<wave::WAVEHDR*> WaveBufferList::Headers() const {
    std::vector<wave::WAVEHDR*> out;
    for (const auto& b : owned_)
        out.push_back(&b->header);
    return out;
}

} // namespace vorela
