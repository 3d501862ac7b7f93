// The critical-file and log-in filters behind the real kernel audit: auditd
// writes the records, AuditManager reads them from /var/log/audit/audit.log
// and hands the events to the filters.
#include "daemon/filter/loginfilter.h"
#include "daemon/filter/pathfilter.h"
#include "daemon/session/sessionmanager.h"
#include "frame/kernelaudit.h"
#include "pathfixture.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


using namespace pathfixture;

namespace {

// Passes on only the events of the system calls of our step processes, so
// that nothing else on the host (auditctl adding the watch included) gets
// between the records the test expects.
class StepEvents : public Filter
{
public:
    explicit StepEvents(Filter &inner) : inner(inner) {}
    void add(pid_t pid)
    {
        QMutexLocker l(&m);
        pids.insert(QString::number(pid));
    }
    bool filter(void *data) override
    {
        const AuditEvent *ev = static_cast<const AuditEvent *>(data);
        bool ours = false;
        {
            QMutexLocker l(&m);
            for (const AuditRecord &r : ev->records)
                if (r.typeName == "SYSCALL" && pids.contains(r.field("pid").value))
                    ours = true;
        }
        return ours && inner.filter(data);
    }

private:
    Filter &inner;
    QMutex m;
    QSet<QString> pids;
};

// Passes on the events of one audit session and notes what the inner filter
// answered for each.
class SessionEvents : public Filter
{
public:
    explicit SessionEvents(Filter &inner) : inner(inner) {}
    void setSession(const QString &ses)
    {
        QMutexLocker l(&m);
        session = ses;
    }
    bool filter(void *data) override
    {
        const AuditEvent *ev = static_cast<const AuditEvent *>(data);
        if (ev->records.isEmpty())
            return false;
        const AuditRecord &first = ev->records.first();
        {
            QMutexLocker l(&m);
            if (session.isEmpty() || first.field("ses").value != session)
                return false;
        }
        const bool r = inner.filter(data);
        QMutexLocker l(&m);
        seen.append({first.typeName + " " + first.field("exe").interp, r});
        return r;
    }
    QList<QPair<QString, bool>> events()
    {
        QMutexLocker l(&m);
        return seen;
    }

private:
    Filter &inner;
    QMutex m;
    QString session;
    QList<QPair<QString, bool>> seen;
};

// Stops the source and keeps its destructor away from the host's rules,
// however the test ends.
struct SourceGuard {
    AuditManager &am;
    ~SourceGuard()
    {
        am.stop();
        am.wait();
        am.setAuditctlPath(QStringLiteral("/bin/true"));
    }
};

class FilterKernelAudit : public KernelAudit
{
protected:
    void SetUp() override
    {
        KernelAudit::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        loadConfig();
        setValue(MODE, 1);
        setValue(EVENT_II_MANAGEVENT_LOGIN_EVENT, true);
        setValue(EVENT_II_MANAGEVENT_LOGOUT_EVENT, true);
        setValue(EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT, true);
        setHostNameSource([] { return kHostName; });
        setAddressSource([] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(kHostIp)};
        });
        SessionManager::releaseInstance();
    }
    void TearDown() override
    {
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
        SessionManager::releaseInstance();
        KernelAudit::TearDown();
    }

    void startSource(AuditManager &am)
    {
        am.start();
        ASSERT_TRUE(testutil::waitUntil(
            [] { return AuditManager::tailOffset(AuditManager::kDefaultLogPath) >= 0; }, 10000));
    }
};

// Runs one step in a new process (created after auditing was enabled, so it
// is audited), registered with the filter before it starts its system call.
// The step may only make system calls.
void runStep(StepEvents &steps, const std::function<void()> &step)
{
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        ::close(go[1]);
        if (::read(go[0], &c, 1) != 1)
            ::_exit(2);
        ::umask(022);
        step();
        ::_exit(0);
    }
    ::close(go[0]);
    steps.add(pid);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// "<ip> <user> <path> <code> <a> <b>" without the user: the uid's name comes
// from the local account files.
QString withoutUser(const QString &body)
{
    QStringList parts = body.split(' ');
    if (parts.size() == 6)
        parts.removeAt(1);
    return parts.join(' ');
}

TEST_F(FilterKernelAudit, CriticalFolderStepsGiveTheirRecords)
{
    QTemporaryDir tmp("/var/tmp/ovak-i15-XXXXXX");
    ASSERT_TRUE(tmp.isValid());
    const QString d = tmp.path() + "/D";
    const QString file = d + "/f";
    ASSERT_TRUE(QDir().mkpath(d));
    const QByteArray fileC = QFile::encodeName(file);

    PathFilter pf;
    StepEvents steps(pf);
    AuditManager am;
    SourceGuard guard{am};
    am.registerFilter(&steps);
    startSource(am);
    pf.setList(d);
    am.setWatch(d);
    rulesToRemove << QStringList{"-W", d, "-p", "wa"};

    QStringList got;
    auto collect = [&](int n) {
        testutil::waitUntil(
            [&] {
                for (const QByteArray &r : pf.fetch())
                    got << withoutUser(body(r));
                return got.size() >= n;
            },
            20000);
    };

    // One process per step; each step's records are in before the next
    // step changes the file again (the permission text is read at analysis).
    runStep(steps, [&] { ::close(::open(fileC.constData(), O_CREAT | O_EXCL | O_WRONLY, 0644)); });
    collect(2);
    runStep(steps, [&] {
        const int fd = ::open(fileC.constData(), O_WRONLY);
        if (::write(fd, "x\n", 2) != 2)
            ::_exit(3);
        ::close(fd);
    });
    collect(3);
    runStep(steps, [&] { ::chmod(fileC.constData(), 0600); });
    collect(4);
    runStep(steps, [&] { ::unlink(fileC.constData()); });
    collect(6);

    const QStringList expected = {
        kHostIp + " " + d + " 1 0 0",        // create: the folder's PARENT record
        kHostIp + " " + file + " 0 0 0",     //         the file's CREATE record
        kHostIp + " " + file + " 1 0 0",     // write: NORMAL, mode unchanged
        kHostIp + " " + file + " 3 644 600", // chmod: NORMAL with the old mode, the new one read now
        kHostIp + " " + d + " 1 0 0",        // unlink: the folder's PARENT record
        kHostIp + " " + file + " 2 0 0",     //         the file's DELETE record
    };
    EXPECT_EQ(got, expected);
    removeOurRules();
}

// A process gets a session id of its own by writing its login uid, then runs
// su: su writes USER_START and USER_END records under that session id. The
// session was logged in by sshd, so they are neither a log-in nor a log-out.
TEST_F(FilterKernelAudit, SuInsideASessionIsNoLogout)
{
    if (!QFileInfo("/usr/bin/su").isExecutable())
        GTEST_SKIP() << "no /usr/bin/su";
    LoginFilter lf;
    lf.setLoginShellWait([](unsigned long) {});
    SessionEvents events(lf);
    AuditManager am;
    SourceGuard guard{am};
    am.registerFilter(&events);
    startSource(am);

    QProcess child;
    child.start("/bin/sh", {"-c", "echo 0 > /proc/self/loginuid || exit 3; cat /proc/self/sessionid; echo; "
                                  "read go; exec /usr/bin/su -s /bin/true nobody"});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(testutil::waitUntil([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; },
                                    10000));
    const QString ses = QString::fromLatin1(child.readLine()).trimmed();
    const qint32 sid = LoginPrograms::sessionIdOf(ses);
    if (sid < 0) {
        child.kill();
        child.waitForFinished(5000);
        GTEST_SKIP() << "no session id after writing the login uid: " << ses.toStdString();
    }
    events.setSession(ses);

    // sshd logged the session in (hand-made record, through the source's
    // filter chain like every event).
    AuditRecord login;
    login.typeName = "USER_LOGIN";
    login.sec = QDateTime::currentSecsSinceEpoch();
    for (const auto &kv : QList<QPair<QString, QString>>{{"pid", "424242"},
                                                         {"auid", "0"},
                                                         {"ses", ses},
                                                         {"acct", "alice"},
                                                         {"exe", "/usr/sbin/sshd"},
                                                         {"terminal", "/dev/pts/7"},
                                                         {"res", "success"}})
        login.addField(AuditField{0, kv.first, kv.second, kv.second});
    AuditEvent ev(1);
    ev.append(login);
    ASSERT_TRUE(am.filter(&ev));
    ASSERT_EQ(lf.fetch().size(), 1);
    ASSERT_TRUE(SessionManager::getInstance()->get(sid, false));

    child.write("go\n");
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();

    auto sawEnd = [&] {
        for (const auto &e : events.events())
            if (e.first == "USER_END /usr/bin/su")
                return true;
        return false;
    };
    ASSERT_TRUE(testutil::waitUntil(sawEnd, 20000)) << "su's USER_END did not reach the filter";

    QMap<QString, bool> results;
    for (const auto &e : events.events())
        results.insert(e.first, e.second);
    ASSERT_TRUE(results.contains("USER_START /usr/bin/su"));
    EXPECT_FALSE(results.value("USER_START /usr/bin/su"));
    EXPECT_FALSE(results.value("USER_END /usr/bin/su"));
    EXPECT_TRUE(lf.fetch().isEmpty()); // no log-in, no log-out
    const SessionPtr s = SessionManager::getInstance()->get(sid, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getTty(), "/dev/pts/7");
}

} // namespace
