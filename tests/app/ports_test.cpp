// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <QUdpSocket>

#include "app/ports.h"
#include "support/spin.h"

namespace vorela {
namespace {

// Checks how the outcome of opening the voice and ping UDP ports becomes text for the user.
// CheckPorts takes an errno value for each port, 0 meaning it was opened, and sorts the result by
// severity: a lost voice port is fatal, while a lost ping port alone is only a warning. The first
// test feeds it chosen errors; the second lets a real telephone collide with a bound socket and
// reads the errors its port setters left behind.
TEST(Ports, WhatATakenPortMeansForThisCopy) {
    struct Case {
        const char* name;
        int voiceError;
        int pingError;
        std::string fatal;
        std::string warning;
    };
    const std::string anotherCopy = ", probably by another copy of Vorela; this copy cannot "
                                    "receive calls. Close the other copy and start this one again.";
    // Once the voice port fails, the ping port's trouble joins the fatal text and the warning
    // stays empty: EADDRINUSE with EACCES gives two sentences in fatal, whereas 0 with EADDRINUSE
    // gives only a warning.
    const Case cases[] = {
        {"both held", 0, 0, "", ""},
        {"a second copy", EADDRINUSE, EADDRINUSE,
         "UDP ports 8000 and 8001 are in use" + anotherCopy, ""},
        {"voice port taken", EADDRINUSE, 0, "UDP port 8000 is in use" + anotherCopy, ""},
        {"voice port refused", EACCES, 0,
         "UDP port 8000 cannot be opened (Permission denied); this copy cannot receive calls.", ""},
        {"voice port taken, ping port refused", EADDRINUSE, EACCES,
         "UDP port 8000 is in use" + anotherCopy +
             " UDP port 8001 cannot be opened (Permission denied).",
         ""},
        {"voice port refused, ping port taken", EACCES, EADDRINUSE,
         "UDP port 8000 cannot be opened (Permission denied); this copy cannot receive calls. "
         "UDP port 8001 is in use by another program.",
         ""},
        {"ping port taken", 0, EADDRINUSE, "",
         "UDP port 8001 is in use by another program; this copy cannot answer pings."},
        {"no socket for the ping port", 0, EMFILE, "",
         "UDP port 8001 cannot be opened (Too many open files); this copy cannot answer pings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortsReport report = CheckPorts(8000, c.voiceError, 8001, c.pingError);
        EXPECT_EQ(c.fatal, report.fatal);
        EXPECT_EQ(c.warning, report.warning);
    }
}

// The telephone tells what its endpoints found when the stored values set its ports.
TEST(Ports, ATelephoneReportsThePortsItCouldNotHave) {
    QUdpSocket holder;
    // Port 0 lets the system pick a free port; the socket must outlive the checks below, since
    // closing it would release the number.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0));
    const int taken = holder.localPort();

    TBelmora phone(nullptr);
    phone.SetLocal_Port(0);
    phone.SetLocal_Ping_Port(0);
    EXPECT_EQ(CheckPorts(phone).fatal, "");
    EXPECT_EQ(CheckPorts(phone).warning, "");

    phone.SetLocal_Ping_Port(taken);
    EXPECT_EQ(phone.PingPortError(), EADDRINUSE);
    EXPECT_EQ(CheckPorts(phone).warning, "UDP port " + std::to_string(taken) +
                                             " is in use by another program; this copy cannot "
                                             "answer pings.");
    // The ping error from the step above still stands, so both ports now fail on one number and
    // the message names it twice.
    phone.SetLocal_Port(taken);
    EXPECT_EQ(phone.VoicePortError(), EADDRINUSE);
    EXPECT_EQ(CheckPorts(phone).fatal.rfind("UDP ports " + std::to_string(taken) + " and " +
                                                std::to_string(taken) + " are in use",
                                            0),
              0u);
    EXPECT_EQ(CheckPorts(phone).warning, "");

    // Moved away, it holds its ports again.
    phone.SetLocal_Port(0);
    phone.SetLocal_Ping_Port(0);
    EXPECT_EQ(phone.VoicePortError(), 0);
    EXPECT_EQ(phone.PingPortError(), 0);
}

} // namespace
} // namespace vorela
