// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/component.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace vorela {

// Keeps a tree of components that delete the children they own, and turns a component's properties
// into lines of text and back. Storing walks the table from Properties(), leaves out what IsStored
// rejects and formats the rest, then has DefineProperties collect the binary properties and writes
// those as hex. Loading splits each line into name and value, looks the name up in the table first
// and among the binaries second, and hands the decoded value to that property's writer or reader.
// FormatValue and ParseValue have to stay inverse to each other, or stored text no longer loads.
void TFiler::DefineBinaryProperty(const std::string& name, Reader reader, Writer writer,
                                  bool hasData) {
    binaries_.push_back({name, std::move(reader), std::move(writer), hasData});
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->InsertComponent(this);
}

TComponent::~TComponent() {
    // Owned components go last-first, each leaving the list as it goes.
    while (!components_.empty())
        delete components_.back();
    if (owner_) owner_->RemoveComponent(this);
}

// Runs from the child's base constructor, before its derived part exists, so only the pointer may
// be kept here.
void TComponent::InsertComponent(TComponent* child) {
    components_.push_back(child);
}

// The destructor's loop ends only because each deleted child calls this on its owner. A child that
// is not listed is ignored.
void TComponent::RemoveComponent(TComponent* child) {
    auto it = std::find(components_.begin(), components_.end(), child);
    if (it != components_.end()) components_.erase(it);
}

const PropertyTable& TComponent::Properties() const {
    static const PropertyTable none;
    return none;
}

void TComponent::DefineProperties(TFiler&) {}

std::any TComponent::MethodAddress(const std::string&) {
    return {};
}

// The result points into the table, so an override of Properties() must return one that outlives
// the call. Names match exactly, and the first of two equal names wins.
static const PropertyInfo* FindProperty(const TComponent& c, const std::string& name) {
    for (const auto& p : c.Properties())
        if (p.name == name) return &p;
    return nullptr;
}

// Reaches table properties only, not binary ones. A null root is passed on as it is, unlike in
// LoadProperties, so a writer made by prop::Event then finds no handler and throws.
void TComponent::SetPropertyValue(const std::string& name, const PropValue& value,
                                  TComponent* root) {
    const PropertyInfo* p = FindProperty(*this, name);
    if (!p) throw Exception("Property " + name + " does not exist");
    p->write(*this, value, root);
}

namespace {

// 'text' with '' for a quote; bytes outside the printable ASCII range as #nnn between quotes.
std::string QuoteString(const AnsiString& s) {
    // The loop opens a quote only when it meets a printable byte, so an empty string needs its own
    // case.
    if (s.empty()) return "''";
    std::string out;
    bool inQuotes = false;
    // Read as unsigned so that a byte such as 0xC8 is written as #200 and not as a negative
    // number. The text It's followed by a line feed becomes 'It''s'#10, which also keeps the value
    // on one line.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            if (!inQuotes) out += '\'';
            inQuotes = true;
            if (c == '\'') out += '\'';
            out += static_cast<char>(c);
        } else {
            if (inQuotes) out += '\'';
            inQuotes = false;
            out += '#' + std::to_string(c);
        }
    }
    if (inQuotes) out += '\'';
    return out;
}

// Joins quoted runs and #nnn codes that follow each other directly; anything else between them,
// even a blank, is refused.
AnsiString UnquoteString(const std::string& v) {
    AnsiString out;
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] == '\'') {
            ++i;
            for (;;) {
                if (i >= v.size()) throw Exception("Unterminated string");
                if (v[i] == '\'') {
                    // A doubled quote stands for one quote and the run goes on; a single one ends
                    // it.
                    if (i + 1 < v.size() && v[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += v[i++];
            }
        } else if (v[i] == '#') {
            ++i;
            std::size_t start = i;
            while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
                ++i;
            int code = 0;
            auto [p, ec] = std::from_chars(v.data() + start, v.data() + i, code);
            // A # without digits, a number too large for int and a code above 255, such as #300,
            // are all refused, so the cast below keeps the value.
            if (ec != std::errc() || p == v.data() + start || code > 255)
                throw Exception("Invalid character code in string");
            out += static_cast<char>(code);
        } else {
            throw Exception("Invalid string constant");
        }
    }
    return out;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::string digits;
    // Whitespace between digits is dropped before pairing, so "81 0a" gives the bytes 129 and 10.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) throw Exception("Invalid binary value");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) throw Exception("Invalid binary value");
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string Trimmed(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// The variant must hold the type that belongs to the kind, otherwise std::get throws.
bool IsStored(const PropertyInfo& p, const PropValue& v) {
    switch (p.kind) {
    case PropKind::Integer:
    case PropKind::Enumeration:
        return !p.defaultValue || std::get<std::int32_t>(v) != *p.defaultValue;
    case PropKind::Boolean:
        return !p.defaultValue || (std::get<bool>(v) ? 1 : 0) != *p.defaultValue;
    case PropKind::String:
    case PropKind::Event:
        return !std::get<AnsiString>(v).empty();
    }
    return false;
}

std::string FormatValue(const PropertyInfo& p, const PropValue& v) {
    switch (p.kind) {
    case PropKind::Integer:
        return std::to_string(std::get<std::int32_t>(v));
    case PropKind::Boolean:
        return std::get<bool>(v) ? "True" : "False";
    case PropKind::Enumeration: {
        auto ord = std::get<std::int32_t>(v);
        if (ord >= 0 && static_cast<std::size_t>(ord) < p.enumNames.size()) return p.enumNames[ord];
        return std::to_string(ord); // an ordinal outside the identifiers is kept as a number
    }
    case PropKind::String:
        return QuoteString(std::get<AnsiString>(v));
    case PropKind::Event:
        return std::get<AnsiString>(v);
    }
    return {};
}

PropValue ParseValue(const PropertyInfo& p, const std::string& text) {
    auto invalid = [&]() {
        return Exception("Invalid property value for " + p.name + ": " + text);
    };
    switch (p.kind) {
    case PropKind::Integer:
    case PropKind::Enumeration: {
        if (p.kind == PropKind::Enumeration) {
            auto it = std::find(p.enumNames.begin(), p.enumNames.end(), text);
            // Identifiers are tried first; text that matches none falls through to the number
            // below, which reads back the ordinals that FormatValue wrote as digits.
            if (it != p.enumNames.end()) return static_cast<std::int32_t>(it - p.enumNames.begin());
        }
        std::int32_t n = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be consumed: "8000" passes, while "80x" stops at the x and is
        // refused.
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) throw invalid();
        return n;
    }
    case PropKind::Boolean:
        if (text == "True") return true;
        if (text == "False") return false;
        throw invalid();
    case PropKind::String:
        return UnquoteString(text);
    case PropKind::Event:
        // An unassigned event is never stored, so an empty handler name cannot come from
        // StoreProperties.
        if (text.empty()) throw invalid();
        return AnsiString(text);
    }
    throw invalid();
}

} // namespace

std::string StoreProperties(TComponent& component) {
    std::ostringstream out;
    for (const auto& p : component.Properties()) {
        PropValue v = p.read(component);
        if (IsStored(p, v)) out << p.name << " = " << FormatValue(p, v) << '\n';
    }
    TFiler filer;
    component.DefineProperties(filer);
    for (const auto& b : filer.Binaries()) {
        // A property without data gets no line at all, while a writer that produces no bytes still
        // gives an empty pair of braces.
        if (!b.hasData || !b.writer) continue;
        TMemoryStream s;
        b.writer(s);
        out << b.name << " = {" << ToHex(s.Bytes()) << "}\n";
    }
    return out.str();
}

// Lines take effect one at a time, so when one throws, the properties set by the lines before it
// keep their new values.
void LoadProperties(TComponent& component, const std::string& text, TComponent* root) {
    if (!root) root = component.Owner() ? component.Owner() : &component;
    TFiler filer;
    component.DefineProperties(filer);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trimmed(line);
        if (line.empty()) continue;
        // Only the first equals sign separates, so a value like 'a=b' stays whole.
        auto eq = line.find('=');
        if (eq == std::string::npos) throw Exception("Invalid stored line: " + line);
        std::string name = Trimmed(line.substr(0, eq));
        std::string value = Trimmed(line.substr(eq + 1));
        if (const PropertyInfo* p = FindProperty(component, name)) {
            p->write(component, ParseValue(*p, value), root);
            continue;
        }
        auto b = std::find_if(filer.Binaries().begin(), filer.Binaries().end(),
                              [&](const TFiler::Binary& x) { return x.name == name; });
        if (b == filer.Binaries().end() || !b->reader)
            throw Exception("Property " + name + " does not exist");
        // The size test comes first because front() and back() need a non-empty value, and "Name
        // =" leaves none.
        if (value.size() < 2 || value.front() != '{' || value.back() != '}')
            throw Exception("Invalid binary value for " + name);
        auto bytes = FromHex(value.substr(1, value.size() - 2));
        TMemoryStream s(bytes.data(), bytes.size());
        // Filling the stream left its position at the end; without this the reader would get no
        // bytes.
        s.Rewind();
        b->reader(s);
    }
}

} // namespace vorela
