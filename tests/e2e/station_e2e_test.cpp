// The real ovak-daemon in mode NetType_I, run as an operator runs it (a
// working folder whose parent holds OvakCfg.ini, the verification
// certificate on the command line), in the test's network namespace with
// librdkafka's mock cluster beside it as the platform's broker.
//
// Requests are signed with a key made by openssl and the answers read from
// the platform topics; records come from the daemon's own producers (the
// inventory, the status service, an interface of the namespace going up and
// down). A broker outage, a kill -9 with rows in the store and a SIGQUIT
// must each leave every record delivered, at least once.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

#include "daemon/station/messagei.h"
#include "e2e/daemonprocess.h"
#include "station/platformharness.h"

using namespace reqbytes;
using platform::utcMicros;

namespace {

const char kIface[] = "vi21e";
const char kPeer[] = "vi21f";

// The daemon with the platform's fake programs (python2) first on PATH
// and the baseline results in /tmp.
bool startDaemon(e2e::DaemonProcess &d, const QString &cert)
{
    QProcessEnvironment &env = d.environment();
    env.insert(QStringLiteral("PATH"), platform::fixture(QString()) + QLatin1Char(':') + env.value("PATH"));
    env.insert(QStringLiteral("OVAK_TEST_RESULT_DIR"), QStringLiteral("/tmp"));
    env.remove(QStringLiteral("OVAK_TEST_CALLS"));
    return d.start(QStringLiteral(OVAK_DAEMON_BIN), {QStringLiteral("--cert"), cert});
}

bool ip(const QStringList &args)
{
    int rc = -1;
    platform::run(QStringLiteral("ip"), args, &rc);
    return rc == 0;
}

bool isUp(const char *name)
{
    const QString out = platform::run(QStringLiteral("ip"), {"-o", "link", "show", name});
    return out.section('<', 1).section('>', 0, 0).split(',').contains(QStringLiteral("UP"));
}

// The interface records of the warning topic ("... SVR 5 27 vi21e up").
QList<QByteArray> ifaceRecords(const QList<QByteArray> &warning)
{
    QList<QByteArray> out;
    for (const QByteArray &m : warning)
        if (m.contains(QByteArray(" ") + kIface + " "))
            out.append(m);
    return out;
}

quint16 u16(const QByteArray &a, int at)
{
    quint16 v = 0;
    messagei::readU16(a, at, &v);
    return v;
}

} // namespace

class StationE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::inTestNamespace()) << "the daemon runs only through netns-run.sh here";
        ASSERT_TRUE(top.isValid());
        ASSERT_TRUE(p.isValid());
        ASSERT_TRUE(signer.isValid());
        QDir(top.path()).mkpath(QStringLiteral("run"));
        QDir(top.path()).mkpath(QStringLiteral("script"));
        ASSERT_TRUE(testutil::writeFile(top.filePath("script/qoCheckUtils.pyc"), "compiled checks\n"));
        ASSERT_TRUE(testutil::writeFile(top.filePath("OvakCfg.ini"),
                                        platform::configText(p, {{"local_addr", "10.66.0.1"},
                                                                 {"check_cert", "true"},
                                                                 {"check_timestamp", "true"},
                                                                 {"event_i/config_cpu_event", "true"},
                                                                 {"event_i/warning_net_interface_event", "true"},
                                                                 {"event_i/status_cpu_usage_event", "true"},
                                                                 {"config_i/status_check_period", "1"}})));
        // The peer is up, so that the interface has a carrier whenever it is
        // up. Both ends get an IPv4 address: with only IPv6 link-local
        // addresses besides loopback, the resolver (AI_ADDRCONFIG) would
        // refuse the broker's 127.0.0.1.
        ASSERT_TRUE(ip({"link", "add", kIface, "type", "veth", "peer", "name", kPeer}));
        ASSERT_TRUE(ip({"addr", "add", "10.66.0.1/24", "dev", kIface}));
        ASSERT_TRUE(ip({"addr", "add", "10.66.0.2/24", "dev", kPeer}));
        ASSERT_TRUE(ip({"link", "set", kPeer, "up"}));
        baselineName = QStringLiteral("e2ei21x%1").arg(::getpid()).toUtf8();
    }
    void TearDown() override
    {
        ip({"link", "del", kIface});
        QFile::remove(QStringLiteral("/tmp/") + QString::fromUtf8(baselineName) + QStringLiteral(".xml"));
    }

    QByteArray ask(const QByteArray &request)
    {
        EXPECT_TRUE(p.operation(request));
        return p.answerFor(request, 20000);
    }
    // Sets the interface up or down and waits until the daemon has handed
    // the record of the change to its transport (it logs each record then).
    bool toggle(e2e::DaemonProcess &d, bool up)
    {
        const QByteArray line = QByteArray(" ") + kIface + (up ? " up\n" : " down\n");
        d.drain();
        const int before = d.out.count(line);
        if (!ip({"link", "set", kIface, up ? "up" : "down"}))
            return false;
        return testutil::waitUntil(
            [&] {
                d.out += d.proc.readAll();
                return d.out.count(line) > before;
            },
            10000);
    }
    QList<QByteArray> stored() { return kafkatest::storedPayloads(top.filePath("cache.sqlite3.db")); }

    QTemporaryDir top;
    platform::Platform p;
    platform::Signer signer;
    QByteArray baselineName;
};

TEST_F(StationE2E, SignedRequestsRecordsOutageKillAndQuit)
{
    e2e::DaemonProcess d(top.path());
    ASSERT_TRUE(startDaemon(d, signer.certPath())) << d.tail();
    ASSERT_TRUE(p.waitConsumerReady()) << d.tail();

    // ---- Requests, signed by the platform's key ----
    QByteArray a = ask(signer.sign(recovery(0x82, id32("e2e-r1"), utcMicros(), ip("10.0.0.9"), id32("none"))));
    ASSERT_EQ(a.size(), 83);
    EXPECT_EQ(u16(a, 65), 2);
    a = ask(recovery(0x82, id32("e2e-r2"), utcMicros(), ip("10.0.0.9"), id32("none")) + QByteArray(64, '\1'));
    EXPECT_EQ(u16(a, 65), 1);
    a = ask(signer.sign(cutOff(0x80, id32("e2e-c1"), utcMicros(), 0, 999999, 2, 0)));
    ASSERT_EQ(a.size(), 61);
    EXPECT_EQ(u16(a, 33), 1);
    // A disconnect for another host: answered with 1, nothing goes down.
    ASSERT_TRUE(ip({"link", "set", kIface, "up"}));
    a = ask(signer.sign(networkCutOff(id32("e2e-n1"), utcMicros(), ip("10.66.0.2"))));
    ASSERT_EQ(a.size(), 38);
    EXPECT_EQ(a.at(37), 1);
    EXPECT_TRUE(isUp(kIface));
    // A baseline check, answered once the (fake) python2 script has ended.
    const quint32 now = quint32(utcMicros() / 1000000);
    ASSERT_TRUE(p.baseline(signer.sign(baseline(ip("10.66.0.1"), baselineName, 2, "-q", now))));
    QList<QByteArray> base = p.next(p.topics.platBase, 1, 30000);
    ASSERT_EQ(base.size(), 1) << d.tail();
    EXPECT_EQ(quint8(base.at(0).at(1)), 0x00);
    EXPECT_EQ(base.at(0).mid(2, 50), baselineName.leftJustified(50, '\0'));
    EXPECT_TRUE(base.at(0).mid(56).contains("address=\"10.66.0.1\" param=\"-q\"")) << base.at(0).mid(56).constData();

    // ---- Records: the inventory once, status records, interface changes ----
    EXPECT_TRUE(testutil::waitUntil(
        [&] {
            int inventory = 0, status = 0;
            for (const QByteArray &m : p.all(p.topics.platMonitor)) {
                inventory += m.contains(" SVR 3 1 ") ? 1 : 0;
                status += m.contains(" SVR 4 1 ") ? 1 : 0;
            }
            return inventory == 1 && status >= 2;
        },
        20000));

    // ---- Broker outage: records made while it is down arrive afterwards ----
    p.cluster.setDown(true);
    ASSERT_TRUE(toggle(d, false)) << d.tail();
    ASSERT_TRUE(toggle(d, true)) << d.tail();
    ASSERT_TRUE(toggle(d, false)) << d.tail();
    QThread::msleep(3000);
    p.cluster.setDown(false);
    EXPECT_TRUE(testutil::waitUntil(
        [&] {
            const QList<QByteArray> r = ifaceRecords(p.all(p.topics.platWarning));
            int downs = 0, ups = 0;
            for (const QByteArray &m : r) {
                downs += m.endsWith(" down") ? 1 : 0;
                ups += m.endsWith(" up") ? 1 : 0;
            }
            return downs >= 2 && ups >= 2;
        },
        90000))
        << d.tail();
    QList<QByteArray> records = ifaceRecords(p.all(p.topics.platWarning));
    const int distinct = QSet<QByteArray>(records.cbegin(), records.cend()).size();
    std::printf("interface records after the outage: %d, duplicates: %d\n", int(records.size()),
                int(records.size()) - distinct);

    // ---- kill -9 with rows in the store; the restart delivers them ----
    p.cluster.setDown(true);
    ASSERT_TRUE(toggle(d, true)) << d.tail();
    ASSERT_TRUE(toggle(d, false)) << d.tail();
    QByteArray stranded;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            for (const QByteArray &row : stored())
                if (row.contains(QByteArray(" ") + kIface + " down"))
                    stranded = row;
            return !stranded.isEmpty();
        },
        60000))
        << d.tail();
    d.signal(SIGKILL);
    ASSERT_TRUE(d.proc.waitForFinished(5000));
    p.cluster.setDown(false);
    EXPECT_FALSE(p.all(p.topics.platWarning).contains(stranded));

    e2e::DaemonProcess again(top.path());
    ASSERT_TRUE(startDaemon(again, signer.certPath())) << again.tail();
    EXPECT_TRUE(testutil::waitUntil([&] { return p.all(p.topics.platWarning).contains(stranded); }, 60000))
        << again.tail();
    // A restart is a new controller: its inventory goes out again, once.
    EXPECT_TRUE(testutil::waitUntil(
        [&] {
            int inventory = 0;
            for (const QByteArray &m : p.all(p.topics.platMonitor))
                inventory += m.contains(" SVR 3 1 ") ? 1 : 0;
            return inventory == 2;
        },
        20000));

    // ---- SIGQUIT: ends within 5 s; what was queued is delivered or stored ----
    ASSERT_TRUE(toggle(again, true)) << again.tail();
    const QByteArray last = again.out.mid(again.out.lastIndexOf("<4> "));
    const QByteArray lastRecord = last.left(last.indexOf('\n'));
    QElapsedTimer clock;
    clock.start();
    again.signal(SIGQUIT);
    ASSERT_TRUE(again.proc.waitForFinished(10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(again.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again.proc.exitCode(), 0);
    again.out += again.proc.readAll();
    EXPECT_TRUE(again.out.contains("服务已停止"));
    ASSERT_TRUE(lastRecord.endsWith(QByteArray(" ") + kIface + " up")) << lastRecord.constData();
    EXPECT_TRUE(testutil::waitUntil(
        [&] { return p.all(p.topics.platWarning).contains(lastRecord) || stored().contains(lastRecord); }, 10000));
    EXPECT_FALSE(QFile::exists(top.filePath("ovak-daemon.pid")));
}
