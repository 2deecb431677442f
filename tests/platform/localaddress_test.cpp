// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "namespace_child.h"
#include "platform/localaddress.h"
#include "platform/udp.h"
#include "support/hostaddress.h"

namespace vorela {
namespace {

// Whatever this machine's resolver says of its own name: the same address, or the clear error.
TEST(LocalAddress, AgreesWithTheSystemResolver) {
    if (const auto expected = test::ResolverAddressOfThisHost()) {
        EXPECT_EQ(LocalIPv4Address(), *expected);
    } else {
        try {
            LocalIPv4Address();
            ADD_FAILURE() << "no error although this host's name has no IPv4 address";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Cannot determine this host's IPv4 address");
        }
    }
}

// Inside its namespaces: prints what the query gives for the host name set there.
TEST(LocalAddressChild, PrintsTheAnswer) {
    if (!test::InNamespaceChild()) GTEST_SKIP() << "runs only inside the namespace check below";
    try {
        std::printf("LOCAL=%s\n", LocalIPv4Address().c_str());
    } catch (const Exception& e) {
        std::printf("ERROR=%s\n", e.what());
    }
    std::fflush(stdout);
}

// Each hosts file says what the host's own name resolves to.
TEST(LocalAddress, PrefersANonLoopbackAddressAndFailsClearlyWithoutOne) {
    struct Case {
        const char* hosts;
        std::string expected;
    };
    const Case cases[] = {
        {"127.0.1.1 vorela-probe\n192.0.2.7 vorela-probe\n", "LOCAL=192.0.2.7"},
        {"192.0.2.9 vorela-probe\n127.0.1.1 vorela-probe\n", "LOCAL=192.0.2.9"},
        {"127.0.1.1 vorela-probe\n", "LOCAL=127.0.1.1"},
        {"2001:db8::7 vorela-probe\n", "ERROR=Cannot determine this host's IPv4 address"},
        {"127.0.0.1 localhost\n", "ERROR=Cannot determine this host's IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        const auto out = test::RunInOwnNamespaces("LocalAddressChild.PrintsTheAnswer", c.hosts);
        if (!out) GTEST_SKIP() << "needs root and namespaces";
        EXPECT_TRUE(out->contains(QString::fromStdString(c.expected + "\n"))) << out->toStdString();
    }
}

} // namespace
} // namespace vorela
