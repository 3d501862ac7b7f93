// The platform channel against librdkafka's mock cluster:
//  - BM_PlatformPath: records queued in the controller's queues until the
//    broker has acknowledged them all (records/s);
//  - BM_DaemonIdle: the real ovak-daemon in mode NetType_I, idle for 60 s
//    against the same broker: CPU % of one core and peak RSS.
//
// The controller flushes iptables and deletes the audit rules at every
// reload, so this program runs only inside a namespace of its own:
//   tests/netns/netns-run.sh tests/netns/auditctl build-bench/bench/station/bench_station
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>
#include <unistd.h>

#include "daemon/station/station.h"
#include "share/setting.h"
#include "tests/kafka/mockcluster.h"

namespace {

// Size in bytes of each record that BM_PlatformPath queues.
const int kRecordSize = 200;

// Both benchmarks skip with an error unless OVAK_NETNS_RUN is set in the environment, because the
// controller they start touches iptables and the audit rules.
bool inNamespace() { return qEnvironmentVariableIsSet("OVAK_NETNS_RUN"); }

// Builds the controller's INI text: mode 0, a fixed local address, the given broker and the six
// topic names that Broker creates. The extra text is appended after the [mode_i] keys, so it can
// add whole sections.
QByteArray config(const QString &broker, const QByteArray &extra)
{
    return "[General]\nmode=0\nlocal_addr=10.1.2.3\n[mode_i]\ncomm_broker=" + broker.toUtf8() +
           "\ncomm_system_oper_topic=sys-oper\ncomm_system_base_topic=sys-base\ncomm_platform_oper_topic=plat-oper\n"
           "comm_platform_monitor_topic=plat-monitor\ncomm_platform_warning_topic=plat-warning\n"
           "comm_platform_base_topic=plat-base\n" +
           extra;
}

// Replaces the file's contents and returns true only when it opened and every byte was written;
// the callers here ignore the result.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// The broker's end offset of partition 0 of a topic.
int64_t brokerCount(RdKafka::Producer *client, const std::string &topic)
{
    // high starts at -1, so when the query leaves it unset the topic reads as holding nothing and
    // the wait loops keep polling.
    int64_t low = 0, high = -1;
    client->query_watermark_offsets(topic, 0, &low, &high, 5000);
    return high;
}

// One mock broker holding the six topics the config names, plus a producer client that is used
// only to read end offsets.
struct Broker
{
    kafkatest::MockCluster cluster;
    std::unique_ptr<RdKafka::Producer> client;
    Broker()
    {
        for (const char *t : {"sys-oper", "sys-base", "plat-oper", "plat-monitor", "plat-warning", "plat-base"})
            cluster.createTopic(QString::fromLatin1(t));
        std::string error;
        std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
        conf->set("bootstrap.servers", cluster.bootstraps().toStdString(), error);
        client.reset(RdKafka::Producer::create(conf.get(), error));
    }
};

void BM_PlatformPath(benchmark::State &state)
{
    if (!inNamespace()) {
        state.SkipWithError("run through tests/netns/netns-run.sh");
        return;
    }
    Broker broker;
    QTemporaryDir dir;
    writeFile(dir.filePath("OvakCfg.ini"), config(broker.cluster.bootstraps(), ""));
    // Drops the settings singleton first, so the new instance reads the file just written and not
    // the values of an earlier run.
    Setting::releaseInstance();
    Setting::getInstance()->setFilename(dir.filePath("OvakCfg.ini"));
    Setting::getInstance()->reload();

    Station station;
    station.setAuditctlPath(QStringLiteral(BENCH_FAKE_AUDITCTL));
    writeFile(dir.filePath("audit.log"), "");
    station.setAuditLogPath(dir.filePath("audit.log"));
    station.setStorePath(dir.filePath("cache.sqlite3.db"));
    station.setTtyEchoPorts(0, 0);
    station.start();
    // Until the transport delivers (its first pass follows the broker probe).
    station.pathFilter().store("warm-up");
    QDeadlineTimer ready(60000);
    while (brokerCount(broker.client.get(), "plat-warning") < 1 && !ready.hasExpired()) {
        station.onEvent();
        QThread::msleep(20);
    }

    const int count = int(state.range(0));
    QList<QByteArray> records;
    // Each record is 200 bytes of 'r' with its index written over the front; record 42, for
    // example, begins "42rrr".
    for (int i = 0; i < count; ++i) {
        QByteArray r(kRecordSize, 'r');
        const QByteArray n = QByteArray::number(i);
        r.replace(0, n.size(), n);
        records.append(r);
    }
    for (auto _ : state) {
        // The target counts from the current end offset, so the warm-up record and earlier
        // iterations do not count toward this pass.
        const int64_t target = brokerCount(broker.client.get(), "plat-warning") + count;
        const auto start = std::chrono::steady_clock::now();
        for (const QByteArray &r : records)
            station.pathFilter().store(r);
        station.onEvent();
        QDeadlineTimer deadline(300000);
        // Timing runs from the first store until the broker's end offset reaches the target, or
        // until 300 s have passed. The time goes to SetIterationTime because the benchmark uses
        // manual time.
        while (brokerCount(broker.client.get(), "plat-warning") < target && !deadline.hasExpired())
            QThread::msleep(2);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["records_per_s"] =
        benchmark::Counter(double(state.iterations() * count), benchmark::Counter::kIsRate);
    station.shutdown();
    Setting::releaseInstance();
}
// Runs 20 000, 100 000 and 300 000 records, with three timed passes each, reported in
// milliseconds.
BENCHMARK(BM_PlatformPath)->Arg(20000)->Arg(100000)->Arg(300000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// utime + stime of a process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Splits after the last ')' because the command name inside the parentheses may itself hold
    // spaces or ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // After "pid (comm) ": state is field 0, utime field 11, stime field 12.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// Returns the first number after a /proc status key, such as 5120 for "VmHWM:   5120 kB". It
// returns -1 when the file cannot be read or the key is absent.
qint64 statusKb(qint64 pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    return -1;
}

void BM_DaemonIdle(benchmark::State &state)
{
    if (!inNamespace()) {
        state.SkipWithError("run through tests/netns/netns-run.sh");
        return;
    }
    const int seconds = int(state.range(0));
    Broker broker;
    QTemporaryDir top;
    QDir(top.path()).mkpath("run");
    // A usual set-up: inventory, status every 60 s, interface and USB
    // events, link activity, terminal records.
    writeFile(top.filePath("OvakCfg.ini"),
              config(broker.cluster.bootstraps(),
                     "[event_i]\nconfig_cpu_event=true\nconfig_memory_event=true\nconfig_os_version_event=true\n"
                     "status_cpu_usage_event=true\nstatus_memory_usage_event=true\nstatus_disk_usage_event=true\n"
                     "warning_net_interface_event=true\nwarning_usb_event=true\nlogin_link_activity_event=true\n"
                     "login_tty_echo_event=true\n[config_i]\nstatus_check_period=60\nlogin_link_activity_period=60\n"));
    for (auto _ : state) {
        // The daemon writes stdout and stderr into one log file; stderr appends, so the two
        // streams do not truncate each other.
        QProcess daemon;
        daemon.setWorkingDirectory(top.filePath("run"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OVAK_PID_FILE", top.filePath("ovak-daemon.pid"));
        daemon.setProcessEnvironment(env);
        daemon.setStandardOutputFile(top.filePath("daemon.log"));
        daemon.setStandardErrorFile(top.filePath("daemon.log"), QIODevice::Append);
        daemon.start(QStringLiteral(BENCH_DAEMON_BIN), QStringList());
        daemon.waitForStarted(10000);
        const qint64 pid = daemon.processId();
        // Start-up (inventory, first status pass, group join) is not idle.
        QThread::sleep(15);
        // CPU is measured only across the idle window that follows the 15 s start-up.
        const qint64 before = cpuTicks(pid);
        const auto start = std::chrono::steady_clock::now();
        QThread::sleep(ulong(seconds));
        const qint64 after = cpuTicks(pid);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // VmHWM is read before the signal, while /proc still holds the process.
        const qint64 peakKb = statusKb(pid, "VmHWM:");
        state.SetIterationTime(took.count());
        // Converts ticks to seconds and then to a share of one core; for example 30 ticks at 100
        // ticks/s over 60 s is 0.3 s, or 0.5 %.
        const double cpuSeconds = double(after - before) / double(sysconf(_SC_CLK_TCK));
        state.counters["cpu_pct"] = 100.0 * cpuSeconds / took.count();
        state.counters["peak_rss_mb"] = double(peakKb) / 1024.0;
        ::kill(pid_t(pid), SIGQUIT);
        daemon.waitForFinished(20000);
    }
}
// One iteration with a 60 s idle window, reported in seconds; with start-up and shutdown the run
// takes about 75 s or more.
BENCHMARK(BM_DaemonIdle)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // The Qt application object exists before any benchmark builds Qt objects or processes.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
