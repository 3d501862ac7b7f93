// Audit log throughput: AuditManager (tail, parse, group, one trivial filter)
// against a bare loop that feeds the same bytes to libauparse and walks every
// field of every record.
#include "daemon/frame/auditmanager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <auparse.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kRecords = 200000;

// kRecords records in groups: an execve event (SYSCALL, EXECVE, CWD, PATH,
// PATH, PROCTITLE, EOE) and three single USER_* records, Debian's enriched
// format. Time stamps lie in the past, as in a log read after the fact.
struct Log
{
    QByteArray bytes;
    int events = 0;
    long delivered = 0; // records the parser hands out (EOE lines end an event, not delivered)
};

const Log &syntheticLog()
{
    static Log log = [] {
        Log l;
        const char gs = '\x1d';
        quint64 serial = 1000;
        qint64 sec = 1765540000;
        int records = 0;
        QByteArray out;
        out.reserve(80 * 1024 * 1024);
        while (records < kRecords) {
            const QByteArray ts = "msg=audit(" + QByteArray::number(sec) + ".123:" + QByteArray::number(serial) + "): ";
            const QByteArray pid = QByteArray::number(2000 + serial % 30000);
            out += "type=SYSCALL " + ts +
                   "arch=c000003e syscall=59 success=yes exit=0 a0=55d0c2a3b6f0 a1=55d0c2a3b750 a2=55d0c2a3b7a0 "
                   "a3=8 items=2 ppid=1210 pid=" + pid +
                   " auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 "
                   "tty=pts1 ses=7 comm=\"ls\" exe=\"/usr/bin/ls\" subj=unconfined key=\"HOST_CMD_CALL\"" + gs +
                   "ARCH=x86_64 SYSCALL=execve AUID=\"alice\" UID=\"alice\" GID=\"alice\" EUID=\"alice\" "
                   "SUID=\"alice\" FSUID=\"alice\" EGID=\"alice\" SGID=\"alice\" FSGID=\"alice\"\n";
            out += "type=EXECVE " + ts + "argc=3 a0=\"ls\" a1=\"-l\" a2=\"/etc\"\n";
            out += "type=CWD " + ts + "cwd=\"/home/alice\"\n";
            out += "type=PATH " + ts +
                   "item=0 name=\"/usr/bin/ls\" inode=1050122 dev=fe:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 "
                   "nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0" + gs +
                   "OUID=\"root\" OGID=\"root\"\n";
            out += "type=PATH " + ts +
                   "item=1 name=\"/lib64/ld-linux-x86-64.so.2\" inode=1049170 dev=fe:01 mode=0100755 ouid=0 "
                   "ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0" + gs +
                   "OUID=\"root\" OGID=\"root\"\n";
            out += "type=PROCTITLE " + ts + "proctitle=6C73002D6C002F657463\n";
            out += "type=EOE " + ts + "\n";
            records += 7;
            l.delivered += 6;
            ++serial;
            ++l.events;
            for (const char *t : {"USER_ACCT", "USER_START", "USER_END"}) {
                if (records >= kRecords)
                    break;
                const QByteArray ts2 =
                    "msg=audit(" + QByteArray::number(sec) + ".456:" + QByteArray::number(serial) + "): ";
                out += QByteArray("type=") + t + " " + ts2 + "pid=" + pid +
                       " uid=0 auid=1000 ses=7 subj=unconfined msg='op=PAM:session_open "
                       "grantors=pam_loginuid,pam_keyinit,pam_limits,pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
                       "hostname=10.0.0.9 addr=10.0.0.9 terminal=ssh res=success'" + gs +
                       "UID=\"root\" AUID=\"alice\"\n";
                ++records;
                ++l.delivered;
                ++serial;
                ++l.events;
            }
            ++sec;
        }
        l.bytes = out;
        return l;
    }();
    return log;
}

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Counts what it is offered; at the last event it notes the processor time
// the service thread has used so far.
class Counter : public Filter
{
public:
    explicit Counter(long expected) : expected(expected) {}
    bool filter(void *data) override
    {
        records.fetch_add(static_cast<AuditEvent *>(data)->records.size(), std::memory_order_relaxed);
        if (events.load(std::memory_order_relaxed) + 1 == expected)
            cpu = threadCpuSeconds();
        events.fetch_add(1, std::memory_order_release);
        return false;
    }
    const long expected;
    std::atomic<long> events{0};
    std::atomic<long> records{0};
    double cpu = 0; // written before the last event is counted
};

struct Timing
{
    double wall = 0;
    double cpu = 0;
};

// The log written to a file of its own, once.
struct LogFile
{
    LogFile()
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(syntheticLog().bytes);
    }
    QTemporaryDir dir;
    QString path = dir.filePath("audit.log");
};

const LogFile &logFile()
{
    static LogFile f;
    return f;
}

qint64 readSize(const benchmark::State &state)
{
    return state.range(0) > 0 ? state.range(0) : AuditManager::kDefaultMaxReadPerPass;
}

// Seconds AuditManager takes from the moment the log has grown by the whole
// synthetic log until its filter has seen the last event, and the processor
// time its thread used.
Timing runAuditManager(qint64 maxRead, long *records)
{
    const Log &log = syntheticLog();
    QTemporaryDir dir;
    const QString path = dir.filePath("audit.log");
    QFile(path).open(QIODevice::WriteOnly);
    AuditManager am;
    am.setLogPath(path);
    am.setAuditctlPath("/bin/true");
    am.setMaxReadPerPass(maxRead);
    Counter c(log.events);
    am.registerFilter(&c);
    am.start();
    while (AuditManager::tailOffset(path) < 0)
        QThread::msleep(1);
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write(log.bytes);
    }
    const auto t0 = std::chrono::steady_clock::now();
    am.wakeUp();
    QDeadlineTimer limit(120000);
    while (c.events.load(std::memory_order_acquire) < log.events && !limit.hasExpired())
        QThread::usleep(200);
    const auto t1 = std::chrono::steady_clock::now();
    am.stop();
    am.wait();
    *records = c.records.load();
    return Timing{std::chrono::duration<double>(t1 - t0).count(), c.cpu};
}

struct BareCount
{
    long records = 0;
    long fields = 0;
    size_t bytes = 0;
};

// What any reader of the log has to do: every record, every field, its
// name, raw value and interpretation.
void bareCallback(auparse_state_t *au, auparse_cb_event_t kind, void *user)
{
    if (kind != AUPARSE_CB_EVENT_READY)
        return;
    auto *c = static_cast<BareCount *>(user);
    if (auparse_first_record(au) <= 0)
        return;
    do {
        const au_event_t *ts = auparse_get_timestamp(au);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(auparse_get_type(au));
        const char *tn = auparse_get_type_name(au);
        auparse_first_field(au);
        const char *text = auparse_get_record_text(au);
        c->bytes += (tn ? strlen(tn) : 0) + (text ? strlen(text) : 0);
        do {
            benchmark::DoNotOptimize(auparse_get_field_type(au));
            const char *n = auparse_get_field_name(au);
            const char *v = auparse_get_field_str(au);
            const char *i = auparse_interpret_field(au);
            c->bytes += (n ? strlen(n) : 0) + (v ? strlen(v) : 0) + (i ? strlen(i) : 0);
            ++c->fields;
        } while (auparse_next_field(au) > 0);
        ++c->records;
    } while (auparse_next_record(au) > 0);
}

// The same bytes fed the way AuditManager feeds them: reads of maxRead bytes
// from the file, whole lines only, events aged once the end is reached.
Timing runBare(qint64 maxRead, long *records)
{
    std::vector<char> buf(static_cast<size_t>(maxRead));
    const QByteArray path = QFile::encodeName(logFile().path);
    const double c0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    BareCount c;
    auparse_state_t *au = auparse_init(AUSOURCE_FEED, nullptr);
    auparse_add_callback(au, bareCallback, &c, nullptr);
    int fd = ::open(path.constData(), O_RDONLY);
    off_t pos = 0;
    ssize_t n;
    while ((n = ::pread(fd, buf.data(), buf.size(), pos)) > 0) {
        const void *nl = memrchr(buf.data(), '\n', size_t(n));
        const size_t whole = nl ? size_t(static_cast<const char *>(nl) - buf.data()) + 1 : size_t(n);
        auparse_feed(au, buf.data(), whole);
        pos += off_t(whole);
    }
    ::close(fd);
    auparse_feed_age_events(au);
    auparse_flush_feed(au);
    auparse_destroy(au);
    const auto t1 = std::chrono::steady_clock::now();
    *records = c.records;
    return Timing{std::chrono::duration<double>(t1 - t0).count(), threadCpuSeconds() - c0};
}

void BM_BareAuparse(benchmark::State &state)
{
    const Log &log = syntheticLog();
    for (auto _ : state) {
        long records = 0;
        state.SetIterationTime(runBare(readSize(state), &records).wall);
        if (records != log.delivered)
            state.SkipWithError(("bare loop counted " + std::to_string(records)).c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["records/s"] = benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

// Each iteration also runs the bare loop right before, so that the ratio of
// the two rates is taken under the same machine load: vs_bare from elapsed
// time, vs_bare_cpu from the processor time of the reading thread (steadier
// on a busy machine).
void BM_AuditManager(benchmark::State &state)
{
    const Log &log = syntheticLog();
    Timing bare, managed;
    for (auto _ : state) {
        long bareRecords = 0, records = 0;
        const Timing b = runBare(readSize(state), &bareRecords);
        const Timing m = runAuditManager(readSize(state), &records);
        bare.wall += b.wall;
        bare.cpu += b.cpu;
        managed.wall += m.wall;
        managed.cpu += m.cpu;
        state.SetIterationTime(m.wall);
        if (records != log.delivered || bareRecords != log.delivered)
            state.SkipWithError(("records " + std::to_string(records) + ", bare " + std::to_string(bareRecords)).c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["records/s"] = benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    state.counters["bare_records/s"] = double(state.iterations()) * kRecords / bare.wall;
    state.counters["vs_bare"] = bare.wall / managed.wall;
    state.counters["vs_bare_cpu"] = bare.cpu / managed.cpu;
}

} // namespace

BENCHMARK(BM_BareAuparse)->Arg(0)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AuditManager)->Arg(0)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
