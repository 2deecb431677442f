// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "net/addresses.h"

namespace vorela::net {
namespace {

// Checks, row by row, that a 32-bit address is spelled as the expected dotted text and sorted
// rightly into private or shared against public.
TEST(Addresses, PrivateAndSharedOnesAreToldFromPublicOnes) {
    struct Case {
        const char* text;
        std::uint32_t address;
        bool privateOrShared;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0A000001, true},         {"10.255.255.255", 0x0AFFFFFF, true},
        {"11.0.0.1", 0x0B000001, false},        {"172.16.0.1", 0xAC100001, true},
        {"172.31.255.254", 0xAC1FFFFE, true},   {"172.32.0.1", 0xAC200001, false},
        {"172.15.255.255", 0xAC0FFFFF, false},  {"192.168.1.20", 0xC0A80114, true},
        {"192.169.0.1", 0xC0A90001, false},     {"100.64.0.1", 0x64400001, true},
        {"100.127.255.254", 0x647FFFFE, true},  {"100.128.0.1", 0x64800001, false},
        {"100.63.255.255", 0x643FFFFF, false},  {"169.254.3.4", 0xA9FE0304, true},
        {"127.0.0.1", 0x7F000001, true},        {"0.0.0.0", 0x00000000, true},
        {"203.0.113.7", 0xCB007107, false},     {"198.51.100.1", 0xC6336401, false},
        {"192.0.2.1", 0xC0000201, false},       {"8.8.8.8", 0x08080808, false},
        {"255.255.255.255", 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DottedText(c.address), c.text);
        // The row's text is added to the failure message, as two bare booleans would not tell
        // which address failed.
        EXPECT_EQ(IsPrivateOrShared(c.address), c.privateOrShared) << c.text;
    }
}

} // namespace
} // namespace vorela::net
