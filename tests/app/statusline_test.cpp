// SPDX-License-Identifier: GPL-3.0-or-later
// The status line's text in each state, as a person reads it.
#include <gtest/gtest.h>

#include "app/statusline.h"
#include "telephone/callquality.h"

namespace vorela {
namespace {

using State = net::MappingStatus::State;

constexpr std::uint32_t Home = 0xC0A80114;    // 192.168.1.20
constexpr std::uint32_t Public = 0xCB007107;  // 203.0.113.7
constexpr std::uint32_t Carrier = 0x64400007; // 100.64.0.7
constexpr std::uint32_t Server = 0xC6336407;  // 198.51.100.7

net::MappingStatus Mapping(State state, std::uint32_t external = 0, std::string why = {}) {
    return {state, external, state == State::Mapped ? "UPnP-IGD" : "", std::move(why)};
}

TEST(StatusLine, IdleTellsTheAddressToGiveAndWhetherCallsGetThrough) {
    struct Case {
        const char* name;
        net::MappingStatus mapping;
        std::optional<std::uint32_t> host;
        const char* text;
        const char* address;
    };
    const Case cases[] = {
        {"mapped: the router's address", Mapping(State::Mapped, Public), Home,
         "Your address: 203.0.113.7 \u00B7 calls from the internet get through", "203.0.113.7"},
        {"mapped on a router behind a carrier's translation", Mapping(State::Mapped, Carrier), Home,
         "Your address: 100.64.0.7 \u00B7 your router is behind another network: calls from "
         "the internet do not get through",
         "100.64.0.7"},
        {"mapped on a router behind another home router", Mapping(State::Mapped, 0x0A000002), Home,
         "Your address: 10.0.0.2 \u00B7 your router is behind another network: calls from the "
         "internet do not get through",
         "10.0.0.2"},
        {"still asking", Mapping(State::Searching), Home,
         "Your address: 192.168.1.20 \u00B7 asking your router to open UDP port 8000",
         "192.168.1.20"},
        {"no router maps it", Mapping(State::Unavailable, 0, "UPnP-IGD: no router answered"), Home,
         "Your address: 192.168.1.20 \u00B7 open UDP port 8000 on your router to be called from "
         "outside this network",
         "192.168.1.20"},
        {"mapping off behind a router", Mapping(State::Off), Home,
         "Your address: 192.168.1.20 \u00B7 open UDP port 8000 on your router to be called from "
         "outside this network",
         "192.168.1.20"},
        {"no router in front: a public address of its own", Mapping(State::Unavailable), Server,
         "Your address: 198.51.100.7 \u00B7 calls get through where your firewall lets UDP port "
         "8000 in",
         "198.51.100.7"},
        {"no address at all", Mapping(State::Unavailable), std::nullopt,
         "No network address: connect this host to a network to call or be called", ""},
        {"no own address, but the router's", Mapping(State::Mapped, Public), std::nullopt,
         "Your address: 203.0.113.7 \u00B7 calls from the internet get through", "203.0.113.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFacts facts;
        facts.mapping = c.mapping;
        facts.hostAddress = c.host;
        const StatusReport line = DescribeStatus(facts);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.address, c.address);
    }
}

TEST(StatusLine, TheDetailSaysWhoMappedItOrWhyNone) {
    StatusFacts facts;
    facts.hostAddress = Home;
    facts.mapping = Mapping(State::Mapped, Public);
    EXPECT_EQ(DescribeStatus(facts).detail,
              "Your router forwards UDP port 8000 to this host (UPnP-IGD).");
    facts.mapping = Mapping(State::Unavailable, 0, "UPnP-IGD: no router answered");
    EXPECT_EQ(DescribeStatus(facts).detail,
              "No router opened the port: UPnP-IGD: no router answered");
    facts.mapping = Mapping(State::Off);
    EXPECT_EQ(DescribeStatus(facts).detail, "Port mapping is off: the router is left alone.");
}

TEST(StatusLine, DuringACallItTellsThePeerTheCodecAndTheLength) {
    struct Case {
        CallPhase phase;
        Tverbinding codec;
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {CallPhase::Ringing, Tverbinding::GSM610, 0, "Call from 198.51.100.7"},
        {CallPhase::Calling, Tverbinding::GSM610, 0, "Calling 198.51.100.7 \u00B7 GSM 6.10"},
        {CallPhase::Talking, Tverbinding::GSM610, 0,
         "In a call with 198.51.100.7 \u00B7 GSM 6.10 \u00B7 0:00"},
        {CallPhase::Talking, Tverbinding::PCM8, 65,
         "In a call with 198.51.100.7 \u00B7 PCM 8 kHz \u00B7 1:05"},
        {CallPhase::Talking, Tverbinding::PCM22, 3723,
         "In a call with 198.51.100.7 \u00B7 PCM 22 kHz \u00B7 1:02:03"},
        {CallPhase::Talking, static_cast<Tverbinding>(7), 9,
         "In a call with 198.51.100.7 \u00B7 codec 7 \u00B7 0:09"},
    };
    for (const Case& c : cases) {
        StatusFacts facts;
        facts.mapping = Mapping(State::Mapped, Public);
        facts.hostAddress = Home;
        facts.call = c.phase;
        facts.peer = "198.51.100.7";
        facts.codec = c.codec;
        facts.seconds = c.seconds;
        const StatusReport line = DescribeStatus(facts);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.address, "203.0.113.7") << "the address to give stays copyable";
    }
}

TEST(StatusLine, DuringACallItTellsHowTheCallIsProtected) {
    using Kind = CallPrivacy::Kind;
    struct Case {
        CallPhase phase;
        CallPrivacy privacy;
        const char* text;
    };
    const Case cases[] = {
        {CallPhase::Calling,
         {Kind::Agreeing, ""},
         "Calling 198.51.100.7 \u00B7 GSM 6.10 \u00B7 securing\u2026"},
        {CallPhase::Talking,
         {Kind::Encrypted, "K7Q4"},
         "In a call with 198.51.100.7 \u00B7 GSM 6.10 \u00B7 0:05 \u00B7 \U0001F512 K7Q4"},
        {CallPhase::Talking,
         {Kind::Plain, ""},
         "In a call with 198.51.100.7 \u00B7 GSM 6.10 \u00B7 0:05 \u00B7 not encrypted"},
        {CallPhase::Ringing,
         {Kind::Encrypted, "ABCD"},
         "Call from 198.51.100.7 \u00B7 \U0001F512 ABCD"},
        // No call: nothing about protection, whatever the last call left.
        {CallPhase::Idle,
         {Kind::Plain, ""},
         "Your address: 203.0.113.7 \u00B7 calls from the internet get through"},
    };
    for (const Case& c : cases) {
        StatusFacts facts;
        facts.mapping = Mapping(State::Mapped, Public);
        facts.hostAddress = Home;
        facts.call = c.phase;
        facts.peer = "198.51.100.7";
        facts.seconds = 5;
        facts.privacy = c.privacy;
        EXPECT_EQ(DescribeStatus(facts).text, c.text);
    }
}

TEST(StatusLine, DuringACallItTellsTheSoundsQualityOnceKnown) {
    StatusFacts facts;
    facts.mapping = Mapping(State::Mapped, Public);
    facts.hostAddress = Home;
    facts.call = CallPhase::Talking;
    facts.peer = "198.51.100.7";
    facts.seconds = 5;
    facts.privacy = {CallPrivacy::Kind::Plain, ""};
    EXPECT_EQ(DescribeStatus(facts).text,
              "In a call with 198.51.100.7 \u00B7 GSM 6.10 \u00B7 0:05 \u00B7 not encrypted");
    facts.quality = QualityText({"good", 85, 0.0});
    EXPECT_EQ(DescribeStatus(facts).text,
              "In a call with 198.51.100.7 \u00B7 GSM 6.10 \u00B7 0:05 \u00B7 not encrypted "
              "\u00B7 good \u00B7 85 ms \u00B7 0 % lost");
    // Only a call in progress has a quality.
    facts.call = CallPhase::Calling;
    EXPECT_EQ(DescribeStatus(facts).text.find("85 ms"), std::string::npos);
}

TEST(StatusLine, CodecLabelsAndCallLengths) {
    EXPECT_EQ(CodecLabel(Tverbinding::PCM11), "PCM 11 kHz");
    EXPECT_EQ(CodecLabel(Tverbinding::LERNOUT4), "LERNOUT4");
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    for (const Case c : {Case{0, "0:00"}, Case{59, "0:59"}, Case{60, "1:00"}, Case{3599, "59:59"},
                         Case{3600, "1:00:00"}, Case{360000, "100:00:00"}, Case{-4, "0:00"}})
        EXPECT_EQ(CallLength(c.seconds), c.text) << c.seconds;
}

} // namespace
} // namespace vorela
