// The daemon's pid file and the requests sent through it: pid files in a
// temporary folder, a child process of the test playing the daemon (with
// handlers for SIGUSR1 and SIGQUIT), strangers that lock the file, and the
// real daemon binary.
//
// The daemon's lock belongs to its process and goes when that process closes
// any descriptor of the file: while this process holds a file, the test
// reads it only through SingleCtrl or through another process (cat).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/singlectrl.h"
#include "daemonrun.h"
#include "testutil.h"

namespace {

// Where this test program (or a child of it) plays the daemon.
QString kThisProgram() { return QCoreApplication::applicationFilePath(); }

const char kChildPidFile[] = "OVAK_SINGLECTRL_CHILD_PIDFILE";

std::atomic<int> usr1Seen{0};
void countUsr1(int) { ++usr1Seen; }

// A process of the test's own binary, started in the given mode.
struct Child {
    QProcess proc;
    QByteArray out;

    bool start(const QString &pidFile)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildPidFile, pidFile);
        proc.setProcessEnvironment(env);
        proc.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=SingleCtrlChild.HoldsThePidFileUntilQuit")});
        return proc.waitForStarted(10000) && waitFor("ready");
    }
    bool waitFor(const char *text)
    {
        return testutil::waitUntil([&] {
            out += proc.readAllStandardOutput();
            return out.contains(text);
        }, 20000);
    }
    int pid() const { return int(proc.processId()); }
    ~Child()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

// The file's content as another process reads it.
QByteArray contentOf(const QString &path)
{
    QProcess cat;
    cat.start(QStringLiteral("cat"), {path});
    cat.waitForFinished(10000);
    return cat.readAllStandardOutput();
}

// What a stranger's handler writes: U for SIGUSR1, Q for SIGQUIT.
int strangerReport = -1;
void strangerSignal(int sig)
{
    const char c = sig == SIGUSR1 ? 'U' : 'Q';
    ssize_t n = ::write(strangerReport, &c, 1);
    (void)n;
}

// A process that is not the daemon: it may run as another user and hold a
// lock on the pid file, and it reports every SIGUSR1 and SIGQUIT it gets.
// Forked from the test (so its program is the test binary); the child only
// makes async-signal-safe calls.
struct Stranger {
    pid_t pid = -1;
    int report = -1;

    // lockType: F_RDLCK, F_WRLCK, or F_UNLCK for none; ofd: an open file
    // description lock (as daemons of earlier builds took) instead of a
    // process-owned one.
    bool start(const QString &path, uid_t uid, short lockType, bool ofd = false)
    {
        const QByteArray file = QFile::encodeName(path);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            strangerReport = fds[1];
            struct sigaction sa {};
            sa.sa_handler = strangerSignal;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGUSR1, &sa, nullptr);
            ::sigaction(SIGQUIT, &sa, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            sigaddset(&set, SIGQUIT);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            bool ok = true;
            if (uid != 0)
                ok = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
            if (ok && lockType != F_UNLCK) {
                const int fd = ::open(file.constData(), lockType == F_RDLCK ? O_RDONLY : O_RDWR);
                struct flock fl = {};
                fl.l_type = lockType;
                fl.l_whence = SEEK_SET;
                ok = fd >= 0 && ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0;
            }
            const char r = ok ? 'R' : 'F';
            ssize_t n = ::write(fds[1], &r, 1);
            (void)n;
            ::alarm(300); // never outlives a test that died
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        report = fds[0];
        return pid > 0 && next(10000) == "R";
    }
    // What it has reported within ms.
    QByteArray next(int ms)
    {
        QByteArray out;
        struct pollfd p = {report, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            char c;
            if (::read(report, &c, 1) != 1)
                break;
            out += c;
            ms = 0;
        }
        return out;
    }
    bool alive() const { return ::kill(pid, 0) == 0; }
    ~Stranger()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (report >= 0)
            ::close(report);
    }
};

class PidFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("ovak-daemon.pid"));
    }
    QTemporaryDir dir;
    QString path;
};

} // namespace

// ---- The daemon played by a child process ---------------------------------

volatile sig_atomic_t quitRequested = 0;
void onChildSignal(int sig)
{
    const char *text = sig == SIGUSR1 ? "usr1\n" : "quit\n";
    ssize_t n = ::write(STDOUT_FILENO, text, 5);
    (void)n;
    if (sig == SIGQUIT)
        quitRequested = 1;
}

TEST(SingleCtrlChild, HoldsThePidFileUntilQuit)
{
    if (qEnvironmentVariableIsEmpty(kChildPidFile))
        GTEST_SKIP() << "only in the child process";
    std::signal(SIGUSR1, onChildSignal);
    std::signal(SIGQUIT, onChildSignal);
    SingleCtrl single(qEnvironmentVariable(kChildPidFile));
    single.setDaemonProgram(kThisProgram());
    ASSERT_TRUE(single.store());
    ssize_t n = ::write(STDOUT_FILENO, "ready\n", 6);
    (void)n;
    while (!quitRequested)
        ::usleep(10000);
    single.clear();
}

// ---- Pid file -------------------------------------------------------------

TEST_F(PidFile, StoreReadClear)
{
    EXPECT_EQ(SingleCtrl().pidFile(), QStringLiteral("/var/run/ovak-daemon.pid"));
    EXPECT_EQ(SingleCtrl(QString()).pidFile(), QStringLiteral("/var/run/ovak-daemon.pid"));

    // A longer number before: only the new digits remain.
    ASSERT_TRUE(testutil::writeFile(path, "1234567890"));
    SingleCtrl daemon(path);
    daemon.setDaemonProgram(kThisProgram());
    ASSERT_TRUE(daemon.store());
    EXPECT_EQ(contentOf(path), QByteArray::number(::getpid()));
    EXPECT_EQ(daemon.getPid(), ::getpid());
    EXPECT_TRUE(daemon.isAlreadyRunning());

    // Another object of the same process sees the daemon and cannot take the file.
    SingleCtrl other(path);
    other.setDaemonProgram(kThisProgram());
    EXPECT_TRUE(other.isAlreadyRunning());
    EXPECT_EQ(other.getPid(), ::getpid());
    EXPECT_FALSE(other.store());
    EXPECT_TRUE(other.heldByOther());
    EXPECT_FALSE(daemon.heldByOther());
    other.clear();  // not its file while the daemon runs
    EXPECT_TRUE(QFile::exists(path));

    daemon.clear();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(daemon.getPid(), -1);
    EXPECT_FALSE(daemon.isAlreadyRunning());
    EXPECT_FALSE(other.isAlreadyRunning());
    daemon.clear();  // nothing there: nothing happens
    EXPECT_FALSE(QFile::exists(path));

    // Once released, the file can be taken again.
    EXPECT_TRUE(other.store());
    other.clear();
}

// Content that is not one live daemon's pid is never signalled. A SIGUSR1
// that went out anyway (to this process or its group) would be counted.
TEST_F(PidFile, ContentThatIsNoDaemonIsNeverSignalled)
{
    usr1Seen = 0;
    struct sigaction sa {}, old {};
    sa.sa_handler = countUsr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    QProcess reaped;
    reaped.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(reaped.waitForStarted(10000));
    const QByteArray stalePid = QByteArray::number(reaped.processId());
    ASSERT_TRUE(reaped.waitForFinished(10000));

    struct Case {
        const char *name;
        QByteArray content;
        int pid;
    } cases[] = {
        {"letters", "abc", -1},
        {"zero", "0", -1},
        {"minus one", "-1", -1},
        {"a negative group", "-5", -1},
        {"empty", "", -1},
        {"too big for an int", "99999999999", -1},
        {"too long to be a pid", QByteArray(40, '1'), -1},
        {"a reaped pid", stalePid, stalePid.toInt()},
        {"this process, without the lock", QByteArray::number(::getpid()), ::getpid()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testutil::writeFile(path, c.content));
        SingleCtrl ctl(path);
        ctl.setDaemonProgram(kThisProgram());
        EXPECT_EQ(ctl.getPid(), c.pid);
        EXPECT_FALSE(ctl.isAlreadyRunning());
        EXPECT_EQ(ctl.reload(), -1);
        ctl.stop();
    }
    EXPECT_EQ(usr1Seen.load(), 0);

    // A daemon holds the file, but its content was replaced: by a group, or
    // by the pid of another live process. The lock is not that pid's.
    {
        Child daemon;
        ASSERT_TRUE(daemon.start(path)) << daemon.out.constData();
        Stranger bystander;
        ASSERT_TRUE(bystander.start(path, 0, F_UNLCK));
        for (const QByteArray &tampered : {QByteArray("0"), QByteArray("-1"), QByteArray::number(bystander.pid)}) {
            SCOPED_TRACE(tampered.constData());
            ASSERT_TRUE(testutil::writeFile(path, tampered));
            SingleCtrl ctl(path);
            ctl.setDaemonProgram(kThisProgram());
            EXPECT_FALSE(ctl.isAlreadyRunning());
            EXPECT_EQ(ctl.reload(), -1);
            ctl.stop();
        }
        EXPECT_EQ(bystander.next(200), "");
        EXPECT_TRUE(bystander.alive());
        daemon.out += daemon.proc.readAllStandardOutput();
        EXPECT_FALSE(daemon.out.contains("usr1") || daemon.out.contains("quit")) << daemon.out.constData();
    }
    EXPECT_EQ(usr1Seen.load(), 0);

    // A live program that is not the daemon is left alone.
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted(10000));
    ASSERT_TRUE(testutil::writeFile(path, QByteArray::number(sleeper.processId())));
    SingleCtrl ctl(path);
    ctl.setDaemonProgram(kThisProgram());
    EXPECT_FALSE(ctl.isAlreadyRunning());
    EXPECT_EQ(ctl.reload(), -1);
    ctl.stop();
    EXPECT_FALSE(sleeper.waitForFinished(200));
    sleeper.kill();
    sleeper.waitForFinished(5000);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PidFile, ReloadAndStopReachTheDaemon)
{
    Child daemon;
    ASSERT_TRUE(daemon.start(path)) << daemon.out.constData();
    SingleCtrl ctl(path);
    ctl.setDaemonProgram(kThisProgram());
    EXPECT_EQ(ctl.getPid(), daemon.pid());
    EXPECT_TRUE(ctl.isAlreadyRunning());
    EXPECT_FALSE(ctl.store());

    EXPECT_EQ(ctl.reload(), 0);
    ASSERT_TRUE(daemon.waitFor("usr1"));
    EXPECT_EQ(ctl.reload(), 0);
    ASSERT_TRUE(testutil::waitUntil([&] {
        daemon.out += daemon.proc.readAllStandardOutput();
        return daemon.out.count("usr1") == 2;
    }));

    ctl.stop();
    ASSERT_TRUE(daemon.waitFor("quit"));
    // Reading its output may already have seen it end.
    ASSERT_TRUE(daemon.proc.state() == QProcess::NotRunning || daemon.proc.waitForFinished(10000));
    EXPECT_EQ(daemon.proc.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(ctl.isAlreadyRunning());
    EXPECT_EQ(ctl.reload(), -1);
}

// A daemon killed without clearing leaves its file behind: stale, never
// signalled, and taken over by the next daemon.
TEST_F(PidFile, StaleFileOfAKilledDaemon)
{
    Child daemon;
    ASSERT_TRUE(daemon.start(path)) << daemon.out.constData();
    const int pid = daemon.pid();
    daemon.proc.kill();
    ASSERT_TRUE(daemon.proc.waitForFinished(10000));
    ASSERT_TRUE(QFile::exists(path));

    SingleCtrl ctl(path);
    ctl.setDaemonProgram(kThisProgram());
    EXPECT_EQ(ctl.getPid(), pid);
    EXPECT_FALSE(ctl.isAlreadyRunning());
    EXPECT_EQ(ctl.reload(), -1);
    EXPECT_TRUE(ctl.store());
    EXPECT_EQ(ctl.getPid(), ::getpid());
    ctl.clear();

    // A stale file may be cleared by anyone.
    ASSERT_TRUE(testutil::writeFile(path, QByteArray::number(pid)));
    SingleCtrl(path).clear();
    EXPECT_FALSE(QFile::exists(path));
}

// ---- The daemon binary ------------------------------------------------------

// Two daemons started at the same moment: one runs, the other refuses. Also
// when both find a stale file that a reader of another user holds, and each
// puts a new file in its place.
TEST_F(PidFile, TwoDaemonsCannotBothRun)
{
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    for (const bool strangerHolds : {false, true}) {
        SCOPED_TRACE(strangerHolds ? "over a stale file held by a reader" : "no file");
        Stranger reader;
        if (strangerHolds) {
            ASSERT_TRUE(testutil::writeFile(path, "1"));
            ASSERT_TRUE(reader.start(path, 65534, F_RDLCK));
        }
        DaemonRun a, b;
        a.start(path);
        b.start(path);
        ASSERT_TRUE(a.proc.waitForStarted(10000) && b.proc.waitForStarted(10000));
        const bool aRuns = a.waitFor("启动服务 成功");
        DaemonRun &winner = aRuns ? a : b;
        DaemonRun &loser = aRuns ? b : a;
        if (!aRuns) {
            ASSERT_TRUE(b.waitFor("启动服务 成功")) << b.out.constData();
        }
        ASSERT_TRUE(loser.proc.state() == QProcess::NotRunning || loser.proc.waitForFinished(20000));
        loser.out += loser.proc.readAll();
        EXPECT_EQ(loser.proc.exitCode(), 1);
        EXPECT_TRUE(loser.out.contains("监测软件已在运行")) << loser.out.constData();
        EXPECT_FALSE(loser.out.contains("启动服务 成功"));

        SingleCtrl ctl(path);
        ctl.setDaemonProgram(QStringLiteral(OVAK_DAEMON_BIN));
        EXPECT_EQ(ctl.getPid(), int(winner.proc.processId()));
        // A caller that is not the daemon program itself (the configuration
        // tool) knows the daemon by its program's name.
        SingleCtrl byName(path);
        EXPECT_TRUE(byName.isAlreadyRunning());
        EXPECT_EQ(ctl.reload(), 0);
        ASSERT_TRUE(winner.waitFor("重载服务 成功"));
        ctl.stop();
        ASSERT_TRUE(winner.proc.waitForFinished(20000));
        EXPECT_EQ(winner.proc.exitCode(), 0);
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        if (strangerHolds) {
            EXPECT_EQ(reader.next(0), "");
        }
    }
}

// A daemon that holds the file is one, whatever build or path it runs
// from: the lock of an earlier build (an open file description lock, whose
// holder cannot be told), or the daemon program started from another
// folder. A second start gives way to it and signals nobody.
TEST_F(PidFile, AnyDaemonsLockRefusesTheStart)
{
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    const QString copy = other.filePath(QStringLiteral("ovak-daemon"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(OVAK_DAEMON_BIN), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(QStringLiteral(OVAK_DAEMON_BIN))));

    for (const bool earlierBuild : {false, true}) {
        SCOPED_TRACE(earlierBuild ? "open file description lock of an earlier build" : "the daemon from another path");
        Stranger holder;
        DaemonRun first;
        if (earlierBuild) {
            ASSERT_TRUE(testutil::writeFile(path, ""));
            ASSERT_TRUE(holder.start(path, 0, F_WRLCK, true));
            ASSERT_TRUE(testutil::writeFile(path, QByteArray::number(holder.pid)));
        } else {
            first.start(path, copy);
            ASSERT_TRUE(first.waitFor("启动服务 成功")) << first.out.constData();
        }
        DaemonRun second;
        second.start(path);
        ASSERT_TRUE(second.proc.waitForFinished(20000));
        second.out += second.proc.readAll();
        EXPECT_EQ(second.proc.exitCode(), 1);
        EXPECT_TRUE(second.out.contains("监测软件已在运行")) << second.out.constData();
        EXPECT_FALSE(second.out.contains("启动服务 成功"));
        if (earlierBuild) {
            EXPECT_EQ(holder.next(200), "");
            EXPECT_TRUE(holder.alive());
        } else {
            EXPECT_EQ(first.proc.state(), QProcess::Running);
            first.proc.terminate();
            EXPECT_TRUE(first.proc.waitForFinished(20000));
        }
    }
}

// A lock on the pid file that is not the daemon's: a reader of another user
// (any local user may open the 0644 file), or a program that is not the
// daemon holding a write lock. No such file names a daemon: nothing is
// signalled, neither the locker nor the process the file names, and a
// daemon that starts takes the file over and is then the one reached.
TEST_F(PidFile, StrangersLockIsNoDaemon)
{
    // The other user must reach the file.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    struct Case {
        const char *what;
        uid_t uid;
        short lock;
        bool namesBystander;  // the file names another process, not the locker
    };
    const Case cases[] = {
        {"read lock of uid 65534 over its own pid", 65534, F_RDLCK, false},
        {"read lock of uid 65534 over a bystander's pid", 65534, F_RDLCK, true},
        {"write lock of a program that is not the daemon", 0, F_WRLCK, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testutil::writeFile(path, "1"));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        Stranger locker, bystander;
        ASSERT_TRUE(locker.start(path, c.uid, c.lock));
        ASSERT_TRUE(bystander.start(path, 0, F_UNLCK));
        ASSERT_TRUE(testutil::writeFile(path, QByteArray::number(c.namesBystander ? bystander.pid : locker.pid)));

        SingleCtrl ctl(path);
        ctl.setDaemonProgram(QStringLiteral(OVAK_DAEMON_BIN));
        EXPECT_FALSE(ctl.isAlreadyRunning());
        EXPECT_FALSE(ctl.heldByOther());
        EXPECT_EQ(ctl.reload(), -1);
        ctl.stop();

        // The daemon starts over the stale file and is the one signalled.
        DaemonRun daemon;
        daemon.start(path);
        ASSERT_TRUE(daemon.waitFor("启动服务 成功")) << daemon.out.constData();
        EXPECT_EQ(contentOf(path), QByteArray::number(daemon.proc.processId()));
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(ctl.isAlreadyRunning());
        EXPECT_EQ(ctl.reload(), 0);
        ASSERT_TRUE(daemon.waitFor("重载服务 成功")) << daemon.out.constData();
        ctl.stop();
        ASSERT_TRUE(daemon.proc.waitForFinished(20000));
        EXPECT_EQ(daemon.proc.exitCode(), 0);
        EXPECT_FALSE(QFile::exists(path));
        // Nothing left beside it.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        EXPECT_EQ(locker.next(200), "");
        EXPECT_EQ(bystander.next(0), "");
        EXPECT_TRUE(locker.alive());
        EXPECT_TRUE(bystander.alive());
    }
}
