/*
 * Hands finished buffers back to their owner and describes a device's PCM to Qt.
 */
#include "platform/wave/qt_devices.h"

namespace vorela::wave {

void NoticeTarget::Finish(unsigned message, WAVEHDR* header) const {
    // Comes before the post, and happens even with the window gone, so the header can be
    // unprepared or queued again.
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    if (window_) window_->Post(message, handle_, reinterpret_cast<std::uintptr_t>(header));
}

QAudioFormat ToQtFormat(const DevicePcm& pcm) {
    QAudioFormat format;
    format.setSampleRate(static_cast<int>(pcm.sampleRate));
    format.setChannelCount(pcm.channels);
    // Any width but 8 is taken as signed 16-bit.
    format.setSampleFormat(pcm.bitsPerSample == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
    return format;
}

} // namespace vorela::wave
