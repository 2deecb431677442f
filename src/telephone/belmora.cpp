// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/belmora.h"

#include "platform/localaddress.h"
#include "telephone/controltext.h"
#include "telephone/pingtext.h"
#include "telephone/privatecall.h"

namespace vorela {

TBelmora::TBelmora(TComponent* owner) : TComponent(owner) {
    // Straight into the fields: the writers act on parts that do not exist yet.
    remotePort_ = 8000;
    Local_IP.clear();
    AudioActive = false;
    PacketsPerSecond = 20;
    Mute = false;
    calling_ = false;
    SyncDropLimit = 20;

    NoResponseTimer = new TTimer(this);
    NoResponseTimer->SetEnabled(false);
    NoResponseTimer->SetInterval(15000);
    WaitTimeMs = 15000;
    NoResponseTimer->OnTimer = TNotifyEvent([this](TObject* s) { NoResponseTimerFired(s); });
    RingWait = new TTimer(this);
    RingWait->SetEnabled(false);
    RingWait->OnTimer = TNotifyEvent([this](TObject*) {
        // The caller went without a word: it waits no more.
        if (!waiting_) return;
        StopWaiting();
        Tell(CallChange::Declined);
    });

    Connection = Tverbinding::GSM610;
    authorEmail_ = AuthorContact;
    Auto_Answer = true;
    remoteIP_ = "127.0.0.1";
    localPort_ = 8000;
    localPingPort_ = 8001;
    remotePingPort_ = 8001;
    Auto_synchronise = true;
    Adopt_Settings_Off_Caller = true;
    SetVersion({});

    PingUdp = new TNMUDP(this);
    PingUdp->SetLocalPort(localPingPort_);
    // Only datagrams of a ping's size are pings: the system turns away the rest unread.
    PingUdp->SetAcceptRule(TAcceptRule{std::nullopt, MinPingSize, MaxPingSize});
    PingUdp->OnDatagram = [this](const TDatagram& d) { PingDatagramReceived(d); };

    VoiceUdp = new TNMUDP(this);
    VoiceUdp->SetLocalPort(localPort_);
    VoiceUdp->SetRemoteHost(remoteIP_);
    VoiceUdp->SetRemotePort(remotePort_);
    VoiceUdp->SetReportLevel(2);

    Recorder = new TACMIn(this);
    Recorder->SetBufferSize(100);
    Recorder->SetNumBuffers(4);

    Player = new TACMOut(this);
    Player->SetNumBuffers(4);

    ConnectVoicePort();

    // A private call's Reveal and Confirm go to the peer's voice port as control datagrams of
    // their own, only ever to a peer that offered keys itself.
    private_ = std::make_unique<PrivateCall>(
        [this](std::span<const std::uint8_t> message) {
            const auto parsed = crypto::ParseHandshake(message);
            if (!parsed) return;
            const auto datagram = PrivateCall::HandshakeDatagram(*parsed);
            try {
                VoiceUdp->SendFromBuffer(datagram.data(), static_cast<int>(datagram.size()));
            } catch (const std::exception&) {
                // Unsent is as good as lost on the way: the next resend tries again.
            }
        },
        ControlPacketSize);
    private_->OnChange = [this] { Tell(CallChange::Privacy); };
}

TBelmora::~TBelmora() {
    // A placed call is ended (the peer is told); an answered one only stops its sound. Nothing
    // raised here may stop the parts from being released.
    try {
        if (calling_) ChangeCalling(false);
        if (AudioActive) SwitchAudio(false);
    } catch (...) {
    }
    private_.reset(); // wipes what is left of the keys
    NoResponseTimer->SetEnabled(false);
    delete NoResponseTimer;
    NoResponseTimer = nullptr;
    RingWait->SetEnabled(false);
    delete RingWait;
    RingWait = nullptr;
    Player->Close();
    Recorder->Close();
    delete Recorder;
    Recorder = nullptr;
    delete VoiceUdp;
    VoiceUdp = nullptr;
    delete PingUdp;
    PingUdp = nullptr;
    delete Player;
    Player = nullptr;
}

const PropertyTable& TBelmora::Properties() const {
    using B = TBelmora;
    static const PropertyTable table{
        prop::String<B>("Remote_IP", &B::Remote_IP, &B::SetRemote_IP),
        prop::Integer<B, std::int32_t>("Remote_Port", &B::Remote_Port, &B::SetRemote_Port),
        prop::Integer<B, std::int32_t>("Local_Port", &B::Local_Port, &B::SetLocal_Port),
        prop::EnumerationField<B, Tverbinding>("Connection",
                                               {VerbindingNames.begin(), VerbindingNames.end()},
                                               &B::Connection, Tverbinding::GSM610),
        prop::BooleanField<B>("User_Chosen_Codec", &B::User_Chosen_Codec),
        prop::String<B>("Author_Email", &B::Author_Email, &B::SetAuthor_Email),
        prop::Boolean<B>("Calling", &B::Calling, &B::SetCalling, false),
        prop::BooleanField<B>("Adopt_Settings_Off_Caller", &B::Adopt_Settings_Off_Caller),
        prop::BooleanField<B>("Auto_Answer", &B::Auto_Answer),
        prop::BooleanField<B>("Answer_Everyone", &B::Answer_Everyone),
        prop::StringField<B>("Local_IP", &B::Local_IP),
        prop::Integer<B, std::int32_t>("Local_Ping_Port", &B::Local_Ping_Port,
                                       &B::SetLocal_Ping_Port),
        prop::Integer<B, std::int32_t>("Remote_Ping_port", &B::Remote_Ping_port,
                                       &B::SetRemote_Ping_port),
        prop::BooleanField<B>("Ping_Auto_Respond", &B::Ping_Auto_Respond),
        prop::BooleanField<B>("Mute", &B::Mute),
        prop::BooleanField<B>("Auto_synchronise", &B::Auto_synchronise),
        prop::Event<B>("OnUdpStatus", &B::OnUdpStatus),
        prop::Event<B>("OnDataSend", &B::OnDataSend),
        prop::Event<B>("OnCalled", &B::OnCalled),
        prop::Event<B>("OnConnectionEnded", &B::OnConnectionEnded),
        prop::Event<B>("OnTextMessage", &B::OnTextMessage),
        prop::Event<B>("OnDeviceOpenError", &B::OnDeviceOpenError),
        prop::Event<B>("OnCallAccepted", &B::OnCallAccepted),
        prop::Event<B>("OnPinnged", &B::OnPinnged),
        prop::Integer<B, std::int32_t>("Volume", &B::Volume, &B::SetVolume),
        prop::Event<B>("OnAudioDeviceOpen", &B::OnAudioDeviceOpen),
        prop::String<B>("Version", &B::Version, &B::SetVersion),
        prop::Event<B>("OnCallRejected", &B::OnCallRejected),
        prop::Integer<B, std::int32_t>("WaitForconnectionTime", &B::WaitForconnectionTime,
                                       &B::SetWaitForconnectionTime),
        prop::Event<B>("OnNoResponce", &B::OnNoResponce),
    };
    return table;
}

void TBelmora::SetRemote_IP(const AnsiString& value) {
    if (!VoiceUdp) return;
    remoteIP_ = value;
    VoiceUdp->SetRemoteHost(value);
}

void TBelmora::SetRemote_Port(std::int32_t value) {
    if (!VoiceUdp) return;
    remotePort_ = value;
    VoiceUdp->SetRemotePort(value);
}

void TBelmora::SetLocal_Port(std::int32_t value) {
    if (!VoiceUdp) return;
    localPort_ = value;
    VoiceUdp->SetLocalPort(value);
}

void TBelmora::SetAuthor_Email(const AnsiString&) {
    authorEmail_ = AuthorContact;
}

void TBelmora::SetLocal_Ping_Port(std::int32_t value) {
    localPingPort_ = value;
    if (PingUdp) PingUdp->SetLocalPort(value);
}

void TBelmora::SetRemote_Ping_port(std::int32_t value) {
    remotePingPort_ = value;
    if (PingUdp) PingUdp->SetRemotePort(value);
}

void TBelmora::SetVersion(const AnsiString&) {
    version_ = VersionText;
}

void TBelmora::SetWaitForconnectionTime(std::int32_t seconds) {
    // A 32-bit product that wraps, read back by the timer as an unsigned count of milliseconds.
    WaitTimeMs = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 1000u);
    NoResponseTimer->SetInterval(static_cast<std::uint32_t>(WaitTimeMs));
}

void TBelmora::LookupLocalIP() {
    Local_IP = LocalIPv4Address();
}

} // namespace vorela
