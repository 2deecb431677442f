// SPDX-License-Identifier: GPL-3.0-or-later
#include "crypto/sealing.h"

#include <array>

#include <sodium.h>

namespace vorela::crypto {

namespace {

// Seals datagrams under a running counter and opens them again, refusing counters already accepted
// or too far behind. Seal writes the counter and the padded bit into the header, derives the nonce
// from that header and encrypts the rest. Open reads the header back, asks the replay window,
// decrypts, and only then records the counter. Sealer and Opener each keep their own state, so one
// of each is needed per direction, sharing a key.
constexpr std::uint64_t PaddedBit = std::uint64_t{1} << 63;

// Fills from the last byte backwards to get big-endian order: a header of 258 ends in the bytes 1,
// 2.
void PutHeader(std::uint8_t* out, std::uint64_t header) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(header & 0xFF);
        header >>= 8;
    }
}

std::uint64_t GetHeader(const std::uint8_t* in) {
    std::uint64_t header = 0;
    for (int i = 0; i < 8; ++i)
        header = header << 8 | in[i];
    return header;
}

// The nonce is the header itself behind four zero bytes: unique per key as long as the counter
// is, and the two directions have keys of their own.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>
NonceOf(const std::uint8_t* header) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    static_assert(nonce.size() == 4 + SealHeaderBytes);
    for (std::size_t i = 0; i < SealHeaderBytes; ++i)
        nonce[4 + i] = header[i];
    return nonce;
}

static_assert(SealTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(KeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

} // namespace

Sealer::Sealer(const SecretKey& key, std::size_t avoidSize) : key_(key), avoidSize_(avoidSize) {}

void Sealer::Clear() {
    key_.Clear();
    cleared_ = true;
}

std::optional<std::vector<std::uint8_t>> Sealer::Seal(std::span<const std::uint8_t> plain) {
    if (cleared_ || spent_ || next_ > MaxSealCounter || !Ready()) return std::nullopt;
    // With avoidSize_ 100, a plain size of 76 would seal to 100, so it is padded to 101. A plain
    // size of 77 also seals to 101, and only the header bit tells the two apart.
    const bool padded = avoidSize_ != 0 && plain.size() + SealOverhead == avoidSize_;
    const std::size_t inner = plain.size() + (padded ? 1 : 0);

    // The zero fill supplies the padding byte, which the copy below leaves untouched.
    std::vector<std::uint8_t> sealed(SealHeaderBytes + inner + SealTagBytes, 0);
    const std::uint64_t counter = next_;
    PutHeader(sealed.data(), counter | (padded ? PaddedBit : 0));
    std::copy(plain.begin(), plain.end(), sealed.begin() + SealHeaderBytes);
    const auto nonce = NonceOf(sealed.data());
    unsigned long long written = 0;
    // Encrypts in place, with the tag landing in the last 16 bytes. The header goes in as
    // additional data, so a changed counter or padded bit makes the tag fail.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + SealHeaderBytes, &written,
                                              sealed.data() + SealHeaderBytes, inner, sealed.data(),
                                              SealHeaderBytes, nullptr, nonce.data(), key_.data());
    // The last counter is used once and then spent_ blocks further sealing; next_ does not move
    // past it, keeping bit 63 free for the padded flag.
    if (counter == MaxSealCounter)
        spent_ = true;
    else
        next_ = counter + 1;
    return sealed;
}

ReplayWindow::Verdict ReplayWindow::Check(std::uint64_t counter) const {
    if (!any_ || counter > top_) return Verdict::Fresh;
    const std::uint64_t behind = top_ - counter;
    // With top_ at 100, counter 37 is 63 behind and still has a bit, while 36 is 64 behind and has
    // none. The test also keeps the shift below the width of seen_.
    if (behind >= WindowSize) return Verdict::TooOld;
    return (seen_ >> behind & 1) != 0 ? Verdict::Replayed : Verdict::Fresh;
}

void ReplayWindow::Accept(std::uint64_t counter) {
    if (!any_) {
        any_ = true;
        top_ = counter;
        seen_ = 1;
        return;
    }
    if (counter > top_) {
        const std::uint64_t ahead = counter - top_;
        // Shifting a 64-bit value by 64 or more is undefined, so a long jump clears the record
        // instead. Going from 10 to 12 shifts by 2: bit 2 now stands for 10, bit 1 for the skipped
        // 11, and bit 0 is set for 12.
        seen_ = ahead >= WindowSize ? 0 : seen_ << ahead;
        seen_ |= 1;
        top_ = counter;
        return;
    }
    const std::uint64_t behind = top_ - counter;
    if (behind < WindowSize) seen_ |= std::uint64_t{1} << behind;
}

void Opener::Clear() {
    key_.Clear();
    cleared_ = true;
}

std::optional<std::vector<std::uint8_t>> Opener::Open(std::span<const std::uint8_t> sealed,
                                                      OpenFailure* why) {
    auto fail = [why](OpenFailure f) {
        if (why) *why = f;
        return std::nullopt;
    };
    // A failed Ready is reported as Cleared as well.
    if (cleared_ || !Ready()) return fail(OpenFailure::Cleared);
    if (sealed.size() < SealOverhead) return fail(OpenFailure::Malformed);
    const std::uint64_t header = GetHeader(sealed.data());
    const std::uint64_t counter = header & ~PaddedBit;
    const bool padded = (header & PaddedBit) != 0;
    const std::size_t inner = sealed.size() - SealOverhead;
    // Without this check, the pop_back at the end would run on an empty vector.
    if (padded && inner == 0) return fail(OpenFailure::Malformed);

    switch (window_.Check(counter)) {
    case ReplayWindow::Verdict::Replayed:
        return fail(OpenFailure::Replayed);
    case ReplayWindow::Verdict::TooOld:
        return fail(OpenFailure::TooOld);
    case ReplayWindow::Verdict::Fresh:
        break;
    }

    std::vector<std::uint8_t> plain(inner, 0);
    const auto nonce = NonceOf(sealed.data());
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
                                                  sealed.data() + SealHeaderBytes,
                                                  sealed.size() - SealHeaderBytes, sealed.data(),
                                                  SealHeaderBytes, nonce.data(), key_.data()) != 0)
        return fail(OpenFailure::Forged);
    // Recorded only after the tag matched; otherwise a forged high counter would push the window
    // forward and make genuine datagrams look too old.
    window_.Accept(counter);
    if (padded) plain.pop_back();
    return plain;
}

} // namespace vorela::crypto
