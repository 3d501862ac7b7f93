// Against the real kernel audit: AuditManager installs a watch through the
// real auditctl, auditd writes the records to /var/log/audit/audit.log, and
// the event reaches a registered filter.
#include "daemon/frame/auditmanager.h"
#include "share/common.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

const QString kAuditctl = QStringLiteral("/usr/sbin/auditctl");

QString auditctl(const QStringList &args, int *rc = nullptr)
{
    return runProgram(kAuditctl, args, 30, rc);
}

int statusValue(const QString &status, const QString &key)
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

// Keeps the events that touch one inode.
class InodeFilter : public Filter
{
public:
    explicit InodeFilter(quint64 inode) : inode(QString::number(inode)) {}
    bool filter(void *data) override
    {
        auto *ev = static_cast<AuditEvent *>(data);
        for (const AuditRecord &r : ev->records) {
            if (r.typeName == "PATH" && r.field("inode").value == inode) {
                QMutexLocker l(&m);
                got.append(*ev);
                return true;
            }
        }
        return false;
    }
    QList<AuditEvent> events()
    {
        QMutexLocker l(&m);
        return got;
    }

private:
    QString inode;
    QMutex m;
    QList<AuditEvent> got;
};

} // namespace

TEST_F(KernelAudit, WatchedFileWriteReachesFilterThroughTheRealLog)
{
    QTemporaryDir dir("/var/tmp/ovak-audit-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString watched = dir.filePath("watched.conf");
    ASSERT_TRUE(testutil::writeFile(watched, "a=1\n"));
    const quint64 inode = get_inode(watched);
    ASSERT_NE(inode, 0u);

    AuditManager am;
    InodeFilter f(inode);
    am.registerFilter(&f);
    std::atomic<int> signalled{0};
    QObject::connect(&am, &AuditManager::event, &am, [&] { ++signalled; }, Qt::DirectConnection);
    am.start();
    ASSERT_TRUE(testutil::waitUntil([] { return AuditManager::tailOffset(AuditManager::kDefaultLogPath) >= 0; }));

    am.setWatch(watched);
    rulesToRemove << QStringList{"-W", watched, "-p", "wa"};
    const QString rules = auditctl({"-l"});
    EXPECT_TRUE(rules.contains("-w " + watched + " -p wa")) << rules.toStdString();

    // Written by a new process: one forked before auditing was first enabled
    // (this test binary, possibly) carries no audit context.
    int rc = -1;
    runProgram("/bin/sh", {"-c", "echo b=2 >> \"$1\"", "sh", watched}, 30, &rc);
    ASSERT_EQ(rc, 0);
    const bool seen = testutil::waitUntil([&] { return !f.events().isEmpty(); }, 20000);
    am.stop();
    am.wait();
    removeOurRules();
    am.setAuditctlPath("/bin/true"); // leave the host's other rules alone
    ASSERT_TRUE(seen) << "no audit event for the watched file reached the filter";
    EXPECT_GE(signalled.load(), 1);
    const AuditEvent ev = f.events().at(0);
    bool hasSyscall = false;
    for (const AuditRecord &r : ev.records) {
        EXPECT_EQ(r.serial, ev.serial);
        if (r.typeName == "SYSCALL") {
            hasSyscall = true;
            EXPECT_EQ(r.field("ppid").value.toLongLong(), qint64(getpid()));
            EXPECT_EQ(r.field("success").value, "yes");
        }
    }
    EXPECT_TRUE(hasSyscall);
}

TEST_F(KernelAudit, RealAuditctlInstallsTheRuleArguments)
{
    QTemporaryDir dir("/var/tmp/ovak-audit-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString tool = dir.filePath("tool with blank");
    ASSERT_TRUE(testutil::writeFile(tool, "#!/bin/sh\n"));
    const QString watched = dir.filePath("watched");
    ASSERT_TRUE(testutil::writeFile(watched, ""));

    AuditManager am;
    am.setLogPath(dir.filePath("no-log")); // not started: the rules only
    rulesToRemove << QStringList{"-W", tool, "-p", "x", "-k", "HOST_CMD_CALL"}
                  << QStringList{"-W", watched, "-p", "wa"};

    am.addWatchHostCmdCall(tool);
    am.setWatch(watched + "\n");
    EXPECT_FALSE(am.addWatch(dir.filePath("missing/x"), "k"));
    const bool ssh = QFile::exists("/usr/bin/ssh");
    if (ssh) {
        am.setWatchSsh(true);
        rulesToRemove << QStringList{"-W", "/usr/bin/ssh", "-p", "x"};
    }

    QString rules = auditctl({"-l"});
    EXPECT_TRUE(rules.contains("-w " + tool + " -p x -k HOST_CMD_CALL")) << rules.toStdString();
    EXPECT_TRUE(rules.contains("-w " + watched + " -p wa")) << rules.toStdString();
    if (ssh) {
        EXPECT_TRUE(rules.contains("-w /usr/bin/ssh -p x")) << rules.toStdString();
        am.setWatchSsh(false);
        rules = auditctl({"-l"});
        EXPECT_FALSE(rules.contains("-w /usr/bin/ssh -p x")) << rules.toStdString();
        rulesToRemove.removeLast();
    }
    removeOurRules();
    am.setAuditctlPath("/bin/true");
}
