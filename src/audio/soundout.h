// SPDX-License-Identifier: GPL-3.0-or-later
// TACMOut: plays blocks of sound bytes through the wave-out service.
//
// Every block handed to Play is copied into a buffer of its own, written to the device and
// released when the device reports it played. The first NumBuffers blocks of each opening are
// held back and written together with the next one, so that playback starts with a cushion of
// queued sound; from then on each block is written as it arrives. Close stops at once and
// releases every buffer, played or not. Failed device calls raise EACMOut (and close the
// component first).
//
// Everything runs on the UI thread. OnBufferPlayed runs inside the handling of a device notice;
// the handler may close (or close and reopen) the component, directly or from a message
// delivered while it waits: the component then leaves the finished buffer alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/codecprofiles.h"
#include "audio/wavebuffers.h"
#include "platform/component.h"
#include "platform/event.h"
#include "platform/wave/wave.h"

namespace vorela {

// (Sender, Header): the buffer that has finished playing, valid only during the call.
using TBufferPlayedEvent = TEvent<TObject*, wave::WAVEHDR*>;

class TACMOut : public TComponent {
public:
    explicit TACMOut(TComponent* owner);
    ~TACMOut() override;

    // Opens the device with its own copy of `format`; writes nothing yet. Does nothing while
    // open. Raises EACMOut when the device cannot be opened; nothing is allocated then.
    void Open(TCodecFormat format);
    // Copies `size` bytes from `data` into a new buffer and queues it (held back during the
    // pre-roll). The caller may reuse its bytes at once. Does nothing for a size of 0 or below
    // or while closed. Raises EACMOut when the device refuses a buffer (closed by then).
    void Play(const void* data, int size);
    // Stops playback at once, closes the device and releases every buffer. Does nothing while
    // closed; never raises for a device result.
    void Close();

    bool Active() const { return active_; }
    // Read only by Open: a change while open takes effect at the next opening.
    std::uint8_t NumBuffers() const { return numBuffers_; }
    void SetNumBuffers(std::uint8_t count) { numBuffers_ = count; }

    std::uint8_t PrerollCount() const { return prerollCount_; }
    // Headers held back so far in this opening, in arrival order (each also in Buffers).
    std::vector<wave::WAVEHDR*> PrerollBuffers() const;
    // The headers the component owns, in allocation order.
    std::vector<wave::WAVEHDR*> Buffers() const { return buffers_.Headers(); }
    const TCodecFormat& WaveFormat() const { return waveFormat_; }
    // The open device, for its volume; null while closed.
    wave::HWAVEOUT DeviceHandle() const { return deviceHandle_; }
    wave::NotifyWindow* NotifyWindow() const { return notifyWindow_.get(); }

    TBufferPlayedEvent OnBufferPlayed;

    const PropertyTable& Properties() const override;

private:
    void Notice(unsigned message, std::uintptr_t lParam);
    void WriteBuffer(WaveBufferList::Buffer& buffer);
    void BufferDone(WaveBufferList::Buffer& buffer);
    void FreeBuffer(const wave::WAVEHDR* header) { buffers_.Free(header); }
    void RaiseError(const AnsiString& callName, wave::MMRESULT code);

    bool active_ = false;
    std::uint8_t prerollCount_ = 0;
    std::vector<WaveBufferList::Buffer*> prerollBuffers_; // not owned: each is in buffers_
    std::uint8_t numBuffers_ = 4;
    WaveBufferList buffers_;
    TCodecFormat waveFormat_{};
    std::unique_ptr<wave::NotifyWindow> notifyWindow_;
    wave::HWAVEOUT deviceHandle_ = nullptr;
    // Counts the openings, so that an event handler's return can tell whether the component
    // was closed (and perhaps opened again) while it ran.
    std::uint64_t opening_ = 0;
};

} // namespace vorela
