// The interface watch of the device link across two network namespaces made
// by the test and joined by a veth pair: the device listens in one, the link
// runs in the other. Taking the link's side of the pair down drops the
// connection at the next pass, and records go to the store; up again, they
// arrive. Nothing here touches the test host's own namespace.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "daemon/factory/commii.h"
#include "devicepeer.h"
#include "share/setting.h"
#include "testutil.h"

using namespace devicepeer;

namespace {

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

// The kernel sets an interface's carrier (its running state) on a work queue
// of its own: wait until the link's side of the pair is operationally up or
// down, as the test has just set it.
bool settled(const QString &ns, const QString &iface, bool up)
{
    return testutil::waitUntil([&] {
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-o"), QStringLiteral("link"),
                                       QStringLiteral("show"), iface});
        if (!p.waitForFinished(5000))
            return false;
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        return out.contains(up ? QLatin1String("state UP") : QLatin1String("state DOWN"));
    }, 5000);
}

// Runs fn with the calling thread inside the namespace, then returns to the
// thread's own one. Sockets and threads made meanwhile stay in the namespace.
template <typename Fn>
bool inNamespace(const QString &name, Fn fn)
{
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    bool ok = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (ok) {
        fn();
        ok = ::setns(own, CLONE_NEWNET) == 0;
    }
    if (own >= 0)
        ::close(own);
    if (target >= 0)
        ::close(target);
    return ok;
}

class LinkNetns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString tag = QStringLiteral("%1x%2").arg(::getpid()).arg(QRandomGenerator::global()->bounded(100000));
        linkNs = QStringLiteral("ovi14l") + tag;
        deviceNs = QStringLiteral("ovi14d") + tag;
        QString err;
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), linkNs}, &err))
            GTEST_SKIP() << "cannot create a network namespace: " << err.toStdString();
        made << linkNs;
        ASSERT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("add"), deviceNs}, &err)) << err.toStdString();
        made << deviceNs;
        // va in the link's namespace, vb in the device's.
        ASSERT_TRUE(ip({"-n", linkNs, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", deviceNs}, &err))
            << err.toStdString();
        ASSERT_TRUE(ip({"-n", linkNs, "addr", "add", "192.0.2.1/24", "dev", "va"}, &err)) << err.toStdString();
        ASSERT_TRUE(ip({"-n", deviceNs, "addr", "add", "192.0.2.2/24", "dev", "vb"}, &err)) << err.toStdString();
        ASSERT_TRUE(ip({"-n", deviceNs, "link", "set", "vb", "up"}, &err)) << err.toStdString();
        ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "up"}, &err)) << err.toStdString();
        ASSERT_TRUE(settled(linkNs, QStringLiteral("va"), true));
        ASSERT_TRUE(dir.isValid());
        ini = dir.filePath(QStringLiteral("OvakCfg.ini"));
        store = dir.filePath(QStringLiteral("cache-0.sqlite3.db"));
    }
    void TearDown() override
    {
        if (link) {
            link->stop();
            EXPECT_TRUE(link->wait(15000));
            link.reset();
        }
        Setting::releaseInstance();
        for (const QString &ns : made)
            EXPECT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("del"), ns}));
    }

    // The configuration points the link at 192.0.2.2:port (read again in
    // place: the link's thread may be reading it).
    bool pointAt(quint16 port)
    {
        if (!testutil::writeFile(ini, "[General]\nmode=1\n[mode_ii]\ncomm_comm0_ip=192.0.2.2\ncomm_comm0_port=" +
                                          QByteArray::number(port) + "\n"))
            return false;
        Setting::getInstance()->setFilename(ini);
        return Setting::getInstance()->reload();
    }
    // A link on the test's store; its thread is born inside its namespace.
    void makeLink(const CommII::Timing &t)
    {
        link = std::make_unique<CommII>();
        link->setStorePath(store);
        link->setTiming(t);
    }
    bool startLink() { return inNamespace(linkNs, [&] { link->start(); }); }
    static CommII::Timing netTiming()
    {
        CommII::Timing t = fastTiming();
        t.connectMs = 500;
        return t;
    }

    // Runs a program inside one of the test's namespaces.
    bool inNs(const QString &ns, const QStringList &args)
    {
        return ip(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns} + args);
    }

    QString linkNs, deviceNs;
    QStringList made;
    QTemporaryDir dir;
    QString ini, store;
    std::unique_ptr<CommII> link;
};

} // namespace

TEST_F(LinkNetns, InterfaceDownDropsTheConnectionAndRecordsGoToTheStore)
{
    Peer device;
    bool listening = false;
    ASSERT_TRUE(inNamespace(deviceNs, [&] { listening = device.listen("192.0.2.2"); }));
    ASSERT_TRUE(listening);

    ASSERT_TRUE(pointAt(device.port()));
    makeLink(netTiming());
    ASSERT_TRUE(startLink());

    ASSERT_TRUE(device.accept());
    link->send(numbered(0));
    ASSERT_TRUE(device.readFrames(1));

    ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "down"}));
    // The device sees nothing of it; the link must notice by itself.
    for (int i = 1; i <= 5; ++i)
        link->send(numbered(i));
    ASSERT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 5; }, 10000)) << storedCount(store);
    EXPECT_EQ(device.received().size(), 1);

    // Out of the device's reach until the interface is running again (see
    // the stream test): one connection, not one the watch drops at once.
    const QStringList dropRule{"INPUT", "-p", "tcp", "--dport", QString::number(device.port()), "-j", "DROP"};
    ASSERT_TRUE(inNs(deviceNs, QStringList{"iptables", "-I"} + dropRule));
    ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "up"}));
    ASSERT_TRUE(settled(linkNs, QStringLiteral("va"), true));
    ASSERT_TRUE(inNs(deviceNs, QStringList{"iptables", "-D"} + dropRule));
    ASSERT_TRUE(device.accept(15000));
    ASSERT_TRUE(device.readFrames(5));
    EXPECT_EQ(numbers(device.received()), range(1, 6));
    EXPECT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 0; }));
}

// A stream of 100,000 records while the link's connection is reset, the
// device stalls, the link's interface goes down, or the path to the device
// goes dark and the link is then stopped or moved to another port by a
// reload: 100 times, mixed. The device drains each old connection of what
// its kernel holds and takes the next one. Every record arrives at least
// once; the duplicates are counted.
TEST_F(LinkNetns, StreamSurvivesResetsStallsAndOutages)
{
    const int rounds = 100, perRound = 1000, count = rounds * perRound;
    // Small send buffers, so that a stalled device holds the link back soon.
    ASSERT_TRUE(inNs(linkNs, {"sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"}));

    Peer devices[2];
    bool listening = false;
    ASSERT_TRUE(inNamespace(deviceNs, [&] {
        listening = devices[0].listen("192.0.2.2", 0, 16 * 1024) && devices[1].listen("192.0.2.2", 0, 16 * 1024);
    }));
    ASSERT_TRUE(listening);
    ASSERT_TRUE(pointAt(devices[0].port()));
    CommII::Timing t = netTiming();
    t.writeMs = 200;
    t.closeMs = 100;
    makeLink(t);
    ASSERT_TRUE(startLink());

    int cur = 0;
    ASSERT_TRUE(devices[cur].accept());
    Arrivals got;
    int taken = 0;  // frames of the current connection already counted
    const auto collect = [&] {
        got.add(devices[cur].received().mid(taken));
        taken = devices[cur].received().size();
    };
    // The link's next connection, on the device it is configured for.
    const auto next = [&](int which) {
        collect();
        devices[cur].closeConnection();
        cur = which;
        taken = 0;
        return devices[cur].accept(20000);
    };
    const auto dark = [&](bool on) {
        return inNs(deviceNs, {"iptables", on ? "-I" : "-D", "INPUT", "-p", "tcp", "--dport",
                               QString::number(devices[cur].port()), "-j", "DROP"});
    };

    enum Kind { Reset, Stall, Down, DarkStop, DarkReload };
    const char *const names[] = {"reset", "stall", "interface down", "dark, then stop", "dark, then reload"};
    int happened[5] = {};
    const int tail = 20;  // records of a round written just before its disruption
    for (int round = 0; round < rounds; ++round) {
        QList<QByteArray> records;
        for (int i = round * perRound; i < (round + 1) * perRound; ++i)
            records << numbered(i);
        const Kind kind = Kind((round * 7 + round / 5) % 5);  // every kind, in a changing order
        SCOPED_TRACE(std::string(names[kind]) + " in round " + std::to_string(round));
        ++happened[kind];
        if (kind == Stall) {
            // The device stops reading: the link's write runs out of time.
            link->send(records);
            ASSERT_TRUE(devices[cur].reset(20000));
            devices[cur].drain(50);
            ASSERT_TRUE(next(cur));
            continue;
        }
        // The device reads the round until the link is idle; the last
        // records go out just before the disruption, so that the link's
        // kernel still holds them when the connection ends.
        link->send(records.mid(0, perRound - tail));
        devices[cur].drain(50);
        switch (kind) {
        case Reset:
            // The link's side of the connection is destroyed under it.
            link->send(records.mid(perRound - tail));
            QThread::msleep(5);
            ASSERT_TRUE(inNs(linkNs, {"ss", "-K", "dst", "192.0.2.2", "dport", "=",
                                      QString::number(devices[cur].port())}));
            devices[cur].drain(50);
            ASSERT_TRUE(next(cur));
            break;
        case Down:
            // No acknowledgement comes back once the interface is down.
            ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "down"}));
            link->send(records.mid(perRound - tail));
            QThread::msleep(100);
            // The kernel marks the interface running a moment after it is
            // up; a connection made in between is dropped by the link's
            // interface watch at once and made again. The device stays out
            // of reach until then, so that this round has one connection.
            ASSERT_TRUE(dark(true));
            ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "up"}));
            ASSERT_TRUE(settled(linkNs, QStringLiteral("va"), true));
            ASSERT_TRUE(dark(false));
            devices[cur].drain(50);
            ASSERT_TRUE(next(cur));
            break;
        case DarkStop:
            ASSERT_TRUE(dark(true));
            link->send(records.mid(perRound - tail));
            QThread::msleep(30);
            link->stop();
            ASSERT_TRUE(link->wait(15000));
            // What the device never acknowledged waits in the store.
            EXPECT_EQ(storedCount(store), tail);
            ASSERT_TRUE(dark(false));
            devices[cur].drain(50);
            ASSERT_TRUE(startLink());
            ASSERT_TRUE(next(cur));
            break;
        case DarkReload: {
            ASSERT_TRUE(dark(true));
            link->send(records.mid(perRound - tail));
            QThread::msleep(30);
            const int other = 1 - cur;
            ASSERT_TRUE(pointAt(devices[other].port()));
            link->reload();
            ASSERT_TRUE(devices[other].accept(20000));
            ASSERT_TRUE(dark(false));
            devices[cur].drain(50);
            collect();
            devices[cur].closeConnection();
            cur = other;
            taken = 0;
            break;
        }
        case Stall:
            break;
        }
    }
    // The rest of the stream, and what the store still holds.
    QDeadlineTimer limit(60000);
    while (!limit.hasExpired() && !got.complete(count)) {
        devices[cur].readSome(100);
        collect();
    }
    EXPECT_TRUE(got.complete(count)) << got.missing(count).size() << " missing, the first "
                                     << got.missing(count).value(0);
    EXPECT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 0; }, 10000)) << storedCount(store);
    std::printf("%d records over %d disruptions (", count, rounds);
    for (int k = 0; k < 5; ++k)
        std::printf("%s%s %d", k ? ", " : "", names[k], happened[k]);
    std::printf("): %d arrivals, %d duplicates\n", got.numbers.size(), got.duplicates);
}

// A device that never answers a connection request (its SYNs vanish): a stop
// that comes while the link waits for the connection ends the thread at
// once, not after the whole connect time, so the daemon's stop keeps its
// bound.
TEST_F(LinkNetns, StopEndsAConnectAttemptToASilentDevice)
{
    ASSERT_TRUE(inNs(deviceNs, {"iptables", "-A", "INPUT", "-p", "tcp", "--syn", "--dport", "8800", "-j", "DROP"}));
    ASSERT_TRUE(pointAt(8800));
    CommII::Timing t = netTiming();
    t.connectMs = 60000;
    makeLink(t);
    ASSERT_TRUE(startLink());
    // Well inside the first attempt.
    QThread::msleep(500);
    QElapsedTimer stopped;
    stopped.start();
    link->stop();
    EXPECT_TRUE(link->wait(10000)) << "still connecting after " << stopped.elapsed() << " ms";
}
