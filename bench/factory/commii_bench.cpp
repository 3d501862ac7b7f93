// Device link throughput on loopback: 200-byte report frames queued on
// CommII one by one (as the controller does) and read by a plain socket on
// the other side, and the resend of 100,000 stored frames after an outage
// (frames/s and the time until the store is empty). The resend after a long
// outage, 1,000,000 stored frames, also reports how much the process's peak
// resident memory grew while it ran (VmHWM, reset before the resend). The
// store lives in a temporary folder under the working directory (or
// OVAK_BENCH_DIR).
//
// Each frame carries its row number; the device cuts the stream into frames
// and counts the distinct numbers, so a run is done when every row has
// arrived, and a row that came twice never stands in for one that did not.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/factory/commii.h"
#include "daemon/factory/framereader.h"
#include "daemon/factory/messageii.h"
#include "share/cache.h"
#include "share/setting.h"

namespace {

const int kFrameSize = 200;

QString benchRoot()
{
    const QByteArray dir = qgetenv("OVAK_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// A report frame whose payload is its row number, padded with 'r'.
QByteArray reportFrame(int n)
{
    ReportDataMessage m;
    m.data = QByteArray::number(n).leftJustified(kFrameSize - Message::kFrameOverhead, 'r');
    return m.toByteArray();
}

// The row number a frame of reportFrame() carries; -1 for any other frame.
int rowOf(const QByteArray &frame)
{
    qint64 n = -1;
    for (int i = Message::kHeadSize; i < frame.size() - 2; ++i) {
        const char c = frame.at(i);
        if (c < '0' || c > '9')
            break;
        n = (n < 0 ? 0 : n * 10) + (c - '0');
        if (n > INT_MAX)
            return -1;
    }
    return int(n);
}

// The device: accepts one connection after another, cuts what arrives into
// frames and counts the distinct rows 0 to rows - 1 among them.
class Reader
{
public:
    explicit Reader(int rows) : seen(size_t(rows), false)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::listen(listener, 4);
        socklen_t len = sizeof sa;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread = std::thread([this] { run(); });
    }
    ~Reader()
    {
        done = true;
        thread.join();
        ::close(listener);
    }
    bool waitConnected(int ms)
    {
        QDeadlineTimer t(ms);
        while (!connected.load() && !t.hasExpired())
            QThread::usleep(200);
        return connected.load();
    }
    // Every row has arrived (within ms).
    bool waitRows(int ms)
    {
        QDeadlineTimer t(ms);
        while (distinct.load() < int(seen.size()) && !t.hasExpired())
            QThread::usleep(100);
        return distinct.load() >= int(seen.size());
    }

    quint16 port = 0;
    std::atomic<int> distinct{0};    // rows arrived at least once
    std::atomic<int> duplicates{0};  // arrivals of a row that had come before
    std::atomic<int> strangers{0};   // frames without a row of this run
    std::atomic_bool connected{false};

private:
    void run()
    {
        int conn = -1;
        FrameReader frames;
        QByteArray frame;
        char buf[256 * 1024];
        while (!done.load()) {
            pollfd p{conn < 0 ? listener : conn, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (conn < 0) {
                conn = ::accept(listener, nullptr, nullptr);
                connected = conn >= 0;
                frames.clear();  // a new connection is a new stream
                continue;
            }
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(conn);
                conn = -1;
                continue;
            }
            frames.append(buf, int(n), 0);
            for (;;) {
                const FrameReader::Result r = frames.next(&frame);
                if (r == FrameReader::Result::NeedMore)
                    break;
                if (r == FrameReader::Result::Frame)
                    count(rowOf(frame));
            }
        }
        if (conn >= 0)
            ::close(conn);
    }

    void count(int row)
    {
        if (row < 0 || size_t(row) >= seen.size()) {
            ++strangers;
        } else if (seen[size_t(row)]) {
            ++duplicates;
        } else {
            seen[size_t(row)] = true;
            ++distinct;
        }
    }

    std::vector<bool> seen;  // the reader thread's alone
    int listener = -1;
    std::atomic_bool done{false};
    std::thread thread;
};

// A link configured for the reader's port, without the pauses meant for a
// refused device.
std::unique_ptr<CommII> makeLink(const QTemporaryDir &dir, quint16 port, const QString &store)
{
    const QString ini = dir.filePath(QStringLiteral("OvakCfg.ini"));
    QFile f(ini);
    f.open(QIODevice::WriteOnly);
    f.write("[General]\nmode=1\n[mode_ii]\ncomm_comm0_ip=127.0.0.1\ncomm_comm0_port=" + QByteArray::number(port) +
            "\n");
    f.close();
    Setting::releaseInstance();
    Setting::getInstance()->setFilename(ini);
    Setting::getInstance()->reload();
    auto link = std::make_unique<CommII>();
    CommII::Timing t;
    t.attemptWaitMs = 0;
    link->setTiming(t);
    link->setStorePath(store);
    return link;
}

void stopLink(std::unique_ptr<CommII> &link)
{
    link->stop();
    link->wait();
    link.reset();
}

int storedCount(const QString &path)
{
    int count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("select count(*) from comm_ii_cache")) && q.next())
                count = q.value(0).toInt();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-count"));
    return count;
}

// range(0) frames queued one by one and read on the other side.
void BM_LiveFrames(benchmark::State &state)
{
    const int count = int(state.range(0));
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << reportFrame(i);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir(benchRoot() + "/commii-bench-XXXXXX");
        Reader reader(count);
        auto link = makeLink(dir, reader.port, dir.filePath(QStringLiteral("store.db")));
        link->start();
        if (!reader.waitConnected(10000)) {
            state.SkipWithError("no connection");
            stopLink(link);
            break;
        }
        state.ResumeTiming();
        for (const QByteArray &f : frames)
            link->send(f);
        const bool all = reader.waitRows(60000);
        state.PauseTiming();
        if (!all || reader.strangers.load() > 0)
            state.SkipWithError("not every row arrived, or a frame came damaged");
        stopLink(link);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * kFrameSize);
}

// range(0) stored frames resent once the device answers: frames/s, and the
// time from the connection until the store is empty.
void BM_ResendStored(benchmark::State &state)
{
    const int count = int(state.range(0));
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << reportFrame(i);
    double emptyMs = 0;
    qint64 duplicates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir(benchRoot() + "/commii-bench-XXXXXX");
        const QString store = dir.filePath(QStringLiteral("store.db"));
        {
            Cache cache(store);
            cache.store(0, frames);
        }
        Reader reader(count);
        auto link = makeLink(dir, reader.port, store);
        link->start();
        if (!reader.waitConnected(10000)) {
            state.SkipWithError("no connection");
            stopLink(link);
            break;
        }
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        const bool all = reader.waitRows(120000);
        state.PauseTiming();
        QDeadlineTimer limit(120000);
        while (storedCount(store) != 0 && !limit.hasExpired())
            QThread::msleep(5);
        emptyMs += clock.elapsed();
        duplicates += reader.duplicates.load();
        if (!all || reader.strangers.load() > 0 || storedCount(store) != 0)
            state.SkipWithError("not every row arrived, a frame came damaged, or the store was not emptied");
        stopLink(link);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["ms_until_store_empty"] = emptyMs / double(qMax<qint64>(state.iterations(), 1));
    state.counters["duplicate_rows"] = double(duplicates);
}

// Peak resident memory of the process in kB (VmHWM); -1 when unknown.
qint64 peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak over from the current resident size.
bool resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// range(0) stored frames resent after a long outage: rows/s until the last
// one arrived, and the growth of the peak resident memory meanwhile.
void BM_ResendAfterLongOutage(benchmark::State &state)
{
    const int count = int(state.range(0));
    const int chunk = 50000;  // stored a chunk at a time: the frames never sit in memory whole
    double rowsPerSecond = 0, growthMb = 0;
    qint64 duplicates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir(benchRoot() + "/commii-bench-XXXXXX");
        const QString store = dir.filePath(QStringLiteral("store.db"));
        {
            Cache cache(store);
            for (int from = 0; from < count; from += chunk) {
                QList<QByteArray> frames;
                for (int i = from; i < qMin(count, from + chunk); ++i)
                    frames << reportFrame(i);
                cache.store(0, frames);
            }
        }
        Reader reader(count);
        auto link = makeLink(dir, reader.port, store);
        if (!resetPeakRss()) {
            state.SkipWithError("cannot reset the peak resident size");
            break;
        }
        const qint64 before = peakRssKb();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        link->start();
        const bool all = reader.waitRows(600000);
        const qint64 ms = qMax<qint64>(clock.elapsed(), 1);
        state.PauseTiming();
        QDeadlineTimer limit(120000);
        while (storedCount(store) != 0 && !limit.hasExpired())
            QThread::msleep(20);
        const qint64 after = peakRssKb();
        if (!all || reader.strangers.load() > 0 || storedCount(store) != 0)
            state.SkipWithError("not every row arrived, a frame came damaged, or the store was not emptied");
        duplicates += reader.duplicates.load();
        rowsPerSecond += count * 1000.0 / double(ms);
        growthMb += double(after - before) / 1024.0;
        stopLink(link);
        state.ResumeTiming();
    }
    const double n = double(qMax<qint64>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["rows_per_s"] = rowsPerSecond / n;
    state.counters["peak_rss_growth_MB"] = growthMb / n;
    state.counters["duplicate_rows"] = double(duplicates);
}

} // namespace

BENCHMARK(BM_LiveFrames)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResendStored)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResendAfterLongOutage)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
