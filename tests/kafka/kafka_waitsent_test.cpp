// Kafka::waitSent: the owner can wait until what it queued has left the
// transport, acknowledged by the broker or written to the store, with a
// bound. (The platform controller waits so for a disconnect answer before
// the interfaces go down.)
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "mockcluster.h"
#include "netutil.h"
#include "share/kafka/kafka.h"
#include "testutil.h"

using namespace kafkatest;

TEST(KafkaWaitSent, ReturnsOnceDeliveredOrStoredAndGivesUpAtItsBound)
{
    MockCluster cluster;
    ASSERT_TRUE(cluster.isValid());
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("cache.sqlite3.db"));
    const QString topic = uniqueName("answers");
    cluster.createTopic(topic);

    Kafka kafka;
    kafka.setStorePath(store);
    kafka.setBroker(cluster.bootstraps());
    // Not running: nothing leaves, the wait ends at its bound.
    kafka.send(topic, QByteArray("early"));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(kafka.waitSent(300));
    EXPECT_GE(t.elapsed(), 290);

    kafka.start();
    EXPECT_TRUE(kafka.waitSent(15000));
    EXPECT_TRUE(cluster.messages(topic).contains("early"));

    // Each wait covers what was queued before it: delivered when it returns.
    kafka.send(topic, QByteArray("answer"));
    ASSERT_TRUE(kafka.waitSent(5000));
    EXPECT_TRUE(cluster.messages(topic).contains("answer"));

    // With the broker away the message is stored, and that ends the wait too.
    cluster.setDown(true);
    kafka.send(topic, QByteArray("while-down"));
    ASSERT_TRUE(kafka.waitSent(60000));
    EXPECT_TRUE(storedPayloads(store).contains("while-down"));
    cluster.setDown(false);
    kafka.stop();
    ASSERT_TRUE(kafka.wait(30000));
}

// A message that was neither acknowledged nor stored (the store cannot be
// opened, the broker cannot be reached) is never counted as settled: not
// while the transport keeps it queued, not when a stop cannot store it.
TEST(KafkaWaitSent, AMessageTheStoreCannotTakeIsNeverSettled)
{
    QTemporaryDir dir;
    Kafka kafka;
    kafka.setStorePath(dir.filePath(QStringLiteral("missing-folder/cache.sqlite3.db")));
    kafka.setBroker(QStringLiteral("127.0.0.1:%1").arg(closedPort()));
    kafka.send(QStringLiteral("answers"), QByteArray("nowhere to go"));
    kafka.start();
    EXPECT_FALSE(kafka.waitSent(3000));
    kafka.stop();
    ASSERT_TRUE(kafka.wait(30000));
    EXPECT_FALSE(kafka.waitSent(0));
}
