// Broker host names under a name server that never answers, in a network
// namespace and a private mount namespace of the test's own (the program
// runs through tests/netns/netns-run.sh), where the resolver's files point
// at the test's silent server: the look-ups of one broker list share one
// time limit, a stop ends them at once, look-ups left hanging never pile up
// and never keep the next lists from being resolved once they have given
// up, and a transport stopped while it resolves ends at once with what was
// queued in its store.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "netutil.h"
#include "transportfixture.h"

using namespace kafkatest;
using testutil::waitUntil;

namespace {

// How long the resolver waits for the silent server before it gives up:
// past that the look-ups left hanging by one case have ended.
const int kResolverWaitSec = 3;

const QString kSilentNames =
    QStringLiteral("kafka1.example:9092,kafka2.example,kafka3.example:9093,kafka4.example");

class SilentNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(resolver.isValid()) << "runs only through tests/netns/netns-run.sh";
        // Each case starts with no look-up left from an earlier one.
        ASSERT_TRUE(waitUntil([] { return hostLookupsRunning() == 0; }, 60000)) << hostLookupsRunning();
    }

    SilentResolver resolver{kResolverWaitSec};
};

} // namespace

// Four silent names, then an address: the four together take about one
// limit (one limit each would be four), each of them is still asked for,
// and the address after them gives its target. A second list at once finds
// the look-ups of the first still hanging: it starts no more of them than
// the cap allows and still gives the address. Once they have given up, a
// name of the hosts file resolves again.
TEST_F(SilentNames, LookUpsOfOneListShareOneLimit)
{
    const QString list = kSilentNames + QStringLiteral(",127.0.0.1:9094");
    const QList<Broker> expected{{QStringLiteral("127.0.0.1"), 9094}};

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(Kafka::parseBrokers(list), expected);
    const qint64 ms = clock.elapsed();
    std::printf("four silent names resolved in %lld ms\n", static_cast<long long>(ms));
    // 1.5 s shared, 0.1 s for each name after it; 2 s each would be 8 s.
    EXPECT_LT(ms, 5000);
    for (const char *label : {"kafka1", "kafka2", "kafka3", "kafka4"})
        EXPECT_TRUE(waitUntil([&] { return resolver.queriesFor(label) > 0; }, 10000)) << label;

    EXPECT_EQ(Kafka::parseBrokers(list), expected);
    EXPECT_LE(hostLookupsRunning(), kMaxHostLookupsRunning);

    ASSERT_TRUE(waitUntil([] { return hostLookupsRunning() == 0; }, 60000)) << hostLookupsRunning();
    const QList<Broker> local{{QStringLiteral("127.0.0.1"), 9092}};
    EXPECT_EQ(Kafka::parseBrokers(QStringLiteral("localhost")), local);
}

// A stop (keepGoing turning false) while the first name is being resolved
// ends the look-ups then and there, whatever time is left: the names after
// it are never asked for.
TEST_F(SilentNames, StopEndsTheLookUpsAtOnce)
{
    const auto keepGoing = [&] { return resolver.queriesFor("kafka1") == 0; };
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(parseBrokerList(kSilentNames, keepGoing, 60000).isEmpty());
    const qint64 ms = clock.elapsed();
    EXPECT_LT(ms, 10000) << "the round ran to its limit";
    for (const char *label : {"kafka2", "kafka3", "kafka4"})
        EXPECT_EQ(resolver.queriesFor(label), 0) << label;
}

// The transport is stopped while its probe waits for the first name: its
// thread ends at once (the next names are never asked for) and everything
// queued is in the store.
TEST_F(SilentNames, TransportStoppedWhileResolvingStoresWhatIsQueued)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString store = dir.filePath(QStringLiteral("cache.sqlite3.db"));
    Kafka kafka;
    kafka.setStorePath(store);
    kafka.setBroker(kSilentNames);
    const QList<QByteArray> records = numbered("record", 20);
    kafka.send(QStringLiteral("records"), records);
    kafka.start();
    ASSERT_TRUE(waitUntil([&] { return resolver.queriesFor("kafka1") > 0; }, 30000));

    // The daemon's stop bound.
    const int boundMs = 4000;
    QElapsedTimer clock;
    clock.start();
    kafka.setStopDeadline(QDeadlineTimer(boundMs));
    kafka.stop();
    const bool ended = kafka.wait(boundMs);
    std::printf("stop while resolving took %lld ms\n", static_cast<long long>(clock.elapsed()));
    EXPECT_TRUE(ended);
    if (!ended) {
        ASSERT_TRUE(kafka.wait(60000));
    }
    for (const char *label : {"kafka2", "kafka3", "kafka4"})
        EXPECT_EQ(resolver.queriesFor(label), 0) << label;
    EXPECT_TRUE(noneLost(records, {}, storedPayloads(store)));
    EXPECT_TRUE(kafka.waitSent(0));
}
