// Reading a white-list rule text: IpWhiteList::addRules of lists up to the
// bound of 65,536 addresses, seconds per list. The controller reads the list
// at every reload and forwards nothing meanwhile, so the longest list must
// go in well under a second (goal: at most 1 s each):
//  - OneAddress/N: N lines for one address, N - 1 single ports (the odd
//    ones, then the even ones) and then one range covering them all;
//  - Interleaved/N: the same, but the single ports alternate between a low
//    and a high half of the port space;
//  - DistinctAddresses/N: N lines, each a single port of its own address.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QStringList>

#include "daemon/filter/ipwhitelist.h"

namespace {

const QString kKey = QStringLiteral("tcp-10.0.0.1");

// lines - 1 single ports of 10.0.0.1, the i-th line's port portOf(i), then
// one range covering them all.
template <typename PortOf>
QString oneAddress(int lines, PortOf portOf)
{
    QStringList out;
    out.reserve(lines);
    for (int i = 0; i < lines - 1; ++i)
        out << QStringLiteral("tcp,10.0.0.1,%1").arg(portOf(i));
    out << QStringLiteral("tcp,10.0.0.1,1-65535");
    return out.join(QLatin1Char('\n'));
}

QString distinctAddresses(int lines)
{
    QStringList out;
    out.reserve(lines);
    for (int i = 0; i < lines; ++i)
        out << QStringLiteral("tcp,10.0.%1.%2,22").arg(i >> 8 & 0xFF).arg(i & 0xFF);
    return out.join(QLatin1Char('\n'));
}

// One list read per iteration, with a look at the outcome so a fast wrong
// answer cannot pass for a fast right one.
template <typename Check>
void readList(benchmark::State &state, const QString &text, Check check)
{
    for (auto _ : state) {
        IpWhiteList w;
        w.addRules(text);
        if (!check(w)) {
            state.SkipWithError("unexpected rules");
            break;
        }
    }
    state.counters["lines"] = double(state.range(0));
}

// Ports 1 to 65535 allowed, whatever ranges inside it the list keeps.
bool oneRange(const IpWhiteList &w)
{
    const QList<PortRange> ports = w.rules.value(kKey).ports;
    bool covering = false;
    for (const PortRange &r : ports) {
        if (r.from < 1)
            return false;
        covering = covering || (r.from == 1 && r.to == 65535);
    }
    return w.rules.size() == 1 && covering;
}

void BM_OneAddress(benchmark::State &state)
{
    // The odd ports, then the even ones.
    const auto port = [](int i) { return i < 32768 ? 1 + 2 * i : 2 * (i - 32768 + 1); };
    readList(state, oneAddress(int(state.range(0)), port), oneRange);
}
BENCHMARK(BM_OneAddress)->Arg(4001)->Arg(8001)->Arg(16001)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_Interleaved(benchmark::State &state)
{
    // Odd ports from 1 and from 40001 by turns.
    const auto port = [](int i) { return (i % 2 == 0 ? 1 : 40001) + 2 * (i / 2); };
    readList(state, oneAddress(int(state.range(0)), port), oneRange);
}
BENCHMARK(BM_Interleaved)->Arg(4001)->Arg(8001)->Unit(benchmark::kMillisecond);

void BM_DistinctAddresses(benchmark::State &state)
{
    const int lines = int(state.range(0));
    readList(state, distinctAddresses(lines), [lines](const IpWhiteList &w) { return w.rules.size() == lines; });
}
BENCHMARK(BM_DistinctAddresses)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
