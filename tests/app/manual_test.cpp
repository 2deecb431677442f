// SPDX-License-Identifier: GPL-3.0-or-later
// The manual page describes what --help lists: each option, and each command of --control, has
// an entry of its own in its section, so the two cannot drift apart unseen.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commandline.h"

namespace vorela {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The tags of the .TP entries of each section of a manual page, without their font requests and
// with "\-" as "-" (".BI \-\-codec " NAME"" is "--codec " NAME"").
std::map<std::string, std::set<std::string>> EntriesBySection(const std::string& page) {
    std::map<std::string, std::set<std::string>> entries;
    std::string section;
    const std::vector<std::string> lines = Lines(page);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH ", 0) == 0) {
            section = lines[i].substr(4);
            if (section.size() > 1 && section.front() == '"')
                section = section.substr(1, section.size() - 2);
            entries[section];
        } else if (lines[i] == ".TP" && i + 1 < lines.size()) {
            std::string tag = lines[i + 1];
            tag = std::regex_replace(tag, std::regex(R"(^\.[BIR]+ +)"), "");
            tag = std::regex_replace(tag, std::regex(R"(\\-)"), "-");
            // An option with a short form (".BR \-h ", " \-\-help") is entered by its long one.
            tag = std::regex_replace(tag, std::regex(R"(^-[A-Za-z] *"?, *"? *)"), "");
            entries[section].insert(tag);
        }
    }
    return entries;
}

// Whether a section has an entry for `name`: its tag is the name, or begins with it and a space.
bool HasEntry(const std::set<std::string>& tags, const std::string& name) {
    for (const std::string& tag : tags)
        if (tag == name || tag.rfind(name + ' ', 0) == 0) return true;
    return false;
}

TEST(Manual, DescribesEveryOptionAndCommandThatHelpLists) {
    std::ifstream file(VORELA_SOURCE_DIR "/data/vorela.1");
    ASSERT_TRUE(file) << "no manual page";
    std::stringstream page;
    page << file.rdbuf();
    const auto entries = EntriesBySection(page.str());

    // In the help, options are indented and begin with "--"; the commands of --control follow
    // the line that announces them, indented by two.
    std::set<std::string> options, commands;
    bool inCommands = false;
    const std::regex option(R"(^ +(?:-[A-Za-z], )?(--[a-z-]+))");
    const std::regex command(R"(^  ([a-z][a-z-]*) )");
    for (const std::string& line : Lines(HelpText())) {
        std::smatch match;
        if (line.rfind("Commands of --control", 0) == 0) inCommands = true;
        if (!inCommands && std::regex_search(line, match, option)) options.insert(match[1]);
        if (inCommands && std::regex_search(line, match, command)) commands.insert(match[1]);
    }
    ASSERT_GE(options.size(), 5u) << "the help's options were not found";
    ASSERT_GE(commands.size(), 6u) << "the help's commands were not found";

    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONTROL COMMANDS",
                                "PORTS", "ROUTERS", "ECHO CANCELLATION", "SECURITY", "ENVIRONMENT",
                                "FILES", "SIGNALS", "EXIT STATUS", "AUTHORS", "COPYRIGHT"})
        EXPECT_TRUE(entries.contains(section)) << "no section " << section;
    for (const std::string& name : options)
        EXPECT_TRUE(HasEntry(entries.at("OPTIONS"), name)) << name << " has no entry in OPTIONS";
    for (const std::string& name : commands)
        EXPECT_TRUE(HasEntry(entries.at("CONTROL COMMANDS"), name))
            << name << " has no entry in CONTROL COMMANDS";
    for (const char* port : {"UDP 8000", "UDP 8001"})
        EXPECT_TRUE(HasEntry(entries.at("PORTS"), port)) << port << " has no entry in PORTS";
    for (const char* status : {"0", "1", "2"})
        EXPECT_TRUE(HasEntry(entries.at("EXIT STATUS"), status)) << "exit status " << status;
}

} // namespace
} // namespace vorela
