// SPDX-License-Identifier: GPL-3.0-or-later
// TBelmora: the telephone. A non-visual component that the main window configures only through
// its published properties and a few calls. It owns the parts that do the work: the voice
// endpoint (control and audio datagrams), the ping endpoint, the no-response timer, and the
// capture (Recorder) and playback (Player) components of the voice path.
//
// Its operations live in files of their own: the call (callcontrol.cpp), the voice port, which
// carries every datagram in and out of the voice endpoint (voiceport.cpp), the voice path's
// devices (voicepath.cpp) and the ping responder (pingresponder.cpp).
//
// Everything runs on the UI thread. Endpoint notices and timer ticks arrive through the event
// loop one at a time; a handler that waits (a box, a name lookup) lets others run inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/soundin.h"
#include "audio/soundout.h"
#include "platform/component.h"
#include "platform/event.h"
#include "platform/timer.h"
#include "platform/udp.h"
#include "platform/verbinding.h"

namespace vorela {

class PrivateCall;
namespace crypto {
struct HandshakeMessage;
}

// (Sender, text, pingisanswer, fromip, fromport).
using TpingEvent = TEvent<TObject*, const AnsiString&, bool, const AnsiString&, int>;

class TBelmora : public TComponent {
public:
    // The project's version, as the build names it.
    static constexpr const char* VersionText = "Version " VORELA_VERSION;
    // The built-in author contact address; the property always reads it.
    static constexpr const char* AuthorContact = "authors@vorela.example.org";

    explicit TBelmora(TComponent* owner);
    ~TBelmora() override;

    const PropertyTable& Properties() const override;

    // Published properties with readers and writers of their own.
    AnsiString Remote_IP() const { return remoteIP_; }
    void SetRemote_IP(const AnsiString& value);
    std::int32_t Remote_Port() const { return remotePort_; }
    void SetRemote_Port(std::int32_t value);
    std::int32_t Local_Port() const { return localPort_; }
    void SetLocal_Port(std::int32_t value);
    AnsiString Author_Email() const { return authorEmail_; }
    void SetAuthor_Email(const AnsiString& ignored);
    bool Calling() const { return calling_; }
    // True places a call to Remote_IP; False ends the call (ChangeCalling).
    void SetCalling(bool value) { ChangeCalling(value); }
    std::int32_t Local_Ping_Port() const { return localPingPort_; }
    void SetLocal_Ping_Port(std::int32_t value);
    std::int32_t Remote_Ping_port() const { return remotePingPort_; }
    void SetRemote_Ping_port(std::int32_t value);
    std::int32_t Volume() const;
    void SetVolume(std::int32_t value);
    AnsiString Version() const { return version_; }
    void SetVersion(const AnsiString& ignored);
    std::int32_t WaitForconnectionTime() const { return WaitTimeMs / 1000; }
    void SetWaitForconnectionTime(std::int32_t seconds);

    // Published plain fields.
    Tverbinding Connection = Tverbinding::GSM610;
    bool User_Chosen_Codec = false;
    bool Adopt_Settings_Off_Caller = true;
    bool Auto_Answer = true;
    // Auto_Answer answers invitations from anywhere, the internet included, not only from
    // this host's own networks.
    bool Answer_Everyone = false;
    AnsiString Local_IP;
    bool Ping_Auto_Respond = false;
    bool Mute = false;
    bool Auto_synchronise = true;

    // What the owner shows of a call changed; told after the change is made, on the UI thread.
    // Not a published event: the window's stored values never name it, and the telephone's
    // behaviour does not depend on it. The handler must not end or place a call.
    enum class CallChange {
        Placed,    // an invitation went out
        Invited,   // an invitation arrived (and, with Auto_Answer, was answered)
        Accepted,  // the peer answered
        PeerEnded, // the peer ended or rejected the call, or gave up calling
        Ended,     // this telephone ended the call
        NoAnswer,  // the call got no answer in time
        Privacy,   // the call became encrypted or plain (PrivateCallState)
        Answered,  // the person answered the waiting invitation (AnswerCall)
        Declined,  // the person declined it (DeclineCall), or it waited too long
        NoDevices, // the sound devices of the call could not be opened
    };
    std::function<void(CallChange)> OnCallChange;

    // Whether an address (host byte order) lies on one of this host's own networks: loopback,
    // or within the subnet of one of its interfaces. Auto_Answer answers only those, unless
    // Answer_Everyone; an invitation from anywhere else waits for the person. Unset, only
    // loopback counts as own.
    std::function<bool(std::uint32_t)> OwnNetwork;

    // An invitation waits for the person to answer or decline it: it was not answered by
    // itself, and the caller has not given up.
    bool WaitingForPerson() const { return waiting_; }
    // Who waits (the address its invitation came from), and with which codec.
    AnsiString WaitingCaller() const { return waitingFrom_; }
    Tverbinding WaitingCodec() const { return static_cast<Tverbinding>(CallerConnection); }
    // Answers the waiting invitation as Auto_Answer would have: the sound starts and the
    // accepted datagram goes out (with the key of a private call). False when none waits.
    bool AnswerCall();
    // Declines the waiting invitation: the caller gets the rejected datagram, nothing starts.
    // False when none waits.
    bool DeclineCall();

    // The voice path runs: a call is on (or being placed) with sound.
    bool AudioRunning() const { return AudioActive; }
    // A call placed by this telephone waits for its answer (the no-response wait runs).
    bool AwaitingAnswer() const;
    // What the sound devices of a running voice path tell of the call's sound now, and how
    // much sound one capture buffer holds; false while the voice path is off or its devices
    // are not open.
    bool SoundFigures(wave::CaptureFigures* capture, wave::PlaybackFigures* playback,
                      double* captureBufferMs) const;

    // Private calls (privatecall.h): whether this telephone agrees keys with a peer that can,
    // and how the current or last call stands. Not published: the stored values never name it.
    void SetEncryption(bool on);
    const PrivateCall& PrivateCallState() const { return *private_; }
    // Invitations from other hosts that arrived during a call and were left unanswered.
    std::uint64_t StrangerInvitations() const { return strangerInvitations_; }

    // Published events.
    TGeneralEvent OnUdpStatus;
    TGeneralEvent OnDataSend;
    TGeneralEvent OnCalled;
    TGeneralEvent OnConnectionEnded;
    TGeneralEvent OnTextMessage;
    TGeneralEvent OnDeviceOpenError;
    TGeneralEvent OnCallAccepted;
    TpingEvent OnPinnged;
    TGeneralEvent OnAudioDeviceOpen;
    TGeneralEvent OnCallRejected;
    TGeneralEvent OnNoResponce;

    // Places a call to `address`: a non-blank address becomes Remote_IP (and the voice
    // endpoint's destination); the address as given, blank or not, is kept in Remote_IP; then
    // Calling := True sends the invitation and starts the voice path.
    void PlaceCall(const AnsiString& address);

    // Sets Local_IP to this host's address; raises when it cannot be determined, and then
    // Local_IP keeps its value.
    void LookupLocalIP();

    // Why the voice endpoint (Local_Port) or the ping endpoint (Local_Ping_Port) does not hold
    // its port: the system's error number (EADDRINUSE when another socket has it), or 0 when it
    // does. The telephone itself carries on either way; the program decides what it means.
    int VoicePortError() const { return VoiceUdp->BindError(); }
    int PingPortError() const { return PingUdp->BindError(); }

    // Sends one control text, terminated and zero-filled to a control datagram, to the voice
    // endpoint's destination; only while the voice path runs, and only when the terminated text
    // is shorter than a control datagram (otherwise nothing is sent and nothing raised).
    void SendControlText(const AnsiString& text);

private:
    friend class TBelmoraTestAccess;

    // --- Call control ------------------------------------------------------------------------
    void ChangeCalling(bool value);
    // An invitation from `fromIP`:`fromPort` (sent by anyone); `sender` is the voice endpoint.
    void HandleInvitation(const AnsiString& text, TComponent* sender, const AnsiString& fromIP,
                          int fromPort);
    void Tell(CallChange change);
    // Any other control text, from the peer.
    void HandleControlText(const AnsiString& text);
    void NoResponseTimerFired(TObject* sender);
    // Whether an invitation from `address` is answered without the person.
    bool AnswersByItself(std::uint32_t address) const;
    void StopWaiting();
    // Fires `event` with the telephone as Sender, or shows `text` in a plain message box.
    void Report(const TGeneralEvent& event, const AnsiString& text);

    // --- Voice port: every datagram in and out of VoiceUdp -----------------------------------
    // Wires the Recorder's buffers and the voice endpoint to the handlers below.
    void ConnectVoicePort();
    // Sorts one datagram by its size and its source and hands it on.
    void VoiceDatagramReceived(const TDatagram& datagram);
    // Whether a datagram from `address` (host byte order) comes from the host we talk to.
    bool FromPeer(std::uint32_t address) const;
    void ReceiveAudio(const void* data, int size);
    void RecorderBufferFull(TObject* sender, const void* data, int size);
    // The drop rule: true when this buffer goes through.
    bool PassesSync();
    // Sends a control datagram built from `text` (not cut when longer) to the voice endpoint's
    // destination.
    void SendControlDatagram(const AnsiString& text);
    // Every datagram to the peer's voice port leaves here: sealed during a private call, held
    // back while its keys are agreed, else as it is. An invitation always goes plain.
    void SendOnVoicePort(const void* data, int size, bool control);
    // Notes the address our datagrams go to, for FromPeer and the voice endpoint's accept rule.
    void SetPeerAddress(std::optional<std::uint32_t> address);
    // Sorts a datagram (plain, or just opened) from `fromAddress` by size and source.
    void SortVoiceDatagram(const std::uint8_t* bytes, std::size_t size, std::uint32_t fromAddress,
                           int fromPort);
    // Writes a private call's offer into a control datagram's fill; false when the text leaves
    // no room for it.
    bool PlaceOffer(std::vector<std::uint8_t>& datagram, const crypto::HandshakeMessage& offer);
    // Stops the private call as the call ends.
    void PrivateCallFollows(CallChange change);
    // A call is on: placed, or answered with its sound running.
    bool InCall() const { return calling_ || AudioActive; }
    void VoiceStatus(TComponent* sender, const AnsiString& status);
    void VoiceDataSent(TObject* sender);

    // --- Voice path: the sound devices -------------------------------------------------------
    void SwitchAudio(bool on);
    void OpenAudioDevices();
    void CloseAudioDevices();
    void SizeCaptureBuffers(const wave::WAVEFORMATEX& format);

    // Handler of the ping endpoint's datagrams.
    void PingDatagramReceived(const TDatagram& datagram);

    // Stored behind the published properties.
    AnsiString remoteIP_;
    std::int32_t remotePort_ = 0;
    std::int32_t localPort_ = 0;
    AnsiString authorEmail_;
    bool calling_ = false;
    std::int32_t localPingPort_ = 0;
    std::int32_t remotePingPort_ = 0;
    AnsiString version_;

    // Private state.
    bool AudioActive = false;
    std::int32_t StoredVolume = 0;
    TNMUDP* VoiceUdp = nullptr;
    TACMIn* Recorder = nullptr;
    std::int32_t WaitTimeMs = 0;
    TACMOut* Player = nullptr;
    TTimer* NoResponseTimer = nullptr;
    AnsiString CallerIP;
    std::int32_t CallerPort = 0;
    std::uint8_t CallerConnection = 0;
    bool CallerUserCodec = false;
    TNMUDP* PingUdp = nullptr;
    std::int32_t SyncDropLimit = 0;
    std::int32_t PacketsPerSecond = 0;

    // The address (host byte order) the voice endpoint's datagrams go to, as it last told the
    // voice port; nothing while Remote_IP is a host name not yet looked up.
    std::optional<std::uint32_t> peerAddress_;

    std::unique_ptr<PrivateCall> private_;
    std::uint64_t strangerInvitations_ = 0;

    // An invitation waits for the person; RingWait ends the wait should the caller's word that
    // it gave up never arrive.
    bool waiting_ = false;
    AnsiString waitingFrom_;
    TTimer* RingWait = nullptr;
    // The caller just declined: its ended datagram, which answers the rejection, is no news.
    std::optional<std::uint32_t> declined_;
};

} // namespace vorela
