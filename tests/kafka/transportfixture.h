#pragma once
// What the transport tests share: the mock cluster with one topic, a store
// in a temporary folder, the transport under test, and the check that every
// payload reached the broker or waits in the store.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "mockcluster.h"
#include "share/kafka/kafka.h"
#include "testutil.h"

namespace kafkatest {

// Payloads "prefix-0", "prefix-1", ...
inline QList<QByteArray> numbered(const char *prefix, int count)
{
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i)
        out.append(QByteArray(prefix) + '-' + QByteArray::number(i));
    return out;
}

// Every expected payload is on the topic or in the store (duplicates allowed).
inline ::testing::AssertionResult noneLost(const QList<QByteArray> &expected, const QList<QByteArray> &delivered,
                                           const QList<QByteArray> &stored)
{
    QSet<QByteArray> seen;
    for (const QByteArray &p : delivered)
        seen.insert(p);
    for (const QByteArray &p : stored)
        seen.insert(p);
    int lost = 0;
    QByteArray first;
    for (const QByteArray &p : expected) {
        if (!seen.contains(p)) {
            if (!lost)
                first = p;
            ++lost;
        }
    }
    if (lost == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << lost << " of " << expected.size() << " message(s) lost, first "
                                         << first.constData();
}

class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.isValid());
        ASSERT_TRUE(dir.isValid());
        topic = uniqueName("records");
        cluster.createTopic(topic);
    }
    void TearDown() override { stop(); }

    // A transport on the cluster and the store; timeoutMs 0 keeps the
    // production flush time-out.
    std::unique_ptr<Kafka> makeKafka(int timeoutMs = 0)
    {
        auto k = std::make_unique<Kafka>();
        k->setStorePath(store());
        if (timeoutMs > 0)
            k->setTimeout(timeoutMs);
        k->setBroker(cluster.bootstraps());
        return k;
    }
    void stop()
    {
        if (kafka) {
            kafka->stop();
            ASSERT_TRUE(kafka->wait(30000));
        }
    }
    QString store() const { return dir.filePath(QStringLiteral("cache.sqlite3.db")); }
    QList<QByteArray> delivered() { return cluster.messages(topic); }
    int storedCount() const { return storedRows(store()).size(); }

    // Starts the transport and waits until a first message went through.
    void startReady()
    {
        kafka->start();
        kafka->send(topic, QByteArray("hello"));
        ASSERT_TRUE(testutil::waitUntil([&] { return delivered().contains("hello"); }, 15000));
    }
    // Sends messages one at a time until the store is empty (a pass with a
    // new message is what triggers the resend).
    bool drainStore(int ms = 20000)
    {
        int n = 0;
        return testutil::waitUntil(
            [&] {
                kafka->send(topic, QByteArray("trigger-") + QByteArray::number(n++));
                return testutil::waitUntil([&] { return storedCount() == 0; }, 600);
            },
            ms);
    }

    MockCluster cluster;
    QTemporaryDir dir;
    QString topic;
    std::unique_ptr<Kafka> kafka;
};

} // namespace kafkatest
