// SPDX-License-Identifier: GPL-3.0-or-later
// Formats and notice collection shared by the wave tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/wave/wave.h"

namespace vorela::test {

// A format as the components pass it: the record followed by room for its extra bytes.
struct FormatBlock {
    std::array<std::uint8_t, 129> bytes{};
    wave::WAVEFORMATEX& Record() { return *reinterpret_cast<wave::WAVEFORMATEX*>(bytes.data()); }
    const wave::WAVEFORMATEX* Get() const {
        return reinterpret_cast<const wave::WAVEFORMATEX*>(bytes.data());
    }
};

inline FormatBlock MakeFormat(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                              std::uint32_t avgBytes, std::uint16_t blockAlign, std::uint16_t bits,
                              std::uint16_t cbSize = 0, std::uint16_t samplesPerBlock = 0) {
    FormatBlock f;
    f.Record() = {tag, channels, rate, avgBytes, blockAlign, bits, cbSize};
    std::memcpy(f.bytes.data() + 18, &samplesPerBlock, 2);
    return f;
}

inline FormatBlock GsmFormat() {
    return MakeFormat(49, 1, 8000, 1625, 65, 0, 2, 320);
}

inline FormatBlock PcmFormat(std::uint32_t rate, std::uint16_t bits = 8,
                             std::uint16_t channels = 1) {
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    return MakeFormat(1, channels, rate, rate * align, align, bits);
}

// Collects a device's notices in the order they are delivered.
class NoticeLog {
public:
    struct Notice {
        unsigned message;
        wave::WAVEHDR* header;
        std::uintptr_t device; // the handle the notice names
    };

    NoticeLog()
        : window_([this](unsigned message, std::uintptr_t wParam, std::uintptr_t lParam) {
              notices.push_back({message, reinterpret_cast<wave::WAVEHDR*>(lParam), wParam});
              if (onNotice) onNotice(notices.back());
          }) {}

    wave::NotifyWindow* Window() { return &window_; }

    std::vector<Notice> notices;
    std::function<void(const Notice&)> onNotice;

private:
    wave::NotifyWindow window_;
};

// A header with a data block of its own.
struct Buffer {
    explicit Buffer(std::size_t size) : data(size) {
        header.lpData = reinterpret_cast<char*>(data.data());
        header.dwBufferLength = static_cast<std::uint32_t>(size);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::vector<std::uint8_t> data;
    wave::WAVEHDR header{};
};

} // namespace vorela::test
