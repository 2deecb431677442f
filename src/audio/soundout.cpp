// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/soundout.h"

#include <cstring>

#include "audio/audioerror.h"

namespace vorela {

using namespace wave;

TACMOut::TACMOut(TComponent* owner)
    : TComponent(owner), notifyWindow_(std::make_unique<wave::NotifyWindow>(
                             [this](unsigned message, std::uintptr_t, std::uintptr_t lParam) {
                                 Notice(message, lParam);
                             })) {}

// Closing comes first, while the window the device reports to still exists.
TACMOut::~TACMOut() {
    if (active_) Close();
    // Notices still on their way die with the window.
    notifyWindow_.reset();
}

const PropertyTable& TACMOut::Properties() const {
    static const PropertyTable table{
        prop::Integer<TACMOut, std::uint8_t>("NumBuffers", &TACMOut::NumBuffers,
                                             &TACMOut::SetNumBuffers),
        prop::Event<TACMOut>("OnBufferPlayed", &TACMOut::OnBufferPlayed),
    };
    return table;
}

// Lists the buffers held back and not yet written, in play order. The pointers are borrowed: the
// headers belong to the component and go when their buffers are freed.
std::vector<WAVEHDR*> TACMOut::PrerollBuffers() const {
    std::vector<WAVEHDR*> out;
    for (auto* buffer : prerollBuffers_)
        out.push_back(&buffer->header);
    return out;
}

void TACMOut::Open(TCodecFormat format) {
    if (active_) return;
    deviceHandle_ = nullptr;
    // Reloaded at each opening, so playback after a reopen holds back its first buffers again.
    prerollCount_ = numBuffers_;
    waveFormat_ = format;
    const WaveDeviceChoice choice = ChooseWaveDevice(waveFormat_);
    MMRESULT result = waveOutOpen(&deviceHandle_, choice.deviceId, &waveFormat_.format,
                                  notifyWindow_.get(), 0, choice.flags);
    if (result != MMSYSERR_NOERROR) {
        deviceHandle_ = nullptr;
        RaiseError("WaveOutOpen", result);
    }
    ++opening_;
    // Set before anything is written, so a write that fails later finds the component active and
    // RaiseError closes it.
    active_ = true;
}

// Copies the data, so the caller may reuse its memory at once. The first NumBuffers calls are only
// held; the next one writes them all and then its own. With 3, calls one to three are held, the
// fourth writes four buffers, and later calls write directly. With 0 nothing is held. The size
// test also keeps a negative size from turning into a huge unsigned one.
void TACMOut::Play(const void* data, int size) {
    if (size <= 0 || !active_) return;
    WaveBufferList::Buffer& buffer = buffers_.Add(static_cast<std::uint32_t>(size));
    std::memcpy(buffer.data.get(), data, static_cast<std::size_t>(size));
    buffer.header.dwBytesRecorded = 0;
    buffer.header.dwUser = 0;
    buffer.header.dwFlags = 0;
    buffer.header.dwLoops = 1;
    if (prerollCount_ > 0) {
        prerollBuffers_.push_back(&buffer);
        --prerollCount_;
        return;
    }
    // Taken out of the list first: a failing write closes the component, which releases them.
    std::vector<WaveBufferList::Buffer*> held;
    held.swap(prerollBuffers_);
    // If a write fails, closing frees the remaining held buffers and the new one too; the
    // exception leaves the loop before those pointers are used again.
    for (auto* h : held)
        WriteBuffer(*h);
    WriteBuffer(buffer);
}

// The buffer counts as being at the device only after the write is accepted, because Notice acts
// on no other. A failure closes the component and throws, so the buffer is gone by then.
void TACMOut::WriteBuffer(WaveBufferList::Buffer& buffer) {
    MMRESULT result = waveOutPrepareHeader(deviceHandle_, &buffer.header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveOut-PrepareHeader", result);
    result = waveOutWrite(deviceHandle_, &buffer.header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveOut-Write", result);
    buffer.atDevice = true;
}

void TACMOut::Notice(unsigned message, std::uintptr_t lParam) {
    if (message != MM_WOM_DONE) return;
    // A header of an earlier opening, or one not at the device, is not acted on.
    if (WaveBufferList::Buffer* buffer = buffers_.Returned(reinterpret_cast<WAVEHDR*>(lParam)))
        BufferDone(*buffer);
}

// Each buffer is played once and then freed; Play allocates a new one for each call. The handler
// receives the component's own header, not a copy, so it must not keep the pointer after it
// returns.
void TACMOut::BufferDone(WaveBufferList::Buffer& buffer) {
    if (!active_) return;
    WAVEHDR* header = &buffer.header;
    if (OnBufferPlayed) {
        // Tells a close and reopen inside the handler from no close at all: active_ is true in
        // both cases, but the number differs.
        const std::uint64_t opening = opening_;
        OnBufferPlayed(this, header);
        // Closed while the handler ran: the buffer has been released.
        if (!active_ || opening_ != opening) return;
    }
    // The header has to be unprepared before its memory is freed.
    MMRESULT result = waveOutUnprepareHeader(deviceHandle_, header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveOut-UnprepareHeader", result);
    FreeBuffer(header);
}

void TACMOut::Close() {
    if (!active_) return;
    active_ = false;
    // The reset stops playback and returns the queued buffers; a device with buffers still queued
    // refuses to close.
    waveOutReset(deviceHandle_);
    waveOutClose(deviceHandle_);
    // These pointers refer to buffers owned by buffers_, so they are dropped before FreeAll
    // releases the memory.
    prerollBuffers_.clear();
    deviceHandle_ = nullptr;
    buffers_.FreeAll();
}

// Closes an active component before throwing, so callers must not use a buffer after it.
void TACMOut::RaiseError(const AnsiString& callName, MMRESULT code) {
    RaiseDeviceError<EACMOut>(*this, callName, code);
}

} // namespace vorela
