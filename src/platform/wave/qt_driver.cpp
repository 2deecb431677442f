// The real driver's checks and bookkeeping: handles, flags, headers, volume. The device work
// itself is in QtWaveIn and QtWaveOut.
#include "platform/wave/qt_driver.h"

#include <algorithm>
#include <map>
#include <new>

#include <QMediaDevices>

#include "platform/wave/qt_devices.h"

namespace vorela::wave {

namespace {

constexpr std::uint32_t FullVolume = 0xFFFFFFFF;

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

// The sink's level is one linear gain for both channels: the louder channel's level, so that
// a word with equal halves (all the telephone writes) means exactly that level.
double LinearVolume(std::uint32_t word) {
    const std::uint32_t left = word & 0xFFFF;
    const std::uint32_t right = word >> 16;
    return std::max(left, right) / 65535.0;
}

// Open devices by handle. Handles are numbers handed out once, never addresses, so a stale
// handle can never reach a later device that happens to sit at the same address.
template <class Device, class Handle> class OpenDevices {
public:
    Handle Add(std::unique_ptr<Device> device) {
        next_ += 16;
        devices_.emplace(next_, std::move(device));
        return reinterpret_cast<Handle>(next_);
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
    template <class F> void ForEach(F&& f) const {
        for (const auto& [id, device] : devices_)
            f(*device);
    }
    std::uintptr_t NextId() const { return next_ + 16; }

private:
    std::map<std::uintptr_t, std::unique_ptr<Device>> devices_;
    std::uintptr_t next_ = 0x1000;
};

// What every open does before it makes its device: the checks, in order, and the coder.
template <class Handle, class Make>
MMRESULT Open(Handle* device, int deviceId, const WAVEFORMATEX* format, NotifyWindow* callback,
              std::uint32_t flags, QAudioDevice (*defaultDevice)(), Make&& make) {
    if (MMRESULT r = CheckOpen(device, deviceId, callback, flags)) return r;
    *device = nullptr;
    auto coder = MakeCoder(format);
    if (!coder) return WAVERR_BADFORMAT;
    AskSoundServer();
    // No sound server, or one without that kind of device: nothing to open.
    const QAudioDevice qtDevice = defaultDevice();
    if (qtDevice.isNull()) return MMSYSERR_BADDEVICEID;
    try {
        return make(qtDevice, std::move(coder));
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
}

class QtWaveDriver final : public WaveDriver {
public:
    MMRESULT InOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                    NotifyWindow* callback, std::uintptr_t, std::uint32_t flags) override {
        return Open(device, deviceId, format, callback, flags, &QMediaDevices::defaultAudioInput,
                    [&](const QAudioDevice& input, std::unique_ptr<Coder> coder) {
                        NoticeTarget notices(callback, inputs_.NextId());
                        *device = inputs_.Add(
                            std::make_unique<QtWaveIn>(input, std::move(coder), notices));
                        return MMSYSERR_NOERROR;
                    });
    }

    MMRESULT InPrepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        return inputs_.Prepare(device, header, size);
    }

    MMRESULT InAddBuffer(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        QtWaveIn* in = inputs_.Find(device);
        if (!in) return MMSYSERR_INVALHANDLE;
        if (MMRESULT r = CheckQueueable(header, size)) return r;
        if (header->dwBufferLength < in->BlockBytes()) return MMSYSERR_INVALPARAM;
        in->Add(header);
        return MMSYSERR_NOERROR;
    }

    MMRESULT InStart(HWAVEIN device) override {
        QtWaveIn* in = inputs_.Find(device);
        return in ? in->Start() : MMSYSERR_INVALHANDLE;
    }

    MMRESULT InUnprepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) override {
        return inputs_.Unprepare(device, header, size);
    }

    MMRESULT InReset(HWAVEIN device) override { return inputs_.Reset(device); }

    MMRESULT InClose(HWAVEIN device) override { return inputs_.Close(device); }

    MMRESULT OutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     NotifyWindow* callback, std::uintptr_t, std::uint32_t flags) override {
        return Open(device, deviceId, format, callback, flags, &QMediaDevices::defaultAudioOutput,
                    [&](const QAudioDevice& output, std::unique_ptr<Coder> coder) {
                        NoticeTarget notices(callback, outputs_.NextId());
                        auto out = std::make_unique<QtWaveOut>(output, std::move(coder), notices,
                                                               LinearVolume(volume_));
                        if (!out->Started()) return MMSYSERR_ERROR;
                        *device = outputs_.Add(std::move(out));
                        return MMSYSERR_NOERROR;
                    });
    }

    MMRESULT OutPrepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override {
        return outputs_.Prepare(device, header, size);
    }

    MMRESULT OutWrite(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) override {
        QtWaveOut* out = outputs_.Find(device);
        if (!out) return MMSYSERR_INVALHANDLE;
        if (MMRESULT r = CheckQueueable(header, size)) return r;
        try {
            out->Write(header);
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
        return MMSYSERR_NOERROR;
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
        outputs_.ForEach([&](QtWaveOut& out) { out.SetVolume(LinearVolume(volume)); });
        return MMSYSERR_NOERROR;
    }

    bool Backlog(HWAVEOUT device, PlaybackBacklog* backlog) const {
        const QtWaveOut* out = outputs_.Find(device);
        if (!out || !backlog) return false;
        *backlog = out->Backlog();
        return true;
    }

private:
    OpenDevices<QtWaveIn, HWAVEIN> inputs_;
    OpenDevices<QtWaveOut, HWAVEOUT> outputs_;
    std::uint32_t volume_ = FullVolume;
};

QtWaveDriver& Driver() {
    // Never destroyed: devices a component left open at exit must not be torn down after the
    // application object is gone.
    static auto* driver = new QtWaveDriver;
    return *driver;
}

} // namespace

WaveDriver& RealWaveDriver() {
    return Driver();
}

bool RealPlaybackBacklog(HWAVEOUT device, PlaybackBacklog* backlog) {
    return Driver().Backlog(device, backlog);
}

} // namespace vorela::wave
