// The consumer side of the Kafka transport against the mock cluster. A group
// join costs about three seconds, so the checks share one consumer.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include "mockcluster.h"
#include "share/cache.h"
#include "share/kafka/kafka.h"
#include "testutil.h"

using namespace kafkatest;
using testutil::waitUntil;

namespace {

// The consumer starts at the end of the topic once it has joined its group:
// knocks on the request topic until one is announced.
bool knockUntilHeard(MockCluster &cluster, const QString &requests, const std::atomic<int> &announced)
{
    int n = 0;
    return waitUntil(
        [&] {
            cluster.produce(requests, QByteArray("knock-") + QByteArray::number(n++));
            return waitUntil([&] { return announced.load() > 0; }, 500);
        },
        30000);
}

// The cluster with a record topic and a request topic, a folder, and the
// transport under test with a count of the messages it announced.
class KafkaReceive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.isValid());
        ASSERT_TRUE(dir.isValid());
        cluster.createTopic(records);
        cluster.createTopic(requests);
        QObject::connect(&kafka, &Kafka::messageReceived, [this] { ++announced; });
        kafka.setStorePath(store());
        kafka.setGroupId(uniqueName("ovak-group"));
        kafka.setBroker(cluster.bootstraps());
    }
    // The thread must have ended before the transport is destroyed, also
    // when a check fails half-way.
    void TearDown() override
    {
        kafka.stop();
        kafka.wait(30000);
    }
    QString store() const { return dir.filePath(QStringLiteral("cache.db")); }

    MockCluster cluster;
    QTemporaryDir dir;
    const QString records = uniqueName("records");
    const QString requests = uniqueName("requests");
    Kafka kafka;
    std::atomic<int> announced{0};
};

TEST_F(KafkaReceive, SubscribesOnTopicChangeAndQueuesEachMessage)
{
    kafka.setTimeout(2000);
    kafka.start();
    kafka.send(records, QByteArray("before"));
    ASSERT_TRUE(waitUntil([&] { return cluster.messages(records).contains("before"); }, 15000));

    // A new topic list takes effect without a reload call. An invalid name
    // in it is refused, the valid one subscribed.
    kafka.setTopics({requests, QString(), QStringLiteral("^.*"), QString(600, QLatin1Char('x'))});
    ASSERT_TRUE(knockUntilHeard(cluster, requests, announced));
    QThread::msleep(500);
    const int knocks = kafka.takeMessages().size();
    EXPECT_GE(knocks, 1);
    EXPECT_EQ(announced.load(), knocks);

    // An empty payload is neither queued nor announced; two messages give
    // two entries in order and two announced.
    announced = 0;
    const QByteArray seventeen("0123456789abcdef\x01", 17);
    ASSERT_TRUE(cluster.produce(requests, QByteArray()));
    ASSERT_TRUE(cluster.produce(requests, QByteArray("first")));
    ASSERT_TRUE(cluster.produce(requests, seventeen));
    ASSERT_TRUE(waitUntil([&] { return announced.load() >= 2; }, 10000));
    QThread::msleep(300);
    const QList<TopicMessage> got = kafka.takeMessages();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(announced.load(), 2);
    EXPECT_EQ(got.at(0).topic, requests);
    EXPECT_EQ(got.at(0).payload, QByteArray("first"));
    EXPECT_EQ(got.at(1).payload, seventeen);
    EXPECT_TRUE(kafka.takeMessages().isEmpty());

    // Sending goes on while subscribed.
    kafka.send(records, QByteArray("after"));
    ASSERT_TRUE(waitUntil([&] { return cluster.messages(records).contains("after"); }, 10000));

    // A stop while the broker is away is not held up by the consumer's
    // farewell to its group.
    cluster.setDown(true);
    QThread::msleep(300);
    QElapsedTimer stopping;
    stopping.start();
    kafka.stop();
    EXPECT_TRUE(kafka.wait(15000));
    EXPECT_LT(stopping.elapsed(), 10000);
    cluster.setDown(false);
}

} // namespace

// A resend after a long outage can take minutes: the platform's requests
// that come meanwhile are taken between two pages of it, not after its end.
TEST_F(KafkaReceive, RequestsAreTakenDuringALongResend)
{
    {
        Cache cache(store());
        QList<QPair<QString, QByteArray>> rows;
        for (int i = 0; i < 300000; ++i)
            rows.append(qMakePair(records, QByteArray("stored-") + QByteArray::number(i)));
        ASSERT_TRUE(cache.store(rows));
    }

    kafka.setTopics({requests});
    kafka.start();
    // Joined and reading before the resend starts; nothing is sent yet, so
    // nothing is resent yet.
    ASSERT_TRUE(knockUntilHeard(cluster, requests, announced));
    ASSERT_EQ(storedRows(store()).size(), 300000);
    kafka.takeMessages();

    // A record goes out and the resend of the store follows it.
    kafka.send(records, QByteArray("trigger"));
    ASSERT_TRUE(waitUntil([&] { return cluster.messages(records).size() > 1; }, 30000));
    const int before = announced.load();
    ASSERT_TRUE(cluster.produce(requests, QByteArray("cut-off")));
    ASSERT_TRUE(waitUntil([&] { return announced.load() > before; }, 30000));
    const int left = storedRows(store()).size();
    EXPECT_GT(left, 0) << "the request was taken only once the resend had ended";
    EXPECT_TRUE(kafka.takeMessages().size() >= 1);
}

// A backlog on the request topic while nobody takes the received messages:
// the transport holds no more than its bound (the rest waits in the broker
// and comes once the owner takes), and a stop with a deadline is done by it.
TEST_F(KafkaReceive, ABacklogOfRequestsStaysBoundedAndDoesNotHoldUpAStop)
{
    kafka.setTopics({requests});
    kafka.start();
    ASSERT_TRUE(knockUntilHeard(cluster, requests, announced));
    QThread::msleep(300);
    kafka.takeMessages();
    announced = 0;

    QList<QByteArray> backlog;
    for (int i = 0; i < 50000; ++i)
        backlog.append(QByteArray("backlog-") + QByteArray::number(i));
    ASSERT_TRUE(cluster.produceMany(requests, backlog));
    ASSERT_TRUE(waitUntil([&] { return announced.load() >= Kafka::kMaxReceived; }, 30000));
    QThread::msleep(1000);
    EXPECT_LE(announced.load(), Kafka::kMaxReceived);
    const QList<TopicMessage> first = kafka.takeMessages();
    EXPECT_EQ(first.size(), announced.load());
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first.first().payload, QByteArray("backlog-0"));
    // Taken: the rest follows, in order.
    ASSERT_TRUE(waitUntil([&] { return announced.load() > first.size(); }, 10000));
    const QList<TopicMessage> second = kafka.takeMessages();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(second.first().payload, QByteArray("backlog-") + QByteArray::number(first.size()));

    QElapsedTimer clock;
    clock.start();
    kafka.setStopDeadline(QDeadlineTimer(2500));
    kafka.stop();
    EXPECT_TRUE(kafka.wait(4000)) << "still running after " << clock.elapsed() << " ms";
}
