// One open capture device and one open playback device of the real driver. The driver checks
// handles, headers and flags before it calls in here; these classes do the device work.
// UI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QPointer>
#include <QTimer>

#include "platform/wave/coder.h"
#include "platform/wave/qt_driver.h"
#include "platform/wave/wave.h"

class QAudioSink;
class QAudioSource;
class QIODevice;

namespace vorela::wave {

// Where a device's notices go: the component's notify object, if it still exists.
class NoticeTarget {
public:
    NoticeTarget(NotifyWindow* window, std::uintptr_t handle) : window_(window), handle_(handle) {}
    // Marks the header done and posts `message` for it.
    void Finish(unsigned message, WAVEHDR* header) const;

private:
    QPointer<NotifyWindow> window_;
    std::uintptr_t handle_;
};

// Puts what the process asks of the sound server (its echo canceller, as the switch says) where
// Qt's connections to the server pick it up; does nothing after the first call. Every open
// calls it before it asks Qt for a device.
void AskSoundServer();

// The Qt stream format for a device's PCM.
QAudioFormat ToQtFormat(const DevicePcm& pcm);

class QtWaveIn {
public:
    QtWaveIn(const QAudioDevice& device, std::unique_ptr<Coder> coder, NoticeTarget notices);
    ~QtWaveIn();

    // The header is checked (prepared, not queued, room for a block).
    void Add(WAVEHDR* header);
    MMRESULT Start();
    // Stops recording and returns every queued buffer, each with its own notice.
    void Reset();
    bool HasQueued() const { return !queue_.empty(); }
    std::uint32_t BlockBytes() const { return coder_->BlockBytes(); }

private:
    void Service();
    void Deliver();

    std::unique_ptr<Coder> coder_;
    NoticeTarget notices_;
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr; // owned by source_; set while recording
    QTimer timer_;
    std::deque<WAVEHDR*> queue_;
    std::vector<std::uint8_t> pcm_; // recorded, not yet in a buffer
    std::size_t maxWaitingBytes_;
};

class QtWaveOut {
public:
    // Check Started() afterwards: the sound server may refuse the stream.
    QtWaveOut(const QAudioDevice& device, std::unique_ptr<Coder> coder, NoticeTarget notices,
              double volume);
    ~QtWaveOut();

    bool Started() const { return io_ != nullptr; }
    // The header is checked (prepared, not queued).
    void Write(WAVEHDR* header);
    // Stops playback and returns every written buffer as done.
    void Reset();
    void SetVolume(double linear);
    bool HasQueued() const { return !queue_.empty(); }
    PlaybackBacklog Backlog() const;

private:
    struct Waiting {
        WAVEHDR* header;
        std::vector<std::uint8_t> pcm;
        std::size_t handed = 0; // bytes of pcm already given to the sink
    };

    bool StartSink();
    void Feed();
    void FinishOldest();

    std::unique_ptr<Coder> coder_;
    NoticeTarget notices_;
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr; // owned by sink_; set while the stream runs
    QTimer timer_;
    std::deque<Waiting> queue_;
    std::size_t waitingBytes_ = 0; // not yet handed to the sink, over the whole queue
    std::size_t maxWaitingBytes_;
};

} // namespace vorela::wave
