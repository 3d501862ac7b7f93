// Kafka transport against librdkafka's mock cluster: messages of 200 bytes
// produced with their delivery acknowledged, the resend of 100,000 stored
// messages once the broker answers again, and the resend of 1,000,000 with
// the growth of the process's peak resident memory while it runs (the
// broker then lives in a child process, whose memory does not count). The
// store lives in the working directory, or under OVAK_BENCH_DIR.
// Each stored row starts with its row number; after a resend the broker's
// messages are read back and the distinct row numbers counted, so a row
// sent twice never makes up for one that is missing.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "share/kafka/kafka.h"
#include "tests/kafka/mockcluster.h"

using namespace kafkatest;

namespace {

const int kMessageSize = 200;
// Stored rows go to topics of this many rows each (row r to topic r / it):
// the mock cluster keeps only about 5 MB of a partition's log, and every
// row must still be there to be counted after the resend.
const int kRowsPerTopic = 10000;

QString benchRoot()
{
    const QByteArray dir = qgetenv("OVAK_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// Messages of kMessageSize bytes for rows first to first + count - 1, each
// starting with its row number in decimal, the rest filled with tag (not a
// digit).
QList<QByteArray> makeMessages(int count, char tag, int first = 0)
{
    QList<QByteArray> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        QByteArray m(kMessageSize, tag);
        const QByteArray n = QByteArray::number(first + i);
        m.replace(0, n.size(), n);
        out.append(m);
    }
    return out;
}

// The topics of rows 0 to rows - 1: prefix-0, prefix-1, ...
QStringList rowTopics(const QString &prefix, int rows)
{
    QStringList topics;
    for (int first = 0; first < qMax(rows, 1); first += kRowsPerTopic)
        topics.append(prefix + QLatin1Char('-') + QString::number(first / kRowsPerTopic));
    return topics;
}

// Rows first to first + count - 1 as the store keeps them, each with its topic.
QList<QPair<QString, QByteArray>> rowsFor(const QStringList &topics, int first, int count)
{
    QList<QPair<QString, QByteArray>> rows;
    rows.reserve(count);
    const QList<QByteArray> messages = makeMessages(count, 's', first);
    for (int i = 0; i < count; ++i)
        rows.append(qMakePair(topics.at((first + i) / kRowsPerTopic), messages.at(i)));
    return rows;
}

// How many of rows 0 to rows - 1 go to the last of their topics.
int rowsOfLastTopic(int rows)
{
    return rows > 0 ? (rows - 1) % kRowsPerTopic + 1 : 0;
}

// The broker's end offset of partition 0: how many messages it has taken
// (a message taken twice counts twice).
int64_t brokerCount(RdKafka::Producer *client, const std::string &topic)
{
    int64_t low = 0, high = -1;
    client->query_watermark_offsets(topic, 0, &low, &high, 5000);
    return high;
}

bool waitForCount(RdKafka::Producer *client, const std::string &topic, int64_t target, int ms = 120000)
{
    QDeadlineTimer deadline(ms);
    while (brokerCount(client, topic) < target) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

// The row number a message starts with; -1 when it starts with no digit.
int64_t rowNumber(const char *data, size_t len)
{
    int64_t row = -1;
    for (size_t i = 0; i < len && i < 18 && data[i] >= '0' && data[i] <= '9'; ++i)
        row = (row < 0 ? 0 : row * 10) + (data[i] - '0');
    return row;
}

// What the broker holds of rows 0 to rows - 1.
struct RowTally
{
    std::string unread;       // why the broker's messages could not all be read
    int distinct = 0;         // rows present at least once
    int64_t duplicates = 0;   // messages that repeat a row already seen
    int firstMissing = -1;    // the lowest row not present
};

// Reads every message on partition 0 of the topics, from offset 0 up to
// the end offsets at the time of the call, keeping one bit per row.
RowTally tallyRows(const QString &bootstraps, const QStringList &topics, int rows)
{
    RowTally tally;
    std::string error;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstraps.toStdString(), error);
    conf->set("group.id", uniqueName("bench-reader").toStdString(), error);
    conf->set("enable.auto.commit", "false", error);
    std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), error));
    if (!consumer) {
        tally.unread = "no reader: " + error;
        return tally;
    }
    std::map<std::string, int64_t> left;  // topic: its end offset, until read up to it
    std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
    std::vector<RdKafka::TopicPartition *> parts;
    for (const QString &t : topics) {
        const std::string topic = t.toStdString();
        int64_t low = 0, high = -1;
        if (consumer->query_watermark_offsets(topic, 0, &low, &high, 5000) != RdKafka::ERR_NO_ERROR) {
            tally.unread = "no offsets for " + topic;
        } else if (low != 0) {
            // The broker has let go of the oldest messages.
            tally.unread = topic + " starts at offset " + std::to_string(low);
        } else if (high > 0) {
            left[topic] = high;
            owned.emplace_back(RdKafka::TopicPartition::create(topic, 0, RdKafka::Topic::OFFSET_BEGINNING));
            parts.push_back(owned.back().get());
        }
    }
    if (tally.unread.empty() && consumer->assign(parts) != RdKafka::ERR_NO_ERROR)
        tally.unread = "assign failed";
    std::vector<bool> seen(size_t(rows), false);
    // Gives up only when nothing new comes for this long.
    const int kStallMs = 30000;
    QDeadlineTimer stall(kStallMs);
    while (tally.unread.empty() && !left.empty()) {
        if (stall.hasExpired()) {
            tally.unread = "reading stalled";
            break;
        }
        std::unique_ptr<RdKafka::Message> m(consumer->consume(100));
        if (m->err() != RdKafka::ERR_NO_ERROR)
            continue;
        stall.setRemainingTime(kStallMs);
        auto it = left.find(m->topic_name());
        if (it == left.end() || m->offset() >= it->second)
            continue;
        if (m->offset() + 1 >= it->second)
            left.erase(it);
        const int64_t row = rowNumber(static_cast<const char *>(m->payload()), m->len());
        if (row < 0 || row >= rows)
            continue;
        if (seen[size_t(row)]) {
            ++tally.duplicates;
        } else {
            seen[size_t(row)] = true;
            ++tally.distinct;
        }
    }
    consumer->close();
    for (int row = 0; row < rows; ++row) {
        if (!seen[size_t(row)]) {
            tally.firstMissing = row;
            break;
        }
    }
    return tally;
}

// Ends the benchmark with an error unless the broker holds every row.
bool everyRowDelivered(benchmark::State &state, const RowTally &tally, int rows)
{
    std::string what;
    if (!tally.unread.empty())
        what = "rows not counted: " + tally.unread;
    else if (tally.distinct != rows)
        what = std::to_string(rows - tally.distinct) + " of " + std::to_string(rows) +
               " rows missing on the broker, first " + std::to_string(tally.firstMissing);
    else
        return true;
    state.SkipWithError(what.c_str());
    return false;
}

// Rows in the store, counted through a connection of the benchmark's own.
int storedCount(const QString &path)
{
    const QString name = QStringLiteral("bench-count");
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                       : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("select count(*) from comm_i_cache;")) && q.next())
                n = q.value(0).toInt();
        }
        db.close();
    }
    return n;
}

// A client that watches the broker's offsets.
std::unique_ptr<RdKafka::Producer> offsetWatcher(const QString &bootstraps)
{
    std::string error;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstraps.toStdString(), error);
    return std::unique_ptr<RdKafka::Producer>(RdKafka::Producer::create(conf.get(), error));
}

struct Setup
{
    Setup() : client(offsetWatcher(cluster.bootstraps())) {}
    MockCluster cluster;
    std::unique_ptr<RdKafka::Producer> client;
};

// Option that makes this program serve a mock cluster for another instance
// of it: it creates the topics named after the option, prints the
// bootstrap list and runs until its standard input closes.
const char kServeOption[] = "--serve-mock-cluster";

int serveMockCluster(int argc, char **argv)
{
    MockCluster cluster;
    if (!cluster.isValid())
        return 1;
    for (int i = 2; i < argc; ++i)
        cluster.createTopic(QString::fromLocal8Bit(argv[i]));
    std::printf("%s\n", cluster.bootstraps().toLatin1().constData());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// The mock cluster in a child process, with the topics.
class ChildCluster
{
public:
    explicit ChildCluster(const QStringList &topics)
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QCoreApplication::applicationFilePath(), QStringList{QLatin1String(kServeOption)} + topics);
        if (m_proc.waitForStarted(10000) && m_proc.waitForReadyRead(20000))
            m_bootstraps = QString::fromLatin1(m_proc.readLine().trimmed());
    }
    ~ChildCluster()
    {
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(20000))
            m_proc.kill();
    }
    QString bootstraps() const { return m_bootstraps; }

private:
    QProcess m_proc;
    QString m_bootstraps;
};

// A kB figure of /proc/self/status ("VmHWM", "VmRSS").
long statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Sets the peak resident size back to the current one.
bool resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Writes rows 0 to count - 1 (kMessageSize bytes each, row r for topic
// r / kRowsPerTopic) to the store, in transactions of 100,000 rows.
bool fillStore(const QString &path, const QStringList &topics, int count)
{
    Cache cache(path);
    const int batch = 100000;
    for (int first = 0; first < count; first += batch) {
        if (!cache.store(rowsFor(topics, first, qMin(batch, count - first))))
            return false;
    }
    return true;
}

// Messages queued by the owner until the broker acknowledged every one;
// range(0) messages per pass.
void BM_ProduceConfirmed(benchmark::State &state)
{
    const int perPass = int(state.range(0));
    Setup s;
    const QString topic = uniqueName("bench");
    s.cluster.createTopic(topic);
    QTemporaryDir dir(benchRoot() + "/kafka-bench-XXXXXX");
    Kafka kafka;
    kafka.setStorePath(dir.filePath(QStringLiteral("cache.sqlite3.db")));
    kafka.setBroker(s.cluster.bootstraps());
    kafka.start();
    kafka.send(topic, QByteArray("warm-up"));
    if (!waitForCount(s.client.get(), topic.toStdString(), 1, 20000)) {
        state.SkipWithError("the transport did not come up");
        kafka.stop();
        kafka.wait();
        return;
    }
    const QList<QByteArray> messages = makeMessages(perPass, 'p');
    int64_t expected = 1;
    for (auto _ : state) {
        kafka.send(topic, messages);
        kafka.wakeUp();
        expected += perPass;
        if (!waitForCount(s.client.get(), topic.toStdString(), expected)) {
            state.SkipWithError("messages missing on the broker");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * perPass);
    kafka.stop();
    kafka.wait();
    if (storedCount(kafka.storePath()) != 0)
        state.SkipWithError("messages went to the store");
}

// 100,000 stored messages (what an outage leaves behind) resent after the
// next clean pass; the time runs from the pass's new message until the
// broker has taken the last row and the store is empty. Then (not
// timed) the broker's messages are read back: every row must be there. The
// counter is how many messages repeat a row, over all iterations.
void BM_ResendStored(benchmark::State &state)
{
    const int stored = int(state.range(0));
    int64_t duplicates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Setup s;
        const QStringList topics = rowTopics(uniqueName("resend"), stored);
        for (const QString &topic : topics)
            s.cluster.createTopic(topic);
        QTemporaryDir dir(benchRoot() + "/kafka-bench-XXXXXX");
        const QString path = dir.filePath(QStringLiteral("cache.sqlite3.db"));
        if (!fillStore(path, topics, stored)) {
            state.SkipWithError("no store");
            break;
        }
        Kafka kafka;
        kafka.setStorePath(path);
        kafka.setBroker(s.cluster.bootstraps());
        kafka.start();
        // Set up and idle: a pass without new messages resends nothing.
        QThread::msleep(2000);
        state.ResumeTiming();

        // Rows are resent in the order stored: the last topic fills last.
        kafka.send(topics.last(), QByteArray("after the outage"));
        kafka.wakeUp();
        bool ok = waitForCount(s.client.get(), topics.last().toStdString(), rowsOfLastTopic(stored) + 1);
        QDeadlineTimer deadline(60000);
        while (ok && storedCount(path) != 0) {
            if (deadline.hasExpired())
                ok = false;
            QThread::msleep(5);
        }

        state.PauseTiming();
        kafka.stop();
        kafka.wait();
        if (!ok) {
            state.SkipWithError("the store did not empty");
            break;
        }
        const RowTally tally = tallyRows(s.cluster.bootstraps(), topics, stored);
        if (!everyRowDelivered(state, tally, stored))
            break;
        duplicates += tally.duplicates;
        state.ResumeTiming();
    }
    state.counters["duplicates"] = double(duplicates);
    state.SetItemsProcessed(state.iterations() * stored);
}

// A day without the broker: range(0) stored rows of 200 bytes resent after
// the next clean pass, to a broker in a child process. Items are rows; the
// counters are how much the peak resident size grew during the resend and
// how many messages repeat a row (every row must be on the broker, read
// back once the growth is taken).
void BM_ResendPeakMemory(benchmark::State &state)
{
    const int stored = int(state.range(0));
    double growthMb = 0;
    int64_t duplicates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QStringList topics = rowTopics(uniqueName("resend"), stored);
        ChildCluster broker(topics);
        std::unique_ptr<RdKafka::Producer> client = offsetWatcher(broker.bootstraps());
        QTemporaryDir dir(benchRoot() + "/kafka-bench-XXXXXX");
        const QString path = dir.filePath(QStringLiteral("cache.sqlite3.db"));
        if (broker.bootstraps().isEmpty() || !client || !fillStore(path, topics, stored)) {
            state.SkipWithError("no broker or no store");
            break;
        }
        Kafka kafka;
        kafka.setStorePath(path);
        kafka.setBroker(broker.bootstraps());
        kafka.start();
        // Set up and idle: a pass without new messages resends nothing.
        QThread::msleep(2000);
        if (!resetPeakRss()) {
            state.SkipWithError("the peak resident size cannot be reset");
            kafka.stop();
            kafka.wait();
            break;
        }
        const long before = statusKb("VmHWM");
        state.ResumeTiming();

        kafka.send(topics.last(), QByteArray("after the outage"));
        kafka.wakeUp();
        bool ok = waitForCount(client.get(), topics.last().toStdString(), rowsOfLastTopic(stored) + 1, 600000);
        QDeadlineTimer deadline(60000);
        while (ok && storedCount(path) != 0) {
            if (deadline.hasExpired())
                ok = false;
            QThread::msleep(20);
        }

        state.PauseTiming();
        growthMb = double(statusKb("VmHWM") - before) / 1024.0;
        kafka.stop();
        kafka.wait();
        if (!ok) {
            state.SkipWithError("the store did not empty");
            break;
        }
        const RowTally tally = tallyRows(broker.bootstraps(), topics, stored);
        if (!everyRowDelivered(state, tally, stored))
            break;
        duplicates += tally.duplicates;
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MB"] = growthMb;
    state.counters["duplicates"] = double(duplicates);
    state.SetItemsProcessed(state.iterations() * stored);
}

} // namespace

BENCHMARK(BM_ProduceConfirmed)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ResendStored)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResendPeakMemory)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], kServeOption) == 0)
        return serveMockCluster(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
