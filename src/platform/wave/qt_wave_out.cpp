// Playback: every written buffer is decoded on its own into a queue of our own, and the sink
// gets from it only what it has room for, at each write and every few milliseconds after. A
// buffer is done once its last sample went to the sink. The queue is bounded: a write that
// would let more than MaxWaitingPlaybackMs wait finishes the oldest buffers unplayed, so delay
// and memory stay bounded however fast buffers come. When the queue runs dry the stream simply
// falls silent until the next write.
//
// The decoder keeps its history from one buffer to the next (speech codecs predict from the
// sound before; starting each 40 ms block from silence ruins it), but every buffer starts at
// its own first byte, so a lost buffer never shifts the blocks of the next one.
#include <algorithm>

#include <QAudioSink>

#include "platform/application.h"
#include "platform/wave/qt_devices.h"

namespace vorela::wave {

QtWaveOut::QtWaveOut(const QAudioDevice& device, std::unique_ptr<Coder> coder, NoticeTarget notices,
                     double volume)
    : coder_(std::move(coder)), notices_(std::move(notices)),
      sink_(std::make_unique<QAudioSink>(device, ToQtFormat(coder_->Pcm()))) {
    const DevicePcm& pcm = coder_->Pcm();
    const std::size_t frame = pcm.BytesPerFrame();
    const std::uint32_t bufferFrames = pcm.sampleRate * PlaybackDeviceBufferMs / 1000;
    sink_->setBufferSize(std::max<std::uint32_t>(1, bufferFrames) * frame);
    sink_->setVolume(volume);
    maxWaitingBytes_ =
        std::max<std::size_t>(1, std::size_t{pcm.sampleRate} * MaxWaitingPlaybackMs / 1000) * frame;
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(ServiceIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { Application::Instance().Guard([this] { Feed(); }); });
    StartSink();
}

QtWaveOut::~QtWaveOut() {
    timer_.stop();
    sink_->stop();
}

bool QtWaveOut::StartSink() {
    io_ = sink_->start();
    if (io_ && sink_->error() == QAudio::NoError) return true;
    sink_->stop();
    io_ = nullptr;
    return false;
}

void QtWaveOut::Write(WAVEHDR* header) {
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    Waiting waiting{header,
                    DecodeBuffer(*coder_, reinterpret_cast<const std::uint8_t*>(header->lpData),
                                 header->dwBufferLength)};

    while (!queue_.empty() && waitingBytes_ + waiting.pcm.size() > maxWaitingBytes_)
        FinishOldest();
    waitingBytes_ += waiting.pcm.size();
    queue_.push_back(std::move(waiting));

    if (!io_) StartSink(); // after a reset
    Feed();
}

void QtWaveOut::Feed() {
    qint64 room = io_ ? sink_->bytesFree() : 0;
    const qint64 frame = coder_->Pcm().BytesPerFrame();
    room -= room % frame;
    while (!queue_.empty()) {
        Waiting& head = queue_.front();
        const auto left = static_cast<qint64>(head.pcm.size() - head.handed);
        if (left > 0 && room > 0) {
            const auto* from = reinterpret_cast<const char*>(head.pcm.data() + head.handed);
            const qint64 taken = io_->write(from, std::min(left, room));
            if (taken <= 0) break;
            head.handed += static_cast<std::size_t>(taken);
            waitingBytes_ -= static_cast<std::size_t>(taken);
            room -= taken;
        }
        if (head.handed < head.pcm.size()) break;
        WAVEHDR* header = head.header;
        queue_.pop_front();
        notices_.Finish(MM_WOM_DONE, header);
    }
    if (queue_.empty())
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}

void QtWaveOut::FinishOldest() {
    Waiting& head = queue_.front();
    waitingBytes_ -= head.pcm.size() - head.handed;
    WAVEHDR* header = head.header;
    queue_.pop_front();
    notices_.Finish(MM_WOM_DONE, header);
}

void QtWaveOut::Reset() {
    timer_.stop();
    // Stop what the sound server still holds too; the stream restarts with the next write.
    if (io_) sink_->stop();
    io_ = nullptr;
    while (!queue_.empty())
        FinishOldest();
    coder_->ResetDecoder();
}

void QtWaveOut::SetVolume(double linear) {
    sink_->setVolume(linear);
}

PlaybackBacklog QtWaveOut::Backlog() const {
    const std::uint32_t perSecond = coder_->Pcm().BytesPerSecond();
    return {queue_.size(), static_cast<std::uint32_t>(waitingBytes_ * 1000 / perSecond)};
}

} // namespace vorela::wave
