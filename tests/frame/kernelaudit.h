#pragma once
// Takes the real kernel audit for a test: makes sure an audit daemon runs
// (starting "auditd -n" when none does, stopped by pid afterwards) and
// auditing is on, removes the rules the test lists in rulesToRemove, and puts
// the enabled flag back. Tests using it take the CTest lock "auditd".
// Never removes rules it did not add.
#include "daemon/frame/auditmanager.h"
#include "share/common.h"
#include "testutil.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace kernelaudit {

const QString kAuditctl = QStringLiteral("/usr/sbin/auditctl");

inline QString auditctl(const QStringList &args, int *rc = nullptr)
{
    return runProgram(kAuditctl, args, 30, rc);
}

inline int statusValue(const QString &status, const QString &key)
{
    QRegularExpression re(QStringLiteral("^%1 (\\d+)$").arg(key), QRegularExpression::MultilineOption);
    auto m = re.match(status);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Takes the kernel audit for the test: makes sure an audit daemon runs and
// auditing is on, and puts everything back afterwards.
class KernelAudit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the kernel audit";
        if (!QFileInfo(kAuditctl).isExecutable() || !QFileInfo("/usr/sbin/auditd").isExecutable())
            GTEST_SKIP() << "auditd/auditctl not installed";
        int rc = -1;
        const QString status = auditctl({"-s"}, &rc);
        if (rc != 0)
            GTEST_SKIP() << "the kernel refuses audit requests (auditctl -s failed): "
                         << status.toStdString();
        wasEnabled = statusValue(status, "enabled");
        if (statusValue(status, "pid") <= 0) {
            // No audit daemon: run our own in the foreground, stopped by pid.
            daemon.setProgram("/usr/sbin/auditd");
            daemon.setArguments({"-n"});
            daemon.setProcessChannelMode(QProcess::ForwardedChannels);
            daemon.start();
            if (!daemon.waitForStarted(10000))
                GTEST_SKIP() << "auditd -n could not be started";
            const bool up = testutil::waitUntil(
                [&] { return statusValue(auditctl({"-s"}), "pid") == int(daemon.processId()); }, 15000);
            if (!up)
                GTEST_SKIP() << "auditd -n did not register with the kernel (audit refused here?)";
        }
        if (statusValue(auditctl({"-s"}), "enabled") == 0) {
            auditctl({"-e", "1"}, &rc);
            if (rc != 0 || statusValue(auditctl({"-s"}), "enabled") != 1)
                GTEST_SKIP() << "the kernel refuses to enable auditing";
        }
        ASSERT_TRUE(testutil::waitUntil([] { return QFile::exists(AuditManager::kDefaultLogPath); }, 10000));
    }

    // Removes the rules the test added (before their files go away, since
    // the kernel drops a watch itself when its file is deleted).
    void removeOurRules()
    {
        for (const QStringList &r : rulesToRemove)
            auditctl(r);
        rulesToRemove.clear();
    }

    void TearDown() override
    {
        removeOurRules();
        if (daemon.state() != QProcess::NotRunning) {
            ::kill(pid_t(daemon.processId()), SIGTERM);
            if (!daemon.waitForFinished(10000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        }
        if (wasEnabled == 0)
            auditctl({"-e", "0"});
    }

    QProcess daemon;
    int wasEnabled = -1;
    QList<QStringList> rulesToRemove;
};

} // namespace kernelaudit
