// The connection filter and the listening-port filter against the real
// firewall, sockets and processes, inside a network namespace made by the
// test. Every step that runs iptables, netstat or a kill runs on a thread
// that has entered the namespace, so the filters act there exactly as they
// would on the host, and the host's own firewall is never touched.
//
// What is real: iptables rules read back with "iptables -S", loopback
// connections (a listener on 127.0.0.1 and a client bound to 127.0.0.2),
// forked children as the owners that get killed, the test process itself
// as an owner that must survive. Programs first on PATH count the runs of
// the real iptables and iptables-restore, or stand for ones that fail,
// cannot run or hang.
#include <gtest/gtest.h>

#include "linkport_print.h"
#include "loopsockets.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon/filter/linkfilter.h"
#include "daemon/filter/portfilter.h"
#include "daemon/frame/netmanager.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

// Time limit of the iptables runs whose time is not the point of a test:
// on a loaded machine the widest white list takes a run minutes.
constexpr int kPatientSec = 600;

bool ip(const QStringList &args, QString *err = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForStarted(5000) || !p.waitForFinished(15000))
        return false;
    if (err)
        *err = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// One byte from a pipe within the time limit; 0 when none came.
char readByte(int fd, int ms = 5000)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1)
        return c;
    return 0;
}

// Record texts with the time stamp cut out.
QStringList records(Filter &f)
{
    static const QRegularExpression time(QStringLiteral("^(<\\d>) \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    QStringList out;
    for (const QByteArray &r : f.fetch()) {
        QString t = QString::fromLocal8Bit(r);
        const auto m = time.match(t);
        if (m.hasMatch())
            t.replace(0, m.capturedLength(), m.captured(1) + QLatin1Char(' '));
        out << t;
    }
    out.sort();
    return out;
}

class Netns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        name = QStringLiteral("ovak-i17-%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->bounded(100000));
        QString err;
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name}, &err))
            GTEST_SKIP() << "cannot create a network namespace: " << err.toStdString();
        created = true;
        nsFd = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nsFd, 0);
        ASSERT_TRUE(ip({QStringLiteral("-n"), name, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                        QStringLiteral("up")}));

        ASSERT_TRUE(dir.isValid());
        const QString cfg = dir.filePath(QStringLiteral("OvakCfg.ini"));
        ASSERT_TRUE(testutil::writeFile(cfg, "[General]\nmode=0\nlocal_addr=10.1.2.3\n"));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(cfg);
        ASSERT_TRUE(Setting::getInstance()->reload());
        setHostNameSource([] { return QStringLiteral("node1"); });
        oldPath = qgetenv("PATH");
    }
    void TearDown() override
    {
        qputenv("PATH", oldPath);
        for (pid_t c : children) {
            ::kill(c, SIGKILL); // only the children this test forked
            ::waitpid(c, nullptr, 0);
        }
        for (int fd : fds)
            ::close(fd);
        if (nsFd >= 0)
            ::close(nsFd);
        if (created) {
            EXPECT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("del"), name}));
        }
        Setting::releaseInstance();
        setHostNameSource(HostNameSource());
    }

    // Runs fn on a thread inside the namespace.
    void inNs(const std::function<void()> &fn)
    {
        bool entered = false;
        std::thread t([&] {
            if (::setns(nsFd, CLONE_NEWNET) != 0)
                return;
            entered = true;
            fn();
        });
        t.join();
        ASSERT_TRUE(entered) << "setns failed";
    }

    // The filter table as "iptables -S" prints it (called inside the namespace).
    // Behind the widest white list that takes seconds, and many more on a
    // loaded machine.
    QStringList rules()
    {
        const CommandResult r = runCommand(QStringLiteral("iptables"), {QStringLiteral("-S")}, kPatientSec);
        EXPECT_FALSE(r.timedOut) << "iptables -S: no end after " << kPatientSec << " s";
        EXPECT_EQ(r.exitCode, 0);
        return QString::fromLocal8Bit(r.stdOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    // Forks a child on the calling thread (so inside the namespace when
    // called there); body runs raw system calls only and never returns.
    pid_t forkChild(const std::function<void()> &body)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        if (pid > 0)
            children.push_back(pid);
        return pid;
    }

    // A child that only waits for its end: the owner shown for sockets it
    // does not hold.
    pid_t idleChild()
    {
        return forkChild([] {
            for (;;)
                ::pause();
        });
    }

    // The signal that ended a child, waiting up to ms; 0 while it runs.
    int endSignal(pid_t pid, int ms)
    {
        QElapsedTimer t;
        t.start();
        do {
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                children.erase(std::remove(children.begin(), children.end(), pid), children.end());
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            ::usleep(10000);
        } while (t.elapsed() < ms);
        return 0;
    }

    // A fake iptables first on PATH: the script body after "#!/bin/sh",
    // with %1 standing for the file where it may record its calls; with
    // restoreBody, a fake iptables-restore beside it, recording to the same
    // file.
    QString fakeIptables(const QString &body, const QString &restoreBody = QString())
    {
        const int n = fakes++;
        const QString bin = dir.filePath(QStringLiteral("bin%1").arg(n));
        const QString log = dir.filePath(QStringLiteral("calls%1.log").arg(n));
        EXPECT_TRUE(QDir().mkpath(bin));
        for (const auto &fake : {qMakePair(QStringLiteral("iptables"), body),
                                 qMakePair(QStringLiteral("iptables-restore"), restoreBody)}) {
            if (fake.second.isEmpty())
                continue;
            const QString path = bin + QLatin1Char('/') + fake.first;
            EXPECT_TRUE(testutil::writeFile(path, ("#!/bin/sh\n" + fake.second.arg(log) + "\n").toUtf8()));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", bin.toUtf8() + ':' + oldPath);
        return log;
    }

    QStringList calls(const QString &log)
    {
        return QString::fromUtf8(testutil::readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The real iptables and iptables-restore behind programs first on PATH
    // that record each run ("iptables ARGS" / "iptables-restore ARGS") in
    // the returned file.
    QString countingIptables()
    {
        QString bodies[2];
        const char *names[2] = {"iptables", "iptables-restore"};
        for (int i = 0; i < 2; ++i) {
            const QString real = QStandardPaths::findExecutable(QLatin1String(names[i]),
                                                                QString::fromLocal8Bit(oldPath).split(QLatin1Char(':')));
            EXPECT_FALSE(real.isEmpty()) << names[i];
            bodies[i] = QStringLiteral("echo \"%1 $*\" >> '%2'\nexec '%3' \"$@\"")
                            .arg(QLatin1String(names[i]), QStringLiteral("%1"), real);
        }
        return fakeIptables(bodies[0], bodies[1]);
    }

    QString name;
    bool created = false;
    int nsFd = -1;
    QTemporaryDir dir;
    QByteArray oldPath;
    std::vector<pid_t> children;
    std::vector<int> fds;
    int fakes = 0;
};

const QStringList kPolicies = {"-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"};

// The ACCEPT rules of the white list, OUTPUT by destination and INPUT by
// source, each once however often they are applied; "0" matches every
// address; a reload without cut-off leaves the table empty.
TEST_F(Netns, AcceptRulesReadBack)
{
    LinkFilter f;
    inNs([&] {
        ASSERT_TRUE(runCommand(QStringLiteral("iptables"), {"-A", "INPUT", "-p", "tcp", "--dport", "9", "-j", "DROP"}, 30)
                        .exitCode == 0);
        f.clear();
        f.setcutoff(true);
        f.addRules(QStringLiteral("tcp,10.0.0.5,22\ntcp,10.0.0.5,8000-8080\nudp,0,53"));
        f.addIpList(QStringLiteral("192.0.2.7:9092"));
        f.apply();
        const QStringList expected = kPolicies + QStringList{
            "-A INPUT -s 10.0.0.5/32 -p tcp -m tcp --dport 8000:8080 -j ACCEPT",
            "-A INPUT -s 10.0.0.5/32 -p tcp -m tcp --dport 22 -j ACCEPT",
            "-A INPUT -s 192.0.2.7/32 -p tcp -m tcp -j ACCEPT", // every port: no port match printed
            "-A INPUT -p udp -m udp --dport 53 -j ACCEPT",
            "-A INPUT -s 192.0.2.7/32 -p udp -m udp -j ACCEPT",
            "-A OUTPUT -d 10.0.0.5/32 -p tcp -m tcp --dport 8000:8080 -j ACCEPT",
            "-A OUTPUT -d 10.0.0.5/32 -p tcp -m tcp --dport 22 -j ACCEPT",
            "-A OUTPUT -d 192.0.2.7/32 -p tcp -m tcp -j ACCEPT", // every port: no port match printed
            "-A OUTPUT -p udp -m udp --dport 53 -j ACCEPT",
            "-A OUTPUT -d 192.0.2.7/32 -p udp -m udp -j ACCEPT",
        };
        EXPECT_EQ(rules(), expected);
        // The next reload: flushed and installed again, the same rules.
        f.clear();
        f.addRules(QStringLiteral("tcp,10.0.0.5,22\ntcp,10.0.0.5,8000-8080\nudp,0,53"));
        f.addIpList(QStringLiteral("192.0.2.7:9092"));
        EXPECT_TRUE(f.apply());
        EXPECT_EQ(rules(), expected);

        // The next reload with cut-off off: flushed, nothing installed.
        f.clear();
        f.setcutoff(false);
        f.addRules(QStringLiteral("tcp,10.0.0.5,22"));
        f.apply();
        EXPECT_EQ(rules(), kPolicies);
    });
}

// Refused loopback connections with cut-off on: DROP rules for each, the
// forked owners killed, the test process (the agent here) spared, with no
// rule either, although it owns a refused connection too, and a pid that
// does not hold the socket spared.
TEST_F(Netns, CutOffDropsAndKills)
{
    LinkFilter f;
    QList<LinkInfo> table;
    pid_t server = 0, client = 0, bystander = 0;
    quint16 selfPeer = 0, serverPeer = 0, clientPort = 0;
    inNs([&] {
        // Children first, so none of them inherits the sockets below.
        int serverPipe[2], clientPipe[2], goPipe[2];
        ASSERT_EQ(::pipe(serverPipe), 0);
        ASSERT_EQ(::pipe(clientPipe), 0);
        ASSERT_EQ(::pipe(goPipe), 0);
        keep(serverPipe[0]), keep(serverPipe[1]), keep(clientPipe[0]), keep(clientPipe[1]), keep(goPipe[0]),
            keep(goPipe[1]);
        // A service on 127.0.0.1:6000 that a refused address reaches.
        server = forkChild([&] {
            const int l = listenOn("127.0.0.1", 6000);
            ::write(serverPipe[1], l >= 0 ? "r" : "e", 1);
            const int c = ::accept(l, nullptr, nullptr);
            ::write(serverPipe[1], c >= 0 ? "a" : "e", 1);
            for (;;)
                ::pause();
        });
        // A client of a refused server, 127.0.0.3:7000.
        client = forkChild([&] {
            char go;
            ::read(goPipe[0], &go, 1);
            const int c = connectFrom("127.0.0.1", "127.0.0.3", 7000);
            ::write(clientPipe[1], c >= 0 ? "c" : "e", 1);
            for (;;)
                ::pause();
        });
        bystander = forkChild([] {
            for (;;)
                ::pause();
        });
        ASSERT_GT(server, 0);
        ASSERT_GT(client, 0);
        ASSERT_GT(bystander, 0);

        // The test process serves 127.0.0.1:5000 to a refused address.
        const int l5000 = keep(listenOn("127.0.0.1", 5000));
        ASSERT_GE(l5000, 0);
        const int c5000 = keep(connectFrom("127.0.0.2", "127.0.0.1", 5000));
        ASSERT_GE(c5000, 0);
        keep(::accept(l5000, nullptr, nullptr));
        selfPeer = localPort(c5000);

        ASSERT_EQ(readByte(serverPipe[0]), 'r');
        const int c6000 = keep(connectFrom("127.0.0.2", "127.0.0.1", 6000));
        ASSERT_GE(c6000, 0);
        ASSERT_EQ(readByte(serverPipe[0]), 'a');
        serverPeer = localPort(c6000);

        const int l7000 = keep(listenOn("127.0.0.3", 7000));
        ASSERT_GE(l7000, 0);
        ASSERT_EQ(::write(goPipe[1], "g", 1), 1);
        ASSERT_EQ(readByte(clientPipe[0]), 'c');
        const int a7000 = keep(::accept(l7000, nullptr, nullptr));
        clientPort = peerPort(a7000);

        // An allowed server: its clients' ephemeral ports do not matter.
        const int l7001 = keep(listenOn("127.0.0.4", 7001));
        ASSERT_GE(l7001, 0);
        keep(connectFrom("127.0.0.1", "127.0.0.4", 7001));
        keep(::accept(l7001, nullptr, nullptr));

        f.clear();
        f.setcutoff(true);
        f.addRules(QStringLiteral("tcp,127.0.0.4,7001"));
        f.apply();

        NetManager net;
        table = net.pollConnections();
        ASSERT_FALSE(table.isEmpty());

        // The server's refused socket under the bystander's pid: spared.
        LinkFilter other;
        other.setcutoff(true);
        for (LinkInfo l : qAsConst(table)) {
            if (l.localPort == 6000 && l.foreignAddr == QLatin1String("127.0.0.2")) {
                EXPECT_EQ(l.pid, QString::number(server));
                l.pid = QString::number(bystander);
                QList<LinkInfo> one{l};
                EXPECT_TRUE(other.filter(&one));
            }
        }
        EXPECT_EQ(other.fetch().size(), 1);

        EXPECT_TRUE(f.filter(&table));
    });
    EXPECT_EQ(endSignal(bystander, 200), 0);
    EXPECT_EQ(endSignal(server, 5000), SIGKILL);
    EXPECT_EQ(endSignal(client, 5000), SIGKILL);

    const QString head = QStringLiteral("<1> 10.1.2.3#node1 SVR 5 25 ");
    QStringList expected{head + QStringLiteral("127.0.0.2 %1 127.0.0.1 5000").arg(selfPeer),
                         head + QStringLiteral("127.0.0.2 %1 127.0.0.1 6000").arg(serverPeer),
                         head + QStringLiteral("127.0.0.1 %1 127.0.0.3 7000").arg(clientPort)};
    expected.sort();
    EXPECT_EQ(records(f), expected);

    const QStringList expectedRules = kPolicies + QStringList{
        "-A INPUT -s 127.0.0.4/32 -p tcp -m tcp --dport 7001 -j ACCEPT",
        // From the other filter's pass, and the filter's own copy: it keeps
        // to the rules it appended itself and asks the firewall nothing.
        "-A INPUT -s 127.0.0.2/32 -p tcp -m tcp --dport 6000 -j DROP",
        "-A INPUT -s 127.0.0.2/32 -p tcp -m tcp --dport 6000 -j DROP",
        "-A OUTPUT -d 127.0.0.4/32 -p tcp -m tcp --dport 7001 -j ACCEPT",
        "-A OUTPUT -d 127.0.0.3/32 -p tcp -m tcp --dport 7000 -j DROP",
    };
    inNs([&] {
        EXPECT_EQ(rules(), expectedRules);
        // The next pass: the agent's own refused connection is still there;
        // no new record, no rule, and the agent still runs.
        NetManager net;
        table = net.pollConnections();
        EXPECT_TRUE(f.filter(&table));
        EXPECT_EQ(rules(), expectedRules);
    });
    EXPECT_TRUE(records(f).isEmpty());
    EXPECT_TRUE(f.reported.contains(QStringLiteral("127.0.0.2 %1 127.0.0.1 5000").arg(selfPeer)));
}

// The exact rule lines, the exact restore input of a cut-off pass and the
// flush, through a recording iptables and iptables-restore: one line per
// rule needed, in the order the connections come, and no other run.
TEST_F(Netns, CommandLines)
{
    struct Case
    {
        const char *proto, *ip;
        quint16 from, to;
        const char *target;
        bool output;
        const char *line; // null: no rule
    };
    const Case cases[] = {
        {"tcp", "10.0.0.9", 22, 0, "DROP", false, "-A INPUT -p tcp --dport 22 -s 10.0.0.9 -j DROP"},
        {"tcp", "10.0.0.9", 443, 0, "DROP", true, "-A OUTPUT -p tcp --dport 443 -d 10.0.0.9 -j DROP"},
        {"udp", "0", 53, 53, "ACCEPT", true, "-A OUTPUT -p udp --dport 53 -j ACCEPT"},
        {"tcp", "010.0.0.5", 8000, 8080, "ACCEPT", false, "-A INPUT -p tcp --dport 8000:8080 -s 10.0.0.5 -j ACCEPT"},
        {"tcp", "10.0.0.5", 0, 0, "DROP", false, "-A INPUT -p tcp --dport 0 -s 10.0.0.5 -j DROP"},
        {"tcp", "10.0.0.5", 0, 65535, "ACCEPT", true, "-A OUTPUT -p tcp --dport 0:65535 -d 10.0.0.5 -j ACCEPT"},
        {"tcp", "10.0.0.5", 0, 22, "ACCEPT", true, "-A OUTPUT -p tcp --dport 0:22 -d 10.0.0.5 -j ACCEPT"},
        {"tcp", "10.0.0.5", 2000, 1000, "ACCEPT", true, nullptr},
        {"tcp", "10.0.0.5 -j ACCEPT", 22, 0, "DROP", false, nullptr},
        {"tcp", "-F", 22, 0, "DROP", false, nullptr},
        {"tcp", "", 22, 0, "DROP", false, nullptr},
        {"icmp", "10.0.0.5", 22, 0, "DROP", false, nullptr},
        {"tcp", "10.0.0.5", 22, 0, "LOG", false, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LinkFilter::generateAddRule(QLatin1String(c.proto), QLatin1String(c.ip), c.from, c.to,
                                       QLatin1String(c.target), c.output),
                  QByteArray(c.line))
            << c.ip << " " << c.from << "-" << c.to;

    const pid_t owner = idleChild();
    ASSERT_GT(owner, 0);
    const auto link = [&](const char *proto, const char *local, quint16 localPort, const char *foreign,
                          quint16 foreignPort) {
        LinkInfo l;
        l.pid = QString::number(owner);
        l.proto = QLatin1String(proto);
        l.localAddr = QLatin1String(local);
        l.localPort = localPort;
        l.foreignAddr = QLatin1String(foreign);
        l.foreignPort = foreignPort;
        l.state = l.proto == QLatin1String("tcp") ? QStringLiteral("ESTABLISHED") : QString();
        return l;
    };
    QList<LinkInfo> table{
        link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234),    // incoming: INPUT, local port, by source
        link("tcp", "10.0.0.1", 40000, "10.0.0.9", 443),   // outgoing: OUTPUT, remote port, by destination
        link("tcp", "10.0.0.1", 22, "10.0.0.9", 51235),    // the same rule again: once
        link("udp", "10.0.0.1", 5000, "10.0.0.8", 5000),   // equal ports count as outgoing
        link("tcp", "10.0.0.1", 8080, "10.0.0.7", 50000),  // allowed
        link("tcp", "10.0.0.1", 40001, "10.0.0.9", 8443),
    };
    inNs([&] {
        const QString log = fakeIptables(QStringLiteral("echo \"iptables $*\" >> '%1'\nexit 0"),
                                         QStringLiteral("echo \"iptables-restore $*\" >> '%1'\ncat >> '%1'\n"));
        LinkFilter f;
        f.setcutoff(true);
        f.addRules(QStringLiteral("tcp,10.0.0.7,8080"));
        EXPECT_TRUE(f.filter(&table));
        EXPECT_TRUE(f.filter(&table)); // nothing new: no run
        f.clear();
        EXPECT_EQ(calls(log), (QStringList{"iptables-restore --noflush", "*filter",
                                           "-A INPUT -p tcp --dport 22 -s 10.0.0.9 -j DROP",
                                           "-A OUTPUT -p tcp --dport 443 -d 10.0.0.9 -j DROP",
                                           "-A OUTPUT -p udp --dport 5000 -d 10.0.0.8 -j DROP",
                                           "-A OUTPUT -p tcp --dport 8443 -d 10.0.0.9 -j DROP", "COMMIT",
                                           "iptables -F"}));
        EXPECT_TRUE(f.whiteList.rules.isEmpty());

        // The flush cannot run: logged, and the rules are emptied all the same.
        const QString empty = dir.filePath(QStringLiteral("empty"));
        ASSERT_TRUE(QDir().mkpath(empty));
        qputenv("PATH", empty.toUtf8());
        f.addRules(QStringLiteral("tcp,10.0.0.9,22"));
        f.clear();
        EXPECT_TRUE(f.whiteList.rules.isEmpty());
    });
    EXPECT_EQ(endSignal(owner, 0), 0);
}

// The widest line a list may hold, 65,535 addresses, with cut-off on: every
// ACCEPT rule of it in the firewall, OUTPUT by destination and INPUT by
// source, in the white list's key order, read back with "iptables -S".
TEST_F(Netns, WidestLineApplied)
{
    LinkFilter f;
    f.setCommandTimeout(kPatientSec);
    inNs([&] {
        f.clear();
        f.setcutoff(true);
        f.addRules(QStringLiteral("tcp,10.0.0.0-10.0.255.254,1"));
        ASSERT_EQ(f.whiteList.rules.size(), 65535);
        EXPECT_TRUE(f.apply());
        QStringList expected = kPolicies;
        QStringList output;
        for (const IpRule &r : f.whiteList.allRules()) {
            expected << QStringLiteral("-A INPUT -s %1/32 -p tcp -m tcp --dport 1 -j ACCEPT").arg(r.ip);
            output << QStringLiteral("-A OUTPUT -d %1/32 -p tcp -m tcp --dport 1 -j ACCEPT").arg(r.ip);
        }
        expected += output;
        const QStringList installed = rules();
        ASSERT_EQ(installed.size(), expected.size());
        EXPECT_TRUE(installed == expected);
        EXPECT_EQ(installed.at(3), QStringLiteral("-A INPUT -s 10.0.0.0/32 -p tcp -m tcp --dport 1 -j ACCEPT"));
        EXPECT_EQ(installed.last(), QStringLiteral("-A OUTPUT -d 10.0.99.99/32 -p tcp -m tcp --dport 1 -j ACCEPT"));
    });
}

// What the one restore run receives, through a recording iptables-restore:
// its argument list and its input, one line per rule and chain with repeats
// dropped, and no check or append run of iptables at all. A restore that
// fails or hangs is logged and reported; nothing runs with cut-off off.
TEST_F(Netns, RestoreRun)
{
    inNs([&] {
        const QString record = QStringLiteral("echo \"restore $*\" >> '%1'\ncat >> '%1'\n");
        QString log = fakeIptables(QStringLiteral("echo \"$*\" >> '%1'\nexit 0"), record + QStringLiteral("exit 0"));
        LinkFilter f;
        f.setCommandTimeout(1);
        f.clear();
        f.setcutoff(true);
        f.addRules(QStringLiteral("tcp,10.0.0.5,22\ntcp,10.0.0.5,22\nudp,0,53\ntcp,10.0.0.5,8000-8080"));
        EXPECT_TRUE(f.apply());
        EXPECT_EQ(calls(log), (QStringList{"-F", "restore --noflush", "*filter",
                                           "-A OUTPUT -p tcp --dport 8000:8080 -d 10.0.0.5 -j ACCEPT",
                                           "-A INPUT -p tcp --dport 8000:8080 -s 10.0.0.5 -j ACCEPT",
                                           "-A OUTPUT -p tcp --dport 22 -d 10.0.0.5 -j ACCEPT",
                                           "-A INPUT -p tcp --dport 22 -s 10.0.0.5 -j ACCEPT",
                                           "-A OUTPUT -p udp --dport 53 -j ACCEPT",
                                           "-A INPUT -p udp --dport 53 -j ACCEPT",
                                           "COMMIT"}));
        int count = 0;
        f.acceptRules(&count);
        EXPECT_EQ(count, 6);

        log = fakeIptables(QStringLiteral("exit 0"), record + QStringLiteral("echo 'line 3 failed' >&2\nexit 1"));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.apply());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(
            out.find("iptables-restore --noflush failed (exit code 1), 6 ACCEPT rules not installed: line 3 failed"),
            std::string::npos)
            << out;

        log = fakeIptables(QStringLiteral("exit 0"), QStringLiteral("exec sleep 30"));
        QElapsedTimer t;
        t.start();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.apply());
        out = testing::internal::GetCapturedStdout();
        EXPECT_LT(t.elapsed(), 10000);
        EXPECT_NE(out.find("iptables-restore --noflush: no end after 1 s, stopped; 6 ACCEPT rules not installed"),
                  std::string::npos)
            << out;

        log = fakeIptables(QStringLiteral("echo \"$*\" >> '%1'\nexit 0"), record + QStringLiteral("exit 0"));
        f.setcutoff(false);
        EXPECT_TRUE(f.apply());
        EXPECT_FALSE(QFile::exists(log));
    });
}

// Refused connections as the socket table shows them, each needing a DROP
// rule of its own: incoming TCP to the local service 22 (INPUT, by source),
// outgoing TCP to 443 and outgoing UDP to 53 (OUTPUT, by destination). The
// owner shown holds none of the sockets, so it is never killed.
QList<LinkInfo> refusedTable(pid_t owner, int count, int firstPort = 40000)
{
    QList<LinkInfo> table;
    for (int i = 0; i < count; ++i) {
        LinkInfo l;
        l.pid = QString::number(owner);
        l.program = QStringLiteral("prog");
        l.proto = QStringLiteral("tcp");
        l.state = QStringLiteral("ESTABLISHED");
        l.localAddr = QStringLiteral("192.0.2.1");
        l.foreignAddr = QStringLiteral("%1.%2").arg(i % 3 == 0 ? "198.51.100" : "203.0.113").arg(i);
        if (i % 3 == 0) {
            l.localPort = 22;
            l.foreignPort = quint16(firstPort + i);
        } else {
            l.localPort = quint16(firstPort + i);
            l.foreignPort = 443;
            if (i % 3 == 2) {
                l.proto = QStringLiteral("udp");
                l.foreignPort = 53;
                l.state.clear();
            }
        }
        table.append(l);
    }
    return table;
}

// The DROP rules of refusedTable as "iptables -S" prints them, per chain in
// the order the connections come.
void expectedDrops(const QList<LinkInfo> &table, QStringList *input, QStringList *output)
{
    for (const LinkInfo &l : table) {
        if (l.localPort == 22)
            *input << QStringLiteral("-A INPUT -s %1/32 -p tcp -m tcp --dport 22 -j DROP").arg(l.foreignAddr);
        else
            *output << QStringLiteral("-A OUTPUT -d %1/32 -p %2 -m %2 --dport %3 -j DROP")
                           .arg(l.foreignAddr, l.proto)
                           .arg(l.foreignPort);
    }
}

// With cut-off on and the white list's ACCEPT rules installed (the widest
// list, 65,536 addresses, last), a pass that meets 100 new refused
// connections installs their DROP rules in one iptables-restore run, each
// once, after the ACCEPT rules of its chain; the next pass with the same
// connections runs no iptables program at all. A reload's flush starts
// afresh: the same connections get their rules again, once.
TEST_F(Netns, CutOffPassesUnderAFullWhiteList)
{
    const pid_t owner = idleChild();
    ASSERT_GT(owner, 0);
    QList<LinkInfo> table = refusedTable(owner, 100);
    QStringList inputDrops, outputDrops;
    expectedDrops(table, &inputDrops, &outputDrops);
    inNs([&] {
        const QString log = countingIptables();
        LinkFilter f;
        // What is counted here is runs, not their time: the widest list
        // takes a restore run long on a loaded machine.
        f.setCommandTimeout(kPatientSec);
        for (const int addresses : {256, 65536}) {
            SCOPED_TRACE(addresses);
            f.clear();
            f.setcutoff(true);
            f.addRules(QStringLiteral("tcp,%1-%2,1").arg(ipText(0x0A000000u), ipText(0x0A000000u + addresses - 1)));
            ASSERT_TRUE(f.apply());
            int before = calls(log).size();
            EXPECT_TRUE(f.filter(&table));
            QStringList ran = calls(log).mid(before);
            ASSERT_EQ(ran, QStringList{"iptables-restore --noflush"}) << ran.size() << " runs";
            before = calls(log).size();
            EXPECT_TRUE(f.filter(&table));
            ran = calls(log).mid(before);
            ASSERT_EQ(ran, QStringList()) << ran.size() << " runs";

            QStringList expected = kPolicies;
            QStringList output;
            for (const IpRule &r : f.whiteList.allRules()) {
                expected << QStringLiteral("-A INPUT -s %1/32 -p tcp -m tcp --dport 1 -j ACCEPT").arg(r.ip);
                output << QStringLiteral("-A OUTPUT -d %1/32 -p tcp -m tcp --dport 1 -j ACCEPT").arg(r.ip);
            }
            expected << inputDrops << output << outputDrops;
            const QStringList installed = rules();
            ASSERT_EQ(installed.size(), expected.size());
            EXPECT_TRUE(installed == expected);
        }
        f.clear();
    });
    EXPECT_EQ(endSignal(owner, 0), 0); // never killed: it holds none of the sockets
}

// A restore run that fails, cannot run or does not end records nothing: it
// is logged, the pass still ends and deals with the owners, and the next
// pass tries the same rules again; once a run succeeds, later passes run
// nothing.
TEST_F(Netns, DropRulesRetriedAfterAFailedRun)
{
    const pid_t owner = idleChild();
    ASSERT_GT(owner, 0);
    QList<LinkInfo> refused = refusedTable(owner, 3);
    // One connection of the agent itself among them: spared, no rule.
    LinkInfo agent = refusedTable(::getpid(), 1).first();
    agent.foreignAddr = QStringLiteral("198.51.100.200");
    refused.prepend(agent);
    const QByteArray input = "*filter\n"
                             "-A INPUT -p tcp --dport 22 -s 198.51.100.0 -j DROP\n"
                             "-A OUTPUT -p tcp --dport 443 -d 203.0.113.1 -j DROP\n"
                             "-A OUTPUT -p udp --dport 53 -d 203.0.113.2 -j DROP\n"
                             "COMMIT\n";
    inNs([&] {
        LinkFilter f;
        f.setCommandTimeout(1);
        f.setcutoff(true);
        const QString record = QStringLiteral("echo \"restore $*\" >> '%1'\ncat >> '%1'\n");
        struct Case
        {
            const char *what;
            QString restore; // body of the fake iptables-restore; empty: none on PATH
            const char *logged;
        };
        const Case cases[] = {
            {"fails", record + QStringLiteral("echo 'line 2 failed' >&2\nexit 1"),
             "iptables-restore --noflush failed (exit code 1), 3 DROP rules not installed: line 2 failed"},
            {"hangs", record + QStringLiteral("exec sleep 30"),
             "iptables-restore --noflush: no end after 1 s, stopped; 3 DROP rules not installed"},
            {"cannot run", QString(), "iptables-restore --noflush: cannot run, 3 DROP rules not installed"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Two passes: the second tries the same rules again.
            for (int pass = 0; pass < 2; ++pass) {
                QString log;
                if (c.restore.isEmpty()) {
                    const QString empty = dir.filePath(QStringLiteral("empty"));
                    ASSERT_TRUE(QDir().mkpath(empty));
                    qputenv("PATH", empty.toUtf8());
                } else {
                    log = fakeIptables(QStringLiteral("echo \"$*\" >> '%1'\nexit 0"), c.restore);
                }
                QElapsedTimer t;
                t.start();
                testing::internal::CaptureStdout();
                EXPECT_TRUE(f.filter(&refused));
                const std::string out = testing::internal::GetCapturedStdout();
                EXPECT_LT(t.elapsed(), 10000);
                EXPECT_NE(out.find(c.logged), std::string::npos) << out;
                if (!log.isEmpty()) {
                    EXPECT_EQ(QString::fromUtf8(testutil::readFile(log)), QString::fromUtf8("restore --noflush\n" + input));
                }
            }
        }
        // A working firewall at last: installed once, then nothing runs.
        f.setCommandTimeout(30);
        const QString log = countingIptables();
        EXPECT_TRUE(f.filter(&refused));
        EXPECT_EQ(calls(log), QStringList{"iptables-restore --noflush"});
        EXPECT_EQ(rules(), kPolicies + QStringList({"-A INPUT -s 198.51.100.0/32 -p tcp -m tcp --dport 22 -j DROP",
                                                    "-A OUTPUT -d 203.0.113.1/32 -p tcp -m tcp --dport 443 -j DROP",
                                                    "-A OUTPUT -d 203.0.113.2/32 -p udp -m udp --dport 53 -j DROP"}));
        const int before = calls(log).size();
        EXPECT_TRUE(f.filter(&refused));
        EXPECT_EQ(calls(log).size(), before);
        f.clear();
    });
    EXPECT_EQ(endSignal(owner, 0), 0);
}

// Another writer of DROP rules: a platform cut-off appends the same rule
// as the filter ("iptables -A INPUT -s SRC -p tcp --dport PORT -j DROP")
// unless its check finds one, and its recovery deletes one copy ("-D"). The
// filter appends a copy of its own even when an equal rule is there, so a
// recovery of an earlier platform rule leaves the filter's in place; when a
// recovery took the filter's own copy, a TCP connection established
// through it shows that the rule is gone, and it is appended again. A new
// connection that the rule leaves in the table (UDP, a TCP handshake that
// never ends) is no such sign.
TEST_F(Netns, DropRuleDeletedByAnotherWriter)
{
    const pid_t owner = idleChild();
    ASSERT_GT(owner, 0);
    QList<LinkInfo> first = refusedTable(owner, 3);
    // New connections with the same rules, the TCP ones in their handshake:
    // the incoming one half open, the outgoing one as a DROP rule in OUTPUT
    // leaves it for good.
    QList<LinkInfo> later = refusedTable(owner, 3, 41000);
    later[0].state = QStringLiteral("SYN_RECV");
    later[1].state = QStringLiteral("SYN_SENT");
    const QStringList platformRule{"INPUT", "-s", "198.51.100.0", "-p", "tcp", "--dport", "22", "-j", "DROP"};
    const QString filtered = QStringLiteral("-A INPUT -s 198.51.100.0/32 -p tcp -m tcp --dport 22 -j DROP");
    inNs([&] {
        const auto iptables = [](const QStringList &args) {
            return runCommand(QStringLiteral("iptables"), args, 30).exitCode;
        };
        const auto drops = [&] {
            QStringList d;
            for (const QString &r : rules())
                if (r.endsWith(QLatin1String("-j DROP")) && r.startsWith(QLatin1String("-A INPUT")))
                    d << r;
            return d;
        };
        const QString log = countingIptables();
        LinkFilter f;
        f.clear();
        f.setcutoff(true);

        // The platform's rule first: the filter adds its own copy, and the
        // platform's recovery leaves one.
        ASSERT_EQ(iptables(QStringList{"-A"} + platformRule), 0);
        int before = calls(log).size();
        EXPECT_TRUE(f.filter(&first));
        EXPECT_EQ(calls(log).mid(before), QStringList{"iptables-restore --noflush"});
        EXPECT_EQ(drops(), (QStringList{filtered, filtered}));
        ASSERT_EQ(iptables(QStringList{"-D"} + platformRule), 0);
        EXPECT_EQ(drops(), QStringList{filtered});

        // A recovery takes the filter's own copy. The connections met before
        // last on (their owner is being killed): nothing runs.
        ASSERT_EQ(iptables(QStringList{"-D"} + platformRule), 0);
        EXPECT_EQ(drops(), QStringList());
        before = calls(log).size();
        EXPECT_TRUE(f.filter(&first));
        EXPECT_EQ(calls(log).size(), before);

        // The new connections: the UDP one and the TCP handshakes are no
        // sign. Then the incoming one is established: the rule is gone, and
        // it is appended again, once; the other rules stay single.
        before = calls(log).size();
        EXPECT_TRUE(f.filter(&later));
        EXPECT_EQ(calls(log).size(), before);
        later[0].state = QStringLiteral("ESTABLISHED");
        EXPECT_TRUE(f.filter(&later));
        EXPECT_EQ(calls(log).mid(before), QStringList{"iptables-restore --noflush"});
        EXPECT_EQ(drops(), QStringList{filtered});
        EXPECT_EQ(rules().filter(QStringLiteral("-j DROP")).size(), 3);
        before = calls(log).size();
        EXPECT_TRUE(f.filter(&later));
        EXPECT_EQ(calls(log).size(), before);
        f.clear();
    });
}

// Listening ports of real sockets in the namespace, read through the
// socket-table command.
TEST_F(Netns, ListeningPorts)
{
    qint64 now = 100;
    PortFilter f(3);
    f.setClock([&] { return now; });
    f.setPortWhiteList(QStringLiteral("22,ssh"));
    int web = -1;
    const auto pass = [&](bool expectResult) {
        now += 3;
        inNs([&] {
            NetManager net;
            QList<LinkInfo> table = net.pollConnections();
            EXPECT_EQ(f.filter(&table), expectResult);
        });
        return records(f);
    };

    inNs([&] {
        ASSERT_GE(keep(listenOn("0.0.0.0", 22)), 0);
        web = listenOn("127.0.0.1", 8080);
        ASSERT_GE(web, 0);
        ASSERT_GE(keep(listenOn("0.0.0.0", 5353, SOCK_DGRAM)), 0);
        // Connected, not listening: ignored.
        const int l = keep(listenOn("127.0.0.1", 9000));
        keep(connectFrom("127.0.0.1", "127.0.0.1", 9000));
        keep(::accept(l, nullptr, nullptr));
    });
    EXPECT_EQ(pass(true), (QStringList{"<4> node1 SVR 5 27 tcp 8080", "<4> node1 SVR 5 27 tcp 9000",
                                       "<4> node1 SVR 5 27 udp 5353"}));
    EXPECT_EQ(pass(false), QStringList());
    ::close(web);
    EXPECT_EQ(pass(false), QStringList());
    inNs([&] { web = keep(listenOn("127.0.0.1", 8080)); });
    EXPECT_EQ(pass(true), QStringList{"<4> node1 SVR 5 27 tcp 8080"});
}

} // namespace
