// Kafka transport against librdkafka's mock cluster: messages of 200 bytes
// produced with their delivery acknowledged, the resend of 100,000 stored
// messages once the broker answers again, and the resend of 1,000,000 with
// the growth of the process's peak resident memory while it runs (the
// broker then lives in a child process, whose memory does not count). The
// store lives in the working directory, or under OVAK_BENCH_DIR.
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
#include <string>

#include "share/kafka/kafka.h"
#include "tests/kafka/mockcluster.h"

using namespace kafkatest;

namespace {

const int kMessageSize = 200;

QString benchRoot()
{
    const QByteArray dir = qgetenv("OVAK_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

QList<QByteArray> makeMessages(int count, char tag)
{
    QList<QByteArray> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        QByteArray m(kMessageSize, tag);
        const QByteArray n = QByteArray::number(i);
        m.replace(0, n.size(), n);
        out.append(m);
    }
    return out;
}

// The broker's end offset of partition 0: how many messages it holds.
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

// The mock cluster in a child process, with one topic.
class ChildCluster
{
public:
    explicit ChildCluster(const QString &topic)
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QCoreApplication::applicationFilePath(), {QLatin1String(kServeOption), topic});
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

// Writes count stored messages of kMessageSize bytes for the topic, in
// transactions of 100,000 rows.
bool fillStore(const QString &path, const QString &topic, int count)
{
    Cache cache(path);
    const int batch = 100000;
    for (int first = 0; first < count; first += batch) {
        QList<QPair<QString, QByteArray>> rows;
        const QList<QByteArray> messages = makeMessages(qMin(batch, count - first), 's');
        for (const QByteArray &m : messages)
            rows.append(qMakePair(topic, m));
        if (!cache.store(rows))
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
// store is empty and the broker holds every message.
void BM_ResendStored(benchmark::State &state)
{
    const int stored = int(state.range(0));
    const QList<QByteArray> messages = makeMessages(stored, 's');
    for (auto _ : state) {
        state.PauseTiming();
        Setup s;
        const QString topic = uniqueName("resend");
        s.cluster.createTopic(topic);
        QTemporaryDir dir(benchRoot() + "/kafka-bench-XXXXXX");
        const QString path = dir.filePath(QStringLiteral("cache.sqlite3.db"));
        {
            Cache cache(path);
            QList<QPair<QString, QByteArray>> rows;
            for (const QByteArray &m : messages)
                rows.append(qMakePair(topic, m));
            cache.store(rows);
        }
        Kafka kafka;
        kafka.setStorePath(path);
        kafka.setBroker(s.cluster.bootstraps());
        kafka.start();
        // Set up and idle: a pass without new messages resends nothing.
        QThread::msleep(2000);
        state.ResumeTiming();

        kafka.send(topic, QByteArray("after the outage"));
        kafka.wakeUp();
        bool ok = waitForCount(s.client.get(), topic.toStdString(), stored + 1);
        QDeadlineTimer deadline(60000);
        while (ok && storedCount(path) != 0) {
            if (deadline.hasExpired())
                ok = false;
            QThread::msleep(5);
        }

        state.PauseTiming();
        kafka.stop();
        kafka.wait();
        if (!ok)
            state.SkipWithError("the store did not empty");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * stored);
}

// A day without the broker: range(0) stored rows of 200 bytes resent after
// the next clean pass, to a broker in a child process. Items are rows; the
// counter is how much the peak resident size grew during the resend.
void BM_ResendPeakMemory(benchmark::State &state)
{
    const int stored = int(state.range(0));
    double growthMb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString topic = uniqueName("resend");
        ChildCluster broker(topic);
        std::unique_ptr<RdKafka::Producer> client = offsetWatcher(broker.bootstraps());
        QTemporaryDir dir(benchRoot() + "/kafka-bench-XXXXXX");
        const QString path = dir.filePath(QStringLiteral("cache.sqlite3.db"));
        if (broker.bootstraps().isEmpty() || !client || !fillStore(path, topic, stored)) {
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

        kafka.send(topic, QByteArray("after the outage"));
        kafka.wakeUp();
        bool ok = waitForCount(client.get(), topic.toStdString(), stored + 1, 600000);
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
        if (!ok)
            state.SkipWithError("the store did not empty");
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MB"] = growthMb;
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
