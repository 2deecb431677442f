// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>

#include "crypto/agreement.h"
#include "fuzz/targets.h"

namespace vorela::fuzz {

std::string FuzzHandshake(const std::uint8_t* data, std::size_t size) {
    if (!crypto::Ready()) return "the library is not ready";
    const std::span<const std::uint8_t> bytes(data, size);
    const auto message = crypto::ParseHandshake(bytes);
    if (!message) return {};
    if (size != crypto::HandshakeSize) return "a message of the wrong size was taken";
    const auto again = crypto::EncodeHandshake(*message);
    if (!std::equal(again.begin(), again.end(), data))
        return "the message does not encode back to its bytes";

    // Whatever it carries, it cannot make a side agree keys it should not: the callee holds a
    // commitment to a key the input cannot know, the caller's peer cannot confirm keys it lacks.
    crypto::Agreement caller(crypto::Role::Caller), callee(crypto::Role::Callee);
    if (!callee.TakeCommitment(crypto::Agreement::CommitmentTo(caller.PublicKey())))
        return "the callee refused an honest commitment";
    if (callee.Derive(message->value)) return "the callee took a key that was not committed";
    if (callee.PeerConfirmationIs(message->confirmation))
        return "a confirmation counted before any keys";
    if (caller.Derive(message->value) && caller.PeerConfirmationIs(message->confirmation))
        return "the caller took a confirmation nobody could make";
    return {};
}

} // namespace vorela::fuzz
