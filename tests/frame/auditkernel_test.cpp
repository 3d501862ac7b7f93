// Against the real kernel audit: AuditManager installs a watch through the
// real auditctl, auditd writes the records to /var/log/audit/audit.log, and
// the event reaches a registered filter.
#include "daemon/frame/auditmanager.h"
#include "frame/kernelaudit.h"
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

using kernelaudit::auditctl;
using kernelaudit::KernelAudit;

// Keeps the events that touch one inode.
class InodeFilter : public Filter
{
public:
    // The inode is kept as decimal text so it can be compared directly with the string value of a
    // PATH record's inode field.
    explicit InodeFilter(quint64 inode) : inode(QString::number(inode)) {}
    // The data pointer is taken to be an AuditEvent. The first PATH record whose inode matches
    // causes a copy of the whole event to be stored, and the filter returns true. An event with no
    // matching PATH record is left alone and gets false.
    bool filter(void *data) override
    {
        auto *ev = static_cast<AuditEvent *>(data);
        for (const AuditRecord &r : ev->records) {
            if (r.typeName == "PATH" && r.field("inode").value == inode) {
                // The filter is called from the manager's side while the test thread polls
                // events(), so the list is only touched under the mutex.
                QMutexLocker l(&m);
                got.append(*ev);
                return true;
            }
        }
        return false;
    }
    QList<AuditEvent> events()
    {
        // This returns a copy taken under the lock, so the caller can iterate it without holding
        // the mutex.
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
    // A zero inode is treated as get_inode having failed, because the filter could not match
    // anything useful with it.
    const quint64 inode = get_inode(watched);
    ASSERT_NE(inode, 0u);

    AuditManager am;
    InodeFilter f(inode);
    am.registerFilter(&f);
    std::atomic<int> signalled{0};
    // With a direct connection the lambda runs in whichever thread emits the signal, which is why
    // the counter is atomic.
    QObject::connect(&am, &AuditManager::event, &am, [&] { ++signalled; }, Qt::DirectConnection);
    am.start();
    // A non-negative tail offset on the default log shows the manager is following it, so the
    // write below comes after tailing began.
    ASSERT_TRUE(testutil::waitUntil([] { return AuditManager::tailOffset(AuditManager::kDefaultLogPath) >= 0; }));

    am.setWatch(watched);
    // The removal arguments are queued before any assertion can fail, so the installed watch can
    // still be taken out if the test stops early.
    rulesToRemove << QStringList{"-W", watched, "-p", "wa"};
    const QString rules = auditctl({"-l"});
    // auditctl -l prints file watches in the same "-w path -p perms" form that the manager
    // installs.
    EXPECT_TRUE(rules.contains("-w " + watched + " -p wa")) << rules.toStdString();

    // Written by a new process: one forked before auditing was first enabled
    // (this test binary, possibly) carries no audit context.
    int rc = -1;
    // The watched path is passed as $1, a separate argument, so the shell never parses its
    // characters as part of the command text.
    runProgram("/bin/sh", {"-c", "echo b=2 >> \"$1\"", "sh", watched}, 30, &rc);
    ASSERT_EQ(rc, 0);
    const bool seen = testutil::waitUntil([&] { return !f.events().isEmpty(); }, 20000);
    // Stopping, joining and removing the rules happen before the assertions, so a failure leaves
    // neither the thread running nor the rule installed.
    am.stop();
    am.wait();
    removeOurRules();
    // From here on, rule changes made by the manager, such as the -D its destructor runs, go to
    // /bin/true and do nothing.
    am.setAuditctlPath("/bin/true"); // leave the host's other rules alone
    ASSERT_TRUE(seen) << "no audit event for the watched file reached the filter";
    EXPECT_GE(signalled.load(), 1);
    const AuditEvent ev = f.events().at(0);
    bool hasSyscall = false;
    // All records of one event share its serial. The SYSCALL record belongs to the sh started by
    // runProgram, so its parent is this test process.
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
    // The log path names a file that does not exist, and the manager is never started: only the
    // rule commands are exercised.
    am.setLogPath(dir.filePath("no-log")); // not started: the rules only
    rulesToRemove << QStringList{"-W", tool, "-p", "x", "-k", "HOST_CMD_CALL"}
                  << QStringList{"-W", watched, "-p", "wa"};

    am.addWatchHostCmdCall(tool);
    // The trailing newline ends the line; the installed rule carries the bare path, as the check
    // below expects.
    am.setWatch(watched + "\n");
    // addWatch reports false when auditctl fails, here on a path whose directory does not exist.
    EXPECT_FALSE(am.addWatch(dir.filePath("missing/x"), "k"));
    // The ssh watch is exercised only where /usr/bin/ssh exists.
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
        // setWatchSsh(false) has already removed the ssh rule, so its entry, which was appended
        // last, is dropped from the cleanup list.
        rulesToRemove.removeLast();
    }
    removeOurRules();
    am.setAuditctlPath("/bin/true");
}
