// The Kafka transport's stop against librdkafka's mock cluster: whenever it
// comes (before the first pass, inside a flush while the broker is away,
// in the middle of a long resend) nothing queued or stored is lost, and a
// stop with a deadline is done by it: the flush gets what is left, what was
// not acknowledged is stored, and neither the thread nor the destructor
// waits for a consumer that cannot leave its group.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "mockcluster.h"
#include "nonelost.h"
#include "share/kafka/kafka.h"
#include "testutil.h"

using namespace kafkatest;
using testutil::waitUntil;

namespace {

// Slack over a stop deadline for the thread's end to be seen on a loaded
// machine.
const int kSlackMs = 1500;

class KafkaStop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.isValid());
        ASSERT_TRUE(dir.isValid());
        topic = uniqueName("records");
        cluster.createTopic(topic);
    }
    void TearDown() override
    {
        if (kafka) {
            kafka->stop();
            EXPECT_TRUE(kafka->wait(30000));
        }
    }
    std::unique_ptr<Kafka> makeKafka()
    {
        auto k = std::make_unique<Kafka>();
        k->setStorePath(store());
        k->setBroker(cluster.bootstraps());
        return k;
    }
    QString store() const { return dir.filePath(QStringLiteral("cache.sqlite3.db")); }
    QList<QByteArray> delivered() { return cluster.messages(topic); }

    MockCluster cluster;
    QTemporaryDir dir;
    QString topic;
    std::unique_ptr<Kafka> kafka;
};

} // namespace

// A stop during start-up can come before the thread's first pass, when no
// store is open yet: what was queued still goes into the store, and only
// then does waitSent count it.
TEST_F(KafkaStop, BeforeTheFirstPassTheQueueGoesToTheStore)
{
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        kafka = makeKafka();
        const QByteArray message = "early-" + QByteArray::number(i);
        kafka->send(topic, message);
        kafka->start();
        kafka->stop();
        ASSERT_TRUE(kafka->wait(30000));
        EXPECT_TRUE(noneLost({message}, delivered(), storedPayloads(store())));
        EXPECT_TRUE(kafka->waitSent(0));
    }
}

// The broker goes away while messages are in flight: the flush would wait
// its 10 s, the consumer its session. A stop with a deadline ends both by
// then and stores every message, in flight or still queued.
TEST_F(KafkaStop, InsideAFlushDuringAnOutageIsDoneByItsDeadline)
{
    kafka = makeKafka();
    kafka->setGroupId(uniqueName("group"));
    kafka->setTopics({uniqueName("requests")});
    kafka->start();
    kafka->send(topic, QByteArray("hello"));
    ASSERT_TRUE(waitUntil([&] { return delivered().contains("hello"); }, 15000));

    cluster.setDown(true);
    const QList<QByteArray> during = numbered("outage", 50);
    kafka->send(topic, during);
    // The next pass produces them and waits in its flush.
    QThread::msleep(1500);
    const QList<QByteArray> late = numbered("late", 10);
    kafka->send(topic, late);

    const int boundMs = 2500;
    QElapsedTimer clock;
    clock.start();
    kafka->setStopDeadline(QDeadlineTimer(boundMs));
    kafka->stop();
    ASSERT_TRUE(kafka->wait(boundMs + kSlackMs)) << "still running after " << clock.elapsed() << " ms";
    EXPECT_LE(clock.elapsed(), boundMs + kSlackMs);
    EXPECT_TRUE(noneLost(during + late, {}, storedPayloads(store())));
    // Nor does the destructor wait for the consumer's farewell.
    clock.restart();
    kafka.reset();
    EXPECT_LT(clock.elapsed(), kSlackMs);

    // The next run delivers them.
    cluster.setDown(false);
    kafka = makeKafka();
    kafka->start();
    int n = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            kafka->send(topic, "trigger-" + QByteArray::number(n++));
            return waitUntil([&] { return storedRows(store()).isEmpty(); }, 600);
        },
        30000));
    EXPECT_TRUE(noneLost(during + late, delivered(), {}));
}

// A resend of a large store goes page by page, and a stop ends it between
// two pages: the rows not yet sent stay in the store, none is lost.
TEST_F(KafkaStop, DuringALongResendEndsBetweenPagesAndKeepsTheRest)
{
    const QList<QByteArray> rows = numbered("stored", 200000);
    {
        Cache cache(store());
        QList<QPair<QString, QByteArray>> batch;
        for (const QByteArray &r : rows)
            batch.append(qMakePair(topic, r));
        ASSERT_TRUE(cache.store(batch));
    }
    kafka = makeKafka();
    kafka->start();
    kafka->send(topic, QByteArray("trigger"));
    // The new message first, then the resend begins.
    ASSERT_TRUE(waitUntil([&] { return delivered().size() > 1; }, 30000));

    const int boundMs = 2500;
    QElapsedTimer clock;
    clock.start();
    kafka->setStopDeadline(QDeadlineTimer(boundMs));
    kafka->stop();
    ASSERT_TRUE(kafka->wait(boundMs + kSlackMs)) << "still running after " << clock.elapsed() << " ms";
    const QList<QByteArray> kept = storedPayloads(store());
    EXPECT_GT(kept.size(), 0) << "the resend ran to its end instead of stopping";
    EXPECT_TRUE(noneLost(rows, delivered(), kept));
}
