// Service loop, record queues, filter dispatch, audit event values and the
// periodic-check loop.
#include "daemon/frame/auditevent.h"
#include "daemon/frame/baseservice.h"
#include "daemon/frame/cachedata.h"
#include "daemon/frame/filtermanager.h"
#include "daemon/loopevent/loopevent.h"
#include "testutil.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Records its hooks; do_run can be made to block on a semaphore (busy pass)
// before it waits.
class Probe : public BaseService
{
public:
    Probe() : BaseService(QStringLiteral("probe")) {}
    // Stops and joins the thread before the members it touches (log, semaphores, counters) are
    // destroyed, since do_run and do_reload may still be running when the test scope ends.
    ~Probe() override
    {
        stop();
        wait();
    }

    // Returns a copy taken under the lock, so the test thread can read while the service thread
    // appends.
    QStringList log() const
    {
        QMutexLocker l(&logMutex);
        return entries;
    }
    int count(const QString &what) const { return log().count(what); }

    // Each blocking call decrements its counter, so only the first N passes block; once it is zero
    // the hook goes straight on.
    std::atomic<int> blockRunPasses{0};    // passes that block in do_run before waiting
    std::atomic<int> blockReloadPasses{0}; // do_reload calls that block
    // The test releases a gate to let a blocked hook continue; the thread releases the matching
    // "Entered" semaphore first, so the test knows the hook has reached its block.
    QSemaphore runGate, reloadGate;
    QSemaphore runEntered, reloadEntered;
    // Passed to waitFor on every pass; the tests treat the default ULONG_MAX as a wait without
    // time-out.
    std::atomic<unsigned long> waitMs{ULONG_MAX};

protected:
    void add(const QString &s)
    {
        QMutexLocker l(&logMutex);
        entries << s;
    }
    void do_reload() override
    {
        add(QStringLiteral("reload"));
        if (blockReloadPasses.load() > 0) {
            --blockReloadPasses;
            reloadEntered.release();
            reloadGate.acquire();
        }
    }
    // Logs "run" before any block and "woke" only after waitFor returns, so the log shows where
    // each wake-up landed.
    void do_run() override
    {
        add(QStringLiteral("run"));
        if (blockRunPasses.load() > 0) {
            --blockRunPasses;
            runEntered.release();
            runGate.acquire();
        }
        waitFor(waitMs.load());
        add(QStringLiteral("woke"));
    }
    void do_stop() override { add(QStringLiteral("stop")); }

private:
    mutable QMutex logMutex;
    QStringList entries;
};

} // namespace

TEST(BaseService, HookOrderAndStopEndsEndlessWait)
{
    Probe p;
    p.start();
    // A fresh start logs exactly "reload" then "run" before the thread sleeps.
    ASSERT_TRUE(testutil::waitUntil([&] { return p.log().size() == 2; }));
    EXPECT_EQ(p.log(), (QStringList{"reload", "run"}));

    // reload while the thread sleeps without a time-out: the wait ends and
    // the next pass reloads before it runs.
    p.reload();
    // Trace: the wake-up logs "woke" (3), then the next pass logs "reload" (4) and "run" (5).
    ASSERT_TRUE(testutil::waitUntil([&] { return p.log().size() == 5; }));
    EXPECT_EQ(p.log().join(',').toStdString(), "reload,run,woke,reload,run");

    p.stop();
    ASSERT_TRUE(p.wait(5000)) << "stop did not end a wait without time-out";
    // Entries 5 and 6: the stop wakes the wait ("woke"), then do_stop runs; nothing follows, so
    // the loop ended.
    EXPECT_EQ(p.log().mid(5), (QStringList{"woke", "stop"}));

    // A finished service can be started again; the loop begins with a reload.
    p.start();
    // Restart adds "reload" and "run" after the 7 earlier entries, so indexes 7 and 8.
    ASSERT_TRUE(testutil::waitUntil([&] { return p.log().size() == 9; }));
    EXPECT_EQ(p.log().mid(7), (QStringList{"reload", "run"}));
}

TEST(BaseService, WakeUpDuringBusyPassIsNotLost)
{
    struct Case {
        const char *name;
        std::function<void(Probe &)> poke;
        QStringList tail; // log after the busy pass is released
    };
    const Case cases[] = {
        {"stop", [](Probe &p) { p.stop(); }, {"woke", "stop"}},
        {"reload", [](Probe &p) { p.reload(); }, {"woke", "reload", "run"}},
        {"wakeUp", [](Probe &p) { p.wakeUp(); }, {"woke", "run"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        // Makes the first do_run block on runGate, so the poke arrives while the thread is busy
        // and not yet in waitFor.
        p.blockRunPasses = 1;
        p.start();
        ASSERT_TRUE(p.runEntered.tryAcquire(1, 5000));
        c.poke(p); // the thread is busy, not waiting
        p.runGate.release();
        // The first two entries are the initial "reload" and "run"; the tail must follow them, so
        // a poke made before waitFor still ends the next wait.
        ASSERT_TRUE(testutil::waitUntil([&] { return p.log().size() >= 2 + c.tail.size(); }))
            << p.log().join(',').toStdString();
        EXPECT_EQ(p.log().mid(2, c.tail.size()), c.tail);
    }
}

TEST(BaseService, OwnWakeUpKeepsItsPause)
{
    // A service that asks for its own reload still waits its full pause.
    class SelfReload : public BaseService
    {
    public:
        SelfReload() : BaseService(QStringLiteral("self")) {}
        std::atomic<qint64> waitedMs{-1};
        std::atomic<int> reloads{0};

    protected:
        void do_reload() override { ++reloads; }
        void do_run() override
        {
            // First pass only: it asks for its own reload, then times a 300 ms wait; the
            // expectation below requires at least 250 ms of it, so the self-made request must not
            // cut the pause short.
            if (waitedMs.load() < 0) {
                reload();
                QElapsedTimer t;
                t.start();
                waitFor(300);
                waitedMs = t.elapsed();
            } else {
                // Later passes wait without time-out, so only a wake-up from outside ends them.
                waitFor(ULONG_MAX);
            }
        }
    } s;
    s.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return s.waitedMs.load() >= 0; }));
    EXPECT_GE(s.waitedMs.load(), 250);
    // Two reloads: the one that starts the loop and the one asked during the first pass, run after
    // its pause.
    ASSERT_TRUE(testutil::waitUntil([&] { return s.reloads.load() == 2; }));
    s.stop();
    ASSERT_TRUE(s.wait(5000));
}

// A reload asked while do_reload runs (a signal, a changed setting) is not
// lost: one more reload follows, however many were asked meanwhile.
TEST(BaseService, ReloadAskedDuringReloadRunsOneMore)
{
    Probe p;
    // The first do_reload blocks on reloadGate, holding the thread inside the reload.
    p.blockReloadPasses = 1;
    p.start();
    ASSERT_TRUE(p.reloadEntered.tryAcquire(1, 5000));
    // Both requests come from another thread and are joined before the gate opens, so both are
    // pending when do_reload finishes.
    std::thread asker([&] {
        p.reload();
        p.reload();
    });
    asker.join();
    p.reloadGate.release();
    ASSERT_TRUE(testutil::waitUntil([&] { return p.count("run") == 2; })) << p.log().join(',').toStdString();
    // Gives time for any extra reload to show up before the exact log is compared.
    QThread::msleep(100);
    // Trace: first reload and run, the pending requests wake the wait ("woke"), and the two
    // requests collapse into a single "reload,run".
    EXPECT_EQ(p.log().join(',').toStdString(), "reload,run,woke,reload,run");
    p.stop();
    ASSERT_TRUE(p.wait(5000));
}

// A reload that do_reload asks of itself (a transport whose set-up failed)
// is the running one: do_run follows, not a second reload at once, so the
// service keeps its pace and its pass.
TEST(BaseService, ReloadAskedByItsOwnReloadIsAbsorbed)
{
    class SelfAsking : public BaseService
    {
    public:
        SelfAsking() : BaseService(QStringLiteral("self-asking")) {}
        std::atomic<int> reloads{0}, runs{0};

    protected:
        void do_reload() override
        {
            ++reloads;
            reload();
        }
        void do_run() override
        {
            ++runs;
            waitFor(ULONG_MAX);
        }
    } s;
    s.start();
    // The reload that do_reload asks of itself must not be followed by another reload before
    // do_run.
    ASSERT_TRUE(testutil::waitUntil([&] { return s.runs.load() == 1; }));
    QThread::msleep(100);
    EXPECT_EQ(s.reloads.load(), 1);
    EXPECT_EQ(s.runs.load(), 1);
    // One from outside still reloads once.
    s.reload();
    ASSERT_TRUE(testutil::waitUntil([&] { return s.runs.load() == 2; }));
    EXPECT_EQ(s.reloads.load(), 2);
    s.stop();
    ASSERT_TRUE(s.wait(5000));
}

TEST(CacheData, FetchTakesEverythingInOrder)
{
    CacheData q;
    EXPECT_TRUE(q.isEmpty());
    EXPECT_TRUE(q.fetch().isEmpty());
    q.store("a");
    q.store("b");
    q.store("c");
    EXPECT_FALSE(q.isEmpty());
    // fetch drains the whole queue in store order and leaves it empty.
    EXPECT_EQ(q.fetch(), (QList<QByteArray>{"a", "b", "c"}));
    EXPECT_TRUE(q.fetch().isEmpty());
    EXPECT_TRUE(q.isEmpty());
}

TEST(CacheData, ConcurrentStoreAndFetchLoseNothing)
{
    CacheData q;
    const int n = 20000;
    // The producer stores while the consumer drains concurrently; order and count are checked
    // below, so no element may be lost, duplicated or reordered across fetches.
    std::thread producer([&] {
        for (int i = 0; i < n; ++i)
            q.store(QByteArray::number(i));
    });
    QList<QByteArray> got;
    while (got.size() < n) {
        got += q.fetch();
        std::this_thread::yield();
    }
    producer.join();
    // The loop stops at n, so this last fetch must add nothing for the size check to hold.
    got += q.fetch();
    ASSERT_EQ(got.size(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got.at(i), QByteArray::number(i));
}

namespace {
class CountingFilter : public Filter
{
public:
    // setInterval sets how often the manager actually calls filter; filter records the int that
    // data points to and returns accept.
    explicit CountingFilter(bool accept = true, quint64 interval = 1) : accept(accept) { setInterval(interval); }
    bool filter(void *data) override
    {
        calls.append(*static_cast<int *>(data));
        return accept;
    }
    bool accept;
    QList<int> calls; // event numbers it was called with
};
} // namespace

TEST(FilterManager, IntervalsCountEachFilterOwnVisits)
{
    struct Case {
        const char *name;
        QList<quint64> intervals;
        QList<QList<int>> expected; // event numbers (0-based) each filter sees
    };
    // Each case sends events 0 to 24.
    const QList<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const Case cases[] = {
        {"interval 10 alone", {10}, {{0, 10, 20}}},
        {"interval 10 first of two", {10, 1}, {{0, 10, 20}, all}},
        {"interval 10 second of two", {1, 10}, {all, {0, 10, 20}}},
        {"interval 10 third of three", {1, 1, 10}, {all, all, {0, 10, 20}}},
        {"interval 3000", {3000}, {{0}}},
        {"interval 0 never", {0, 1}, {{}, all}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterManager m;
        std::vector<std::unique_ptr<CountingFilter>> fs;
        for (quint64 iv : c.intervals) {
            // Filters that reject, so every case sees all calls regardless of earlier results.
            fs.emplace_back(new CountingFilter(false, iv));
            m.registerFilter(fs.back().get());
        }
        for (int ev = 0; ev < 25; ++ev)
            m.filter(&ev);
        for (size_t i = 0; i < fs.size(); ++i)
            EXPECT_EQ(fs[i]->calls, c.expected.at(int(i))) << "filter " << i;
        // Visits count every filter for every event, skipped or not: for intervals {10, 1} that is
        // 25 × 2 = 50, though the first filter is called only 3 times.
        EXPECT_EQ(m.visitCount(), quint64(25 * c.intervals.size()));
    }
}

TEST(FilterManager, RegistrationAndResults)
{
    FilterManager m;
    int ev = 1;
    EXPECT_FALSE(m.filter(&ev)); // no filters
    CountingFilter yes(true), no(false);
    // A null filter and a second registration of the same one are both ignored, leaving a count of
    // 1.
    m.registerFilter(nullptr);
    m.registerFilter(&yes);
    m.registerFilter(&yes);
    EXPECT_EQ(m.filterCount(), 1);
    // A null event visits no filter and counts no visit.
    EXPECT_FALSE(m.filter(nullptr));
    EXPECT_EQ(m.visitCount(), 0u);
    m.registerFilter(&no);
    // Every filter is visited; one acceptance makes the result true.
    EXPECT_TRUE(m.filter(&ev));
    EXPECT_EQ(yes.calls.size(), 1);
    EXPECT_EQ(no.calls.size(), 1);
    m.unregisterFilter(&yes);
    EXPECT_FALSE(m.filter(&ev));
    m.unregisterFilter(&yes); // unknown: ignored
    EXPECT_EQ(m.filterCount(), 1);
    // Null here removes every remaining filter, dropping the count from 1 to 0.
    m.unregisterFilter(nullptr);
    EXPECT_EQ(m.filterCount(), 0);
    EXPECT_FALSE(m.filter(&ev));
    // Three visits: yes and no for the first event, then only no; the last call had no filters.
    EXPECT_EQ(m.visitCount(), 3u);
}

TEST(AuditEvent, FieldsAndTime)
{
    AuditRecord r;
    AuditField f;
    f.type = 1;
    f.name = "uid";
    f.value = "0";
    f.interp = "root";
    r.addField(f);
    f.value = "1000";
    f.interp = "alice";
    // A field with a name already present replaces the old one, so the record keeps one "uid" with
    // value 1000.
    r.addField(f);
    EXPECT_EQ(r.fields.size(), 1);
    EXPECT_EQ(r.field("uid").value, "1000");
    // Lookup is case-sensitive and does not add: a missing name yields an empty field with type
    // -1, and the size stays 1.
    const AuditField missing = r.field("UID");
    EXPECT_EQ(missing.type, -1);
    EXPECT_TRUE(missing.name.isEmpty() && missing.value.isEmpty() && missing.interp.isEmpty());
    EXPECT_EQ(r.fields.size(), 1);

    r.sec = 1765540000;
    r.milli = 999;
    // timeString formats only whole seconds in local time; milli does not change it, as the two
    // checks with 999 and 0 show.
    const QString expected = QDateTime::fromSecsSinceEpoch(r.sec).toString("yyyy-MM-dd hh:mm:ss");
    EXPECT_EQ(r.timeString(), expected);
    r.milli = 0;
    EXPECT_EQ(r.timeString(), expected);

    AuditEvent ev(42);
    for (int t : {1300, 1307, 1302}) {
        AuditRecord x;
        x.type = t;
        ev.append(x);
    }
    ASSERT_EQ(ev.records.size(), 3);
    EXPECT_EQ(ev.records[0].type, 1300);
    EXPECT_EQ(ev.records[2].type, 1302);
    EXPECT_EQ(ev.serial, 42u);
}

namespace {
class TestEntity : public LoopEvent::Entity
{
public:
    // A period of 0 never runs; check counts runs and, when report is set, stores the run number
    // and returns true.
    explicit TestEntity(quint64 period, bool report = true) : Entity(period), report(report) {}
    bool check() override
    {
        ++runs;
        if (report)
            store(QByteArray::number(runs));
        return report;
    }
    bool report;
    int runs = 0;
};
} // namespace

TEST(LoopEvent, DueEntitiesFollowTheClock)
{
    LoopEvent loop;
    quint64 now = 100000;
    loop.setClock([&] { return now; });
    // The duplicate and the null entity added below are ignored: minute runs once per due time.
    TestEntity off(0), minute(60), quiet(1, false);
    loop.addEntity(&off);
    loop.addEntity(&minute);
    loop.addEntity(&minute);
    loop.addEntity(nullptr);
    loop.addEntity(&quiet);

    int events = 0;
    QObject::connect(&loop, &LoopEvent::event, [&] { ++events; });

    EXPECT_TRUE(loop.runDue()); // both due; one reports: one event
    EXPECT_EQ(events, 1);
    EXPECT_EQ(minute.runs, 1);
    EXPECT_EQ(quiet.runs, 1);

    // 30 s later the 60 s entity is not due, but the 1 s one is.
    now += 30;
    loop.runDue();
    EXPECT_EQ(minute.runs, 1);
    EXPECT_EQ(quiet.runs, 2);

    // Removed and added again within its period: not run before it elapsed.
    loop.removeEntity(&minute);
    loop.removeEntity(nullptr);
    EXPECT_FALSE(loop.hasEntity(&minute));
    loop.addEntity(&minute);
    now += 29;
    loop.runDue();
    EXPECT_EQ(minute.runs, 1);
    now += 1;
    loop.runDue();
    EXPECT_EQ(minute.runs, 2);

    // Clock set back by an hour: due at once, period measured from then.
    now -= 3600;
    loop.runDue();
    EXPECT_EQ(minute.runs, 3);
    now += 59;
    loop.runDue();
    EXPECT_EQ(minute.runs, 3);

    EXPECT_EQ(off.runs, 0);
    EXPECT_EQ(minute.fetch(), (QList<QByteArray>{"1", "2", "3"}));
    EXPECT_TRUE(minute.fetch().isEmpty());
    EXPECT_TRUE(quiet.fetch().isEmpty());
    // An event only on passes where an entity reported: the three minute runs; the quiet-only
    // passes signal nothing.
    EXPECT_EQ(events, 3);
}

TEST(LoopEvent, ThreadRunsEntitiesAndSignals)
{
    LoopEvent loop;
    TestEntity every(1);
    loop.addEntity(&every);
    std::atomic<int> events{0};
    // Direct connection because the signal comes from the loop's thread and no event loop runs
    // here; hence the atomic counter.
    QObject::connect(&loop, &LoopEvent::event, &loop, [&] { ++events; }, Qt::DirectConnection);
    loop.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return events.load() >= 1; }));
    loop.stop();
    ASSERT_TRUE(loop.wait(5000));
    EXPECT_FALSE(every.fetch().isEmpty());
}

TEST(BaseService, StopAndReloadReachAnOverriddenWakeUp)
{
    // A service that blocks elsewhere hooks the wake-up; stop and reload
    // given through a BaseService pointer must reach it.
    class Hooked : public BaseService
    {
    public:
        Hooked() : BaseService(QStringLiteral("hooked")) {}
        void wakeUp() override
        {
            ++wakes;
            BaseService::wakeUp();
        }
        std::atomic<int> wakes{0};
    } h;
    BaseService *base = &h;
    // Without start, both calls still go through the virtual wakeUp, giving 2.
    base->reload();
    base->stop();
    EXPECT_EQ(h.wakes.load(), 2);
}
