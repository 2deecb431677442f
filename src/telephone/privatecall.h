// SPDX-License-Identifier: GPL-3.0-or-later
// A private call: two copies of Vorela agree on keys by themselves and seal every datagram of
// their call, while a peer that knows only the plain wire sees nothing of it.
//
// Where the agreement travels. Only the voice port is sure to pass the routers of two homes (it
// is the port they forward), so the agreement rides on it; but nothing new may reach a plain
// peer's voice port, which would play a datagram of a new size and show a new control text. So
// the first two messages travel in datagrams the call sends anyway, in the zero fill of a
// control datagram after its terminator, which a control text's readers never look at:
//
//   caller → callee  the invitation, its fill ending in Commit (H(caller's public key))
//   callee → caller  "^Connected", its fill ending in Key (the callee's public key), sent only
//                    when the invitation carried a Commit: a plain caller never gets one
//   caller → callee  Reveal (the caller's key and its confirmation), and
//   callee → caller  Confirm, each a control datagram of its own with an empty text, sent only
//                    to a peer that has proven to be a private-call telephone
//
// An invitation without a Commit, or an answer without a Key, makes the call plain at once, with
// no wait; so does --no-encryption. The caller holds its sound back until the answer (a callee
// plays nothing before it anyway) and both hold it while the last two messages cross; once each
// side knows the other holds the same keys, every voice and control datagram goes sealed
// (crypto/sealing.h). Sealed sizes are never the control size, so the receiver still sorts by
// size after opening. A datagram from the peer that fails to open is dropped and counted, never
// played or shown. When Reveal and Confirm do not get through within AgreeLimit, the call goes
// plain, and the window says so.
//
// UI thread only. The timer resends Reveal every ResendInterval until the callee confirms, and
// wipes the last keys LingerTime after the call ended (the peer's own ended datagram, sealed,
// arrives after ours).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QElapsedTimer>

#include "crypto/agreement.h"
#include "crypto/sealing.h"

namespace vorela {

class TTimer;

class PrivateCall {
public:
    enum class State {
        Off,       // no call
        Agreeing,  // keys being agreed; sound held back
        Encrypted, // every datagram sealed
        Plain,     // this call runs in the clear (Why says why)
    };
    enum class Why {
        None,
        Disabled,  // --no-encryption
        PeerPlain, // the peer's invitation or answer offered no keys: it does not encrypt
        Failed,    // the peer offered keys but the agreement did not complete in time
    };
    enum class Out { Plain, Sealed, Hold };
    enum class In { Plain, Opened, Dropped };

    static constexpr int ResendIntervalMs = 150;
    static constexpr int AgreeLimitMs = 3000;
    static constexpr int LingerTimeMs = 3000;
    // Where a handshake message sits in a control datagram: at its end.
    static constexpr std::size_t TailOffset = 150 - crypto::HandshakeSize;

    // Sends one handshake message (Reveal, Confirm) to the peer in a control datagram of its own.
    using Send = std::function<void(std::span<const std::uint8_t>)>;

    // `controlSize`: the size a sealed datagram must never have.
    PrivateCall(Send send, std::size_t controlSize);
    ~PrivateCall();
    PrivateCall(const PrivateCall&) = delete;
    PrivateCall& operator=(const PrivateCall&) = delete;

    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }

    // This telephone invites `peer`: a new call, unless one with it is on already. Whatever the
    // last call left is wiped first.
    void StartCalling(std::uint32_t peer);
    // What the invitation's fill carries: the Commit, while the caller still agrees.
    std::optional<crypto::HandshakeMessage> InvitationOffer() const;
    // An invitation from `peer` opens a call; `offer` is what its fill carried, if anything.
    void StartCalled(std::uint32_t peer, std::optional<crypto::HandshakeMessage> offer);
    // What "^Connected"'s fill carries: the Key, when the invitation offered keys.
    // Asked as the answer goes out; from then on the agreement has AgreeLimit to complete.
    std::optional<crypto::HandshakeMessage> AcceptedOffer();
    // Whether a call with `peer` is on (agreeing, encrypted or plain).
    bool ActiveWith(std::uint32_t peer) const;
    // The call ended: nothing more is sealed; the receiving key lingers for LingerTime.
    void Stop();

    // A control datagram from the peer that is not an invitation: its fill may carry the Key
    // (in "^Connected"), or it is a Reveal or Confirm of its own. True when it was only that,
    // and nothing more is to be done with it.
    bool ControlArrived(std::span<const std::uint8_t> datagram);
    // The handshake message at the end of a control datagram, if it carries one.
    static std::optional<crypto::HandshakeMessage> OfferIn(std::span<const std::uint8_t> datagram);
    // Whether a control datagram is a handshake message alone (an empty text).
    static bool IsHandshakeOnly(std::span<const std::uint8_t> datagram);
    // The control datagram that carries `message` alone.
    static std::vector<std::uint8_t> HandshakeDatagram(const crypto::HandshakeMessage& message);
    // Handles one handshake message from the peer.
    void HandshakeArrived(const crypto::HandshakeMessage& message);

    // A datagram for the peer's voice port: what to send (`sealed` for Sealed).
    Out Outgoing(std::span<const std::uint8_t> plain, bool control,
                 std::vector<std::uint8_t>& sealed);
    // A datagram from the peer's address on the voice port (`plain` for Opened).
    In Incoming(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& plain);

    State GetState() const { return state_; }
    Why GetWhy() const { return why_; }
    // The short authentication string while Encrypted; empty otherwise.
    std::string Words() const { return state_ == State::Encrypted ? words_ : std::string(); }
    // Datagrams from the peer's address dropped because they did not open (forged, changed,
    // replayed) or came plain into a sealed call.
    std::uint64_t Dropped() const { return dropped_; }

    // Told after State changes.
    std::function<void()> OnChange;

private:
    void Begin(crypto::Role role, std::uint32_t peer);
    void Tick();
    void SendCurrent();
    void SendMessage(const crypto::HandshakeMessage& message);
    void Derived();
    void Establish();
    void GoPlain(Why why);
    void Wipe(bool keepOpener);
    void Changed();

    Send send_;
    std::size_t controlSize_;
    bool enabled_ = true;
    State state_ = State::Off;
    Why why_ = Why::None;
    crypto::Role role_ = crypto::Role::Caller;
    std::uint32_t peer_ = 0;
    bool heard_ = false; // the peer offered keys: it is a private-call telephone
    std::unique_ptr<crypto::Agreement> agreement_;
    std::optional<crypto::HandshakeMessage> current_; // the offer to carry, or to resend
    std::unique_ptr<crypto::Sealer> sealer_;
    std::unique_ptr<crypto::Opener> opener_;
    std::string words_;
    std::uint64_t dropped_ = 0;
    QElapsedTimer since_;
    std::unique_ptr<TTimer> timer_;
};

} // namespace vorela
