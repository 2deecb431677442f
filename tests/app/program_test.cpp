// SPDX-License-Identifier: GPL-3.0-or-later
// The real program: its command line, and a whole session driven through --control in a
// network namespace of its own (where its fixed ports 8000 and 8001 are free and private).
#include <gtest/gtest.h>

#include <algorithm>

#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "platform/namespace_child.h"
#include "support/sound.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/controltext.h"

namespace vorela {
namespace {

using test::SpinUntil;

const QString Program = QStringLiteral(VORELA_PROGRAM);

struct Answer {
    int exitCode = -1;
    QString out;
    QString err;
};

// For options that answer at once, before any window or port exists.
Answer RunProgram(const QStringList& arguments) {
    QProcess process;
    process.start(Program, arguments);
    Answer run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(CommandLine, AnswersAsLinuxProgramsDo) {
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* out; // what standard output begins with
        const char* err; // what standard error begins with
    };
    const char* tryHelp = "Try 'vorela --help' for more information.\n";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: vorela [OPTION]...\n", ""},
        {{"--codec", "PCM8", "--help"}, 0, "Usage: vorela", ""},
        {{"--version"}, 0, "vorela 0.81\n", ""},
        {{"-h"}, 0, "Usage: vorela [OPTION]...\n", ""},
        {{"-V"}, 0, "vorela 0.81\n", ""},
        {{"--codec", "PCM8", "-V"}, 0, "vorela 0.81\n", ""},
        {{"-v"}, 2, "", "vorela: unrecognized option '-v'\n"},
        {{"-h=1"}, 2, "", "vorela: unrecognized option '-h=1'\n"},
        {{"--bogus"}, 2, "", "vorela: unrecognized option '--bogus'\n"},
        {{"-x"}, 2, "", "vorela: unrecognized option '-x'\n"},
        {{"call-me"}, 2, "", "vorela: unexpected argument 'call-me'\n"},
        {{"--", "call-me"}, 2, "", "vorela: unexpected argument 'call-me'\n"},
        {{"--codec"}, 2, "", "vorela: option '--codec' requires an argument\n"},
        {{"--codec", "MP3"},
         2,
         "",
         "vorela: unknown codec 'MP3' (choose PCM8, GSM610, PCM11 or PCM22)\n"},
        {{"--codec=LERNOUT4"}, 2, "", "vorela: unknown codec 'LERNOUT4'"},
        {{"--codec="}, 2, "", "vorela: unknown codec ''"},
        {{"--version=2"}, 2, "", "vorela: option '--version' doesn't allow an argument\n"},
        {{"--no-port-mapping", "--help"}, 0, "Usage: vorela", ""},
        {{"--no-port-mapping=yes"},
         2,
         "",
         "vorela: option '--no-port-mapping' doesn't allow an argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Answer run = RunProgram(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out.toStdString().rfind(c.out, 0), 0u) << run.out.toStdString();
        EXPECT_EQ(run.err.toStdString().rfind(c.err, 0), 0u) << run.err.toStdString();
        if (c.exitCode == 2) {
            EXPECT_TRUE(run.err.endsWith(tryHelp)) << run.err.toStdString();
            EXPECT_TRUE(run.out.isEmpty());
        } else {
            EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        }
    }
    const QString help = RunProgram({"--help"}).out;
    EXPECT_EQ(RunProgram({"-h"}).out, help);
    // On an 80-column terminal no line of the help wraps.
    for (const QString& line : help.split('\n'))
        EXPECT_LE(line.size(), 79) << line.toStdString();
    for (const char* option :
         {"--codec NAME", "--no-echo-cancel", "--no-port-mapping", "--control"})
        EXPECT_TRUE(help.contains(QString("\n  ") + option + " ")) << option;
    // Every codec the help names is accepted (seen by --help still answering after it).
    for (const char* name : {"PCM8", "GSM610", "PCM11", "PCM22", "gsm610"})
        EXPECT_EQ(RunProgram({"--codec", name, "--help"}).exitCode, 0) << name;
}

// The real program on --control, read line by line.
class Driven {
public:
    explicit Driven(const QStringList& arguments) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine())
                lines_.push_back(QString::fromUtf8(process_.readLine()).chopped(1));
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(env);
        process_.start(Program, QStringList{"--control"} + arguments);
    }
    ~Driven() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Waits for a line that begins with `start`, after those already taken; returns it.
    QString WaitFor(const QString& start) {
        return Take([&](const QString& line) { return line.startsWith(start); });
    }
    // Sends a command and returns its answer.
    QString Ask(const QString& command) {
        process_.write((command + "\n").toUtf8());
        return Take([&](const QString& line) {
            return line == "ok " + command || line.startsWith("error " + command + ":");
        });
    }
    // Until the program has ended; its exit code, or -1 when it did not end normally.
    int Finish() {
        if (!SpinUntil([&] { return process_.state() == QProcess::NotRunning; },
                       std::chrono::seconds(20)))
            return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QProcess& Process() { return process_; }
    const QStringList& Lines() const { return lines_; }

private:
    // The first line not yet taken that matches, skipping those before it. The search has no
    // side effects until it is over: SpinUntil may ask it again after it has found the line.
    QString Take(const std::function<bool(const QString&)>& matches) {
        qsizetype at = -1;
        SpinUntil(
            [&] {
                for (at = taken_; at < lines_.size(); ++at)
                    if (matches(lines_[at])) return true;
                at = -1;
                return false;
            },
            std::chrono::seconds(30));
        if (at < 0) return "(none)";
        taken_ = at + 1;
        return lines_[at];
    }

    QProcess process_;
    QStringList lines_;
    qsizetype taken_ = 0;
};

bool Shell(const QString& command) {
    return QProcess::execute("sh", {"-c", command}) == 0;
}

// Inside its namespaces: one session of the real program, as the end-to-end scripts drive it.
TEST(ProgramChild, DrivenThroughItsControlChannel) {
    if (!test::InNamespaceChild()) GTEST_SKIP() << "runs only inside the session check below";
    ASSERT_TRUE(Shell("ip link set lo up"));
    test::UdpPeer peer;
    ASSERT_TRUE(peer.bound);
    // Calls to 127.0.0.2 reach the peer, not the program's own voice port.
    ASSERT_TRUE(Shell(QString("iptables -t nat -A OUTPUT -p udp -d 127.0.0.2 --dport 8000 "
                              "-j REDIRECT --to-ports %1")
                          .arg(peer.Port())));

    Driven vorela({"--codec", "PCM8", "--no-echo-cancel"});
    ASSERT_EQ(vorela.WaitFor("ready"), "ready");

    QTemporaryDir dir;
    const QString picture = dir.filePath("window.png");
    EXPECT_EQ(vorela.Ask("grab " + picture), "ok grab " + picture);
    EXPECT_EQ(QImage(picture).size(), QSize(217, 453));
    // The status line, as the window shows it: this namespace has no address beyond loopback.
    EXPECT_EQ(vorela.Ask("status"), "ok status");
    const QString status = vorela.Lines().at(vorela.Lines().size() - 2);
    EXPECT_TRUE(status.startsWith(
        "status: No network address: connect this host to a network to call or be called"))
        << status.toStdString();
    // Without a sound server the line says what is missing.
    if (!test::SoundServerAvailable()) {
        EXPECT_TRUE(
            status.endsWith("no sound server: start PulseAudio or PipeWire to hear and be heard"))
            << status.toStdString();
    }

    // A call placed with the chosen connection kind, then ended.
    EXPECT_EQ(vorela.Ask("type 127.0.0.2"), "ok type 127.0.0.2");
    EXPECT_EQ(vorela.Ask("click Call"), "ok click Call");
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }, std::chrono::seconds(10)));
    const std::string invitation = peer.received[0].toStdString();
    EXPECT_TRUE(IsInvitation(invitation));
    EXPECT_NE(invitation.find("V1Z"), std::string::npos) << invitation.c_str(); // PCM8
    // Without a sound server the voice path reports its devices in a box: close it first.
    QString ended;
    SpinUntil([&] {
        ended = vorela.Ask("click End Call");
        if (ended.startsWith("ok")) return true;
        vorela.Ask("close-boxes");
        return false;
    });
    EXPECT_EQ(ended, "ok click End Call");

    // An invitation while auto-answer is off: the "Incoming call" box opens and names the
    // caller; it is not modal, so the window still takes commands, and "Decline" answers the
    // caller with the rejected datagram.
    EXPECT_EQ(vorela.Ask("close-boxes"), "ok close-boxes");
    EXPECT_EQ(vorela.Ask("click Autoanswer on"), "ok click Autoanswer on");
    peer.received.clear();
    const auto bytes =
        BuildControlDatagram(BuildInvitation("127.0.0.1", 8000, Tverbinding::GSM610, false));
    peer.socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()),
                              QHostAddress::LocalHost, 8000);
    const QString incoming = vorela.WaitFor("box incoming:");
    // The caller as it arrives: the redirection above makes the peer's datagrams come from
    // 127.0.0.2.
    EXPECT_TRUE(incoming.startsWith("box incoming: Call from 127.0.0.2 ") &&
                incoming.endsWith(" GSM 6.10"))
        << vorela.Lines().join('\n').toStdString();
    EXPECT_EQ(vorela.Ask("type 1"), "ok type 1");
    EXPECT_EQ(vorela.Ask("click Decline"), "ok click Decline");
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(peer.received[0].startsWith("|Call declined@")) << peer.received[0].constData();
    EXPECT_EQ(vorela.Ask("click Decline"), "error click Decline: no button with that caption");
    EXPECT_EQ(vorela.Ask("click Autoanswer off"), "ok click Autoanswer off");

    EXPECT_EQ(vorela.Ask("quit"), "ok quit");
    EXPECT_EQ(vorela.Finish(), 0);

    // SIGTERM ends the program the normal way: the window and its telephone are destroyed,
    // and a call it placed is ended. Without a sound server that call has no voice path (the
    // failure's box is open when the signal comes) and its end sends nothing. The peer here
    // never answers, and a copy that would encrypt holds its sound back until an answer: this
    // one calls on the plain wire, which sends sound from the start.
    peer.received.clear();
    Driven again({"--no-encryption"});
    ASSERT_EQ(again.WaitFor("ready"), "ready");
    EXPECT_EQ(again.Ask("type 127.0.0.2"), "ok type 127.0.0.2");
    EXPECT_EQ(again.Ask("click Call"), "ok click Call");
    ASSERT_TRUE(SpinUntil([&] { return !peer.received.empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(IsInvitation(peer.received[0].toStdString()));
    const auto received = [&](auto matches) {
        return std::any_of(peer.received.begin(), peer.received.end(), matches);
    };
    const bool sound = test::SoundServerAvailable();
    if (sound) {
        EXPECT_TRUE(SpinUntil(
            [&] {
                return received([](const QByteArray& d) { return d.size() != ControlPacketSize; });
            },
            std::chrono::seconds(10)));
    } else {
        EXPECT_TRUE(again.WaitFor("box ").startsWith("box "));
    }
    again.Process().terminate();
    EXPECT_EQ(again.Finish(), 0) << again.Lines().join('\n').toStdString();
    if (sound) {
        EXPECT_TRUE(SpinUntil([&] {
            return received([](const QByteArray& d) {
                return d.size() == ControlPacketSize && d.startsWith(EndedText);
            });
        }));
    }

    std::printf("SESSION DONE\n");
    std::fflush(stdout);
}

TEST(Program, SessionDrivenThroughItsControlChannel) {
    const auto out = test::RunInOwnNamespaces("ProgramChild.DrivenThroughItsControlChannel",
                                              "127.0.0.1 localhost\n127.0.1.1 vorela-probe\n");
    if (!out) GTEST_SKIP() << "needs root and namespaces";
    EXPECT_TRUE(out->contains("SESSION DONE\n")) << out->toStdString();
    EXPECT_TRUE(out->contains("[  PASSED  ] 1 test")) << out->toStdString();
}

// Inside its namespaces: a second copy started on a host where the first holds the ports.
TEST(ProgramChild, ASecondCopySaysItsPortsAreTaken) {
    if (!test::InNamespaceChild()) GTEST_SKIP() << "runs only inside the ports check below";
    ASSERT_TRUE(Shell("ip link set lo up"));
    const QString inUse = "UDP ports 8000 and 8001 are in use, probably by another copy of "
                          "Vorela; this copy cannot receive calls.";

    Driven first({});
    ASSERT_EQ(first.WaitFor("ready"), "ready");

    // Off screen and on its own it says so and ends at once, without a window to wait on.
    const Answer alone = RunProgram({});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_TRUE(alone.err.contains("vorela: " + inUse)) << alone.err.toStdString();
    EXPECT_TRUE(alone.out.isEmpty()) << alone.out.toStdString();

    // Driven, it shows the error in a box and ends once the box is closed.
    Driven second({});
    EXPECT_EQ(second.WaitFor("ready"), "ready");
    EXPECT_TRUE(second.WaitFor("box error: ").startsWith("box error: " + inUse))
        << second.Lines().join('\n').toStdString();
    EXPECT_EQ(second.Ask("close-boxes"), "ok close-boxes");
    EXPECT_EQ(second.Finish(), 1);

    // The first copy still holds the voice port: an invitation reaches it.
    test::UdpPeer peer;
    ASSERT_TRUE(peer.bound);
    const auto invitation =
        BuildControlDatagram(BuildInvitation("127.0.0.1", peer.Port(), Tverbinding::GSM610, false));
    peer.socket.writeDatagram(reinterpret_cast<const char*>(invitation.data()),
                              qint64(invitation.size()), QHostAddress::LocalHost, 8000);
    // It shows "Get a call", or first a box about its sound devices where there are none.
    EXPECT_TRUE(first.WaitFor("box ").startsWith("box ")) << first.Lines().join('\n').toStdString();
    EXPECT_EQ(first.Ask("quit"), "ok quit");
    EXPECT_EQ(first.Finish(), 0);

    // Only the ping port taken (by some other program): a warning, and the copy works on.
    QUdpSocket ping;
    ASSERT_TRUE(ping.bind(QHostAddress::AnyIPv4, 8001));
    Driven third({});
    EXPECT_EQ(third.WaitFor("ready"), "ready");
    EXPECT_EQ(third.Ask("type 127.0.0.2"), "ok type 127.0.0.2");
    EXPECT_EQ(third.Ask("quit"), "ok quit");
    EXPECT_EQ(third.Finish(), 0);
    const QString warnings = QString::fromUtf8(third.Process().readAllStandardError());
    EXPECT_TRUE(warnings.contains("vorela: UDP port 8001 is in use by another program; this copy "
                                  "cannot answer pings.\n"))
        << warnings.toStdString();
    EXPECT_FALSE(third.Lines().join('\n').contains("box error"))
        << third.Lines().join('\n').toStdString();

    std::printf("PORTS DONE\n");
    std::fflush(stdout);
}

TEST(Program, ASecondCopySaysItsPortsAreTaken) {
    const auto out = test::RunInOwnNamespaces("ProgramChild.ASecondCopySaysItsPortsAreTaken",
                                              "127.0.0.1 localhost\n127.0.1.1 vorela-probe\n");
    if (!out) GTEST_SKIP() << "needs root and namespaces";
    EXPECT_TRUE(out->contains("PORTS DONE\n")) << out->toStdString();
    EXPECT_TRUE(out->contains("[  PASSED  ] 1 test")) << out->toStdString();
}

} // namespace
} // namespace vorela
