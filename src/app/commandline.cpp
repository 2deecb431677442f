// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/commandline.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorela {

namespace {

// The kinds whose codec profile the wave services can open here; the two CELP profiles are
// refused by every device, so a call placed with them would never carry sound.
constexpr std::array PlaceableCodecs{Tverbinding::PCM8, Tverbinding::GSM610, Tverbinding::PCM11,
                                     Tverbinding::PCM22};

// Takes its own copy and changes it in place. The lambda's unsigned char matters: std::toupper is
// undefined for negative values, which a plain char above 0x7F can have.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The kind's numeric value is the index, so VerbindingNames must stay in the order of the
// enumeration.
std::string NameOf(Tverbinding kind) {
    return std::string(VerbindingNames[static_cast<std::size_t>(kind)]);
}

std::string CodecChoices() {
    std::string text;
    for (std::size_t i = 0; i < PlaceableCodecs.size(); ++i) {
        // No separator before the first name, " or " before the last and a comma before the
        // others: four names read "A, B, C or D".
        if (i) text += i + 1 == PlaceableCodecs.size() ? " or " : ", ";
        text += NameOf(PlaceableCodecs[i]);
    }
    return text;
}

} // namespace

// Only the typed name is raised to upper case, so lower-case input matches, while a table name
// with a lower-case letter in it never could. A kind outside PlaceableCodecs gives nullopt even if
// its name is spelled correctly.
std::optional<Tverbinding> CodecByName(const std::string& name) {
    for (Tverbinding kind : PlaceableCodecs)
        if (NameOf(kind) == Upper(name)) return kind;
    return std::nullopt;
}

// Reads the arguments from left to right and returns at the first error, dropping whatever was set
// before it. --help and --version only set their fields and do not end the loop, so a bad option
// after them is still reported. When --codec is repeated, the last one counts.
std::variant<CommandLine, CommandLineError>
ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            // The program takes no operands, so "--" is accepted only as the last argument.
            if (i + 1 < arguments.size())
                return CommandLineError{"unexpected argument '" + arguments[i + 1] + "'"};
            break;
        }
        // rfind with position 0 looks at the start of the text only, which makes this a test for a
        // leading dash. An empty argument fails it and is refused here, as is a lone "-".
        if (argument.rfind('-', 0) != 0 || argument == "-")
            return CommandLineError{"unexpected argument '" + argument + "'"};

        const auto equals = argument.find('=');
        // Without an equals sign the position is npos, and substr then yields the whole argument.
        // "--codec=GSM610" splits into "--codec" and "GSM610"; a further equals sign would stay in
        // the value.
        const std::string name = argument.substr(0, equals);
        // Kept optional to tell "--codec=", whose value is present but empty, from "--codec",
        // which takes the next argument.
        std::optional<std::string> value;
        if (equals != std::string::npos) value = argument.substr(equals + 1);

        if (name == "--codec") {
            if (!value) {
                if (i + 1 >= arguments.size())
                    return CommandLineError{"option '--codec' requires an argument"};
                // Advancing i consumes the value, so the loop does not read it again as an option.
                // It is taken as it stands, even with a leading dash: "--codec --help" looks for a
                // codec called "--help".
                value = arguments[++i];
            }
            line.codec = CodecByName(*value);
            if (!line.codec)
                return CommandLineError{"unknown codec '" + *value + "' (choose " + CodecChoices() +
                                        ")"};
            continue;
        }
        // Only options other than --codec get this far, and none of them takes a value. The list
        // exists for the wording of the error: a known long option is told that it allows no
        // argument, anything else is unrecognized. A new long flag belongs both here and in the
        // chain below.
        if (value) {
            if (name == "--help" || name == "--version" || name == "--no-echo-cancel" ||
                name == "--no-port-mapping" || name == "--no-encryption" || name == "--control" ||
                name == "--answer-everyone")
                return CommandLineError{"option '" + name + "' doesn't allow an argument"};
            return CommandLineError{"unrecognized option '" + argument + "'"};
        }
        // Names are compared whole, so short options cannot be combined: "-hV" is unrecognized.
        // The --no- options clear a field that stands for a feature, while the others set theirs.
        if (name == "--help" || name == "-h")
            line.help = true;
        else if (name == "--version" || name == "-V")
            line.version = true;
        else if (name == "--no-echo-cancel")
            line.echoCancellation = false;
        else if (name == "--no-port-mapping")
            line.portMapping = false;
        else if (name == "--no-encryption")
            line.encryption = false;
        else if (name == "--control")
            line.control = true;
        else if (name == "--answer-everyone")
            line.answerEveryone = true;
        else
            return CommandLineError{"unrecognized option '" + argument + "'"};
    }
    return line;
}

// The codec list comes from CodecChoices, so it follows PlaceableCodecs, the same table
// CodecByName accepts from. The rest is fixed text: an option added to or changed in
// ParseCommandLine has to be changed here by hand, and so does the default codec named after the
// list.
std::string HelpText() {
    // Every line within 79 columns, for an 80-column terminal.
    return "Usage: vorela [OPTION]...\n"
           "A point-to-point internet telephone. Type the other host's IPv4 address into\n"
           "\"Remote IP Address:\" and press Call; the other copy answers by itself while its\n"
           "auto-answer is on and the call comes from its own network; a call from the\n"
           "internet rings until Answer or Decline. Speech and call control use UDP port\n"
           "8000, pings UDP 8001.\n"
           "\n"
           "  --codec NAME      code the calls this copy places as NAME, one of\n"
           "                    " +
           CodecChoices() +
           " (default GSM610);\n"
           "                    a called copy always takes the caller's\n"
           "  --no-echo-cancel  turn off echo cancellation, noise suppression and level\n"
           "                    control of the microphone's sound (for a headset)\n"
           "  --no-port-mapping leave the router alone: do not ask it (UPnP-IGD, NAT-PMP)\n"
           "                    to forward UDP port 8000 here while the program runs\n"
           "  --no-encryption   never encrypt a call; by default two copies of Vorela agree\n"
           "                    keys by themselves and encrypt theirs\n"
           "  --answer-everyone let auto-answer answer calls from the internet too: anyone\n"
           "                    who learns the address then hears this room unasked\n"
           "  --control         drive the window from standard input, one command a line,\n"
           "                    and report on standard output (for tests, demonstrations)\n"
           "  -h, --help        show this help and exit\n"
           "  -V, --version     show the version and exit\n"
           "\n"
           "Commands of --control, each acting on the window as a person would:\n"
           "  type TEXT         type TEXT into the address box\n"
           "  clear             empty the address box\n"
           "  click CAPTION     click the enabled button with that caption\n"
           "  grab FILE         save a PNG picture of the window\n"
           "  grab-box FILE     save a PNG picture of the open Incoming call box\n"
           "  close-boxes       press OK in every open message box\n"
           "  status            print the status line below the buttons (\"status: TEXT\")\n"
           "  counts            print what was refused without a word (\"counts: dropped N,\n"
           "                    unanswered invitations M\")\n"
           "  quit              close the window, which ends the program\n"
           "It prints \"ready\" once the window is shown, \"ok COMMAND\" or\n"
           "\"error COMMAND: WHY\" for each command (\"ok click\" as the click is made, before\n"
           "what it opens), and \"box KIND: TEXT\" (KIND message, information, error, or\n"
           "incoming for the Incoming call box, whose Answer and Decline are clicked as\n"
           "any button) for each box it shows.\n"
           "\n"
           "Without a display (no DISPLAY or WAYLAND_DISPLAY) the window is drawn off\n"
           "screen. Exit status: 0 when the window was closed or the program was\n"
           "interrupted (SIGINT, SIGTERM), 1 when the window and its telephone could not be\n"
           "created or UDP port 8000 is taken (most often by another copy of Vorela), 2 on\n"
           "a usage error. The status line, the ring, what travels in the clear and the\n"
           "environment are told in the manual: man vorela\n";
}

// Starting from a std::string makes each + a concatenation; two plain literals could not be added
// this way. The text ends its own line, as HelpText does.
std::string VersionText() {
    return std::string("vorela ") + VORELA_VERSION + "\n";
}

} // namespace vorela
