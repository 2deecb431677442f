// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/targets.h"

#include <exception>

#include "telephone/controltext.h"

namespace vorela::fuzz {

namespace {

// Runs ParseInvitation on arbitrary text and checks the result against facts that can be read off
// the text. Parse turns the library's Exception into an Outcome, while other errors pass through
// to FuzzParseInvitation, which reports them. A refusal goes to CheckError; after a success, the
// address, port, connection and flag may differ from their starting values only if their letter
// occurs before the terminator. Text with a terminator is then parsed again as a zero-filled
// datagram, and Same compares both results.
struct Outcome {
    bool failed = false;
    AnsiString message; // the error's, when failed
    InvitationFields fields;
};

Outcome Parse(const AnsiString& text, const InvitationFields& start) {
    Outcome outcome;
    try {
        outcome.fields = ParseInvitation(text, start);
    } catch (const Exception& e) {
        outcome.failed = true;
        outcome.message = e.Message();
    }
    return outcome;
}

// After a refusal the fields keep their defaults, so two refusals match on their message alone.
bool Same(const Outcome& a, const Outcome& b) {
    return a.failed == b.failed && a.message == b.message &&
           a.fields.callerIP == b.fields.callerIP && a.fields.callerPort == b.fields.callerPort &&
           a.fields.callerConnection == b.fields.callerConnection &&
           a.fields.callerUserCodec == b.fields.callerUserCodec &&
           a.fields.display == b.fields.display;
}

bool Contains(const AnsiString& text, char c) {
    return text.find(c) != AnsiString::npos;
}

std::string CheckError(const AnsiString& text, const AnsiString& message) {
    static const AnsiString tail = "' is not a valid integer value";
    // Only a connection field can fail, and it starts at a 'V'.
    if (!Contains(text, 'V')) return "conversion error without any 'V'";
    // The error's message ends at a zero byte, so a zero connection byte leaves only the quote.
    if (message == "'" && Contains(text, '\0')) return {};
    // The expected form is a quote, the one refused character and the tail, as in 'x' is not a
    // valid integer value. The size is tested first, so the indexing stays in range.
    if (message.size() != 1 + 1 + tail.size() || message[0] != '\'' ||
        message.compare(2, AnsiString::npos, tail) != 0)
        return "unexpected error message: " + message;
    if (message[1] >= '0' && message[1] <= '9') return "a digit was refused: " + message;
    return {};
}

} // namespace

std::string FuzzParseInvitation(const std::uint8_t* data, std::size_t size) {
    const AnsiString text(reinterpret_cast<const char*>(data), size);
    // The display text must be overwritten by the parse; the other values must survive when their
    // letter is absent.
    const InvitationFields start{"start.host", 4321, 4, true, "ignored"};

    Outcome outcome;
    try {
        outcome = Parse(text, start);
    } catch (const std::exception& e) {
        return std::string("error of another kind: ") + e.what();
    } catch (...) {
        return "error of an unknown kind";
    }
    if (outcome.failed) return CheckError(text, outcome.message);

    const InvitationFields& r = outcome.fields;
    const std::size_t terminator = text.find(ControlTerminator);
    // Without a terminator the position is npos and the whole text counts.
    const AnsiString visited = text.substr(0, terminator);
    if (r.display != visited) return "display is not the text before the first terminator";
    if (!Contains(visited, 'I') && r.callerIP != start.callerIP) return "address set without 'I'";
    // An empty address passes, since find locates an empty string at 0.
    if (Contains(visited, 'I') && text.find(r.callerIP) == AnsiString::npos)
        return "address is not a piece of the text";
    if (!Contains(visited, 'P') && r.callerPort != start.callerPort) return "port set without 'P'";
    if (!Contains(visited, 'V') && r.callerConnection != start.callerConnection)
        return "connection set without 'V'";
    if (r.callerConnection > 9 && r.callerConnection != start.callerConnection)
        return "connection beyond one digit";
    if (!Contains(visited, 'Z') && r.callerUserCodec != start.callerUserCodec)
        return "flag set without 'Z'";

    // What follows the terminator is never read, so the zero-filled datagram reads the same.
    if (terminator != AnsiString::npos) {
        // Needs a terminator in the text: otherwise display runs to the end and would take in the
        // fill.
        const auto datagram = BuildControlDatagram(text);
        const AnsiString padded(datagram.begin(), datagram.end());
        if (!Same(Parse(padded, start), outcome)) return "zero fill changed the result";
    }
    return {};
}

} // namespace vorela::fuzz
