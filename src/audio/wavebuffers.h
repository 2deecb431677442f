// SPDX-License-Identifier: GPL-3.0-or-later
// What the capture and playback components share: the buffers they own and the device choice.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/codecprofiles.h"
#include "platform/wave/wave.h"

namespace vorela {

// Which device a format is opened on: PCM on any suitable device; a coded format on device 0
// through the wave mapper, which supplies the conversion.
struct WaveDeviceChoice {
    int deviceId;
    std::uint32_t flags;
};
WaveDeviceChoice ChooseWaveDevice(const TCodecFormat& format);

// The buffers one component owns: a header and a data block each, in allocation order.
//
// A buffer given to the device comes back exactly once, as a notice naming its header by
// address, and that notice may arrive after the component has closed (a reset returns every
// queued buffer) and even after it has opened again. So that such a late notice can never be
// taken for a buffer of the current opening, a buffer released while the device still holds it
// gives up its data block at once but keeps its header allocated until its notice arrives: no
// new header can take that address meanwhile. Headers are never touched after release.
class WaveBufferList {
public:
    struct Buffer {
        wave::WAVEHDR header{};
        std::unique_ptr<char[]> data;
        bool atDevice = false; // given to the device; its notice not yet delivered
    };

    WaveBufferList() = default;
    WaveBufferList(const WaveBufferList&) = delete;
    WaveBufferList& operator=(const WaveBufferList&) = delete;

    // Allocates a buffer with a data block of `size` bytes (not cleared) and appends it; the
    // header is zero but for lpData and dwBufferLength.
    Buffer& Add(std::uint32_t size);
    // The owned buffer whose header is at `header`, or nullptr.
    Buffer* Find(const wave::WAVEHDR* header);
    // Releases the owned buffer at `header`; a header that is not owned is not touched.
    void Free(const wave::WAVEHDR* header);
    // Releases every owned buffer, last to first.
    void FreeAll();
    // The device gave `header` back. Returns the owned buffer it names, now no longer at the
    // device, or nullptr when no owned buffer at the device has that header: then it is a
    // released one (forgotten now) or one this list never gave out.
    Buffer* Returned(const wave::WAVEHDR* header);

    std::vector<wave::WAVEHDR*> Headers() const;
    std::size_t Count() const { return owned_.size(); }
    // Released headers whose notice has not arrived yet.
    std::size_t Outstanding() const { return released_.size(); }

private:
    std::vector<std::unique_ptr<Buffer>> owned_;
    std::vector<std::unique_ptr<Buffer>> released_;
};

} // namespace vorela
