// The pure parts of the Kafka transport: the broker list, the probe, topic
// name checks and the dump of a received message.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <QElapsedTimer>

#include "netutil.h"

#include "share/kafka/kafka.h"

namespace {

// Builds the expected entries in the order given, turning each name from Latin-1 into a QString
// and keeping its port as it is.
QList<Broker> brokers(std::initializer_list<std::pair<const char *, quint16>> list)
{
    QList<Broker> out;
    for (const auto &b : list)
        out.append({QString::fromLatin1(b.first), b.second});
    return out;
}

TEST(KafkaBrokerList, ItemsGiveEntriesInOrder)
{
    // Each case pairs a raw list with the entries it must give. A missing port gives 9092, a third
    // colon part is dropped (":9093:1" keeps 9093) and "localhost" becomes 127.0.0.1. A bad item
    // is skipped while the good items beside it are kept.
    const struct
    {
        const char *list;
        QList<Broker> expected;
    } cases[] = {
        {"10.0.0.5", brokers({{"10.0.0.5", 9092}})},
        {"10.0.0.5:9093,10.0.0.6", brokers({{"10.0.0.5", 9093}, {"10.0.0.6", 9092}})},
        {"10.0.0.5:9093:1", brokers({{"10.0.0.5", 9093}})},
        {"10.0.0.5:0", brokers({{"10.0.0.5", 0}})},
        // Empty port, not a number, out of range, empty name: no entry.
        {"10.0.0.5:", {}},
        {"10.0.0.5:x", {}},
        {"10.0.0.5:9o92", {}},
        {"10.0.0.5:70000", {}},
        {":9093", {}},
        {"::1", {}},
        {"", {}},
        {",,", {}},
        {"bad:x,10.0.0.7", brokers({{"10.0.0.7", 9092}})},
        {"localhost:9000", brokers({{"127.0.0.1", 9000}})},
        {"no-such-broker.invalid", {}},
        {"256.1.1.1:1", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // The trace names the failing list, since one loop covers all the cases.
        EXPECT_EQ(Kafka::parseBrokers(QString::fromLatin1(c.list)), c.expected);
    }
}

TEST(KafkaBrokerProbe, FirstAcceptingTargetEndsTheProbe)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 refused = kafkatest::closedPort();
    // The listening server accepts, the closed port refuses, and the hanging port never answers.
    // Together they cover the three outcomes a target can have.
    kafkatest::HangingPort hanging;

    const Broker good{QStringLiteral("127.0.0.1"), server.serverPort()};
    const Broker bad{QStringLiteral("127.0.0.1"), refused};
    // The probe succeeds as soon as one target accepts, even after a refused one. An empty list,
    // an all-refused list or an address that cannot be parsed gives false.
    EXPECT_TRUE(probeBrokers({good}));
    EXPECT_TRUE(probeBrokers({bad, good}));
    EXPECT_FALSE(probeBrokers({bad}));
    EXPECT_FALSE(probeBrokers({}));
    EXPECT_FALSE(probeBrokers({{QStringLiteral("not an address"), 1}}));

    // A host that never answers costs the probe's time-out, after which
    // the next target is tried; a stop ends the wait early.
    const Broker silent{QStringLiteral("127.0.0.1"), hanging.port()};
    QElapsedTimer clock;
    clock.start();
    // The second argument is the time-out for each target. The silent target is tried first, so at
    // least 300 ms pass before the good one is reached.
    EXPECT_TRUE(probeBrokers({silent, good}, 300));
    EXPECT_GE(clock.elapsed(), 300);
    clock.restart();
    // The third argument is a keep-going check that turns false after 200 ms. The wait on the
    // silent host ends then, well under the 5000 ms bound, rather than running the full probe
    // time-out.
    EXPECT_FALSE(probeBrokers({silent}, kBrokerProbeTimeoutMs, [&] { return clock.elapsed() < 200; }));
    EXPECT_LT(clock.elapsed(), 5000);
    // A check that is false from the start fails the probe even when the target would accept.
    EXPECT_FALSE(probeBrokers({good}, kBrokerProbeTimeoutMs, [] { return false; }));
}

TEST(KafkaTopicName, OnlyNamesTheBrokerAccepts)
{
    EXPECT_TRUE(Kafka::isValidTopicName(QStringLiteral("platform.oper_topic-1")));
    // 249 characters is the longest name accepted, and the next case shows 250 is refused.
    EXPECT_TRUE(Kafka::isValidTopicName(QString(249, QLatin1Char('a'))));
    for (const QString &bad : {QString(), QString(250, QLatin1Char('a')), QString(600, QLatin1Char('a')),
                               QStringLiteral("^regex.*"), QStringLiteral("a b"), QStringLiteral("a/b"),
                               QStringLiteral("a\nb"), QStringLiteral("t\u00e9st")}) {
        SCOPED_TRACE(bad.left(20).toStdString());
        EXPECT_FALSE(Kafka::isValidTopicName(bad));
    }
}

TEST(KafkaMessageDump, HexAndTextColumns)
{
    // The three bytes take 8 hex characters, and 39 blanks pad them to 47, the width of a full
    // 16-byte row (16 × 3 − 1). The 0x00 byte shows as '.' in the text column.
    EXPECT_EQ(Kafka::dumpText(7, QStringLiteral("ops"), QByteArray("\x4a\x00\x41", 3), false),
              QStringLiteral("Offset : 7 topic : ops\n4a 00 41") + QString(39, QLatin1Char(' ')) +
                  QStringLiteral(" | J.A\n\n"));
    // Setting the duplicate flag only puts a prefix in front of the usual head line.
    EXPECT_TRUE(Kafka::dumpText(1, QStringLiteral("t"), QByteArray("x"), true)
                    .startsWith(QStringLiteral("Receive dumplicate message, Offset : 1 topic : t\n")));

    const QString full = Kafka::dumpText(0, QStringLiteral("t"), QByteArray(16, 'A'), false);
    const QStringList lines = full.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);  // head, one line, the empty line, after the last "\n"
    EXPECT_EQ(lines.at(1).indexOf(QStringLiteral(" | ")), 47);
    EXPECT_EQ(lines.at(2), QString());

    // Seventeen bytes give two rows. The second row holds one byte, "42", padded with 45 blanks to
    // the same 47 columns.
    const QStringList two = Kafka::dumpText(0, QStringLiteral("t"), QByteArray(17, 'B'), false).split('\n');
    ASSERT_EQ(two.size(), 5);
    EXPECT_EQ(two.at(2), QStringLiteral("42") + QString(45, QLatin1Char(' ')) + QStringLiteral(" | B"));

    // Blanks at either end of the text column are trimmed.
    EXPECT_TRUE(Kafka::dumpText(0, QStringLiteral("t"), QByteArray("  hi  "), false).contains(" | hi\n"));
    // Topic text with place markers is taken literally.
    EXPECT_TRUE(Kafka::dumpText(3, QStringLiteral("%1%2"), QByteArray("z"), false)
                    .startsWith(QStringLiteral("Offset : 3 topic : %1%2\n")));
}

TEST(KafkaDigest, Sha256Hex)
{
    // The expected value is the standard SHA-256 digest of "abc", written as lowercase hex.
    EXPECT_EQ(sha256Hex(QByteArray("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

} // namespace
