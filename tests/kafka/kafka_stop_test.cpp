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

#include "transportfixture.h"

using namespace kafkatest;
using testutil::waitUntil;

namespace {

// Slack over a stop deadline for the thread's end to be seen on a loaded
// machine.
const int kSlackMs = 1500;

class KafkaStop : public TransportTest
{
protected:
    // Stops the transport with a deadline boundMs from now; true when its
    // thread had ended by then (give or take the slack).
    ::testing::AssertionResult stopWithin(int boundMs)
    {
        QElapsedTimer clock;
        clock.start();
        kafka->setStopDeadline(QDeadlineTimer(boundMs));
        kafka->stop();
        if (kafka->wait(boundMs + kSlackMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "still running after " << clock.elapsed() << " ms";
    }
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
    startReady();

    cluster.setDown(true);
    const QList<QByteArray> during = numbered("outage", 50);
    kafka->send(topic, during);
    // The next pass produces them and waits in its flush.
    QThread::msleep(1500);
    const QList<QByteArray> late = numbered("late", 10);
    kafka->send(topic, late);

    ASSERT_TRUE(stopWithin(2500));
    EXPECT_TRUE(noneLost(during + late, {}, storedPayloads(store())));
    // Nor does the destructor wait for the consumer's farewell.
    QElapsedTimer clock;
    clock.start();
    kafka.reset();
    EXPECT_LT(clock.elapsed(), kSlackMs);

    // The next run delivers them.
    cluster.setDown(false);
    kafka = makeKafka();
    kafka->start();
    ASSERT_TRUE(drainStore(30000));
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

    ASSERT_TRUE(stopWithin(2500));
    const QList<QByteArray> kept = storedPayloads(store());
    EXPECT_GT(kept.size(), 0) << "the resend ran to its end instead of stopping";
    EXPECT_TRUE(noneLost(rows, delivered(), kept));
}
