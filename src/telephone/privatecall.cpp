#include "telephone/privatecall.h"

#include "crypto/secret.h"
#include "platform/timer.h"

namespace vorela {

using crypto::HandshakeKind;
using crypto::HandshakeMessage;
using crypto::Role;

PrivateCall::PrivateCall(Send send, std::size_t controlSize)
    : send_(std::move(send)), controlSize_(controlSize), timer_(std::make_unique<TTimer>(nullptr)) {
    timer_->SetEnabled(false);
    timer_->SetInterval(ResendIntervalMs);
    timer_->OnTimer = TNotifyEvent([this](TObject*) { Tick(); });
    // Without the library nothing can be agreed: every call goes plain.
    if (!crypto::Ready()) enabled_ = false;
}

PrivateCall::~PrivateCall() {
    timer_->SetEnabled(false);
    Wipe(false);
}

void PrivateCall::Wipe(bool keepOpener) {
    agreement_.reset();
    current_.reset();
    if (sealer_) sealer_->Clear();
    sealer_.reset();
    if (!keepOpener) {
        if (opener_) opener_->Clear();
        opener_.reset();
    }
    crypto::Wipe(words_.data(), words_.size());
    words_.clear();
}

void PrivateCall::Changed() {
    if (OnChange) OnChange();
}

void PrivateCall::Start(Role role, std::uint32_t peer, int peerPort) {
    Wipe(false);
    role_ = role;
    peer_ = peer;
    peerPort_ = peerPort;
    heard_ = false;
    why_ = Why::None;
    since_.start();
    if (!enabled_) {
        timer_->SetEnabled(false);
        state_ = State::Plain;
        why_ = Why::Disabled;
        Changed();
        return;
    }
    state_ = State::Agreeing;
    agreement_ = std::make_unique<crypto::Agreement>(role);
    HandshakeMessage first;
    if (role == Role::Caller) {
        first.kind = HandshakeKind::Commit;
        first.value = agreement_->CommitmentTo(agreement_->PublicKey());
    } else {
        first.kind = HandshakeKind::Hello;
    }
    current_ = first;
    timer_->SetEnabled(true);
    Changed();
    SendCurrent();
}

bool PrivateCall::ActiveWith(std::uint32_t peer) const {
    return state_ != State::Off && peer == peer_;
}

void PrivateCall::Stop() {
    if (state_ == State::Off) return;
    state_ = State::Off;
    why_ = Why::None;
    Wipe(true);
    // Only a receiving key is left, to open what the peer sends as it ends too.
    since_.start();
    timer_->SetEnabled(opener_ != nullptr);
    Changed();
}

void PrivateCall::Tick() {
    const qint64 elapsed = since_.elapsed();
    switch (state_) {
    case State::Off:
        if (elapsed >= LingerTimeMs) {
            timer_->SetEnabled(false);
            Wipe(false);
        }
        return;
    case State::Agreeing:
        if (!heard_ && elapsed >= AnswerWindowMs) return GoPlain(Why::NoAnswer);
        if (elapsed >= AgreeLimitMs) return GoPlain(Why::Failed);
        SendCurrent();
        return;
    case State::Encrypted:
    case State::Plain:
        timer_->SetEnabled(false);
        return;
    }
}

void PrivateCall::SendCurrent() {
    if (current_) SendMessage(*current_);
}

void PrivateCall::SendMessage(const HandshakeMessage& message) {
    const auto bytes = crypto::EncodeHandshake(message);
    send_(bytes, peer_, peerPort_);
}

void PrivateCall::GoPlain(Why why) {
    timer_->SetEnabled(false);
    Wipe(false);
    state_ = State::Plain;
    why_ = why;
    Changed();
}

void PrivateCall::HandshakeArrived(std::span<const std::uint8_t> bytes, std::uint32_t from,
                                   int fromPort) {
    if (from != peer_ || !agreement_) return;
    if (state_ != State::Agreeing && state_ != State::Encrypted) return;
    const auto message = crypto::ParseHandshake(bytes);
    // Only what the other role sends.
    if (!message || crypto::SenderOf(message->kind) == role_) return;
    heard_ = true;
    // Answers go where the peer's messages come from: past its router, that is the way back.
    peerPort_ = fromPort;

    HandshakeMessage answer;
    switch (message->kind) {
    case HandshakeKind::Hello: // the callee is there: our commitment may pass its router now
        if (state_ == State::Agreeing) SendCurrent();
        return;
    case HandshakeKind::Key:
        if (state_ != State::Agreeing || !agreement_->Derive(message->value)) return;
        Derived();
        answer.kind = HandshakeKind::Reveal;
        answer.value = agreement_->PublicKey();
        answer.confirmation = agreement_->OwnConfirmation();
        current_ = answer;
        SendCurrent();
        return;
    case HandshakeKind::Confirm:
        if (agreement_->Derived() && agreement_->PeerConfirmationIs(message->confirmation))
            Establish();
        return;
    case HandshakeKind::Commit:
        if (state_ != State::Agreeing || !agreement_->TakeCommitment(message->value)) return;
        answer.kind = HandshakeKind::Key;
        answer.value = agreement_->PublicKey();
        current_ = answer;
        SendCurrent();
        return;
    case HandshakeKind::Reveal:
        // The key must be the one committed to, and its owner must hold the same keys.
        if (!agreement_->Derive(message->value) ||
            !agreement_->PeerConfirmationIs(message->confirmation))
            return;
        if (state_ == State::Agreeing) {
            Derived();
            Establish();
        }
        // Every Reveal gets its Confirm: the caller repeats it until one arrives.
        answer.kind = HandshakeKind::Confirm;
        answer.confirmation = agreement_->OwnConfirmation();
        SendMessage(answer);
        return;
    }
}

void PrivateCall::Derived() {
    auto keys = agreement_->TakeKeys();
    if (!keys) return;
    sealer_ = std::make_unique<crypto::Sealer>(keys->send, controlSize_);
    opener_ = std::make_unique<crypto::Opener>(keys->receive);
    words_ = keys->words;
}

void PrivateCall::Establish() {
    if (state_ == State::Encrypted || !sealer_) return;
    state_ = State::Encrypted;
    // The caller keeps its Reveal only for a callee that asks again; nothing more to resend.
    current_.reset();
    timer_->SetEnabled(false);
    Changed();
}

PrivateCall::Out PrivateCall::Outgoing(std::span<const std::uint8_t> plain, bool control,
                                       std::vector<std::uint8_t>& sealed) {
    switch (state_) {
    case State::Off:
    case State::Plain:
        return Out::Plain;
    case State::Agreeing:
        // Sound waits for the keys; the call's control texts go as they always did.
        return control ? Out::Plain : Out::Hold;
    case State::Encrypted:
        break;
    }
    auto out = sealer_ ? sealer_->Seal(plain) : std::nullopt;
    // A spent counter: nothing more can be sent safely.
    if (!out) return Out::Hold;
    sealed = std::move(*out);
    return Out::Sealed;
}

PrivateCall::In PrivateCall::Incoming(std::span<const std::uint8_t> datagram,
                                      std::vector<std::uint8_t>& plain) {
    const bool controlSized = datagram.size() == controlSize_;
    if (!opener_) {
        // A private-call telephone that answered holds its sound until the keys are agreed,
        // so sound from its address meanwhile is not its own.
        if (state_ == State::Agreeing && heard_ && !controlSized) {
            ++dropped_;
            return In::Dropped;
        }
        return In::Plain;
    }
    if (controlSized) {
        if (state_ == State::Encrypted) {
            ++dropped_;
            return In::Dropped;
        }
        return In::Plain;
    }
    auto opened = opener_->Open(datagram);
    if (!opened) {
        if (state_ == State::Off && !heard_) return In::Plain;
        ++dropped_;
        return In::Dropped;
    }
    plain = std::move(*opened);
    // The callee seals only once it holds our Reveal: its first sealed datagram confirms it.
    if (state_ == State::Agreeing) Establish();
    return In::Opened;
}

} // namespace vorela
