// SPDX-License-Identifier: GPL-3.0-or-later
// Call control: placing a call, answering an invitation by itself, ending a call from either
// side, and giving up on a call that gets no answer.
//
// A call, A calling B:
//   A  PlaceCall → ChangeCalling(True) → invitation ──▶ B  HandleInvitation: adopts A's settings,
//                                                          starts its sound, answers, OnCalled
//   A  HandleControlText ◀── "^Connected" ──────────── B
//   A  ◀── audio datagrams ──▶ B                          (voiceport.cpp, on both sides)
//   A  ChangeCalling(False) → "~Connection ended." ──▶ B  HandleControlText: stops, sends one back
//
// Auto_Answer answers by itself only a caller on one of this host's own networks (OwnNetwork),
// unless Answer_Everyone: with the voice port open to the internet (a router's mapping, or by
// hand) anyone who learns the address could otherwise listen to the room. Any other invitation
// waits for the person, who answers it (AnswerCall, the same answer auto-answer sends) or
// declines it (DeclineCall, the rejected datagram every caller understands).
//
// The control texts arrive from the voice port (voiceport.cpp), which has sorted them from
// audio by their size and dropped every one but an invitation that does not come from the host
// we are talking to: an off-path sender can neither end, reject nor accept a call. Answers go to
// where an invitation came from, never to an address it merely names.
//
// UI thread only. A box, and a send that waits for a name lookup, keep the loop running, so
// any handler here may run inside another; each step reads the state as it finds it.
#include <algorithm>

#include "platform/application.h"
#include "telephone/belmora.h"
#include "telephone/controltext.h"

namespace vorela {

namespace {
constexpr const char* AlreadyInCallText = "U are already in a call";
constexpr const char* NoResponseEventText = "no responce";
constexpr const char* NoResponseBoxText = "No responce";
// What a caller shows when the person declines (the '|' marks a rejection).
constexpr const char* DeclinedText = "|Call declined";
// The caller gives up after its own wait and says so; a callee that never hears it stops
// waiting a little later than the caller would have.
constexpr std::uint32_t RingWaitMarginMs = 2000;

bool IsLoopback(std::uint32_t address) {
    return (address >> 24) == 127;
}
} // namespace

void TBelmora::PlaceCall(const AnsiString& address) {
    // Calling out is the person's answer to a call that waits: no.
    if (waiting_) DeclineCall();
    if (!TrimControl(address).empty()) SetRemote_IP(address);
    remoteIP_ = address;
    ChangeCalling(true);
}

void TBelmora::ChangeCalling(bool value) {
    if (value) {
        if (AudioActive) {
            Application::Instance().Dialogs().ShowMessage(AlreadyInCallText);
            return;
        }
        if (TrimControl(Local_IP).empty()) LookupLocalIP();
        VoiceUdp->SetRemoteHost(remoteIP_);
        SendControlDatagram(BuildInvitation(Local_IP, localPort_, Connection, User_Chosen_Codec));
        // A call that is already waiting keeps its count: inviting again does not buy time.
        if (!calling_) NoResponseTimer->SetEnabled(true);
        calling_ = true;
        // The caller's sound starts at once, without waiting for the answer.
        SwitchAudio(true);
        Tell(CallChange::Placed);
        return;
    }

    calling_ = false;
    if (!AudioActive) return;
    SwitchAudio(false);
    SendControlDatagram(EndedText);
    Tell(CallChange::Ended);
    if (OnConnectionEnded) OnConnectionEnded(this, EndedText);
}

bool TBelmora::AwaitingAnswer() const {
    return NoResponseTimer->Enabled();
}

void TBelmora::Tell(CallChange change) {
    PrivateCallFollows(change);
    if (OnCallChange) OnCallChange(change);
}

void TBelmora::HandleInvitation(const AnsiString& text, TComponent* sender,
                                const AnsiString& fromIP, int fromPort) {
    InvitationFields start;
    start.callerIP = remoteIP_;
    start.callerPort = remotePort_;
    start.callerConnection = static_cast<std::uint8_t>(Connection);
    start.callerUserCodec = User_Chosen_Codec;
    // A connection field that is not a digit raises here: such an invitation is neither
    // adopted, answered nor reported.
    const InvitationFields fields = ParseInvitation(text, start);
    CallerIP = fields.callerIP;
    CallerPort = fields.callerPort;
    CallerConnection = fields.callerConnection;
    CallerUserCodec = fields.callerUserCodec;

    if (Adopt_Settings_Off_Caller && !AudioActive) {
        // We answer the host the invitation came from, not the address it names: a forged
        // invitation must not make us stream the microphone to a third party. On that host the
        // answer and the sound go to the port the invitation came from when it differs from
        // the one it names (CallerPort keeps that): a router in front of the caller has moved
        // it, and only the moved port leads back through its translation.
        remoteIP_ = fromIP;
        remotePort_ = fromPort > 0 && fromPort != CallerPort ? fromPort : CallerPort;
        Connection = static_cast<Tverbinding>(CallerConnection);
        User_Chosen_Codec = CallerUserCodec;
        if (Local_IP.empty()) LookupLocalIP();
        VoiceUdp->SetRemoteHost(remoteIP_);
        VoiceUdp->SetRemotePort(remotePort_);
    }

    const auto from = ParseDottedAddress(fromIP);
    declined_.reset();
    // During a call only the peer gets here (the voice port sees to it): its invitation is
    // answered again, as ever.
    if (Auto_Answer && (AudioActive || (from && AnswersByItself(*from)))) {
        StopWaiting();
        SwitchAudio(true);
        // Sent only when the sound started.
        SendControlText(AcceptedText);
        NoResponseTimer->SetEnabled(false);
    } else if (!AudioActive) {
        waiting_ = true;
        waitingFrom_ = fromIP;
        RingWait->SetEnabled(false);
        if (WaitTimeMs > 0) {
            RingWait->SetInterval(static_cast<std::uint32_t>(WaitTimeMs) + RingWaitMarginMs);
            RingWait->SetEnabled(true);
        }
    }

    Tell(CallChange::Invited);
    if (OnCalled) OnCalled(sender, fields.display);
}

bool TBelmora::AnswersByItself(std::uint32_t address) const {
    if (Answer_Everyone) return true;
    return OwnNetwork ? OwnNetwork(address) : IsLoopback(address);
}

void TBelmora::StopWaiting() {
    waiting_ = false;
    RingWait->SetEnabled(false);
}

bool TBelmora::AnswerCall() {
    if (!waiting_) return false;
    StopWaiting();
    SwitchAudio(true);
    // The same answer auto-answer sends, the key of a private call in its fill.
    SendControlText(AcceptedText);
    NoResponseTimer->SetEnabled(false);
    Tell(CallChange::Answered);
    return true;
}

bool TBelmora::DeclineCall() {
    if (!waiting_) return false;
    StopWaiting();
    // Plain: no keys were agreed, and the caller reads it as it reads any rejection.
    SendControlDatagram(std::string(DeclinedText) + ControlTerminator);
    declined_ = peerAddress_;
    Tell(CallChange::Declined);
    return true;
}

void TBelmora::HandleControlText(const AnsiString& text) {
    const ControlScan scan = ScanControlText(text);
    // The caller we declined ends its call in answer; we said no, so there is nothing to tell.
    if (declined_ && scan.ended && !scan.accepted && !InCall() && !waiting_) {
        declined_.reset();
        return;
    }
    declined_.reset();
    if (waiting_ && (scan.ended || scan.rejected)) StopWaiting(); // the caller gave up
    // Every end or rejection marker before the terminator ends the call; the first one does
    // the work, the rest find nothing left to end.
    const auto end = std::find(text.begin(), text.end(), ControlTerminator);
    const auto endings =
        std::count_if(text.begin(), end, [](char c) { return c == '~' || c == '|'; });
    for (std::ptrdiff_t i = 0; i < endings; ++i) {
        ChangeCalling(false);
        SwitchAudio(false);
    }
    if (scan.rejected || scan.accepted) NoResponseTimer->SetEnabled(false);
    if (scan.ended || scan.rejected)
        Tell(CallChange::PeerEnded);
    else if (scan.accepted)
        Tell(CallChange::Accepted);

    if (scan.accepted && OnCallAccepted) {
        OnCallAccepted(this, scan.display);
    } else if (scan.ended) {
        Report(OnConnectionEnded, scan.display);
    } else if (scan.rejected) {
        Report(OnCallRejected, scan.display);
    } else {
        Report(OnTextMessage, scan.display);
    }
}

void TBelmora::NoResponseTimerFired(TObject* sender) {
    // Once per wait.
    NoResponseTimer->SetEnabled(false);
    ChangeCalling(false);
    Tell(CallChange::NoAnswer);
    if (OnNoResponce)
        OnNoResponce(sender, NoResponseEventText);
    else
        Application::Instance().Dialogs().ShowMessage(NoResponseBoxText);
}

void TBelmora::Report(const TGeneralEvent& event, const AnsiString& text) {
    if (event)
        event(this, text);
    else
        Application::Instance().Dialogs().ShowMessage(text);
}

} // namespace vorela
