// HostCmdCall on hand-made SYSCALL records whose parent is a real process
// started with the argv[0] under test.
#include "daemon/filter/hostcmdcall.h"
#include "daemon/session/sessionpaths.h"
#include "filter/accountcmdfixture.h"
#include "filter/parentshell.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace accountcmd;

namespace {

// An execve SYSCALL record that succeeded, with the given ppid, key and exe; exe and key carry
// quotes in the raw value and none in the interpretation.
AuditRecord syscall(const QString &ppid, const QString &key = QStringLiteral("HOST_CMD_CALL"),
                    const QString &exe = QStringLiteral("/usr/bin/passwd"))
{
    return record("SYSCALL", {f("syscall", "59", "execve"), f("success", "yes"), f("ppid", ppid), f("pid", "4321"),
                              f("exe", "\"" + exe + "\"", exe), f("key", "\"" + key + "\"", key)});
}

// Members are built in order: host identity, then configuration, then the channel-0 filter, and
// released in reverse.
class HostCmdCallTest : public ::testing::Test
{
protected:
    HostIdentity host;
    Config config{1}; // the host form of these records does not follow the mode
    HostCmdCall filter{0};
};

TEST_F(HostCmdCallTest, ParentProgramNameAsStartedDecides)
{
    const QList<QByteArray> noLogin{"--noprofile", "--norc"};
    // Only a parent whose argv[0] is bash or csh is reported, a path being cut to its last part
    // only when that part is csh; -bash, /bin/bash, /bin/tcsh and sh are not reported.
    const struct {
        const char *what;
        QByteArray program;
        QByteArray argv0;
        QList<QByteArray> options;
        bool reported;
    } cases[] = {
        {"bash", "/bin/bash", "bash", {}, true},
        {"exec -a csh", "/bin/bash", "csh", {}, true},
        {"/bin/csh: a csh path is reduced", "/bin/bash", "/bin/csh", {}, true},
        {"login shell -bash", "/bin/bash", "-bash", noLogin, false},
        {"/bin/bash: only a csh path is reduced", "/bin/bash", "/bin/bash", {}, false},
        {"/bin/tcsh becomes tcsh", "/bin/bash", "/bin/tcsh", {}, false},
        {"sh", "/bin/sh", "sh", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The parent runs a script that does nothing; the filter finds it by its pid and reads its
        // argv[0].
        ParentShell parent(c.program, c.argv0, c.options + ParentShell::script(":"));
        ASSERT_GT(parent.processId(), 0);
        AuditEvent ev = event({syscall(parent.pidText())});
        EXPECT_EQ(filter.filter(&ev), c.reported);
        const QList<QByteArray> out = filter.fetch();
        if (!c.reported) {
            EXPECT_TRUE(out.isEmpty());
            continue;
        }
        ASSERT_EQ(out.size(), 1);
        // Priority 2, category 5, code 39; the body is the parent's pid, the exe and the exe's
        // last part.
        expectAlarm(out.at(0), 2, kAddressForm, 5, 39, {parent.pidText(), "/usr/bin/passwd", "passwd"});
    }
}

TEST_F(HostCmdCallTest, OnlyTheFirstSyscallRecordWithTheKeyCounts)
{
    ParentShell bash("/bin/bash", "bash", ParentShell::script(":"));
    const QString ppid = bash.pidText();
    AuditRecord cwd = record("CWD", {f("cwd", "\"/root\"", "/root")});
    const struct {
        const char *what;
        AuditEvent ev;
        bool reported;
    } cases[] = {
        {"SYSCALL after other records", event({cwd, syscall(ppid)}), true},
        {"another watch's key", event({syscall(ppid, "watch_critical")}), false},
        {"key in a case of its own", event({syscall(ppid, "host_cmd_call")}), false},
        {"key on a later SYSCALL only", event({syscall(ppid, "other"), syscall(ppid)}), false},
        {"no SYSCALL record", event({cwd}), false},
        {"no records", AuditEvent(1), false},
        {"no ppid", event({syscall(QString())}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuditEvent ev = c.ev;
        EXPECT_EQ(filter.filter(&ev), c.reported);
        EXPECT_EQ(filter.fetch().size(), c.reported ? 1 : 0);
    }
    // A null event is refused with false.
    EXPECT_FALSE(filter.filter(nullptr));
}

TEST_F(HostCmdCallTest, ExeWithoutDirectoryIsItsOwnName)
{
    ParentShell bash("/bin/bash", "bash", ParentShell::script(":"));
    AuditEvent ev = event({syscall(bash.pidText(), "HOST_CMD_CALL", "tool")});
    ASSERT_TRUE(filter.filter(&ev));
    // An exe without a slash appears unchanged in both body fields.
    expectAlarm(filter.fetch().value(0), 2, kAddressForm, 5, 39, {bash.pidText(), "tool", "tool"});
}

TEST_F(HostCmdCallTest, ParentThatHasEndedIsNotReported)
{
    ParentShell bash("/bin/bash", "bash", ParentShell::script(":"));
    const QString ppid = bash.pidText();
    // Once the parent has ended, its pid no longer leads to a command line, so nothing is
    // reported.
    bash.finish();
    AuditEvent ev = event({syscall(ppid)});
    EXPECT_FALSE(filter.filter(&ev));
    EXPECT_TRUE(filter.fetch().isEmpty());
}

TEST_F(HostCmdCallTest, ParentIdMustBeAPlainNumberBelowTheProcRoot)
{
    // A fixture procfs where every entry claims to be a bash.
    QTemporaryDir proc;
    // Every entry gets a cmdline naming bash, so only the form of the ppid decides.
    for (const char *entry : {"77", "self", "1x", "77/.."}) {
        QDir().mkpath(proc.filePath(entry));
        testutil::writeFile(proc.filePath(entry) + "/cmdline", QByteArray("bash\0-c\0x\0", 10));
    }
    // Process lookups go to the fixture directory until the root is set back to empty.
    sessionpaths::setProcRoot(proc.path());
    const struct {
        const char *ppid;
        bool reported;
    } cases[] = {{"77", true}, {"self", false}, {"1x", false}, {"77/..", false}, {"-77", false}, {" 77", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ppid);
        AuditEvent ev = event({syscall(c.ppid)});
        EXPECT_EQ(filter.filter(&ev), c.reported);
        // Each case drains its records, so the next one starts empty.
        filter.fetch();
    }
    // A parent whose command line is larger than what is read still gives
    // its program name.
    QDir().mkpath(proc.filePath("78"));
    // The first field, csh, then more than a megabyte of x without a terminator.
    const QByteArray longCmdline = QByteArray("csh\0", 4) + QByteArray(1 << 20, 'x');
    ASSERT_TRUE(testutil::writeFile(proc.filePath("78") + "/cmdline", longCmdline));
    // parentName gives the first NUL-ended field, although the read stops short of the whole line.
    EXPECT_EQ(HostCmdCall::parentName("78"), "csh");
    sessionpaths::setProcRoot(QString());
}

TEST_F(HostCmdCallTest, TwoChannelsWriteTheSameHost)
{
    ParentShell bash("/bin/bash", "bash", ParentShell::script(":"));
    // A second filter on channel 1 reads the same event and writes the same host form.
    HostCmdCall device(1);
    AuditEvent ev = event({syscall(bash.pidText())});
    ASSERT_TRUE(filter.filter(&ev));
    ASSERT_TRUE(device.filter(&ev));
    expectAlarm(filter.fetch().value(0), 2, kAddressForm, 5, 39, {bash.pidText(), "/usr/bin/passwd", "passwd"});
    expectAlarm(device.fetch().value(0), 2, kAddressForm, 5, 39, {bash.pidText(), "/usr/bin/passwd", "passwd"});
    // getChannel returns the number given to the constructor.
    EXPECT_EQ(filter.getChannel(), 0);
    EXPECT_EQ(device.getChannel(), 1);
}

TEST(HostCmdCallList, CommaListKeepsEveryNonEmptyPartAsItIs)
{
    HostCmdCall f(0);
    // A new filter starts with an empty list.
    EXPECT_TRUE(f.getCommands().isEmpty());
    const struct {
        const char *text;
        QStringList expected;
    } cases[] = {
        {"a,,b", {"a", "b"}},
        {"/usr/bin/a, /usr/bin/b", {"/usr/bin/a", " /usr/bin/b"}},
        {"b,a,b,", {"b", "a", "b"}},
        {"", {}},
        {",", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Setting "x,y" first shows that each call replaces the list.
        f.setRiskCommandList(QStringLiteral("x,y")); // replaced, not extended
        f.setRiskCommandList(QString::fromLatin1(c.text));
        EXPECT_EQ(f.getCommands(), c.expected);
    }
}

} // namespace
