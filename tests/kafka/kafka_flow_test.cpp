// The Kafka transport against librdkafka's mock cluster: what is produced is
// acknowledged or stored, what is stored is delivered later, and no message
// is lost through an outage, a refused produce, an undeliverable neighbour
// or a stop.
#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>

#include <QElapsedTimer>

#include <sys/resource.h>

#include <memory>

#include "netutil.h"
#include "transportfixture.h"

using namespace kafkatest;
using testutil::waitUntil;

namespace {

// Flush time-out of the transport under test; a tenth of it paces an idle pass.
const int kTimeoutMs = 1500;

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class KafkaFlow : public TransportTest
{
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        kafka = makeKafka(kTimeoutMs);
    }
};

TEST_F(KafkaFlow, DeliversInOrderAcrossTopicsAndLeavesTheStoreEmpty)
{
    const QString other = uniqueName("other");
    cluster.createTopic(other);
    // Queued before the first pass: that pass follows the first set-up.
    const QList<QByteArray> first = numbered("a", 300);
    kafka->send(topic, first);
    kafka->send(other, numbered("b", 20));
    // Empty topic or payload: nothing is queued.
    kafka->send(QString(), QByteArray("no topic"));
    kafka->send(topic, QByteArray());
    kafka->send(QString(), numbered("none", 3));
    kafka->start();

    ASSERT_TRUE(waitUntil([&] { return delivered().size() >= 300 && cluster.messages(other).size() >= 20; }, 15000));
    EXPECT_EQ(delivered(), first);
    EXPECT_EQ(cluster.messages(other), numbered("b", 20));

    // The list form keeps its order and skips only the empty payload.
    kafka->send(topic, QList<QByteArray>{"x", QByteArray(), "y"});
    ASSERT_TRUE(waitUntil([&] { return delivered().size() >= 302; }, 10000));
    EXPECT_EQ(delivered().mid(300), (QList<QByteArray>{"x", "y"}));
    EXPECT_EQ(storedCount(), 0);
}

// The broker refuses produce requests: the client's flush still returns
// success, only the delivery reports tell. The refused messages must be
// stored and go out with a later clean pass.
TEST_F(KafkaFlow, RefusedProduceIsStoredAndDeliveredLater)
{
    startReady();
    cluster.refuseProduce(1, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    const QList<QByteArray> batch = numbered("refused", 5);
    kafka->send(topic, batch);
    ASSERT_TRUE(waitUntil([&] { return storedCount() > 0; }, 10000)) << "refused messages were not stored";
    EXPECT_TRUE(noneLost(batch, delivered(), storedPayloads(store())));

    ASSERT_TRUE(drainStore());
    EXPECT_TRUE(noneLost(batch, delivered(), {}));
}

TEST_F(KafkaFlow, OutageStoresEverythingAndResendsAfterRecovery)
{
    startReady();
    cluster.setDown(true);
    const QList<QByteArray> during = numbered("outage", 20);
    kafka->send(topic, during);
    ASSERT_TRUE(waitUntil([&] { return storedCount() == 20; }, 20000));
    // More while the broker is still away: stored as well.
    kafka->send(topic, QByteArray("outage-late"));
    ASSERT_TRUE(waitUntil([&] { return storedCount() == 21; }, 20000));

    cluster.setDown(false);
    ASSERT_TRUE(drainStore(30000));
    EXPECT_TRUE(noneLost(during + QList<QByteArray>{"outage-late"}, delivered(), {}));
}

// A stored message that can never go (too large, a topic name no broker
// takes) is kept but does not hold up the rows behind it; an oversized new
// message is stored, not lost, and does not hold up its neighbours either.
TEST_F(KafkaFlow, UndeliverableMessagesStayStoredWithoutBlockingOthers)
{
    const QByteArray huge(1100 * 1000, 'h');
    {
        Cache cache(store());
        ASSERT_TRUE(cache.store(topic, QByteArray("stored-1")));
        ASSERT_TRUE(cache.store(topic, huge));
        ASSERT_TRUE(cache.store(QStringLiteral("bad topic!"), QByteArray("bad-topic")));
        ASSERT_TRUE(cache.store(QString(300, QLatin1Char('t')), QByteArray("long-topic")));
        ASSERT_TRUE(cache.store(topic, QByteArray("stored-2")));
    }
    kafka->send(topic, QByteArray("new-1"));
    kafka->send(topic, huge + "2");
    kafka->send(QStringLiteral("^pattern"), QByteArray("pattern-topic"));
    kafka->send(topic, QByteArray("new-2"));
    kafka->start();

    ASSERT_TRUE(waitUntil([&] { return delivered().size() >= 4; }, 15000));
    // New messages first, then the stored ones in store order.
    EXPECT_EQ(delivered(), (QList<QByteArray>{"new-1", "new-2", "stored-1", "stored-2"}));
    QSet<QByteArray> left;
    for (const QByteArray &p : storedPayloads(store()))
        left.insert(p);
    EXPECT_EQ(left, (QSet<QByteArray>{huge, huge + "2", "bad-topic", "long-topic", "pattern-topic"}));

    // Later clean passes pass over them and keep them.
    kafka->send(topic, QByteArray("new-3"));
    ASSERT_TRUE(waitUntil([&] { return delivered().contains("new-3"); }, 10000));
    EXPECT_EQ(storedCount(), 5);
    EXPECT_EQ(delivered().size(), 5);
}

TEST_F(KafkaFlow, StopWithAFullQueueLosesNothing)
{
    startReady();
    const QList<QByteArray> burst = numbered("burst", 20000);
    kafka->send(topic, burst);
    kafka->stop();
    ASSERT_TRUE(kafka->wait(30000));
    // The store is closed with the thread: what was queued is in it.
    EXPECT_TRUE(noneLost(burst, delivered(), storedPayloads(store())));

    // Queued after the thread ended: written to the store when the
    // transport is destroyed.
    const QList<QByteArray> late = numbered("late", 10);
    kafka->send(topic, late);
    kafka.reset();

    EXPECT_TRUE(noneLost(burst + late, delivered(), storedPayloads(store())));

    // The next run delivers what the last one stored.
    kafka = makeKafka(kTimeoutMs);
    kafka->start();
    ASSERT_TRUE(drainStore(30000));
    EXPECT_TRUE(noneLost(burst + late, delivered(), {}));
}

// No broker answers: every queued message goes to the store, and once the
// configured broker answers, everything is delivered.
TEST_F(KafkaFlow, UnreachableBrokerStoresThenDeliversAfterTheBrokerIsSet)
{
    const struct
    {
        const char *what;
        QString broker;
    } cases[] = {
        {"refused port", QStringLiteral("127.0.0.1:%1").arg(closedPort())},
        {"name that does not resolve", QStringLiteral("no-such-broker.invalid:9092")},
        {"empty list", QString()},
        {"no usable item", QStringLiteral(":9092,127.0.0.1:x,127.0.0.1:70000")},
    };
    QList<QByteArray> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        kafka = makeKafka(kTimeoutMs);
        kafka->setBroker(c.broker);
        const QList<QByteArray> batch = numbered(c.what, 3);
        all += batch;
        kafka->send(topic, batch);
        kafka->start();
        ASSERT_TRUE(waitUntil([&] { return storedCount() == all.size(); }, 10000));
        EXPECT_EQ(delivered().size(), 0);
    }
    // The new broker applies without an explicit reload.
    kafka->setBroker(cluster.bootstraps());
    ASSERT_TRUE(drainStore());
    EXPECT_TRUE(noneLost(all, delivered(), {}));
}

// A broker list changed while the probe waits for a host that never answers
// applies at once, not after the probe's 30 s.
TEST_F(KafkaFlow, NewBrokerEndsAProbeInProgress)
{
    HangingPort silent;
    kafka->setBroker(QStringLiteral("127.0.0.1:%1").arg(silent.port()));
    kafka->send(topic, QByteArray("queued"));
    kafka->start();
    QThread::msleep(300);
    kafka->setBroker(cluster.bootstraps());
    ASSERT_TRUE(waitUntil([&] { return delivered().contains("queued") || storedCount() > 0; }, 10000));
    ASSERT_TRUE(drainStore(10000));
    EXPECT_TRUE(noneLost({"queued"}, delivered(), {}));
}

// Neither an idle ready transport without topics nor a broker that answers
// while the clients cannot be built may spin.
TEST_F(KafkaFlow, IdleAndFailingSetUpDoNotSpin)
{
    const struct
    {
        const char *what;
        QString groupId;
        QStringList topics;
    } cases[] = {
        {"ready without topics", QStringLiteral("ovak-test"), {}},
        {"consumer cannot be built", QString(), {QStringLiteral("requests")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        kafka = makeKafka(kTimeoutMs);
        kafka->setGroupId(c.groupId);
        kafka->setTopics(c.topics);
        kafka->start();
        QThread::msleep(500);
        const double cpu0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QThread::msleep(1500);
        const double used = cpuSeconds() - cpu0;
        EXPECT_LT(used, 0.35 * wall.elapsed() / 1000.0) << "CPU seconds used while idle: " << used;
    }
}

} // namespace
