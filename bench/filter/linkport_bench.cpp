// The socket-table filters on one poll's table: LinkFilter::filter (cut-off
// off) and PortFilter::filter on 5,000 sockets against a white list of
// 1,000 rules. Reported as sockets per second; the filters run on every
// socket-table pass, so 1,000 rows must cost well under a millisecond.
//
// And the white list's firewall rules installed at a reload with cut-off on:
// LinkFilter::apply of one line naming N addresses (N = 1,024 and 65,536,
// the most a list may name), each address an OUTPUT and an INPUT ACCEPT
// rule, into a filter table just flushed as a reload flushes it; seconds per
// apply and rules per second. The controller forwards nothing and answers no
// request while it runs, so the whole list must go in seconds (goal: 65,536
// addresses in at most 5 s).
//
// And a socket-table pass with cut-off on behind that widest list (65,536
// addresses, 131,072 ACCEPT rules) that meets N refused connections (N = 10
// and 100), each needing a DROP rule of its own: the first pass, which
// installs their rules, and the next pass with the same connections. Each
// holds the socket-table thread, and the other filters of its source, for
// as long as it takes (goal: the first pass with 100 connections in at most
// 5 s; the next runs no iptables program). The counter iptables_runs is the
// number of iptables and iptables-restore runs of the pass, counted by
// programs first on PATH that note each run and start the real one.
//
// These change the firewall, so they run only inside a namespace of their
// own and are skipped elsewhere:
//   tests/netns/netns-run.sh tests/netns/auditctl build-bench/bench/filter/bench_linkport
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/filter/linkfilter.h"
#include "daemon/filter/portfilter.h"
#include "share/rangeparser.h"

namespace {

constexpr int kRows = 5000;

QString addr(int net, int i) { return QStringLiteral("10.%1.%2.%3").arg(net).arg((i >> 8) & 0xFF).arg(i & 0xFF); }

// 700 rule lines giving 1,000 rules: 600 single addresses (ports 22,
// 8000-8080 or 53) and 100 ranges of four addresses (port 443).
constexpr int kSingles = 600;
constexpr int kRanges = 100;
QString ruleText()
{
    QStringList lines;
    for (int j = 0; j < kSingles; ++j) {
        switch (j % 3) {
        case 0:
            lines << QStringLiteral("tcp,%1,22").arg(addr(1, j));
            break;
        case 1:
            lines << QStringLiteral("tcp,%1,8000-8080").arg(addr(1, j));
            break;
        default:
            lines << QStringLiteral("udp,%1,53").arg(addr(1, j));
            break;
        }
    }
    for (int r = 0; r < kRanges; ++r)
        lines << QStringLiteral("tcp,%1-%2,443").arg(addr(2, r * 4), addr(2, r * 4 + 3));
    return lines.join(QLatin1Char('\n'));
}

// A busy host's table: listeners, incoming and outgoing connections from
// listed and unlisted addresses, UDP sockets; about a fifth refused.
QList<LinkInfo> table()
{
    QList<LinkInfo> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        LinkInfo l;
        l.pid = QString::number(1000 + i % 300);
        l.program = QStringLiteral("prog");
        l.proto = QStringLiteral("tcp");
        l.localAddr = QStringLiteral("192.168.0.10");
        l.state = QStringLiteral("ESTABLISHED");
        switch (i % 10) {
        case 0: // listener
            l.localAddr = QStringLiteral("0.0.0.0");
            l.localPort = quint16(1000 + i % 2000);
            l.foreignAddr = QStringLiteral("0.0.0.0");
            l.state = QStringLiteral("LISTEN");
            break;
        case 1: // unconnected UDP
            l.proto = QStringLiteral("udp");
            l.localPort = quint16(5000 + i % 100);
            l.foreignAddr = QStringLiteral("0.0.0.0");
            l.state.clear();
            break;
        case 2: // loopback
            l.localPort = quint16(40000 + i % 20000);
            l.foreignAddr = QStringLiteral("127.0.0.1");
            l.foreignPort = 6379;
            break;
        case 3:
        case 4: // incoming ssh from listed addresses
            l.localPort = 22;
            l.foreignAddr = addr(1, (i / 10 * 3) % kSingles);
            l.foreignPort = quint16(30000 + i % 30000);
            break;
        case 5: // outgoing https to listed ranges
            l.localPort = quint16(40000 + i % 20000);
            l.foreignAddr = addr(2, i % (kRanges * 4));
            l.foreignPort = 443;
            break;
        case 6: // outgoing to a listed web port
            l.localPort = quint16(40000 + i % 20000);
            l.foreignAddr = addr(1, (i / 10 * 3 + 1) % kSingles);
            l.foreignPort = 8080;
            break;
        case 7:
        case 8: // refused: unlisted addresses
            l.localPort = 22;
            l.foreignAddr = addr(9, i);
            l.foreignPort = quint16(30000 + i % 30000);
            break;
        default: // refused: listed address, other port
            l.localPort = quint16(40000 + i % 20000);
            l.foreignAddr = addr(1, (i / 10 * 3) % kSingles);
            l.foreignPort = 3306;
            break;
        }
        rows.append(l);
    }
    return rows;
}

void BM_LinkFilter(benchmark::State &state)
{
    LinkFilter f;
    f.addRules(ruleText());
    QList<LinkInfo> rows = table();
    f.filter(&rows); // the first pass stores the records; later passes find them reported
    f.fetch();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.filter(&rows));
    state.SetItemsProcessed(state.iterations() * rows.size());
    state.counters["rules"] = f.whiteList.rules.size();
    state.counters["refused"] = f.reported.size();
}
BENCHMARK(BM_LinkFilter)->Unit(benchmark::kMicrosecond);

void BM_PortFilter(benchmark::State &state)
{
    qint64 now = 0;
    PortFilter f(3);
    f.setClock([&] { return now += 3; }); // every call is a pass
    f.setPortWhiteList(QStringLiteral("22,ssh\n1000-1999,low\n5000-5049,udp"));
    QList<LinkInfo> rows = table();
    f.filter(&rows);
    f.fetch();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.filter(&rows));
    state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_PortFilter)->Unit(benchmark::kMicrosecond);

bool inNamespace() { return qEnvironmentVariableIsSet("OVAK_NETNS_RUN"); }

void BM_ApplyWhiteList(benchmark::State &state)
{
    if (!inNamespace()) {
        state.SkipWithError("run through tests/netns/netns-run.sh");
        return;
    }
    const quint32 addresses = quint32(state.range(0));
    const QString line = QStringLiteral("tcp,%1-%2,1").arg(ipText(0x0A000000u), ipText(0x0A000000u + addresses - 1));
    LinkFilter f;
    f.setCommandTimeout(3600);
    for (auto _ : state) {
        f.clear();
        f.setcutoff(true);
        f.addRules(line);
        QElapsedTimer t;
        t.start();
        f.apply();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    f.clear();
    state.counters["addresses"] = addresses;
    state.counters["rules"] = benchmark::Counter(double(state.iterations()) * 2 * addresses,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyWhiteList)->Arg(1024)->Arg(65536)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The real iptables and iptables-restore behind programs first on PATH
// that note each run in a file; the old PATH comes back at the end.
class CountedIptables
{
public:
    CountedIptables() : oldPath(qgetenv("PATH"))
    {
        if (!dir.isValid())
            return;
        log = dir.filePath(QStringLiteral("runs"));
        for (const char *name : {"iptables", "iptables-restore"}) {
            const QString real = QStandardPaths::findExecutable(QLatin1String(name));
            if (real.isEmpty())
                return;
            QFile f(dir.filePath(QLatin1String(name)));
            if (!f.open(QIODevice::WriteOnly))
                return;
            f.write(QStringLiteral("#!/bin/sh\necho \"$0 $*\" >> '%1'\nexec '%2' \"$@\"\n").arg(log, real).toUtf8());
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", dir.path().toUtf8() + ':' + oldPath);
        ready = true;
    }
    ~CountedIptables() { qputenv("PATH", oldPath); }
    bool ok() const { return ready; }
    int runs() const
    {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    }

private:
    QTemporaryDir dir;
    QByteArray oldPath;
    QString log;
    bool ready = false;
};

// Refused connections, each with a DROP rule of its own: incoming to the
// local service 22 from unlisted addresses, and outgoing to their 443. The
// owner shown holds none of the sockets, so nothing is killed.
QList<LinkInfo> refusedConnections(pid_t owner, int count)
{
    QList<LinkInfo> rows;
    for (int i = 0; i < count; ++i) {
        LinkInfo l;
        l.pid = QString::number(owner);
        l.program = QStringLiteral("prog");
        l.proto = QStringLiteral("tcp");
        l.state = QStringLiteral("ESTABLISHED");
        l.localAddr = QStringLiteral("192.168.0.10");
        l.foreignAddr = addr(9, i);
        const bool incoming = i % 2 == 0;
        l.localPort = incoming ? 22 : quint16(40000 + i);
        l.foreignPort = incoming ? quint16(40000 + i) : 443;
        rows.append(l);
    }
    return rows;
}

// state.range(0): refused connections; state.range(1): 0 the first pass,
// 1 the next pass with the same connections.
void BM_CutOffPass(benchmark::State &state)
{
    if (!inNamespace()) {
        state.SkipWithError("run through tests/netns/netns-run.sh");
        return;
    }
    CountedIptables counted;
    if (!counted.ok()) {
        state.SkipWithError("no iptables or iptables-restore on PATH");
        return;
    }
    const pid_t owner = ::fork();
    if (owner == 0) {
        for (;;)
            ::pause();
    }
    if (owner < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    const int connections = int(state.range(0));
    const bool next = state.range(1) != 0;
    QList<LinkInfo> rows = refusedConnections(owner, connections);
    const QString line = QStringLiteral("tcp,%1-%2,1").arg(ipText(0x0A000000u), ipText(0x0A000000u + 65535));
    LinkFilter f;
    f.setCommandTimeout(3600);
    int runs = 0;
    bool installed = true;
    for (auto _ : state) {
        f.clear();
        f.setcutoff(true);
        f.addRules(line);
        installed = f.apply() && installed;
        if (next)
            f.filter(&rows);
        const int before = counted.runs();
        QElapsedTimer t;
        t.start();
        f.filter(&rows);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        runs += counted.runs() - before;
    }
    f.clear();
    ::kill(owner, SIGKILL); // only the child forked above
    ::waitpid(owner, nullptr, 0);
    if (!installed)
        state.SkipWithError("the white list's ACCEPT rules were not installed");
    state.counters["connections"] = connections;
    state.counters["iptables_runs"] = double(runs) / double(state.iterations());
}
BENCHMARK(BM_CutOffPass)
    ->ArgNames({"connections", "next"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
