// The auditctl command lines of the audit rules, checked with a recording
// stand-in for auditctl.
#include "daemon/frame/auditmanager.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class AuditRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        record = dir.filePath("calls");
        // The variable is set for the whole process before the manager runs anything, so every
        // command the fake runs is recorded in `record`.
        qputenv("FAKE_AUDITCTL_LOG", QFile::encodeName(record));
        am.setLogPath(dir.filePath("audit.log"));
        am.setAuditctlPath(testutil::dataPath("frame/fixtures/fake-auditctl.sh"));
    }
    // One entry per auditctl run: its arguments joined with "|".
    QStringList calls()
    {
        QStringList out;
        for (const QByteArray &l : testutil::readFile(record).split('\n'))
            if (!l.isEmpty())
                out << QString::fromUtf8(l);
        // Removing the record means each calls() returns only the commands run since the previous
        // call.
        QFile::remove(record);
        return out;
    }

    QTemporaryDir dir;
    QString record;
    AuditManager am;
};

} // namespace

TEST_F(AuditRules, SetWatchRunsOneCommandPerAcceptedPath)
{
    const QString d = dir.path();
    ASSERT_TRUE(QDir(d).mkpath("sub"));
    ASSERT_TRUE(testutil::writeFile(d + "/file", "x"));
    struct Case {
        const char *name;
        QString paths;
        QStringList expected;
    };
    // Each argument is followed by "|". The expected lists show that trailing slashes are
    // stripped, duplicates are dropped and nonexistent paths get no rule.
    const Case cases[] = {
        {"empty", "", {}},
        {"slash, duplicate, empty line, missing path",
         "/etc/\n/etc\n\n/no/such/path\n" + d + "/file",
         {"-w|/etc|-p|wa|", "-w|" + d + "/file|-p|wa|"}},
        {"lone slash stays", "/", {"-w|/|-p|wa|"}},
        {"double slash keeps one", d + "/sub//", {"-w|" + d + "/sub/|-p|wa|"}},
        {"a blank stays part of the path", d + "/file ", {}},
        {"CRLF line ends are not part of the path", d + "/file\r\n" + d + "/sub/\r\n",
         {"-w|" + d + "/file|-p|wa|", "-w|" + d + "/sub|-p|wa|"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same manager is reused across cases, and no -W appears for paths from earlier cases.
        am.setWatch(c.paths);
        EXPECT_EQ(calls(), c.expected);
    }
}

TEST_F(AuditRules, PathsWithShellCharactersStayOneArgument)
{
    // A shell would create the marker in the working directory.
    const QString marker = QStringLiteral("ovak-pwned-%1").arg(getpid());
    QFile::remove(marker);
    // The path holds a blank, semicolons, $(), backticks and both kinds of quote, each of which a
    // shell would interpret.
    const QString evil = dir.filePath("a b;touch " + marker + ";$(touch " + marker + ")`id`'\"");
    ASSERT_TRUE(testutil::writeFile(evil, "x"));
    am.setWatch(evil);
    EXPECT_EQ(calls(), QStringList{"-w|" + evil + "|-p|wa|"});
    // The marker is a relative name, so a shell run in the working directory would have created it
    // there.
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(AuditRules, SshWatchAndRuleReset)
{
    am.setWatchSsh(true);
    EXPECT_EQ(calls(), QStringList{"-w|/usr/bin/ssh|-p|x|"});
    am.setWatchSsh(false);
    EXPECT_EQ(calls(), QStringList{"-W|/usr/bin/ssh|-p|x|"});
    am.removeAllRules();
    EXPECT_EQ(calls(), QStringList{"-D|"});
}

TEST_F(AuditRules, CommandWatchesAndSyscallRule)
{
    EXPECT_TRUE(am.addWatch("/usr/bin/wget", "k1"));
    EXPECT_EQ(calls(), QStringList{"-w|/usr/bin/wget|-p|x|-k|k1|"});
    // When auditctl fails, addWatch reports false; the extra calls() clears that run from the
    // record.
    EXPECT_FALSE(am.addWatch("/refuse/me", "k1"));
    calls();

    // Empty entries of the comma list are skipped, so ",,," runs nothing.
    am.addWatchHostCmdCall(",,,");
    EXPECT_TRUE(calls().isEmpty());
    // Not trimmed, not de-duplicated, existence not tested.
    am.addWatchHostCmdCall("/usr/bin/nc,,/refuse/x, /usr/bin/nc,/usr/bin/nc");
    // A refused entry does not stop the rest of the list from being installed.
    EXPECT_EQ(calls(), (QStringList{"-w|/usr/bin/nc|-p|x|-k|HOST_CMD_CALL|", "-w|/refuse/x|-p|x|-k|HOST_CMD_CALL|",
                                    "-w| /usr/bin/nc|-p|x|-k|HOST_CMD_CALL|",
                                    "-w|/usr/bin/nc|-p|x|-k|HOST_CMD_CALL|"}));

    am.addSyscallRule("openat");
    EXPECT_EQ(calls(), QStringList{"-a|always,exit|-S|openat|"});
}

TEST_F(AuditRules, MissingAuditctlIsAFailure)
{
    // An auditctl that does not exist makes addWatch report false.
    am.setAuditctlPath(dir.filePath("no-auditctl"));
    EXPECT_FALSE(am.addWatch("/usr/bin/wget", "k"));
    am.setWatch("/etc"); // nothing to check but that it returns
    // The destructor's -D then goes to /bin/true and is not recorded.
    am.setAuditctlPath("/bin/true");
}

TEST(AuditRulesDestructor, DeletesAllRules)
{
    QTemporaryDir dir;
    const QString record = dir.filePath("calls");
    qputenv("FAKE_AUDITCTL_LOG", QFile::encodeName(record));
    {
        AuditManager am;
        am.setAuditctlPath(testutil::dataPath("frame/fixtures/fake-auditctl.sh"));
    }
    // Destroying a manager that was given only an auditctl path runs exactly one command, -D.
    EXPECT_EQ(testutil::readFile(record), "-D|\n");
}
