// SPDX-License-Identifier: GPL-3.0-or-later
// The real driver's checks and bookkeeping: handles, flags, headers, volume, the connection the
// devices share, the echo canceller switch. The device work itself is in PulseWaveIn and
// PulseWaveOut.
#include "platform/wave/pulse_driver.h"

#include <algorithm>
#include <map>
#include <new>

#include <QCoreApplication>

#include "platform/wave/pulse_wave_in.h"
#include "platform/wave/pulse_wave_out.h"

namespace vorela::wave {

namespace {

constexpr std::uint32_t FullVolume = 0xFFFFFFFF;

bool echoCancellation = true;

MMRESULT CheckOpen(const void* device, int deviceId, NotifyWindow* callback, std::uint32_t flags) {
    if (!device) return MMSYSERR_INVALPARAM;
    // Notices go to a notify object; no other way of reporting is offered.
    if ((flags & ~(CALLBACK_WINDOW | WAVE_MAPPED)) != 0 || !(flags & CALLBACK_WINDOW))
        return MMSYSERR_INVALFLAG;
    if (!callback) return MMSYSERR_INVALPARAM;
    if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
    return MMSYSERR_NOERROR;
}

MMRESULT CheckHeader(const WAVEHDR* header, std::uint32_t size) {
    if (!header || size != WaveHeaderSize || !header->lpData) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// A header about to be queued: prepared and not queued already.
MMRESULT CheckQueueable(const WAVEHDR* header, std::uint32_t size) {
    if (MMRESULT r = CheckHeader(header, size)) return r;
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    return MMSYSERR_NOERROR;
}

MMRESULT PrepareHeader(WAVEHDR* header, std::uint32_t size) {
    if (MMRESULT r = CheckHeader(header, size)) return r;
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT UnprepareHeader(WAVEHDR* header, std::uint32_t size) {
    if (MMRESULT r = CheckHeader(header, size)) return r;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// The gain is one for both channels: the louder channel's level, so that a word with equal
// halves (all the telephone writes) means exactly that level.
double LinearVolume(std::uint32_t word) {
    const std::uint32_t left = word & 0xFFFF;
    const std::uint32_t right = word >> 16;
    return std::max(left, right) / 65535.0;
}

// Open devices by handle. Handles are numbers handed out once, never addresses, so a stale
// handle can never reach a later device that happens to sit at the same address; capture and
// playback draw them from one count, so neither is ever taken for the other.
template <class Device, class Handle> class OpenDevices {
public:
    Handle Add(std::uintptr_t id, std::unique_ptr<Device> device) {
        devices_.emplace(id, std::move(device));
        return reinterpret_cast<Handle>(id);
    }
    Device* Find(Handle handle) const {
        auto it = devices_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == devices_.end() ? nullptr : it->second.get();
    }

    // The calls that work alike for capture and playback.
    MMRESULT Prepare(Handle handle, WAVEHDR* header, std::uint32_t size) const {
        return Find(handle) ? PrepareHeader(header, size) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT Unprepare(Handle handle, WAVEHDR* header, std::uint32_t size) const {
        return Find(handle) ? UnprepareHeader(header, size) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT Reset(Handle handle) const {
        Device* device = Find(handle);
        if (!device) return MMSYSERR_INVALHANDLE;
        device->Reset();
        return MMSYSERR_NOERROR;
    }
    MMRESULT Close(Handle handle) {
        Device* device = Find(handle);
        if (!device) return MMSYSERR_INVALHANDLE;
        if (device->HasQueued()) return WAVERR_STILLPLAYING;
        devices_.erase(reinterpret_cast<std::uintptr_t>(handle));
        return MMSYSERR_NOERROR;
    }
    void CloseAll() { devices_.clear(); }
    template <class F> void ForEach(F&& f) const {
        for (const auto& [id, device] : devices_)
            f(*device);
    }

private:
    std::map<std::uintptr_t, std::unique_ptr<Device>> devices_;
};

class PulseWaveDriver final : public WaveDriver {
public:
    bool ServerAnswers() override {
        if (auto connection = connection_.lock(); connection && connection->Alive()) return true;
        MMRESULT result;
        // Let go at once: the connection is only kept while devices use it.
        return PulseConnection::Open(&result) != nullptr;
    }

    MMRESULT InOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                    NotifyWindow* callback, std::uintptr_t, std::uint32_t flags) override {
        return Open(device, deviceId, format, callback, flags,
                    [&](std::shared_ptr<PulseConnection> connection, std::unique_ptr<Coder> coder) {
                        MMRESULT result;
                        auto in = PulseWaveIn::Open(std::move(connection), std::move(coder),
                                                    NoticeTarget(callback, nextHandle_), &result);
                        if (in) *device = inputs_.Add(TakeHandle(), std::move(in));
                        return result;
                    });
    }

    MMRESULT InPrepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        return inputs_.Prepare(device, header, size);
    }

    MMRESULT InAddBuffer(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        PulseWaveIn* in = inputs_.Find(device);
        if (!in) return MMSYSERR_INVALHANDLE;
        if (MMRESULT r = CheckQueueable(header, size)) return r;
        if (header->dwBufferLength < in->BlockBytes()) return MMSYSERR_INVALPARAM;
        return in->Add(header);
    }

    MMRESULT InStart(HWAVEIN device) override {
        PulseWaveIn* in = inputs_.Find(device);
        return in ? in->Start() : MMSYSERR_INVALHANDLE;
    }

    MMRESULT InUnprepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        return inputs_.Unprepare(device, header, size);
    }

    MMRESULT InReset(HWAVEIN device) override { return inputs_.Reset(device); }

    MMRESULT InClose(HWAVEIN device) override { return inputs_.Close(device); }

    MMRESULT OutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     NotifyWindow* callback, std::uintptr_t, std::uint32_t flags) override {
        return Open(device, deviceId, format, callback, flags,
                    [&](std::shared_ptr<PulseConnection> connection, std::unique_ptr<Coder> coder) {
                        MMRESULT result;
                        auto out = PulseWaveOut::Open(std::move(connection), std::move(coder),
                                                      NoticeTarget(callback, nextHandle_),
                                                      LinearVolume(volume_), &result);
                        if (out) *device = outputs_.Add(TakeHandle(), std::move(out));
                        return result;
                    });
    }

    MMRESULT OutPrepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override {
        return outputs_.Prepare(device, header, size);
    }

    MMRESULT OutWrite(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override {
        PulseWaveOut* out = outputs_.Find(device);
        if (!out) return MMSYSERR_INVALHANDLE;
        if (MMRESULT r = CheckQueueable(header, size)) return r;
        try {
            return out->Write(header);
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
    }

    MMRESULT OutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override {
        return outputs_.Unprepare(device, header, size);
    }

    MMRESULT OutReset(HWAVEOUT device) override { return outputs_.Reset(device); }

    MMRESULT OutClose(HWAVEOUT device) override { return outputs_.Close(device); }

    // The level belongs to the playback device, not to one opening of it: it stays in force
    // for every stream opened later, as a device's volume does.
    MMRESULT OutGetVolume(HWAVEOUT device, std::uint32_t* volume) override {
        if (!outputs_.Find(device)) return MMSYSERR_INVALHANDLE;
        if (!volume) return MMSYSERR_INVALPARAM;
        *volume = volume_;
        return MMSYSERR_NOERROR;
    }

    MMRESULT OutSetVolume(HWAVEOUT device, std::uint32_t volume) override {
        if (!outputs_.Find(device)) return MMSYSERR_INVALHANDLE;
        volume_ = volume;
        outputs_.ForEach([&](PulseWaveOut& out) { out.SetVolume(LinearVolume(volume)); });
        return MMSYSERR_NOERROR;
    }

    MMRESULT OutFigures(HWAVEOUT device, PlaybackFigures* figures) override {
        const PulseWaveOut* out = outputs_.Find(device);
        if (!out) return MMSYSERR_INVALHANDLE;
        *figures = out->Figures();
        return MMSYSERR_NOERROR;
    }

    MMRESULT InFigures(HWAVEIN device, CaptureFigures* figures) override {
        const PulseWaveIn* in = inputs_.Find(device);
        if (!in) return MMSYSERR_INVALHANDLE;
        *figures = in->Figures();
        return MMSYSERR_NOERROR;
    }

    bool Backlog(HWAVEOUT device, PlaybackBacklog* backlog) const {
        const PulseWaveOut* out = outputs_.Find(device);
        if (!out || !backlog) return false;
        *backlog = out->Backlog();
        return true;
    }

    // Devices a component left open when the application goes: their streams and connections
    // are torn down now, while everything they post to still exists, and not at process exit.
    void CloseAll() {
        inputs_.CloseAll();
        outputs_.CloseAll();
    }

private:
    // What every open does before it makes its device: the checks, in order, the coder, and
    // the connection, which devices opened while it lives share.
    template <class Handle, class Make>
    MMRESULT Open(Handle* device, int deviceId, const WAVEFORMATEX* format, NotifyWindow* callback,
                  std::uint32_t flags, Make&& make) {
        if (MMRESULT r = CheckOpen(device, deviceId, callback, flags)) return r;
        *device = nullptr;
        try {
            auto coder = MakeCoder(format);
            if (!coder) return WAVERR_BADFORMAT;
            std::shared_ptr<PulseConnection> connection = connection_.lock();
            if (!connection || !connection->Alive()) {
                MMRESULT result;
                connection = PulseConnection::Open(&result);
                if (!connection) return result;
                connection_ = connection;
                CloseAtQuit();
            }
            return make(std::move(connection), std::move(coder));
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
    }

    static void CloseAtQuit();
    std::uintptr_t TakeHandle() {
        const std::uintptr_t handle = nextHandle_;
        nextHandle_ += 16;
        return handle;
    }

    OpenDevices<PulseWaveIn, HWAVEIN> inputs_;
    OpenDevices<PulseWaveOut, HWAVEOUT> outputs_;
    std::uintptr_t nextHandle_ = 0x1000;
    std::weak_ptr<PulseConnection> connection_;
    std::uint32_t volume_ = FullVolume;
};

PulseWaveDriver& Driver() {
    // Never destroyed: a component may still close its device from a destructor that runs
    // after this would have gone.
    static auto* driver = new PulseWaveDriver;
    return *driver;
}

void PulseWaveDriver::CloseAtQuit() {
    static bool registered = false;
    if (registered || !QCoreApplication::instance()) return;
    registered = true;
    qAddPostRoutine([] { Driver().CloseAll(); });
}

} // namespace

WaveDriver& RealWaveDriver() {
    return Driver();
}

bool RealPlaybackBacklog(HWAVEOUT device, PlaybackBacklog* backlog) {
    return Driver().Backlog(device, backlog);
}

bool SetEchoCancellation(bool on) {
    echoCancellation = on;
    return true;
}

bool EchoCancellation() {
    return echoCancellation;
}

} // namespace vorela::wave
