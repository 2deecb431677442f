// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one test of this program again in network, host-name and mount namespaces of its own,
// with a hosts file that the caller writes. Name lookups in there reach nothing but that file:
// the empty network namespace has no route to any resolver.
#pragma once

#include <optional>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryFile>

#include <unistd.h>

namespace vorela::test {

// Set in the copy of the program that runs inside the namespaces.
inline constexpr char NamespaceChildVariable[] = "VORELA_NAMESPACE_CHILD";
// The host name the copy runs under.
inline constexpr char NamespaceHostName[] = "vorela-probe";

inline bool InNamespaceChild() {
    return !qEnvironmentVariableIsEmpty(NamespaceChildVariable);
}

// What the copy running `testName` printed, or nothing when namespaces cannot be made here
// (not root, no unshare, or the system refuses before the copy starts).
inline std::optional<QString> RunInOwnNamespaces(const QString& testName, const QByteArray& hosts) {
    const QString unshare = QStandardPaths::findExecutable("unshare");
    if (geteuid() != 0 || unshare.isEmpty()) return std::nullopt;
    QTemporaryFile hostsFile;
    if (!hostsFile.open()) return std::nullopt;
    hostsFile.write(hosts);
    hostsFile.flush();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(NamespaceChildVariable, "1");
    child.setProcessEnvironment(env);
    // One script for sh -c, its arguments after it.
    const char* script = "mount --bind \"$1\" /etc/hosts && hostname \"$2\" && exec \"$3\" "
                         "--gtest_filter=\"$4\"";
    child.start(unshare,
                {"--uts", "--net", "--mount", "--", "sh", "-c", script, "sh", hostsFile.fileName(),
                 NamespaceHostName, QCoreApplication::applicationFilePath(), testName});
    if (!child.waitForFinished(60000)) return std::nullopt;
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    if (!out.contains("[==========]")) return std::nullopt; // the copy never started
    return out;
}

} // namespace vorela::test
