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

    // The configuration points the link at 192.0.2.2:port, and with a
    // second port in dual-network mode at 192.0.2.2:second as well (read
    // again in place: the link's thread may be reading it).
    bool pointAt(quint16 port, quint16 second = 0)
    {
        QByteArray ini_ = "[General]\nmode=1\n[mode_ii]\ncomm_comm0_ip=192.0.2.2\ncomm_comm0_port=" +
                          QByteArray::number(port) + "\n";
        if (second)
            ini_ += "comm_comm1_ip=192.0.2.2\ncomm_comm1_port=" + QByteArray::number(second) +
                    "\ncomm_dual_net_mode=true\n";
        if (!testutil::writeFile(ini, ini_))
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
    // Packets the first rule of the device's INPUT chain has matched; -1
    // when the chain cannot be listed.
    qint64 firstRuleMatched()
    {
        QProcess p;
        p.start(QStringLiteral("ip"), {"netns", "exec", deviceNs, "iptables", "-L", "INPUT", "-v", "-x", "-n"});
        if (!p.waitForStarted(5000) || !p.waitForFinished(15000) || p.exitCode() != 0)
            return -1;
        // A title line, a head line, then one line a rule, its packet count first.
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        const QList<QByteArray> fields = lines.value(2).simplified().split(' ');
        bool ok = false;
        const qint64 n = fields.value(0).toLongLong(&ok);
        return ok ? n : -1;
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
// reload: 100 times, mixed. Before each disruption the device has read
// every record queued so far but the last few of the round; those go out
// just before it. Every record arrives at least once, the first arrivals
// keep the order the records were queued in, and the duplicates are
// counted. Nothing here waits for a quiet moment: each step waits for what
// it can see (records arrived, rows in the store, a connection ended or
// made), so it holds at any speed.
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
    // The device reads on (following the link to its next connection should
    // this one end) until every record below upTo has arrived.
    const auto receiveUpTo = [&](int upTo) {
        return follow(devices[cur], got, [&] { return got.complete(upTo); }, 60000);
    };
    // The device leaves its connection for the link's next one, on the
    // device the link is configured for.
    const auto next = [&](int which) {
        got.add(devices[cur].fresh());
        devices[cur].closeConnection();
        cur = which;
        return devices[cur].accept(20000);
    };
    // The device's packets vanish (dark), or its port refuses connections.
    const auto dark = [&](bool on, bool refuse = false) {
        QStringList rule{"INPUT", "-p", "tcp", "--dport", QString::number(devices[cur].port()), "-j"};
        rule << (refuse ? QStringList{"REJECT", "--reject-with", "tcp-reset"} : QStringList{"DROP"});
        return inNs(deviceNs, QStringList{"iptables", on ? "-I" : "-D"} + rule);
    };
    // The store holds the round's last records, and what comes before them
    // without a gap (what the device had, but the link had not yet seen
    // acknowledged): the tail of the stream so far.
    const auto storeHoldsTail = [&](int end) {
        const QList<int> stored = storedNumbers(store);
        return stored.size() >= 20 && stored == range(end - stored.size(), end);
    };

    enum Kind { Reset, Stall, Down, DarkStop, DarkReload };
    const char *const names[] = {"reset", "stall", "interface down", "dark, then stop", "dark, then reload"};
    int happened[5] = {};
    int storedBeyondTail = 0;  // records stored by a disruption besides the tail
    const int tail = 20;       // records of a round queued just before its disruption
    for (int round = 0; round < rounds; ++round) {
        const int begin = round * perRound, end = begin + perRound;
        QList<QByteArray> records;
        for (int i = begin; i < end; ++i)
            records << numbered(i);
        const Kind kind = Kind((round * 7 + round / 5) % 5);  // every kind, in a changing order
        SCOPED_TRACE(std::string(names[kind]) + " in round " + std::to_string(round));
        ++happened[kind];
        if (kind == Stall) {
            // The device stops reading: the link's write runs out of time
            // (or its kernel gives up on the device), and the link comes
            // again. Then the device reads what its kernel took of the old
            // connection, to the end, and takes the new one.
            link->send(records);
            ASSERT_TRUE(devices[cur].pending(20000));
            ASSERT_TRUE(devices[cur].ended(20000));
            ASSERT_TRUE(next(cur));
            continue;
        }
        link->send(records.mid(0, perRound - tail));
        ASSERT_TRUE(receiveUpTo(end - tail)) << got.missing(end - tail).size() << " missing";
        switch (kind) {
        case Reset:
            // The link's side of the connection is destroyed under it; the
            // device reads what came before the reset.
            link->send(records.mid(perRound - tail));
            ASSERT_TRUE(inNs(linkNs, {"ss", "-K", "dst", "192.0.2.2", "dport", "=",
                                      QString::number(devices[cur].port())}));
            ASSERT_TRUE(devices[cur].ended(20000));
            ASSERT_TRUE(next(cur));
            break;
        case Down: {
            // No acknowledgement comes back once the interface is down: the
            // link gives the connection up and keeps the records.
            ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "down"}));
            link->send(records.mid(perRound - tail));
            ASSERT_TRUE(testutil::waitUntil([&] { return storeHoldsTail(end); }, 20000)) << storedCount(store);
            storedBeyondTail += storedCount(store) - tail;
            // The kernel marks the interface running a moment after it is
            // up; a connection made in between is dropped by the link's
            // interface watch at once and made again. The device refuses
            // connections until then, so that this round has one.
            ASSERT_TRUE(dark(true, true));
            ASSERT_TRUE(ip({"-n", linkNs, "link", "set", "va", "up"}));
            ASSERT_TRUE(settled(linkNs, QStringLiteral("va"), true));
            ASSERT_TRUE(dark(false, true));
            ASSERT_TRUE(next(cur));
            break;
        }
        case DarkStop:
        case DarkReload: {
            // The last records go out into the dark: the link's kernel holds
            // them unacknowledged (or the link has already given the
            // connection up and put them back).
            const quint16 port = devices[cur].port();
            ASSERT_TRUE(dark(true));
            link->send(records.mid(perRound - tail));
            ASSERT_TRUE(testutil::waitUntil([&] {
                return unacknowledgedTo(port) >= qint64(tail) * records.first().size() || storeHoldsTail(end);
            }, 20000));
            if (kind == DarkStop) {
                link->stop();
                ASSERT_TRUE(link->wait(15000));
                // What the device never acknowledged waits in the store.
                EXPECT_TRUE(storeHoldsTail(end)) << storedCount(store);
                storedBeyondTail += storedCount(store) - tail;
                ASSERT_TRUE(dark(false));
                ASSERT_TRUE(startLink());
                ASSERT_TRUE(next(cur));
            } else {
                const int other = 1 - cur;
                ASSERT_TRUE(pointAt(devices[other].port()));
                link->reload();
                ASSERT_TRUE(devices[other].accept(20000));
                ASSERT_TRUE(dark(false));
                got.add(devices[cur].fresh());
                devices[cur].closeConnection();
                cur = other;
            }
            break;
        }
        case Stall:
            break;
        }
    }
    // The rest of the stream, and what the store still holds.
    EXPECT_TRUE(receiveUpTo(count)) << got.missing(count).size() << " missing, the first "
                                    << got.missing(count).value(0);
    EXPECT_TRUE(got.firstArrivals() == range(0, count)) << got.disorder();
    EXPECT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 0; }, 20000)) << storedCount(store);
    std::printf("%d records over %d disruptions (", count, rounds);
    for (int k = 0; k < 5; ++k)
        std::printf("%s%s %d", k ? ", " : "", names[k], happened[k]);
    std::printf("): %d arrivals, %d duplicates; %d records stored beside the tails\n", got.numbers.size(),
                got.duplicates, storedBeyondTail);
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
    // Inside the first attempt: its SYN has vanished.
    ASSERT_TRUE(testutil::waitUntil([&] { return firstRuleMatched() > 0; }, 20000));
    QElapsedTimer stopped;
    stopped.start();
    link->stop();
    EXPECT_TRUE(link->wait(10000)) << "still connecting after " << stopped.elapsed() << " ms";
}

// The device loses power while a record waits for its acknowledgement: no
// reset, no answer, and keep-alive stays silent while data is unacknowledged.
// The link gives the connection up within its write limit (not after the
// kernel's quarter of an hour of retransmissions), moves to the secondary
// endpoint and sends the record there.
TEST_F(LinkNetns, VanishedDeviceIsGivenUpWithinTheWriteLimit)
{
    Peer primary, secondary;
    bool listening = false;
    ASSERT_TRUE(inNamespace(deviceNs, [&] { listening = primary.listen("192.0.2.2") && secondary.listen("192.0.2.2"); }));
    ASSERT_TRUE(listening);
    ASSERT_TRUE(pointAt(primary.port(), secondary.port()));
    CommII::Timing t = netTiming();
    t.writeMs = 1000;
    makeLink(t);
    ASSERT_TRUE(startLink());
    ASSERT_TRUE(primary.accept());
    link->send(numbered(0));
    ASSERT_TRUE(primary.readFrames(1));

    // From now on the primary's packets vanish, both ways: nothing of it
    // reaches the link any more, not even a reset.
    const QString port = QString::number(primary.port());
    ASSERT_TRUE(inNs(deviceNs, {"iptables", "-I", "INPUT", "-p", "tcp", "--dport", port, "-j", "DROP"}));
    ASSERT_TRUE(inNs(deviceNs, {"iptables", "-I", "OUTPUT", "-p", "tcp", "--sport", port, "-j", "DROP"}));
    QElapsedTimer clock;
    clock.start();
    link->send(numbered(1));
    const int limit = 20 * t.writeMs;
    ASSERT_TRUE(secondary.accept(limit)) << "still on the vanished device after " << clock.elapsed() << " ms";
    ASSERT_TRUE(secondary.readFrames(1, limit));
    EXPECT_EQ(numbers(secondary.received()), QList<int>{1});
    EXPECT_EQ(numbers(primary.received()), QList<int>{0});
    EXPECT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 0; }));
    std::printf("vanished device: the record arrived on the secondary %lld ms after it was queued\n",
                static_cast<long long>(clock.elapsed()));
}
