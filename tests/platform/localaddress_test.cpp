#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <unistd.h>

#include "platform/localaddress.h"
#include "platform/udp.h"

namespace vorela {
namespace {

// Set in the copy of this program that the namespace check starts.
constexpr char ChildVariable[] = "VORELA_LOCAL_ADDRESS_CHILD";

TEST(LocalAddress, IsADottedIPv4AddressOfThisHost) {
    const AnsiString address = LocalIPv4Address();
    EXPECT_TRUE(ParseDottedAddress(address)) << address;
}

// Inside its namespace: prints what the query gives for the host name the namespace set.
TEST(LocalAddressChild, PrintsTheAnswer) {
    if (qEnvironmentVariableIsEmpty(ChildVariable))
        GTEST_SKIP() << "runs only inside the namespace check below";
    try {
        std::printf("LOCAL=%s\n", LocalIPv4Address().c_str());
    } catch (const Exception& e) {
        std::printf("ERROR=%s\n", e.what());
    }
    std::fflush(stdout);
}

// Each case runs a copy of this program in network, host-name and mount namespaces of its
// own, with a hosts file that says what the host's name resolves to. The empty network
// namespace keeps any lookup that reaches for the resolver on this machine.
TEST(LocalAddress, PrefersANonLoopbackAddressAndFailsClearlyWithoutOne) {
    const QString unshare = QStandardPaths::findExecutable("unshare");
    if (geteuid() != 0 || unshare.isEmpty()) GTEST_SKIP() << "needs root and unshare";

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
        QTemporaryFile hosts;
        ASSERT_TRUE(hosts.open());
        hosts.write(c.hosts);
        hosts.flush();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(ChildVariable, "1");
        child.setProcessEnvironment(env);
        child.start(unshare,
                    {"--uts", "--net", "--mount", "--", "sh", "-c",
                     "mount --bind \"$1\" /etc/hosts && hostname vorela-probe && exec \"$2\" "
                     "--gtest_filter=LocalAddressChild.PrintsTheAnswer",
                     "sh", hosts.fileName(), QCoreApplication::applicationFilePath()});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        if (child.exitCode() != 0 && !out.contains("LOCAL=") && !out.contains("ERROR="))
            GTEST_SKIP() << "namespaces not available here: "
                         << child.readAllStandardError().toStdString();
        EXPECT_TRUE(out.contains(QString::fromStdString(c.expected + "\n"))) << out.toStdString();
    }
}

} // namespace
} // namespace vorela
