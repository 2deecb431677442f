// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/soundin.h"

#include <algorithm>
#include <cstring>

#include "audio/audioerror.h"

namespace vorela {

using namespace wave;

TACMIn::TACMIn(TComponent* owner)
    : TComponent(owner), notifyWindow_(std::make_unique<wave::NotifyWindow>(
                             [this](unsigned message, std::uintptr_t, std::uintptr_t lParam) {
                                 Notice(message, lParam);
                             })) {}

// Closing first lets the device go while the window it reports to still exists.
TACMIn::~TACMIn() {
    if (active_) Close();
    // Notices still on their way die with the window.
    notifyWindow_.reset();
}

// The size is fixed while open because DataReady clears and requeues existing buffers using
// bufferSize_; a larger value would run past their allocation.
void TACMIn::SetBufferSize(std::uint32_t size) {
    if (!active_) bufferSize_ = size;
}

void TACMIn::SetNumBuffers(TACMBufferCount count) {
    if (!active_) numBuffers_ = count;
}

const PropertyTable& TACMIn::Properties() const {
    static const PropertyTable table{
        prop::Integer<TACMIn, std::uint32_t>("BufferSize", &TACMIn::BufferSize,
                                             &TACMIn::SetBufferSize),
        prop::Integer<TACMIn, TACMBufferCount>("NumBuffers", &TACMIn::NumBuffers,
                                               &TACMIn::SetNumBuffers),
        prop::Event<TACMIn>("OnBufferFull", &TACMIn::OnBufferFull),
    };
    return table;
}

// The device is opened from the member copy of the format. active_ stays false until recording has
// started, so a RaiseError in here only throws, and the catch block does the releasing.
void TACMIn::Open(TCodecFormat format) {
    if (active_) return;
    deviceHandle_ = nullptr;
    waveFormat_ = format;
    const WaveDeviceChoice choice = ChooseWaveDevice(waveFormat_);
    MMRESULT result = waveInOpen(&deviceHandle_, choice.deviceId, &waveFormat_.format,
                                 notifyWindow_.get(), 0, choice.flags);
    if (result != MMSYSERR_NOERROR) {
        deviceHandle_ = nullptr;
        RaiseError("WaveIn-Open", result);
    }
    // From here on a failure leaves nothing behind: the device and the buffers queued so far
    // are released before the error goes on.
    try {
        // With the defaults this queues 4 * 8192 = 32768 bytes, about four seconds of sound at
        // 8000 bytes per second.
        for (int i = 0; i < numBuffers_; ++i)
            AddNewBuffer();
        result = waveInStart(deviceHandle_);
        if (result != MMSYSERR_NOERROR) RaiseError("WaveIn-Start", result);
    } catch (...) {
        ReleaseDevice();
        throw;
    }
    // Gives this opening its own number, which DataReady compares after the handler returns.
    ++opening_;
    active_ = true;
}

// The list owns the buffer from the first line, so a failure in either device call still leaves it
// to be freed by ReleaseDevice. It is marked as at the device only once the device has accepted
// it.
void TACMIn::AddNewBuffer() {
    WaveBufferList::Buffer& buffer = buffers_.Add(bufferSize_);
    WAVEHDR* header = &buffer.header;
    MMRESULT result = waveInPrepareHeader(deviceHandle_, header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveIn-PrepareHeader", result);
    result = waveInAddBuffer(deviceHandle_, header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveIn-AddBuffer", result);
    buffer.atDevice = true;
}

void TACMIn::Notice(unsigned message, std::uintptr_t lParam) {
    if (message != MM_WIM_DATA) return;
    // A header of an earlier opening, or one not at the device, is not acted on.
    if (WaveBufferList::Buffer* buffer = buffers_.Returned(reinterpret_cast<WAVEHDR*>(lParam)))
        DataReady(*buffer);
}

// Passes on the recorded bytes, then prepares and queues the same buffer again. RaiseError closes
// the component before throwing while it is active, which frees this buffer, so nothing may touch
// it after a failed call.
void TACMIn::DataReady(WaveBufferList::Buffer& buffer) {
    WAVEHDR& header = buffer.header;
    if (!active_) {
        FreeBuffer(&header);
        return;
    }
    if (OnBufferFull) {
        // A device never reports more than it was given; should one do so, the copy stays
        // within the buffer.
        const std::uint32_t n = std::min(header.dwBytesRecorded, header.dwBufferLength);
        // The handler gets a copy because it may close the component and so free the original. An
        // empty recording still reaches the handler, with a null pointer and size 0.
        std::unique_ptr<char[]> copy(n ? new char[n] : nullptr);
        if (n) std::memcpy(copy.get(), header.lpData, n);
        // active_ alone cannot reveal a close followed by a reopen: it is true again, but opening_
        // has gone from, say, 3 to 4 and this buffer belonged to 3.
        const std::uint64_t opening = opening_;
        OnBufferFull(this, copy.get(), static_cast<int>(n));
        // Closed while the handler ran: the buffer has been released.
        if (!active_ || opening_ != opening) return;
    }
    // The header must be unprepared before its length and flags are reset, and the flags must be
    // zero when it is prepared again.
    MMRESULT result = waveInUnprepareHeader(deviceHandle_, &header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveIn-UnprepareHeader", result);
    header.dwBufferLength = bufferSize_;
    header.dwBytesRecorded = 0;
    header.dwUser = 0;
    header.dwFlags = 0;
    header.dwLoops = 0;
    std::memset(header.lpData, 0, bufferSize_);
    result = waveInPrepareHeader(deviceHandle_, &header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveIn-PrepareHeader", result);
    result = waveInAddBuffer(deviceHandle_, &header, WaveHeaderSize);
    if (result != MMSYSERR_NOERROR) RaiseError("WaveInAddBuffer", result);
    buffer.atDevice = true;
}

void TACMIn::Close() {
    if (!active_) return;
    // Cleared before the device is touched, so a nested Close returns at once.
    active_ = false;
    ReleaseDevice();
}

// Shared by Close and a failed Open. The reset returns the queued buffers, without which the
// device would refuse to close; the memory goes last because the device records into it until
// then. Results are ignored, so the release runs to its end.
void TACMIn::ReleaseDevice() {
    waveInReset(deviceHandle_);
    waveInClose(deviceHandle_);
    deviceHandle_ = nullptr;
    buffers_.FreeAll();
}

// Returns only for code 0; the callers here pass failures, so control does not come back to them.
void TACMIn::RaiseError(const AnsiString& callName, MMRESULT code) {
    RaiseDeviceError<EACMIn>(*this, callName, code);
}

} // namespace vorela
