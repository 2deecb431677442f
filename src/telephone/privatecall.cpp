// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/privatecall.h"

#include <algorithm>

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

void PrivateCall::Begin(Role role, std::uint32_t peer) {
    timer_->SetEnabled(false);
    Wipe(false);
    role_ = role;
    peer_ = peer;
    heard_ = false;
    why_ = Why::None;
    since_.start();
    if (!enabled_) {
        state_ = State::Plain;
        why_ = Why::Disabled;
        return;
    }
    state_ = State::Agreeing;
    agreement_ = std::make_unique<crypto::Agreement>(role);
}

void PrivateCall::StartCalling(std::uint32_t peer) {
    if (ActiveWith(peer) && role_ == Role::Caller) return; // inviting again: the same offer
    Begin(Role::Caller, peer);
    if (state_ == State::Agreeing) {
        HandshakeMessage commit;
        commit.kind = HandshakeKind::Commit;
        commit.value = crypto::Agreement::CommitmentTo(agreement_->PublicKey());
        current_ = commit;
    }
    Changed();
}

std::optional<HandshakeMessage> PrivateCall::InvitationOffer() const {
    if (state_ != State::Agreeing || role_ != Role::Caller || !current_ ||
        current_->kind != HandshakeKind::Commit)
        return std::nullopt;
    return current_;
}

void PrivateCall::StartCalled(std::uint32_t peer, std::optional<HandshakeMessage> offer) {
    Begin(Role::Callee, peer);
    if (state_ == State::Agreeing) {
        if (!offer || offer->kind != HandshakeKind::Commit ||
            !agreement_->TakeCommitment(offer->value))
            return GoPlain(Why::PeerPlain);
        heard_ = true;
        HandshakeMessage key;
        key.kind = HandshakeKind::Key;
        key.value = agreement_->PublicKey();
        current_ = key;
        // The limit counts from the answer, which may wait for the person.
    }
    Changed();
}

std::optional<HandshakeMessage> PrivateCall::AcceptedOffer() {
    if (state_ != State::Agreeing || role_ != Role::Callee || !current_) return std::nullopt;
    // Resent on its own too, should the answer be lost on the way.
    since_.start();
    timer_->SetEnabled(true);
    return current_;
}

std::optional<HandshakeMessage> PrivateCall::OfferIn(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != TailOffset + crypto::HandshakeSize) return std::nullopt;
    // The text must end before the offer: an offer is never part of a text.
    const auto text = datagram.first(TailOffset);
    if (std::find(text.begin(), text.end(), std::uint8_t{'@'}) == text.end() &&
        !IsHandshakeOnly(datagram))
        return std::nullopt;
    return crypto::ParseHandshake(datagram.subspan(TailOffset));
}

bool PrivateCall::IsHandshakeOnly(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != TailOffset + crypto::HandshakeSize) return false;
    const auto text = datagram.first(TailOffset);
    return std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b == 0; }) &&
           crypto::ParseHandshake(datagram.subspan(TailOffset)).has_value();
}

std::vector<std::uint8_t> PrivateCall::HandshakeDatagram(const HandshakeMessage& message) {
    std::vector<std::uint8_t> datagram(TailOffset, 0);
    const auto bytes = crypto::EncodeHandshake(message);
    datagram.insert(datagram.end(), bytes.begin(), bytes.end());
    return datagram;
}

bool PrivateCall::ControlArrived(std::span<const std::uint8_t> datagram) {
    const bool only = IsHandshakeOnly(datagram);
    const auto offer = OfferIn(datagram);
    if (offer && (state_ == State::Agreeing || state_ == State::Encrypted))
        HandshakeArrived(*offer);
    // A caller still agreeing whose answer offered no keys talks with a plain telephone.
    if (!only && !offer && state_ == State::Agreeing && role_ == Role::Caller && !heard_ &&
        datagram.size() > 0 && datagram[0] == '^')
        GoPlain(Why::PeerPlain);
    return only;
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
    send_(bytes);
}

void PrivateCall::GoPlain(Why why) {
    timer_->SetEnabled(false);
    Wipe(false);
    state_ = State::Plain;
    why_ = why;
    Changed();
}

void PrivateCall::HandshakeArrived(const HandshakeMessage& message) {
    if (!agreement_ || crypto::SenderOf(message.kind) == role_) return;
    HandshakeMessage answer;
    switch (message.kind) {
    case HandshakeKind::Hello:
        return;
    case HandshakeKind::Key:
        // In the answer: the peer offers keys. Reveal ours and resend it until confirmed.
        if (state_ != State::Agreeing || !agreement_->Derive(message.value)) return;
        heard_ = true;
        Derived();
        answer.kind = HandshakeKind::Reveal;
        answer.value = agreement_->PublicKey();
        answer.confirmation = agreement_->OwnConfirmation();
        current_ = answer;
        since_.start();
        timer_->SetEnabled(true);
        SendCurrent();
        return;
    case HandshakeKind::Confirm:
        if (agreement_->Derived() && agreement_->PeerConfirmationIs(message.confirmation))
            Establish();
        return;
    case HandshakeKind::Commit:
        return; // only ever in an invitation
    case HandshakeKind::Reveal:
        // The key must be the one committed to, and its owner must hold the same keys.
        if (!agreement_->Derive(message.value) ||
            !agreement_->PeerConfirmationIs(message.confirmation))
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
