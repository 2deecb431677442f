// SPDX-License-Identifier: GPL-3.0-or-later
// A growable block of bytes with a position, as the endpoints read into and send from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorela {

// Holds bytes in a vector with a single position that reading and writing share and both advance.
// The position never passes the end, which Read relies on when it subtracts it from the size.
class TMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const void* data, std::size_t size) { Write(data, size); }

    void Write(const void* data, std::size_t size) {
        if (size == 0) return;
        // Grows only for the part past the end: 3 bytes written at position 4 of 10 overwrite in
        // place and the size stays 10.
        if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
        std::memcpy(bytes_.data() + position_, data, size);
        position_ += size;
    }
    std::size_t Read(void* data, std::size_t size) {
        // A request beyond the end is cut short, and at the end it returns 0.
        std::size_t n = std::min(size, bytes_.size() - position_);
        if (n) std::memcpy(data, bytes_.data() + position_, n);
        position_ += n;
        return n;
    }
    void Clear() {
        bytes_.clear();
        position_ = 0;
    }
    void Rewind() { position_ = 0; }
    std::size_t Size() const { return bytes_.size(); }
    std::size_t Position() const { return position_; }
    void SetPosition(std::size_t p) { position_ = std::min(p, bytes_.size()); }
    const std::uint8_t* Memory() const { return bytes_.data(); }
    std::uint8_t* Memory() { return bytes_.data(); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace vorela
