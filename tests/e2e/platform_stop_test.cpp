// The real ovak-daemon in the platform mode, stopped with SIGQUIT while the
// broker (librdkafka's mock cluster) is away: 3 s into the outage the
// transport is inside its flush, 15 s into it the flush has failed and the
// consumer cannot leave its group. Either way the daemon ends within 5 s
// with status 0, every record it handed to its transport is delivered or
// in the store, and the next run delivers what was stored. Likewise when
// the brokers are host names that the name server never answers and the
// stop comes while the transport resolves them.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

#include "e2e/daemonprocess.h"
#include "kafka/netutil.h"
#include "kafka/transportfixture.h"
#include "station/platformharness.h"

namespace {

// The records the daemon logged as handed to its transport, in order.
QList<QByteArray> forwardedRecords(const QByteArray &out)
{
    const QByteArray tag = ", checkSendEvent] ";
    QList<QByteArray> records;
    for (const QByteArray &line : out.split('\n')) {
        const int at = line.indexOf(tag);
        if (line.contains("daemon/station/station, ") && at >= 0)
            records.append(line.mid(at + tag.size()));
    }
    return records;
}

class PlatformStop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::inTestNamespace()) << "the daemon runs only through netns-run.sh here";
        ASSERT_TRUE(top.isValid());
        ASSERT_TRUE(p.isValid());
        ASSERT_TRUE(QDir(top.path()).mkpath(QStringLiteral("run")));
        // A status record every second: records keep coming through the outage.
        ASSERT_TRUE(testutil::writeFile(top.filePath("OvakCfg.ini"),
                                        platform::configText(p, {{"event_i/status_cpu_usage_event", "true"},
                                                                 {"config_i/status_check_period", "1"}})));
    }

    QList<QByteArray> delivered()
    {
        QList<QByteArray> all;
        for (const QString &t : p.topics.all())
            all += p.all(t);
        return all;
    }
    QList<QByteArray> stored() { return kafkatest::storedPayloads(top.filePath("cache.sqlite3.db")); }

    // Starts the daemon, takes the broker away, and sends SIGQUIT outageMs later.
    void stopDuringOutage(int outageMs)
    {
        e2e::DaemonProcess d(top.path());
        ASSERT_TRUE(d.start(QStringLiteral(OVAK_DAEMON_BIN))) << d.tail();
        // Running as it does for hours: its consumer in the group, records flowing.
        ASSERT_TRUE(p.waitConsumerReady()) << d.tail();
        ASSERT_TRUE(testutil::waitUntil([&] { return !p.all(p.topics.platMonitor).isEmpty(); }, 30000)) << d.tail();

        p.cluster.setDown(true);
        QThread::msleep(ulong(outageMs));
        QElapsedTimer clock;
        clock.start();
        d.signal(SIGQUIT);
        ASSERT_TRUE(d.finishes(60000)) << d.tail();
        std::printf("stop %d ms into the outage took %lld ms\n", outageMs, static_cast<long long>(clock.elapsed()));
        EXPECT_LT(clock.elapsed(), 5000) << d.tail();
        EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit) << d.tail();
        EXPECT_EQ(d.proc.exitCode(), 0) << d.tail();
        EXPECT_TRUE(d.out.contains("服务已停止")) << d.tail();
        EXPECT_FALSE(d.out.contains("Sanitizer")) << d.tail();

        // Every record handed to the transport reached the broker or the
        // store (the broker is back to be read; nothing runs to send).
        p.cluster.setDown(false);
        const QList<QByteArray> records = forwardedRecords(d.out);
        ASSERT_GE(records.size(), outageMs / 1000) << d.tail();
        const QList<QByteArray> kept = stored();
        EXPECT_TRUE(kafkatest::noneLost(records, delivered(), kept)) << d.tail();
        EXPECT_FALSE(kept.isEmpty()) << "nothing made during the outage was stored";

        // The next run delivers them.
        e2e::DaemonProcess again(top.path());
        ASSERT_TRUE(again.start(QStringLiteral(OVAK_DAEMON_BIN))) << again.tail();
        EXPECT_TRUE(testutil::waitUntil(
            [&] {
                const QList<QByteArray> now = delivered();
                const QSet<QByteArray> seen(now.cbegin(), now.cend());
                for (const QByteArray &r : kept)
                    if (!seen.contains(r))
                        return false;
                return true;
            },
            60000))
            << again.tail();
        again.signal(SIGQUIT);
        ASSERT_TRUE(again.finishes(60000)) << again.tail();
        EXPECT_EQ(again.proc.exitCode(), 0) << again.tail();
    }

    QTemporaryDir top;
    platform::Platform p;
};

} // namespace

TEST_F(PlatformStop, ThreeSecondsIntoAnOutage)
{
    stopDuringOutage(3000);
}

TEST_F(PlatformStop, FifteenSecondsIntoAnOutage)
{
    stopDuringOutage(15000);
}

// Four broker host names, none in the hosts file, and a name server that
// never answers: the transport is still resolving them when the first
// record reaches it, about a second after the start. SIGQUIT then ends the
// daemon within its bound with status 0 and every record handed to the
// transport in the store.
TEST_F(PlatformStop, WhileTheBrokerNamesAreResolved)
{
    kafkatest::SilentResolver resolver;
    ASSERT_TRUE(resolver.isValid());
    const QStringList labels{"kafka1", "kafka2", "kafka3", "kafka4"};
    QStringList names;
    for (const QString &label : labels) {
        ASSERT_FALSE(testutil::readFile(QStringLiteral("/etc/hosts")).contains(label.toLatin1()));
        names << label + QStringLiteral(".example:9092");
    }
    ASSERT_TRUE(testutil::writeFile(
        top.filePath("OvakCfg.ini"),
        platform::configText(p,
                             {{"mode_i/comm_broker", names.join(QLatin1Char(','))},
                              {"event_i/status_cpu_usage_event", "true"},
                              {"config_i/status_check_period", "1"}},
                             false)));

    e2e::DaemonProcess d(top.path());
    ASSERT_TRUE(d.start(QStringLiteral(OVAK_DAEMON_BIN))) << d.tail();
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            d.out += d.proc.readAll();
            return !forwardedRecords(d.out).isEmpty();
        },
        30000))
        << d.tail();
    EXPECT_GT(resolver.queriesFor("kafka1"), 0) << "the transport never asked the name server";

    QElapsedTimer clock;
    clock.start();
    d.signal(SIGQUIT);
    ASSERT_TRUE(d.finishes(60000)) << d.tail();
    std::printf("stop while resolving took %lld ms\n", static_cast<long long>(clock.elapsed()));
    EXPECT_LT(clock.elapsed(), 5000) << d.tail();
    EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit) << d.tail();
    EXPECT_EQ(d.proc.exitCode(), 0) << d.tail();
    EXPECT_TRUE(d.out.contains("服务已停止")) << d.tail();
    EXPECT_FALSE(d.out.contains("Sanitizer")) << d.tail();

    const QList<QByteArray> records = forwardedRecords(d.out);
    ASSERT_FALSE(records.isEmpty()) << d.tail();
    EXPECT_TRUE(kafkatest::noneLost(records, delivered(), stored())) << d.tail();
}
