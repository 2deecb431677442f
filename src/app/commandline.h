// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line, read the way Linux programs read theirs: long options, "--name
// value" or "--name=value", "--" ends the options. Nothing here touches Qt or the telephone, so
// --help and --version answer on a host without a display.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/verbinding.h"

namespace vorela {

struct CommandLine {
    bool help = false;
    bool version = false;
    // The connection kind of the calls this copy places, when given.
    std::optional<Tverbinding> codec;
    bool echoCancellation = true;
    // Ask the router in front of this host to forward the voice port (UPnP-IGD, NAT-PMP).
    bool portMapping = true;
    // Agree keys with a peer that can and seal the call (--no-encryption: never).
    bool encryption = true;
    // Auto-answer answers calls from the internet too, not only from this host's networks.
    bool answerEveryone = false;
    // Commands from standard input, reports on standard output (see control.h).
    bool control = false;
};

// A usage error: the message, without the program's name.
struct CommandLineError {
    std::string message;
};

// `arguments` without the program's name.
std::variant<CommandLine, CommandLineError>
ParseCommandLine(const std::vector<std::string>& arguments);

// The connection kinds a copy can place calls with (those this build can code), by name; the
// names are those of stored property values, matched without regard to case.
std::optional<Tverbinding> CodecByName(const std::string& name);

std::string HelpText();
std::string VersionText();

} // namespace vorela
