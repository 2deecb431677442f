// SPDX-License-Identifier: GPL-3.0-or-later
// TACMIn: records from the wave-in service into a fixed ring of equally sized buffers.
//
// Open queues NumBuffers buffers of BufferSize bytes and starts recording. Each filled buffer
// comes back as a notice on the UI thread; the component hands a copy of its recorded bytes to
// OnBufferFull, then clears the buffer and queues it again. Close stops the device and releases
// every buffer. Failed device calls raise EACMIn (and close the component first).
//
// Everything runs on the UI thread. OnBufferFull runs inside the handling of a device notice;
// the handler may close (or close and reopen) the component, directly or from a message
// delivered while it waits: the component then leaves the returned buffer alone.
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

// (Sender, Data, Size): the recorded bytes of one buffer, valid only during the call.
using TBufferFullEvent = TEvent<TObject*, const void*, int>;
// Declared range 2..64; the writer does not test it.
using TACMBufferCount = std::uint8_t;

class TACMIn : public TComponent {
public:
    explicit TACMIn(TComponent* owner);
    ~TACMIn() override;

    // Opens the device with its own copy of `format`, queues NumBuffers buffers and starts
    // recording. Does nothing while open. Raises EACMIn on failure; the component is then
    // closed and holds no device and no buffer.
    void Open(TCodecFormat format);
    // Stops recording, closes the device and releases every buffer. Does nothing while closed;
    // never raises for a device result.
    void Close();

    bool Active() const { return active_; }
    // Writes are dropped silently while Active.
    std::uint32_t BufferSize() const { return bufferSize_; }
    void SetBufferSize(std::uint32_t size);
    TACMBufferCount NumBuffers() const { return numBuffers_; }
    void SetNumBuffers(TACMBufferCount count);

    const TCodecFormat& WaveFormat() const { return waveFormat_; }
    wave::HWAVEIN DeviceHandle() const { return deviceHandle_; }
    wave::NotifyWindow* NotifyWindow() const { return notifyWindow_.get(); }
    // The headers the component owns, in allocation order.
    std::vector<wave::WAVEHDR*> Buffers() const { return buffers_.Headers(); }

    TBufferFullEvent OnBufferFull;

    const PropertyTable& Properties() const override;

private:
    void Notice(unsigned message, std::uintptr_t lParam);
    void AddNewBuffer();
    void DataReady(WaveBufferList::Buffer& buffer);
    void FreeBuffer(const wave::WAVEHDR* header) { buffers_.Free(header); }
    void ReleaseDevice();
    void RaiseError(const AnsiString& callName, wave::MMRESULT code);

    bool active_ = false;
    WaveBufferList buffers_;
    std::uint32_t bufferSize_ = 8192;
    TCodecFormat waveFormat_{};
    TACMBufferCount numBuffers_ = 4;
    std::unique_ptr<wave::NotifyWindow> notifyWindow_;
    wave::HWAVEIN deviceHandle_ = nullptr;
    // Counts the openings, so that an event handler's return can tell whether the component
    // was closed (and perhaps opened again) while it ran.
    std::uint64_t opening_ = 0;
};

} // namespace vorela
