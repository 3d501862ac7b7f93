#pragma once
// The udev daemon for tests that need real udev events: this host runs none,
// so a test starts it and stops the one it started, by its pid. Tests using
// it take the CTest resource lock "udevd".
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <sys/types.h>

#include "testutil.h"

namespace udevtest {

const char kUdevd[] = "/lib/systemd/systemd-udevd";

inline bool udevdRuns()
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool ok = false;
        pid.toInt(&ok);
        if (!ok)
            continue;
        const QByteArray comm = testutil::readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
        if (comm == "systemd-udevd" || comm == "udevd")
            return true;
    }
    return false;
}

// Starts udevd when none runs, and stops the one it started, by its pid.
// /run/udev is removed again when it was not there before.
class UdevdGuard
{
public:
    void ensure()
    {
        if (udevdRuns())
            return;
        if (!QFile::exists(QLatin1String(kUdevd)))
            return;
        hadRunUdev = QFile::exists(QStringLiteral("/run/udev"));
        proc.setProgram(QLatin1String(kUdevd));
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start();
        if (!proc.waitForStarted(5000))
            return;
        started = true;
        testutil::waitUntil([] { return QFile::exists(QStringLiteral("/run/udev/control")); }, 10000);
    }
    ~UdevdGuard()
    {
        if (!started)
            return;
        ::kill(pid_t(proc.processId()), SIGTERM);
        if (!proc.waitForFinished(10000)) {
            ::kill(pid_t(proc.processId()), SIGKILL);
            proc.waitForFinished(5000);
        }
        if (!hadRunUdev)
            QDir(QStringLiteral("/run/udev")).removeRecursively();
    }
    bool started = false;

private:
    QProcess proc;
    bool hadRunUdev = true;
};

// Runs udevadm with the arguments; true when it exited with 0.
inline bool udevadm(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("udevadm"), args);
    return p.waitForStarted(5000) && p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit
        && p.exitCode() == 0;
}

} // namespace udevtest
