// SPDX-License-Identifier: GPL-3.0-or-later
// Wave-in / wave-out services: the calls the capture and playback components make, each
// returning a result code (0 for success), over whichever driver is installed.
//
// Buffers are WAVEHDR records owned by the caller. Every filled capture buffer (MM_WIM_DATA)
// and every finished playback buffer (MM_WOM_DONE) comes back as a notice posted to the
// NotifyWindow given at open, with the header's address as lParam. Notices are delivered on the
// UI thread, one at a time, in device order, and always after the call that caused them has
// returned. waveInReset / waveOutReset return every queued buffer, each with its own notice.
//
// Two drivers sit behind the calls: the real one over the sound server's own client library
// (pulse_driver.h; WAVE_MAPPER and device 0 both mean the user's default device), and a scripted
// one that only the tests link (tests/support/doubles/scripted_wave_driver.h). Both keep the same
// rules, held by one contract test; the components cannot tell which they have.
#pragma once

#include <cstdint>
#include <functional>

#include <QObject>

namespace vorela::wave {

using MMRESULT = std::int32_t;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;

inline constexpr int WAVE_MAPPER = -1;
inline constexpr std::uint32_t CALLBACK_WINDOW = 0x00010000;
inline constexpr std::uint32_t WAVE_MAPPED = 0x00000004;

inline constexpr unsigned MM_WOM_DONE = 0x3BD;
inline constexpr unsigned MM_WIM_DATA = 0x3C0;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_GSM610 = 49;

inline constexpr std::uint32_t WHDR_DONE = 0x01;
inline constexpr std::uint32_t WHDR_PREPARED = 0x02;
inline constexpr std::uint32_t WHDR_INQUEUE = 0x10;

#pragma pack(push, 1)
// The wave format record: 18 bytes, then cbSize extra bytes.
struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// One buffer. Our own layout; every header call is given sizeof(WAVEHDR) as its size.
struct WAVEHDR {
    char* lpData;
    std::uint32_t dwBufferLength;
    std::uint32_t dwBytesRecorded;
    std::uintptr_t dwUser;
    std::uint32_t dwFlags;
    std::uint32_t dwLoops;
    WAVEHDR* lpNext;
    std::uintptr_t reserved;
};
inline constexpr std::uint32_t WaveHeaderSize = sizeof(WAVEHDR);

struct WaveInDevice;
struct WaveOutDevice;
using HWAVEIN = WaveInDevice*;
using HWAVEOUT = WaveOutDevice*;

// The hidden object a component gives the device as its callback. Notices may be posted from
// any thread; they are delivered on the thread that owns the object (the UI thread), through
// the application's guard. Notices still queued when the object is destroyed are dropped.
class NotifyWindow : public QObject {
public:
    using Handler =
        std::function<void(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam)>;
    explicit NotifyWindow(Handler handler);
    ~NotifyWindow() override;

    void Post(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam);

protected:
    bool event(QEvent* e) override;

private:
    Handler handler_;
};

MMRESULT waveInOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                    NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveInReset(HWAVEIN device);
MMRESULT waveInClose(HWAVEIN device);

MMRESULT waveOutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size);
MMRESULT waveOutReset(HWAVEOUT device);
MMRESULT waveOutClose(HWAVEOUT device);
// Volume word: left level in the low 16 bits, right level in the high 16 bits.
MMRESULT waveOutGetVolume(HWAVEOUT device, std::uint32_t* volume);
MMRESULT waveOutSetVolume(HWAVEOUT device, std::uint32_t volume);

// What a device can tell of a call's sound beyond the wave calls, for the call's quality and
// its delay budget. A driver fills in what it knows; a figure it does not know stays negative.
struct PlaybackFigures {
    std::uint32_t sampleRate = 0;
    double playoutMs = -1; // what the last datagram waited for in the playout (jitter buffer)
    double targetMs = -1;  // what the playout aims to hold
    double serverMs = -1;  // the sound server's share: handed over now, heard this much later
    // Since the device opened: frames of received sound played, frames filled in where sound
    // was missing, frames of received sound left out (a surplus, or beyond the cap).
    std::uint64_t played = 0, concealed = 0, discarded = 0;
    // Since the device opened: times the sound server found nothing queued for the speaker.
    std::uint64_t serverRanDry = 0;
};
struct CaptureFigures {
    double serverMs = -1;     // the sound server's share: recorded this long before delivery
    double processingMs = -1; // what the echo, noise and level processing holds back
};
// MMSYSERR_NOTSUPPORTED from a driver that knows none of them.
MMRESULT waveOutGetFigures(HWAVEOUT device, PlaybackFigures* figures);
MMRESULT waveInGetFigures(HWAVEIN device, CaptureFigures* figures);

// What stands behind the calls above. Handles are the driver's own; the free functions pass
// every call to the installed driver unchanged.
class WaveDriver {
public:
    virtual ~WaveDriver() = default;

    virtual MMRESULT InOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                            NotifyWindow* callback, std::uintptr_t instance,
                            std::uint32_t flags) = 0;
    virtual MMRESULT InPrepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT InAddBuffer(HWAVEIN device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT InStart(HWAVEIN device) = 0;
    virtual MMRESULT InUnprepareHeader(HWAVEIN device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT InReset(HWAVEIN device) = 0;
    virtual MMRESULT InClose(HWAVEIN device) = 0;

    virtual MMRESULT OutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                             NotifyWindow* callback, std::uintptr_t instance,
                             std::uint32_t flags) = 0;
    virtual MMRESULT OutPrepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT OutWrite(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT OutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, std::uint32_t size) = 0;
    virtual MMRESULT OutReset(HWAVEOUT device) = 0;
    virtual MMRESULT OutClose(HWAVEOUT device) = 0;
    virtual MMRESULT OutGetVolume(HWAVEOUT device, std::uint32_t* volume) = 0;
    virtual MMRESULT OutSetVolume(HWAVEOUT device, std::uint32_t volume) = 0;

    virtual MMRESULT OutFigures(HWAVEOUT, PlaybackFigures*) { return MMSYSERR_NOTSUPPORTED; }
    virtual MMRESULT InFigures(HWAVEIN, CaptureFigures*) { return MMSYSERR_NOTSUPPORTED; }
    // Whether the sound server the devices would open on answers now (a driver without one:
    // always). May wait a little for the answer; opens no device.
    virtual bool ServerAnswers() { return true; }
};

// Installs a driver (not owned); nullptr goes back to the real driver.
void InstallWaveDriver(WaveDriver* driver);
WaveDriver& CurrentWaveDriver();

} // namespace vorela::wave
