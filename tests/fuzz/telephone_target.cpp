// SPDX-License-Identifier: GPL-3.0-or-later
// A whole telephone on the open internet: an arbitrary sequence of datagrams of arbitrary sizes
// from arbitrary sources reaches its two ports while it is idle, inviting and in a call, mixed
// with what its owner and its devices do meanwhile (placing and ending calls, capture buffers
// filling, played buffers coming back, the no-response timer, switches changed, device calls
// failing).
//
// No socket is opened (an offline network records every send), the sound devices are the
// scripted driver's, the format chooser is scripted and boxes are recorded. Whatever arrives:
//   - nothing is sent anywhere but to the telephone's own peer, a host that invited it, the
//     address its owner called, or (on the ping port) a host that pinged it;
//   - every datagram sent is 1..2048 bytes;
//   - the telephone holds at most one capture and one playback device, and none once it is gone;
//   - no error reaches the application's error box but the ones its steps may raise by design
//     (a send that cannot go out, an invitation whose connection is not a digit, a device call
//     made to fail).
#include <QCoreApplication>

#include <algorithm>
#include <set>

#include "doubles/recording_dialogs.h"
#include "doubles/scripted_acm.h"
#include "doubles/scripted_wave_driver.h"
#include "fuzz/targets.h"
#include "platform/application.h"
#include "support/belmora_access.h"
#include "telephone/controltext.h"
#include "telephone/syncdraw.h"

namespace vorela::fuzz {

namespace {

using Access = TBelmoraTestAccess;
using namespace wave;

// Reads the input as a script; past its end every read gives zero.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::uint32_t Loopback = 0x7F000001;
// Where datagrams come from: the peer the telephone starts with, and strangers.
constexpr std::uint32_t Sources[] = {Loopback, 0xC0000207 /*192.0.2.7*/,
                                     0xC6336409 /*198.51.100.9*/, 0x7F000002};
// Where its owner places calls (names are not looked up offline: they fail at once).
const char* const Callees[] = {"127.0.0.1", "192.0.2.7", "", "  ", "callee.invalid"};
// The calls a device may fail; reset and close are left alone, since a device whose close
// fails stays with the driver by design.
constexpr WaveCall Failable[] = {
    WaveCall::InOpen,           WaveCall::InPrepareHeader,   WaveCall::InAddBuffer,
    WaveCall::InStart,          WaveCall::InUnprepareHeader, WaveCall::OutOpen,
    WaveCall::OutPrepareHeader, WaveCall::OutWrite,          WaveCall::OutUnprepareHeader,
    WaveCall::OutGetVolume,     WaveCall::OutSetVolume};

struct Network final : OfflineNetwork {
    TNMUDP* voice = nullptr;
    std::set<std::uint32_t> voiceAllowed{Loopback}, pingAllowed;
    std::string fault;
    void Sent(TNMUDP& from, std::uint32_t address, int,
              const std::vector<std::uint8_t>& bytes) override {
        const bool isVoice = &from == voice;
        const auto& allowed = isVoice ? voiceAllowed : pingAllowed;
        if (fault.empty() && !allowed.count(address))
            fault = std::string(isVoice ? "voice" : "ping") + " datagram sent to " +
                    DottedAddress(address);
        if (fault.empty() && (bytes.empty() || bytes.size() > TNMUDP::MaxDatagram))
            fault = "a datagram of " + std::to_string(bytes.size()) + " bytes was sent";
    }
};

// Everything the telephone stands on, installed for one run and removed after it.
class Stage {
public:
    Stage() : previousDialogs_(Application::Instance().InstalledDialogs()) {
        InstallOfflineNetwork(&network);
        InstallWaveDriver(&driver);
        acm::InstallFormatChooser(&chooser);
        Application::Instance().SetDialogs(&dialogs);
    }
    ~Stage() {
        Application::Instance().SetDialogs(previousDialogs_);
        acm::InstallFormatChooser(nullptr);
        InstallWaveDriver(nullptr);
        InstallOfflineNetwork(nullptr);
        SubstituteSyncDraws({});
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    Network network;
    ScriptedWaveDriver driver;
    acm::ScriptedFormatChooser chooser;
    RecordingDialogs dialogs;

private:
    IDialogs* previousDialogs_;
};

std::vector<std::uint8_t> Pcm8Format() {
    const WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    return {p, p + sizeof f};
}

// Errors the telephone's steps may raise into the error box by design.
bool ExpectedError(const std::string& text) {
    const auto endsWith = [&](const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    return text == "Null Remote Address" || text == "Host Lookup Canceled" ||
           text == "Nothing to send" || text.rfind("Datagram too large to send", 0) == 0 ||
           endsWith("is not a valid integer value") ||
           text.rfind("Wave", 0) == 0; // a device call the script made fail
}

std::string Run(Stage& stage, Script& script) {
    ScriptedWaveDriver& driver = stage.driver;
    Network& network = stage.network;
    TBelmora phone(nullptr);
    phone.Local_IP = "127.0.0.1";
    network.voice = &Access::VoiceUdp(phone);
    SubstituteSyncDraws([&script] { return script.Byte() * 5 % SyncDrawRange; });
    stage.chooser.Answer(Pcm8Format());

    for (int step = 0; script.More() && step < 256; ++step) {
        switch (script.Byte() % 10) {
        case 0: { // a datagram on the voice port
            const std::uint32_t from = Sources[script.Byte() % std::size(Sources)];
            const int port = script.Word();
            std::size_t size = script.Word();
            if (size % 4 == 0) size = ControlPacketSize; // control datagrams are worth more tries
            auto bytes = script.Bytes(size);
            bytes.resize(size == ControlPacketSize ? ControlPacketSize : bytes.size());
            if (bytes.size() == ControlPacketSize &&
                IsInvitation(AnsiString(bytes.begin(), bytes.end())))
                network.voiceAllowed.insert(from);
            Access::VoiceUdp(phone).Deliver(bytes.data(), bytes.size(), from, port);
            break;
        }
        case 1: { // a datagram on the ping port
            const std::uint32_t from = Sources[script.Byte() % std::size(Sources)];
            const auto bytes = script.Bytes(script.Byte());
            network.pingAllowed.insert(from);
            Access::PingUdp(phone).Deliver(bytes.data(), bytes.size(), from, script.Word());
            break;
        }
        case 2: { // the owner calls
            const char* callee = Callees[script.Byte() % std::size(Callees)];
            if (auto a = ParseDottedAddress(callee)) network.voiceAllowed.insert(*a);
            try {
                phone.PlaceCall(callee);
            } catch (const std::exception& e) {
                if (!ExpectedError(MessageOf(e))) return "PlaceCall raised " + MessageOf(e);
            }
            break;
        }
        case 3:
            try {
                phone.SetCalling(false);
            } catch (const std::exception& e) {
                if (!ExpectedError(MessageOf(e))) return "ending raised " + MessageOf(e);
            }
            break;
        case 4:
            driver.FillCaptureCount(script.Byte() % 2 ? 65 : script.Word() % 2100);
            break;
        case 5:
            driver.FinishPlayback(script.Byte() % 8);
            break;
        case 6: { // the no-response timer's tick
            TTimer& timer = Access::NoResponseTimer(phone);
            if (timer.Enabled() && timer.OnTimer)
                Application::Instance().Guard([&] { timer.OnTimer(&timer); });
            break;
        }
        case 7: { // the owner changes a switch
            const std::uint8_t which = script.Byte();
            switch (which % 8) {
            case 0:
                phone.Auto_Answer = !phone.Auto_Answer;
                break;
            case 1:
                phone.Adopt_Settings_Off_Caller = !phone.Adopt_Settings_Off_Caller;
                break;
            case 2:
                phone.User_Chosen_Codec = !phone.User_Chosen_Codec;
                break;
            case 3:
                phone.Mute = !phone.Mute;
                break;
            case 4:
                phone.Auto_synchronise = !phone.Auto_synchronise;
                break;
            case 5:
                phone.Connection = static_cast<Tverbinding>(script.Byte() % 10);
                break;
            case 6:
                phone.Ping_Auto_Respond = !phone.Ping_Auto_Respond;
                break;
            case 7:
                phone.SetVolume(static_cast<std::int8_t>(script.Byte()));
                (void)phone.Volume();
                break;
            }
            break;
        }
        case 8: { // a device call fails, or the chooser is cancelled
            const std::uint8_t which = script.Byte();
            if (which == 255)
                stage.chooser.Refuse(acm::ACMERR_CANCELED);
            else
                driver.Fail(Failable[which % std::size(Failable)], MMSYSERR_NOMEM, 1,
                            script.Byte() % 4);
            break;
        }
        case 9:
            QCoreApplication::sendPostedEvents();
            break;
        }
        if (!network.fault.empty()) return network.fault;
        if (driver.OpenCaptureDevices() > 1 || driver.OpenPlaybackDevices() > 1)
            return "more than one device of a kind open";
        for (const auto& box : stage.dialogs.shown)
            if (box.kind == RecordingDialogs::Kind::Error && !ExpectedError(box.text))
                return "error box: " + box.text;
        if (Application::Instance().OpenBoxes() != 0) return "a box stayed open";
    }
    return {};
}

} // namespace

std::string FuzzTelephone(const std::uint8_t* data, std::size_t size) {
    Stage stage;
    Script script(data, size);
    std::string fault = Run(stage, script);
    QCoreApplication::sendPostedEvents();
    if (fault.empty() && (stage.driver.OpenCaptureDevices() || stage.driver.OpenPlaybackDevices()))
        fault = "a device stayed open after the telephone went";
    if (fault.empty() && !stage.network.fault.empty()) fault = stage.network.fault;
    return fault;
}

} // namespace vorela::fuzz
