// SPDX-License-Identifier: GPL-3.0-or-later
// The voice port: every datagram in and out of the telephone's voice endpoint (VoiceUdp).
//
//   VoiceUdp ─OnDatagram─▶ VoiceDatagramReceived: by size (IsControlDatagram) and source (FromPeer)
//     -1, too large to read ........................ dropped
//     a control datagram that is an invitation ..... HandleInvitation       (callcontrol.cpp)
//     any other control datagram, from the peer .... HandleControlText      (callcontrol.cpp)
//     any other size, from the peer ................ ReceiveAudio ─[drop rule]─▶ Player
//     anything else from anyone else ............... dropped, without a word (by the system,
//                                                     before it is read: the accept rule)
//
//   Recorder ─OnBufferFull─▶ RecorderBufferFull ─[Mute, drop rule]─▶ VoiceUdp
//   call control ─▶ SendControlDatagram, SendControlText ────────────▶ VoiceUdp
//   VoiceUdp ─OnStatus, OnDataSend─▶ VoiceStatus, VoiceDataSent ─▶ OnUdpStatus, OnDataSend
//   VoiceUdp ─OnRemoteAddress─▶ SetPeerAddress: peerAddress_, the address FromPeer compares
//     with, and the endpoint's accept rule (anything from the peer, control datagrams from anyone)
//
// A datagram is received once: the endpoint hands over its bytes and its numeric source
// together, so nothing is read back out of it and no address is parsed from text. The peer
// filter compares two numbers: the source, and the address the endpoint says our own datagrams
// go to (it tells us whenever that changes). Only the peer may end, reject, accept or talk into
// a call; an invitation may come from anyone, and call control answers it where it came from.
//
// A received audio datagram, as a reader follows it to the speaker (UI thread up to the Playout):
//   udp.cpp          socket notice → Impl::Pump → Impl::ReadBatch (recvmmsg) → Impl::Dispatch
//   application.h    → Application::Guard → OnDatagram
//   voiceport.cpp    → VoiceDatagramReceived → FromPeer
//   privatecall.cpp  → PrivateCall::Incoming (a sealed datagram is opened here, or dropped)
//   voiceport.cpp    → SortVoiceDatagram
//   controltext.cpp  → IsControlDatagram
//   voiceport.cpp    → FromPeer → ReceiveAudio → PassesSync
//   syncdraw.cpp     → DrawSync
//   soundout.cpp     → TACMOut::Play (the first NumBuffers of an opening wait for the next)
//   wavebuffers.cpp  → WaveBufferList::Add
//   soundout.cpp     → WriteBuffer
//   wave.cpp         → waveOutPrepareHeader → waveOutWrite
//   pulse_driver.cpp → the real driver's OutWrite
//   pulse_wave_out.cpp → PulseWaveOut::Write: DecodeBuffer, ToSamples, Spare, Playout::Push
// and from there on the sound server's thread, PulseWaveOut::Feed → Playout::Pull →
// pa_stream_write into the server's queue.
// A control datagram turns off after IsControlDatagram: IsInvitation, or FromPeer, then
// callcontrol.cpp.
//
// A capture buffer, as a reader follows it from the device's notice to the wire (filled on the
// UI thread by PulseWaveIn::Service from what the sound server's thread recorded):
//   wave.cpp         NotifyWindow::event
//   application.h    → Application::Guard
//   soundin.cpp      → TACMIn::Notice
//   wavebuffers.cpp  → WaveBufferList::Returned
//   soundin.cpp      → DataReady
//   event.h          → OnBufferFull
//   voiceport.cpp    → RecorderBufferFull → PassesSync
//   syncdraw.cpp     → DrawSync
//   voiceport.cpp    → SendOnVoicePort
//   privatecall.cpp  → PrivateCall::Outgoing (held, sealed or plain)
//   udp.cpp          → SendFromBuffer → Impl::Send → Resolve → ParseDottedAddress → OnStatus
//   voiceport.cpp    → VoiceStatus
//   udp.cpp          → sendto → OnDataSend
//   voiceport.cpp    → VoiceDataSent
// HACKING.md ("The voice pipeline") draws both directions across both threads.
//
// Everything runs on the UI thread: VoiceDatagramReceived inside the endpoint's delivery,
// RecorderBufferFull inside the Recorder's handling of a device notice. A send to a host name
// waits for the lookup while the loop runs on, so any handler (one that ends the call, say) may
// run inside a send, and a handler that shows a box sees later datagrams delivered meanwhile.
#include <algorithm>
#include <string_view>

#include <QLocale>
#include <QTime>

#include "telephone/belmora.h"
#include "telephone/controltext.h"
#include "telephone/privatecall.h"
#include "telephone/syncdraw.h"

namespace vorela {

void TBelmora::ConnectVoicePort() {
    Recorder->OnBufferFull = TBufferFullEvent(
        [this](TObject* s, const void* data, int size) { RecorderBufferFull(s, data, size); });
    VoiceUdp->OnDatagram = [this](const TDatagram& d) { VoiceDatagramReceived(d); };
    VoiceUdp->OnRemoteAddress = [this](std::optional<std::uint32_t> a) { SetPeerAddress(a); };
    VoiceUdp->OnStatus =
        TOnStatus([this](TComponent* s, const AnsiString& t) { VoiceStatus(s, t); });
    VoiceUdp->OnDataSend = TNotifyEvent([this](TObject* s) { VoiceDataSent(s); });
    // The endpoint was pointed at Remote_IP before it could tell us, and nothing has been sent.
    SetPeerAddress(ParseDottedAddress(VoiceUdp->RemoteHost()));
}

void TBelmora::SetPeerAddress(std::optional<std::uint32_t> address) {
    peerAddress_ = address;
    // Of anyone but the peer only control datagrams are read (an invitation may come from
    // anyone); the system turns away the rest unread, so a stranger's flood of sound-sized junk
    // never wakes the program. What passes is still sorted below by the same rules.
    VoiceUdp->SetAcceptRule(TAcceptRule{address, ControlPacketSize, ControlPacketSize});
}

// --- Receiving -------------------------------------------------------------------------------

void TBelmora::VoiceDatagramReceived(const TDatagram& datagram) {
    // A datagram the endpoint could not take in (larger than it reads) carries nothing to act on.
    if (datagram.numberBytes < 0) return;
    if (FromPeer(datagram.fromAddress)) {
        // A private call's Reveal or Confirm: handshake, never a text to show.
        if (IsControlDatagram(datagram.numberBytes) &&
            PrivateCall::IsHandshakeOnly(datagram.bytes)) {
            private_->ControlArrived(datagram.bytes);
            return;
        }
        // During a private call the peer's datagrams are sealed: opened here, or dropped.
        std::vector<std::uint8_t> opened;
        switch (private_->Incoming(datagram.bytes, opened)) {
        case PrivateCall::In::Dropped:
            return;
        case PrivateCall::In::Opened:
            SortVoiceDatagram(opened.data(), opened.size(), datagram.fromAddress,
                              datagram.fromPort);
            return;
        case PrivateCall::In::Plain:
            break;
        }
    }
    SortVoiceDatagram(datagram.bytes.data(), datagram.bytes.size(), datagram.fromAddress,
                      datagram.fromPort);
}

void TBelmora::SortVoiceDatagram(const std::uint8_t* data, std::size_t size,
                                 std::uint32_t fromAddress, int fromPort) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (IsControlDatagram(static_cast<int>(size))) {
        // Looked at in place: a stranger's control datagram that is no invitation is dropped
        // without a copy, which is most of what a flood of that size brings.
        const std::string_view text(bytes, size);
        if (IsInvitation(text)) {
            // During a call only the peer may invite: anyone else's invitation is left without
            // an answer, so a stranger can make us send nothing to the peer, nor open a box.
            if (InCall() && !FromPeer(fromAddress)) {
                ++strangerInvitations_;
                return;
            }
            // A new call: keys are agreed with the host it comes from, if its fill offers them.
            if (!InCall() && !private_->ActiveWith(fromAddress)) {
                const std::span<const std::uint8_t> whole(data, size);
                private_->StartCalled(fromAddress, Adopt_Settings_Off_Caller
                                                       ? PrivateCall::OfferIn(whole)
                                                       : std::nullopt);
            }
            HandleInvitation(AnsiString(text), VoiceUdp, DottedAddress(fromAddress), fromPort);
        } else if (FromPeer(fromAddress)) {
            // "^Connected" may carry the peer's key in its fill.
            if (private_->ControlArrived(std::span<const std::uint8_t>(data, size))) return;
            HandleControlText(AnsiString(text));
        }
        return;
    }
    if (FromPeer(fromAddress)) ReceiveAudio(bytes, static_cast<int>(size));
}

bool TBelmora::FromPeer(std::uint32_t address) const {
    // The address our datagrams go to: what Remote_IP resolved to when a send last looked it
    // up, else Remote_IP itself when it is an address. A host name not yet looked up names no
    // peer, so until we have sent to it nobody is heard.
    return peerAddress_ && *peerAddress_ == address;
}

void TBelmora::ReceiveAudio(const void* data, int size) {
    // The Player ignores what arrives while it is closed.
    if (PassesSync()) Player->Play(data, size);
}

// --- Sending ---------------------------------------------------------------------------------

void TBelmora::RecorderBufferFull(TObject*, const void* data, int size) {
    // The bytes are the Recorder's only during this call; the endpoint copies them before it
    // does anything that could let other handlers run. An empty buffer raises "Nothing to send".
    if (Mute) return;
    if (PassesSync()) SendOnVoicePort(data, size, false);
}

bool TBelmora::PassesSync() {
    // Drawn whether or not the rule is on, so the sequence does not depend on the setting.
    const int r = DrawSync();
    return r > SyncDropLimit || !Auto_synchronise;
}

void TBelmora::SendControlDatagram(const AnsiString& text) {
    const auto datagram = BuildControlDatagram(text);
    // An invitation may be the first a peer hears of us: it goes plain, its text as ever, with
    // our offer of keys in the fill after the terminator, where a plain peer never looks.
    if (IsInvitation(text)) {
        if (peerAddress_) private_->StartCalling(*peerAddress_);
        auto invitation = datagram;
        const auto offer = private_->InvitationOffer();
        if (offer && invitation.size() == static_cast<std::size_t>(ControlPacketSize) &&
            PlaceOffer(invitation, *offer)) {
            VoiceUdp->SendFromBuffer(invitation.data(), static_cast<int>(invitation.size()));
            return;
        }
        VoiceUdp->SendFromBuffer(datagram.data(), static_cast<int>(datagram.size()));
        return;
    }
    SendOnVoicePort(datagram.data(), static_cast<int>(datagram.size()), true);
}

void TBelmora::SendControlText(const AnsiString& text) {
    if (!AudioActive) return;
    auto datagram = ControlDatagramForText(text);
    if (!datagram) return;
    // The answer to an invitation that offered keys carries ours in its fill.
    if (text == AcceptedText)
        if (const auto offer = private_->AcceptedOffer()) PlaceOffer(*datagram, *offer);
    SendOnVoicePort(datagram->data(), static_cast<int>(datagram->size()), true);
}

void TBelmora::SendOnVoicePort(const void* data, int size, bool control) {
    std::vector<std::uint8_t> sealed;
    const std::span<const std::uint8_t> plain(static_cast<const std::uint8_t*>(data),
                                              size > 0 ? static_cast<std::size_t>(size) : 0);
    switch (private_->Outgoing(plain, control, sealed)) {
    case PrivateCall::Out::Hold:
        return;
    case PrivateCall::Out::Sealed:
        VoiceUdp->SendFromBuffer(sealed.data(), static_cast<int>(sealed.size()));
        return;
    case PrivateCall::Out::Plain:
        VoiceUdp->SendFromBuffer(data, size);
        return;
    }
}

// --- The private call ------------------------------------------------------------------------

bool TBelmora::PlaceOffer(std::vector<std::uint8_t>& datagram,
                          const crypto::HandshakeMessage& offer) {
    // Only into the zero fill after the text's terminator.
    const auto fillStart =
        std::find(datagram.begin(), datagram.end(), static_cast<std::uint8_t>(ControlTerminator));
    if (datagram.size() != static_cast<std::size_t>(ControlPacketSize) ||
        fillStart >= datagram.begin() + static_cast<std::ptrdiff_t>(PrivateCall::TailOffset))
        return false;
    const auto bytes = crypto::EncodeHandshake(offer);
    std::copy(bytes.begin(), bytes.end(), datagram.begin() + PrivateCall::TailOffset);
    return true;
}

void TBelmora::SetEncryption(bool on) {
    private_->SetEnabled(on);
}

void TBelmora::PrivateCallFollows(CallChange change) {
    switch (change) {
    case CallChange::Ended:
    case CallChange::PeerEnded:
    case CallChange::NoAnswer:
    case CallChange::Declined:
        private_->Stop();
        return;
    case CallChange::Placed:  // begun as the invitation went out
    case CallChange::Invited: // begun as the invitation came in
    case CallChange::Accepted:
    case CallChange::Privacy:
    case CallChange::Answered:
    case CallChange::NoDevices:
        return;
    }
}

void TBelmora::VoiceStatus(TComponent* sender, const AnsiString& status) {
    if (OnUdpStatus) OnUdpStatus(sender, status);
}

void TBelmora::VoiceDataSent(TObject* sender) {
    if (!OnDataSend) return;
    const QByteArray now =
        QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat).toLatin1();
    OnDataSend(sender, AnsiString(now.constData(), static_cast<std::size_t>(now.size())));
}

} // namespace vorela
