// A private call: two copies of Vorela agree on keys by themselves and seal every datagram of
// their call, while a peer that knows only the plain wire sees nothing of it.
//
// Where the agreement travels. The voice port carries nothing new before the peer has proven
// to be a private-call telephone: a plain peer would play any datagram of a new size as sound,
// and show any new control text in a box. The agreement goes over the ping ports instead, in
// datagrams of HandshakeSize bytes, a size that the ping responder drops without a trace (it
// takes 31 to 50 bytes only). Both sides send at once: the caller when it places the call, the
// callee when the invitation arrives, each to the other's ping port (Remote_Ping_port) at the
// address of the call. Behind home routers that forward only the voice port, the first datagram
// each side sends opens its own router for the answer (a router lets in what belongs to a
// conversation its home began), so the exchange gets through wherever the routers keep the
// source port as it is; every answer goes to where the last message came from. A router that
// moves source ports, or a peer that never answers, leaves the call plain after AnswerWindow,
// and the window says so.
//
// While the agreement runs the call's sound is held back (sent neither plain nor sealed) and
// control texts go plain, as before; once both sides have proven they hold the same keys, every
// voice and control datagram goes sealed (crypto/sealing.h). Sealed sizes are never the control
// size, so the receiver still sorts by size after opening. A datagram from the peer that fails
// to open is dropped and counted, never played or shown.
//
// UI thread only. The timer resends the current message every ResendInterval until the
// agreement is done, and wipes the last keys LingerTime after the call ended (the peer's own
// ended datagram, sealed, arrives after ours).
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
        NoAnswer,  // the peer did not answer in time: a plain telephone, or unreachable
        Failed,    // the peer answered but the agreement did not complete
    };
    enum class Out { Plain, Sealed, Hold };
    enum class In { Plain, Opened, Dropped };

    static constexpr int ResendIntervalMs = 150;
    static constexpr int AnswerWindowMs = 1500;
    static constexpr int AgreeLimitMs = 6000;
    static constexpr int LingerTimeMs = 3000;

    // Sends one handshake datagram to `address` (host byte order) and `port` from the ping port.
    using Send = std::function<void(std::span<const std::uint8_t>, std::uint32_t, int)>;

    // `controlSize`: the size a sealed datagram must never have.
    PrivateCall(Send send, std::size_t controlSize);
    ~PrivateCall();
    PrivateCall(const PrivateCall&) = delete;
    PrivateCall& operator=(const PrivateCall&) = delete;

    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }

    // A call with `peer` begins; its handshake goes to `peerPort` until the peer answers from
    // elsewhere. Whatever the last call left is wiped first.
    void Start(crypto::Role role, std::uint32_t peer, int peerPort);
    // Whether a call with `peer` is on (agreeing, encrypted or plain).
    bool ActiveWith(std::uint32_t peer) const;
    // The call ended: nothing more is sealed; the receiving key lingers for LingerTime.
    void Stop();

    // A datagram of HandshakeSize bytes on the ping port.
    void HandshakeArrived(std::span<const std::uint8_t> bytes, std::uint32_t from, int fromPort);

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
    int peerPort_ = 0;
    bool heard_ = false; // a well-formed message came from the peer
    std::unique_ptr<crypto::Agreement> agreement_;
    std::optional<crypto::HandshakeMessage> current_; // resent until the agreement moves on
    std::unique_ptr<crypto::Sealer> sealer_;
    std::unique_ptr<crypto::Opener> opener_;
    std::string words_;
    std::uint64_t dropped_ = 0;
    QElapsedTimer since_;
    std::unique_ptr<TTimer> timer_;
};

} // namespace vorela
