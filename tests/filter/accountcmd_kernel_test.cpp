// The account, risk-command and service-start filters on real records: the
// account tools, shells and a small libaudit sender write through the kernel
// into auditd's log, and AuditManager hands the parsed events to the filters.
// Values the host interprets (user names of ids) are taken from what the log
// carries, as a probe filter registered after the filter under test saw them.
#include "daemon/filter/accountfiles.h"
#include "daemon/filter/hostcmdcall.h"
#include "daemon/filter/systemservice.h"
#include "daemon/filter/userfilter.h"
#include "filter/accountcmdfixture.h"
#include "filter/parentshell.h"
#include "frame/kernelaudit.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace accountcmd;

namespace {

// Keeps a copy of the events that match, and never asks for the signal.
class EventProbe : public Filter
{
public:
    explicit EventProbe(std::function<bool(const AuditEvent &)> match) : match(std::move(match)) {}
    bool filter(void *data) override
    {
        const AuditEvent *ev = static_cast<const AuditEvent *>(data);
        if (ev && match(*ev)) {
            QMutexLocker l(&m);
            seen.append(*ev);
        }
        return false;
    }
    QList<AuditEvent> events()
    {
        QMutexLocker l(&m);
        return seen;
    }
    int count() { return events().size(); }
    // The first record of the first event seen whose first record is of
    // that type.
    AuditRecord first(const QString &type)
    {
        for (const AuditEvent &ev : events())
            if (!ev.records.isEmpty() && ev.records.first().typeName == type)
                return ev.records.first();
        return AuditRecord();
    }

private:
    std::function<bool(const AuditEvent &)> match;
    QMutex m;
    QList<AuditEvent> seen;
};

std::function<bool(const AuditEvent &)> firstRecordOf(const QStringList &types)
{
    return [types](const AuditEvent &ev) {
        return !ev.records.isEmpty() && types.contains(ev.records.first().typeName);
    };
}

QString interp(const AuditRecord &r, const char *name)
{
    return r.field(QString::fromLatin1(name)).interp;
}

// An account that exists only for the test: removed (with its group) at the
// start, in case an earlier run was cut short, and at the end.
class ThrowAwayAccount
{
public:
    ThrowAwayAccount() : name(QStringLiteral("ovk16u%1").arg(getpid())) { remove(); }
    ~ThrowAwayAccount() { remove(); }
    const QString name;

private:
    static bool listed(const char *path, const QString &name)
    {
        QFile f(QString::fromLatin1(path));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray prefix = name.toUtf8() + ':';
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(prefix))
                return true;
        return false;
    }
    void remove()
    {
        if (listed("/etc/passwd", name))
            runProgram(QStringLiteral("/usr/sbin/userdel"), {name}, 60);
        if (listed("/etc/group", name))
            runProgram(QStringLiteral("/usr/sbin/groupdel"), {name}, 60);
    }
};

class FiltersThroughKernel : public KernelAudit
{
protected:
    void SetUp() override
    {
        KernelAudit::SetUp();
        ASSERT_TRUE(QFileInfo(OVAK_AUDIT_SEND).isExecutable()) << OVAK_AUDIT_SEND;
    }

    void startAudit()
    {
        am.start();
        ASSERT_TRUE(testutil::waitUntil([] { return AuditManager::tailOffset(AuditManager::kDefaultLogPath) >= 0; }));
    }

    void TearDown() override
    {
        if (am.isRunning()) {
            am.stop();
            am.wait();
        }
        am.setAuditctlPath(QStringLiteral("/bin/true")); // leave the host's other rules alone
        KernelAudit::TearDown();
    }

    // Takes the filter's records until it has n of them (or 20 s passed).
    static bool collect(Filter &f, QList<QByteArray> &into, int n)
    {
        return testutil::waitUntil(
            [&] {
                into += f.fetch();
                return into.size() >= n;
            },
            20000);
    }

    static void run(const QString &program, const QStringList &args)
    {
        int rc = -1;
        runProgram(program, args, 60, &rc);
        ASSERT_EQ(rc, 0) << program.toStdString() << " " << args.join(' ').toStdString();
    }

    static void send(const QStringList &args) { run(QStringLiteral(OVAK_AUDIT_SEND), args); }

    HostIdentity host;
    // Outlives TearDown, which removes the watches on the files in it.
    QTemporaryDir scratch{QStringLiteral("/var/tmp/ovak-filter-XXXXXX")};
    AuditManager am;
};

TEST_F(FiltersThroughKernel, ThrowAwayAccountGivesTheFourAccountRecords)
{
    ThrowAwayAccount account;
    const QString &name = account.name;
    UserFilter filter;
    EventProbe probe(firstRecordOf({"ADD_USER", "DEL_USER", "USER_CHAUTHTOK"}));
    am.registerFilter(&filter);
    am.registerFilter(&probe);
    startAudit();

    // One step at a time: the filter looks the new account up by its id,
    // which must still be there when the record arrives.
    QList<QByteArray> recs;
    ASSERT_NO_FATAL_FAILURE(run(QStringLiteral("/usr/sbin/useradd"), {name}));
    ASSERT_TRUE(collect(filter, recs, 1)) << "no record for the added account";
    ASSERT_NO_FATAL_FAILURE(run(QStringLiteral("/usr/sbin/usermod"), {"-g", "0", name}));
    ASSERT_TRUE(collect(filter, recs, 2)) << "no record for the root group";
    QProcess chpasswd;
    chpasswd.start(QStringLiteral("/usr/sbin/chpasswd"), QStringList());
    ASSERT_TRUE(chpasswd.waitForStarted(10000));
    chpasswd.write(name.toUtf8() + ":Throw-away-7x\n");
    chpasswd.closeWriteChannel();
    ASSERT_TRUE(chpasswd.waitForFinished(30000));
    ASSERT_EQ(chpasswd.exitCode(), 0) << chpasswd.readAllStandardError().constData();
    ASSERT_TRUE(collect(filter, recs, 3)) << "no record for the password";
    ASSERT_NO_FATAL_FAILURE(run(QStringLiteral("/usr/sbin/userdel"), {name}));
    ASSERT_TRUE(collect(filter, recs, 4)) << "no record for the deleted account";
    ASSERT_TRUE(testutil::waitUntil([&] { return !probe.first("DEL_USER").typeName.isEmpty(); }));
    recs += filter.fetch();
    ASSERT_EQ(recs.size(), 4);

    const AuditRecord added = probe.first("ADD_USER");
    const AuditRecord group = probe.first("USER_CHAUTHTOK");
    AuditRecord password;
    for (const AuditEvent &ev : probe.events())
        if (interp(ev.records.first(), "op") == "PAM:chauthtok")
            password = ev.records.first();
    const AuditRecord deleted = probe.first("DEL_USER");
    EXPECT_TRUE(added.text.contains("adding user")) << added.text.toStdString();
    EXPECT_TRUE(group.text.contains("changing primary group")) << group.text.toStdString();
    // The id of a deleted account comes as its name or, once gone, unknown(id).
    const QString gone = interp(deleted, "id");
    EXPECT_TRUE(gone == name || gone == "unknown(" + added.field("id").value + ")") << gone.toStdString();

    const QString hostField = QLatin1Char('#') + kHostName; // no configuration loaded: address form
    expectAlarm(recs.at(0), 2, hostField, 5, 35,
                {kLocalIp, interp(added, "uid"), name, QStringLiteral("新增用户")});
    expectAlarm(recs.at(1), 2, hostField, 5, 35,
                {kLocalIp, interp(group, "uid"), name, QStringLiteral("修改用户所属的组为root组")});
    expectAlarm(recs.at(2), 2, hostField, 5, 35,
                {kLocalIp, interp(password, "uid"), name, QStringLiteral("修改用户密码信息")});
    expectAlarm(recs.at(3), 2, hostField, 5, 35,
                {kLocalIp, interp(deleted, "uid"), gone, QStringLiteral("删除用户")});
}

TEST_F(FiltersThroughKernel, RiskCommandStartedFromShellsThroughTheExecuteWatch)
{
    ASSERT_TRUE(scratch.isValid());
    const QString tool = scratch.filePath(QStringLiteral("risk-tool"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), tool));
    ASSERT_TRUE(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    HostCmdCall filter(0);
    filter.setRiskCommandList(tool);
    EventProbe probe([](const AuditEvent &ev) {
        for (const AuditRecord &r : ev.records)
            if (r.typeName == "SYSCALL")
                return interp(r, "key") == "HOST_CMD_CALL";
        return false;
    });
    am.addWatchHostCmdCall(filter.getCommands().join(QLatin1Char(',')));
    rulesToRemove << QStringList{"-W", tool, "-p", "x", "-k", "HOST_CMD_CALL"};
    am.registerFilter(&filter);
    am.registerFilter(&probe);
    startAudit();

    // Each shell runs the tool as a child and stays until the end, so that
    // its command line can be read when the event arrives.
    const QList<QByteArray> noLogin{"--noprofile", "--norc"};
    const struct {
        QByteArray program;
        QByteArray argv0;
        QList<QByteArray> options;
        bool reported;
    } shells[] = {
        {"/bin/sh", "sh", {}, false},
        {"/bin/bash", "-bash", noLogin, false},
        {"/bin/bash", "bash", {}, true},
        {"/bin/bash", "csh", {}, true}, // exec -a csh
    };
    std::vector<std::unique_ptr<ParentShell>> parents;
    QStringList reportedPids;
    for (const auto &s : shells) {
        const QList<QByteArray> args = s.options + ParentShell::script("\"$1\"", tool.toUtf8());
        parents.emplace_back(new ParentShell(s.program, s.argv0, args));
        ASSERT_GT(parents.back()->processId(), 0);
        if (s.reported)
            reportedPids << parents.back()->pidText();
        const int n = int(parents.size());
        ASSERT_TRUE(testutil::waitUntil([&] { return probe.count() >= n; }, 20000))
            << "no audit event for the run from " << s.argv0.constData();
    }
    QStringList seenPpids;
    for (const AuditEvent &ev : probe.events())
        for (const AuditRecord &r : ev.records)
            if (r.typeName == "SYSCALL")
                seenPpids << interp(r, "ppid");
    QStringList allPids;
    for (const auto &p : parents)
        allPids << p->pidText();
    EXPECT_EQ(seenPpids, allPids);

    const QList<QByteArray> recs = filter.fetch();
    ASSERT_EQ(recs.size(), 2);
    const QString hostField = QLatin1Char('#') + kHostName;
    for (int i = 0; i < 2; ++i)
        expectAlarm(recs.at(i), 2, hostField, 5, 39, {reportedPids.at(i), tool, "risk-tool"});
}

TEST_F(FiltersThroughKernel, ServiceStartsSentThroughTheKernel)
{
    const QString unit = QStringLiteral("ovak16-%1.service").arg(getpid());
    const QString other = QStringLiteral("ovak16-other-%1.service").arg(getpid());
    SystemServiceFilter filter(0);
    filter.setServiceList("sshd," + unit);
    EventProbe probe(firstRecordOf({"SERVICE_START"}));
    am.registerFilter(&filter);
    am.registerFilter(&probe);
    startAudit();

    // As the service manager writes them: "unit=NAME" with comm "systemd".
    ASSERT_NO_FATAL_FAILURE(send({"comm", "SERVICE_START", "unit=" + unit, "systemd", "-", "-", "-", "failed"}));
    ASSERT_NO_FATAL_FAILURE(send({"comm", "SERVICE_START", "unit=" + other, "systemd", "-", "-", "-", "success"}));
    ASSERT_NO_FATAL_FAILURE(send({"comm", "SERVICE_START", "unit=" + unit, "systemd", "-", "-", "-", "success"}));
    ASSERT_TRUE(testutil::waitUntil([&] { return probe.count() >= 3; }, 20000));

    const QList<AuditEvent> seen = probe.events();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(interp(seen.at(0).records.first(), "unit"), unit);
    EXPECT_EQ(interp(seen.at(0).records.first(), "res"), "failed");
    EXPECT_EQ(interp(seen.at(2).records.first(), "res"), "success");
    const QList<QByteArray> recs = filter.fetch();
    ASSERT_EQ(recs.size(), 1);
    expectAlarm(recs.at(0), 2, QLatin1Char('#') + kHostName, 5, 40, {unit, "1"});
}

TEST_F(FiltersThroughKernel, SshdLikeAccountRecordsFromTheSender)
{
    const QString ghost = QStringLiteral("ovk16-ghost-%1").arg(getpid());
    UserFilter filter;
    EventProbe probe(firstRecordOf({"USER_LOGIN", "USER_CHAUTHTOK"}));
    am.registerFilter(&filter);
    am.registerFilter(&probe);
    startAudit();

    // A log-in as sshd writes it: not an account change.
    ASSERT_NO_FATAL_FAILURE(send({"acct", "USER_LOGIN", "/usr/sbin/sshd", "login", "-", "0", "192.168.0.100",
                                  "192.168.0.100", "ssh", "success"}));
    // A password change through PAM, the account by name only.
    ASSERT_NO_FATAL_FAILURE(
        send({"acct", "USER_CHAUTHTOK", "/usr/bin/passwd", "PAM:chauthtok", ghost, "-", "-", "-", "pts/0", "success"}));
    ASSERT_TRUE(testutil::waitUntil([&] { return probe.count() >= 2; }, 20000));

    const AuditRecord login = probe.first("USER_LOGIN");
    EXPECT_EQ(interp(login, "exe"), "/usr/sbin/sshd");
    EXPECT_EQ(interp(login, "addr"), "192.168.0.100");
    EXPECT_EQ(interp(login, "terminal"), "ssh");
    EXPECT_EQ(interp(login, "res"), "success");
    const AuditRecord change = probe.first("USER_CHAUTHTOK");
    EXPECT_EQ(interp(change, "acct"), ghost);
    EXPECT_TRUE(interp(change, "id").isEmpty());

    const QList<QByteArray> recs = filter.fetch();
    ASSERT_EQ(recs.size(), 1);
    expectAlarm(recs.at(0), 2, QLatin1Char('#') + kHostName, 5, 35,
                {kLocalIp, interp(change, "uid"), ghost, QStringLiteral("修改用户密码信息")});
}

} // namespace
