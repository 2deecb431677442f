// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/statusline.h"

#include <cstdio>

#include "net/addresses.h"

namespace vorela {

namespace {

// Turns the facts about the telephone and its network into the status line, the address to copy
// and a longer detail text. DescribeStatus settles which address counts and stores it before
// calling Describe, because the idle text reads line.address back. Describe picks one text by the
// call's phase, and Afterwards is appended to whichever was picked. Optional pieces bring their
// own leading separator, so one with nothing to say returns an empty string and leaves no stray
// dot.
constexpr const char* Dot = " \u00B7 ";

using State = net::MappingStatus::State;

// Whether calls from the internet get to this host, and what to do when they do not.
std::string Reach(const StatusFacts& facts, std::uint32_t address) {
    const std::string port = "UDP port " + std::to_string(facts.port);
    switch (facts.mapping.state) {
    // In this state `address` is the router's external address, put in by DescribeStatus. If even
    // that one is private or shared, the forwarded port is still not reachable from the internet.
    case State::Mapped:
        if (net::IsPrivateOrShared(address))
            return "your router is behind another network: calls from the internet do not "
                   "get through";
        return "calls from the internet get through";
    case State::Searching:
        return "asking your router to open " + port;
    case State::Off:
    case State::Unavailable:
        break;
    }
    // Reached for Off and Unavailable alike, where `address` is still the host's own.
    if (net::IsPrivateOrShared(address))
        return "open " + port + " on your router to be called from outside this network";
    return "calls get through where your firewall lets " + port + " in";
}

// Depends on the mapping alone, so it stays available during a call, when the line itself no
// longer speaks of the router.
std::string Detail(const StatusFacts& facts) {
    switch (facts.mapping.state) {
    case State::Mapped:
        return "Your router forwards UDP port " + std::to_string(facts.port) + " to this host (" +
               facts.mapping.via + ").";
    case State::Unavailable:
        return "No router opened the port: " + facts.mapping.why;
    case State::Off:
        return "Port mapping is off: the router is left alone.";
    case State::Searching:
        break;
    }
    return {};
}

std::string AnsweringLabel(Answering answering) {
    switch (answering) {
    case Answering::OwnNetworks:
        return std::string(Dot) + "answers calls from this network by itself; calls from the "
                                  "internet ring";
    case Answering::Everyone:
        return std::string(Dot) + "answers every call by itself, calls from the internet too";
    case Answering::None:
        break;
    }
    return {};
}

// What the line adds whatever the call: the microphone's state and a missing sound server.
std::string Afterwards(const StatusFacts& facts) {
    std::string text;
    if (facts.muted) text += std::string(Dot) + "muted";
    if (facts.noSoundServer)
        text += std::string(Dot) + "no sound server: start PulseAudio or PipeWire to hear and "
                                   "be heard";
    return text;
}

// A call's phase is looked at before the address, so a call is described even when the host has no
// address. Past the check for a missing address, `address` can be dereferenced and line.address is
// filled.
std::string Describe(const StatusFacts& facts, StatusReport& line,
                     std::optional<std::uint32_t> address) {
    switch (facts.call) {
    case CallPhase::Ringing:
        return "Call from " + facts.peer + PrivacyLabel(facts.privacy);
    case CallPhase::Calling:
        return "Calling " + facts.peer + Dot + CodecLabel(facts.codec) +
               PrivacyLabel(facts.privacy);
    case CallPhase::Talking:
        return "In a call with " + facts.peer + Dot + CodecLabel(facts.codec) + Dot +
               CallLength(facts.seconds) + PrivacyLabel(facts.privacy) +
               (facts.quality.empty() ? std::string() : Dot + facts.quality);
    case CallPhase::Idle:
        break;
    }
    if (!address) return "No network address: connect this host to a network to call or be called";
    return "Your address: " + line.address + Dot + Reach(facts, *address) +
           AnsweringLabel(facts.answering);
}

} // namespace

// The switch has no default, so a value outside the named kinds drops out of it to the numbered
// text: 42 gives "codec 42". The LERNOUT names are looked up by ordinal, so VerbindingNames must
// keep the order of the enumeration.
std::string CodecLabel(Tverbinding codec) {
    switch (codec) {
    case Tverbinding::GSM610:
        return "GSM 6.10";
    case Tverbinding::PCM8:
        return "PCM 8 kHz";
    case Tverbinding::PCM11:
        return "PCM 11 kHz";
    case Tverbinding::PCM22:
        return "PCM 22 kHz";
    case Tverbinding::LERNOUT4:
    case Tverbinding::LERNOUT8:
        return std::string(VerbindingNames[static_cast<std::size_t>(codec)]);
    }
    // An ordinal a peer sent that names no kind.
    return "codec " + std::to_string(static_cast<int>(codec));
}

std::string CallLength(std::int64_t seconds) {
    // Without this a negative length would print a sign in each part, as -65 would give "-1:-5".
    if (seconds < 0) seconds = 0;
    char text[32];
    const auto s = static_cast<long long>(seconds);
    // The hours part appears from 3600 on: 3599 gives "59:59" and 3600 gives "1:00:00". Even the
    // largest 64-bit count needs 16 digits of hours, which fits the buffer.
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string PrivacyLabel(const CallPrivacy& privacy) {
    switch (privacy.kind) {
    case CallPrivacy::Kind::Agreeing:
        return std::string(Dot) + "securing\u2026";
    case CallPrivacy::Kind::Encrypted:
        return std::string(Dot) + "\U0001F512 " + privacy.words;
    case CallPrivacy::Kind::Plain:
        return std::string(Dot) + "not encrypted";
    case CallPrivacy::Kind::Unknown:
        break;
    }
    return {};
}

StatusReport DescribeStatus(const StatusFacts& facts) {
    StatusReport line;
    std::optional<std::uint32_t> address = facts.hostAddress;
    // Callers outside reach the router, so its external address replaces the host's own, in the
    // line and for copying.
    if (facts.mapping.state == State::Mapped) address = facts.mapping.external;
    if (address) line.address = net::DottedText(*address);
    line.detail = Detail(facts);

    line.text = Describe(facts, line, address) + Afterwards(facts);
    return line;
}

} // namespace vorela
