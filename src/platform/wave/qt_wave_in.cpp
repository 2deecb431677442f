// Capture: the source is read every few milliseconds; whole blocks of recorded PCM are coded
// straight into the buffer at the head of the queue, and a buffer goes back to its owner as
// soon as it has no room for another block. A returned buffer is queued again only once its
// notice has been delivered, and a late tick can bring several blocks at once, so recorded
// sound that finds no buffer waits a little (MaxWaitingCaptureMs); beyond that the oldest is
// lost, as on any device that has nowhere to put it.
#include <algorithm>
#include <array>

#include <QAudioSource>

#include "platform/application.h"
#include "platform/wave/qt_devices.h"

namespace vorela::wave {

QtWaveIn::QtWaveIn(const QAudioDevice& device, std::unique_ptr<Coder> coder, NoticeTarget notices)
    : coder_(std::move(coder)), notices_(std::move(notices)),
      source_(std::make_unique<QAudioSource>(device, ToQtFormat(coder_->Pcm()))) {
    const DevicePcm& pcm = coder_->Pcm();
    const std::uint32_t fragmentFrames = pcm.sampleRate * CaptureFragmentMs / 1000;
    source_->setBufferSize(qsizetype{std::max<std::uint32_t>(1, fragmentFrames)} *
                           pcm.BytesPerFrame());
    maxWaitingBytes_ = std::size_t{pcm.BytesPerSecond()} * MaxWaitingCaptureMs / 1000;
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(ServiceIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { Application::Instance().Guard([this] { Service(); }); });
}

QtWaveIn::~QtWaveIn() {
    timer_.stop();
    source_->stop();
}

void QtWaveIn::Add(WAVEHDR* header) {
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    queue_.push_back(header);
    if (io_) Deliver(); // sound may be waiting for it
}

MMRESULT QtWaveIn::Start() {
    if (io_) return MMSYSERR_NOERROR;
    coder_->ResetEncoder();
    pcm_.clear();
    io_ = source_->start();
    if (!io_ || source_->error() != QAudio::NoError) {
        source_->stop();
        io_ = nullptr;
        return MMSYSERR_ERROR;
    }
    timer_.start();
    return MMSYSERR_NOERROR;
}

void QtWaveIn::Reset() {
    timer_.stop();
    if (io_) source_->stop();
    io_ = nullptr;
    pcm_.clear();
    // Whatever is in a buffer already stays there and is counted in dwBytesRecorded.
    while (!queue_.empty()) {
        WAVEHDR* header = queue_.front();
        queue_.pop_front();
        notices_.Finish(MM_WIM_DATA, header);
    }
}

void QtWaveIn::Service() {
    if (!io_) return;
    std::array<char, 4096> chunk;
    for (;;) {
        const qint64 n = io_->read(chunk.data(), chunk.size());
        if (n <= 0) break;
        pcm_.insert(pcm_.end(), chunk.data(), chunk.data() + n);
    }
    Deliver();
}

void QtWaveIn::Deliver() {
    const std::size_t pcmBlock = coder_->PcmBlockBytes();
    const std::size_t block = coder_->BlockBytes();
    std::size_t used = 0;
    while (pcm_.size() - used >= pcmBlock) {
        const std::size_t recorded = (pcm_.size() - used) / pcmBlock;
        if (queue_.empty()) {
            const std::size_t keep = std::max<std::size_t>(1, maxWaitingBytes_ / pcmBlock);
            if (recorded > keep) used += (recorded - keep) * pcmBlock;
            break;
        }
        WAVEHDR* header = queue_.front();
        const std::size_t room = (header->dwBufferLength - header->dwBytesRecorded) / block;
        const std::size_t blocks = std::min(room, recorded);
        coder_->Encode(pcm_.data() + used, blocks,
                       reinterpret_cast<std::uint8_t*>(header->lpData) + header->dwBytesRecorded);
        header->dwBytesRecorded += static_cast<std::uint32_t>(blocks * block);
        used += blocks * pcmBlock;
        if (header->dwBufferLength - header->dwBytesRecorded < block) {
            queue_.pop_front();
            notices_.Finish(MM_WIM_DATA, header);
        }
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
}

} // namespace vorela::wave
