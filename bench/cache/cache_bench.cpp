// Resend store: storing 10,000 frames of 200 bytes and taking them back, on a
// real file (in the working directory, or under OVAK_BENCH_DIR).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "share/cache.h"

namespace {

const int kFrames = 10000;
const int kFrameSize = 200;

QString benchRoot()
{
    const QByteArray dir = qgetenv("OVAK_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

QList<QByteArray> makeFrames(int count)
{
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << QByteArray(kFrameSize, char('a' + i % 26));
    return frames;
}

// Runs timed() on a fresh store in a folder of its own for each iteration;
// creating the store, prepare() and closing the store are not timed.
template <typename Prepare, typename Timed>
void onFreshStore(benchmark::State &state, Prepare prepare, Timed timed)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir(benchRoot() + "/cache-bench-XXXXXX");
        {
            Cache cache(dir.filePath("cache.db"));
            prepare(cache);
            state.ResumeTiming();
            timed(cache);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void nothing(Cache &) {}

// One committed row per call, as a single failed write stores it.
void BM_StoreEach(benchmark::State &state)
{
    const QList<QByteArray> frames = makeFrames(kFrames);
    onFreshStore(state, nothing, [&](Cache &cache) {
        for (const QByteArray &f : frames)
            cache.store(1, f);
    });
}

// The frames of one pass in one transaction; range(0) frames per pass.
void BM_StoreBurst(benchmark::State &state)
{
    const int perPass = int(state.range(0));
    const QList<QByteArray> frames = makeFrames(kFrames);
    onFreshStore(state, nothing, [&](Cache &cache) {
        for (int i = 0; i < kFrames; i += perPass)
            cache.store(1, frames.mid(i, perPass));
    });
}

// Taking every frame back out, each deleted once written.
void BM_Take(benchmark::State &state)
{
    const QList<QByteArray> frames = makeFrames(kFrames);
    onFreshStore(
        state, [&](Cache &cache) { cache.store(1, frames); },
        [&](Cache &cache) {
            qint64 bytes = 0;
            const int n = cache.take(1, [&bytes](const QByteArray &d) {
                bytes += d.size();
                return true;
            });
            if (n != kFrames)
                state.SkipWithError("not every frame came back");
            benchmark::DoNotOptimize(bytes);
        });
}

} // namespace

BENCHMARK(BM_StoreEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StoreBurst)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Take)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
