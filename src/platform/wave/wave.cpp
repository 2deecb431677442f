// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave/wave.h"

#include <QCoreApplication>
#include <QEvent>

#include "platform/application.h"

namespace vorela::wave {

namespace {

// Carries wave calls down to the current driver and brings the driver's notices back up to the
// component that opened the device. On the way up, Post wraps a notice in a Qt event, and
// NotifyWindow::event later unpacks it on the window's own thread and runs the handler under the
// application's guard. The driver is looked up afresh on each call, so a handle must not be kept
// across a change of driver.
const QEvent::Type NoticeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct NoticeEvent final : QEvent {
    NoticeEvent(unsigned m, std::uintptr_t w, std::uintptr_t l)
        : QEvent(NoticeEventType), message(m), wParam(w), lParam(l) {}
    unsigned message;
    std::uintptr_t wParam;
    std::uintptr_t lParam;
};

// Null selects the real driver. There is no lock, so change it only while no other thread is
// making wave calls.
WaveDriver* installed = nullptr;

} // namespace

// Defined by the real driver over the sound server.
WaveDriver& RealWaveDriver();

NotifyWindow::NotifyWindow(Handler handler) : handler_(std::move(handler)) {}
NotifyWindow::~NotifyWindow() = default; // Qt drops the events still posted to us

void NotifyWindow::Post(unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) {
    // The event must come from the heap, because Qt's queue takes ownership and deletes it after
    // delivery. For a buffer notice only the header's address travels, so the WAVEHDR has to
    // outlive the delivery.
    QCoreApplication::postEvent(this, new NoticeEvent(message, wParam, lParam));
}

bool NotifyWindow::event(QEvent* e) {
    // QObject's own events, such as timers and deferred deletion, still need the base class. The
    // type check is also what makes the cast below valid.
    if (e->type() != NoticeEventType) return QObject::event(e);
    auto* notice = static_cast<NoticeEvent*>(e);
    // Calling an empty std::function would throw; without a handler the notice is simply consumed.
    if (handler_)
        Application::Instance().Guard(
            [&] { handler_(notice->message, notice->wParam, notice->lParam); });
    return true;
}

void InstallWaveDriver(WaveDriver* driver) {
    installed = driver;
}
WaveDriver& CurrentWaveDriver() {
    // RealWaveDriver() is not even called while another driver is installed.
    return installed ? *installed : RealWaveDriver();
}

MMRESULT waveInOpen(HWAVEIN* device, int deviceId, const WAVEFORMATEX* format,
                    NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags) {
    return CurrentWaveDriver().InOpen(device, deviceId, format, callback, instance, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().InPrepareHeader(d, h, s);
}
MMRESULT waveInAddBuffer(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().InAddBuffer(d, h, s);
}
MMRESULT waveInStart(HWAVEIN d) {
    return CurrentWaveDriver().InStart(d);
}
MMRESULT waveInUnprepareHeader(HWAVEIN d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().InUnprepareHeader(d, h, s);
}
MMRESULT waveInReset(HWAVEIN d) {
    return CurrentWaveDriver().InReset(d);
}
MMRESULT waveInClose(HWAVEIN d) {
    return CurrentWaveDriver().InClose(d);
}

MMRESULT waveOutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     NotifyWindow* callback, std::uintptr_t instance, std::uint32_t flags) {
    return CurrentWaveDriver().OutOpen(device, deviceId, format, callback, instance, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().OutPrepareHeader(d, h, s);
}
MMRESULT waveOutWrite(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().OutWrite(d, h, s);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT d, WAVEHDR* h, std::uint32_t s) {
    return CurrentWaveDriver().OutUnprepareHeader(d, h, s);
}
MMRESULT waveOutReset(HWAVEOUT d) {
    return CurrentWaveDriver().OutReset(d);
}
MMRESULT waveOutClose(HWAVEOUT d) {
    return CurrentWaveDriver().OutClose(d);
}
MMRESULT waveOutGetVolume(HWAVEOUT d, std::uint32_t* v) {
    return CurrentWaveDriver().OutGetVolume(d, v);
}
MMRESULT waveOutSetVolume(HWAVEOUT d, std::uint32_t v) {
    return CurrentWaveDriver().OutSetVolume(d, v);
}

MMRESULT waveOutGetFigures(HWAVEOUT d, PlaybackFigures* f) {
    // Refused before the driver is reached, so OutFigures gets a non-null record from here.
    if (!f) return MMSYSERR_INVALPARAM;
    return CurrentWaveDriver().OutFigures(d, f);
}
MMRESULT waveInGetFigures(HWAVEIN d, CaptureFigures* f) {
    if (!f) return MMSYSERR_INVALPARAM;
    return CurrentWaveDriver().InFigures(d, f);
}

} // namespace vorela::wave
