// SPDX-License-Identifier: GPL-3.0-or-later
// The window's status line: one short line that tells a person at a glance the address others
// call this host at, whether calls from the internet get through, and during a call who the
// peer is, the codec and how long it has lasted. A pure function of the facts, so each state's
// text can be read (and tested) on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/portmapper.h"
#include "platform/verbinding.h"

namespace vorela {

enum class CallPhase {
    Idle,
    Ringing, // an incoming call waits for the person (auto-answer off)
    Calling, // our invitation waits for its answer
    Talking, // a call's sound runs
};

// How the call in progress is protected, as the status line tells it.
struct CallPrivacy {
    enum class Kind { Unknown, Agreeing, Encrypted, Plain } kind = Kind::Unknown;
    std::string words; // Encrypted: the short authentication string both windows show
};

// Which invitations the telephone answers by itself.
enum class Answering {
    None,        // auto-answer off: every call rings
    OwnNetworks, // neighbours on this host's networks; calls from the internet ring
    Everyone,    // every call, from the internet too (--answer-everyone)
};

struct StatusFacts {
    net::MappingStatus mapping;
    // This host's own address (host byte order), when it has one.
    std::optional<std::uint32_t> hostAddress;
    // The voice port, which others' calls arrive at.
    int port = 8000;
    CallPhase call = CallPhase::Idle;
    std::string peer; // the other host, as the telephone holds it
    Tverbinding codec = Tverbinding::GSM610;
    std::int64_t seconds = 0; // Talking: how long so far
    CallPrivacy privacy;
    std::string quality; // Talking: the call's sound in a word and figures; empty until known
    Answering answering = Answering::None;
    bool muted = false; // the microphone sends nothing
    // No sound server answered the last time one was needed (at start, or a device open).
    bool noSoundServer = false;
};

struct StatusReport {
    std::string text;    // the line itself (UTF-8)
    std::string address; // the address others call, what "Copy address" copies; empty if none
    std::string detail;  // more words for whoever hovers over the line; may be empty
};

StatusReport DescribeStatus(const StatusFacts& facts);

// A codec as a person reads it: "GSM 6.10", "PCM 8 kHz".
std::string CodecLabel(Tverbinding codec);

// A call's length: "0:07", "12:34", "1:02:03".
std::string CallLength(std::int64_t seconds);

// " · 🔒 K7Q4", " · not encrypted", ...: what the line adds for a call; empty when unknown.
std::string PrivacyLabel(const CallPrivacy& privacy);

} // namespace vorela
