// The device-mode controller:
//  - BM_ForwardRecords: records queued in the producers' queues to report
//    frames read by a device on loopback, through Factory's forwarding step
//    and CommII (records/s). The controller thread is not started, so no
//    reload runs here (it would flush the host's firewall): this thread
//    makes the passes that the controller thread would make.
//  - BM_DaemonIdle: the real ovak-daemon in the device mode, connected to an
//    idle device, in a network namespace made here (root only) with a fake
//    auditctl bound over the real one: CPU time of one core over 60 s and
//    peak RSS.
// The daemon logs every record it forwards: run with stdout redirected
// (e.g. > /dev/null) and --benchmark_out for the figures.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "daemon/factory/factory.h"
#include "share/setting.h"

namespace {

const int kRecordSize = 120;

QString benchRoot()
{
    const QByteArray dir = qgetenv("OVAK_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// The device: accepts one connection (on a listener made by the caller)
// and counts the bytes that arrive.
class Device
{
public:
    explicit Device(int listenFd) : listener(listenFd) { thread = std::thread([this] { run(); }); }
    ~Device()
    {
        done = true;
        thread.join();
        ::close(listener);
    }
    bool waitConnected(int ms)
    {
        QDeadlineTimer t(ms);
        while (!connected.load() && !t.hasExpired())
            QThread::msleep(1);
        return connected.load();
    }
    bool waitBytes(qint64 total, int ms)
    {
        QDeadlineTimer t(ms);
        while (bytes.load() < total && !t.hasExpired())
            QThread::usleep(100);
        return bytes.load() >= total;
    }
    std::atomic<qint64> bytes{0};
    std::atomic_bool connected{false};

private:
    void run()
    {
        int conn = -1;
        static char buf[256 * 1024];
        while (!done.load()) {
            pollfd p{conn < 0 ? listener : conn, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (conn < 0) {
                conn = ::accept(listener, nullptr, nullptr);
                connected = conn >= 0;
                continue;
            }
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(conn);
                conn = -1;
                continue;
            }
            bytes += n;
        }
        if (conn >= 0)
            ::close(conn);
    }

    int listener;
    std::atomic_bool done{false};
    std::thread thread;
};

int listenLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// range(0) records spread over the thirteen queues in turns, forwarded in
// passes of range(1) records.
void BM_ForwardRecords(benchmark::State &state)
{
    const int count = int(state.range(0));
    const int perPass = int(state.range(1));
    QTemporaryDir dir(benchRoot() + "/factory-bench-XXXXXX");
    quint16 port = 0;
    const int fd = listenLoopback(&port);
    if (fd < 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    Device device(fd);
    const QString ini = dir.filePath("OvakCfg.ini");
    writeFile(ini, "[General]\nmode=1\n[mode_ii]\ncomm_comm0_ip=127.0.0.1\ncomm_comm0_port=" +
                       QByteArray::number(port) + "\n");
    Setting::releaseInstance();
    Setting::getInstance()->setFilename(ini);
    Setting::getInstance()->reload();

    auto factory = std::make_unique<Factory>();
    // Its audit source deletes every rule when destroyed: never the host's.
    factory->auditManager().setAuditctlPath("/bin/true");
    factory->link().setStorePath(dir.filePath("store.db"));
    CommII::Timing t;
    t.attemptWaitMs = 0;
    factory->link().setTiming(t);
    factory->link().start();
    if (!device.waitConnected(10000)) {
        state.SkipWithError("no connection");
        factory->shutdown(5000);
        return;
    }
    Factory &f = *factory;
    CacheData *const filters[] = {&f.loginFilter(), &f.userFilter(), &f.pathFilter(), &f.systemServiceFilter(),
                                  &f.hostCmdCallFilter(), &f.linkFilter(), &f.portFilter(), &f.usbFilter(),
                                  &f.cdEventFilter()};
    LoopEvent::Entity *const entities[] = {&f.cdCheck(), &f.serialPort(), &f.netInterface()};
    QList<QByteArray> records;
    for (int i = 0; i < count; ++i)
        records << QByteArray("<4> 2026-01-01 00:00:00 host SVR 5 ") + QByteArray::number(i).leftJustified(kRecordSize - 32, 'r');

    qint64 expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const int q = i % 13;
            if (q < 9)
                filters[q]->store(records.at(i));
            else if (q < 12)
                entities[q - 9]->store(records.at(i));
            else
                f.ttyEcho().store(records.at(i));
            if ((i + 1) % perPass == 0)
                f.checkSendEvent();
        }
        f.checkSendEvent();
        for (const QByteArray &r : records)
            expected += r.size() + Message::kFrameOverhead;
        if (!device.waitBytes(expected, 60000)) {
            state.SkipWithError("not every frame arrived");
            break;
        }
    }
    QCoreApplication::processEvents();
    state.SetItemsProcessed(state.iterations() * count);
    factory->shutdown(10000);
    factory.reset();
    Setting::releaseInstance();
}
BENCHMARK(BM_ForwardRecords)->Args({20000, 1000})->Args({20000, 20000})->Unit(benchmark::kMillisecond)->UseRealTime();

bool ip(const QStringList &args)
{
    QProcess p;
    p.start("ip", args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// utime + stime of the process itself; with children, cutime + cstime of
// the programs it ran and waited for instead.
qint64 cpuTicks(qint64 pid, bool children = false)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime, stime, cutime, cstime: fields 14 to 17 of the line, 12 to 15 after the name
    const int first = children ? 13 : 11;
    return fields.size() > first + 1 ? fields.at(first).toLongLong() + fields.at(first + 1).toLongLong() : -1;
}

qint64 peakRssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// The daemon idle for range(0) seconds, connected to a silent device;
// range(1) 0: every event switch off; 1: every switch of the mode on (serial
// ports, interfaces, optical drives, USB, accounts, critical files, white
// list, ports, terminals); 2: all of them but the serial ports.
void BM_DaemonIdle(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    const bool everything = state.range(1) != 0;
    const bool serial = state.range(1) == 1;
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a network namespace");
        return;
    }
    QTemporaryDir dir(benchRoot() + "/factory-idle-XXXXXX");
    QDir(dir.path()).mkpath("run");
    const QString ns = QStringLiteral("ovi20b%1").arg(::getpid());
    if (!ip({"netns", "add", ns}) || !ip({"-n", ns, "link", "set", "lo", "up"})) {
        state.SkipWithError("no network namespace");
        return;
    }
    quint16 port = 0;
    int fd = -1;
    {
        const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(QStringLiteral("/run/netns/%1").arg(ns).toLocal8Bit().constData(), O_RDONLY);
        if (own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
            fd = listenLoopback(&port);
            ::setns(own, CLONE_NEWNET);
        }
        ::close(own);
        ::close(target);
    }
    if (fd < 0) {
        ip({"netns", "del", ns});
        state.SkipWithError("no device listener in the namespace");
        return;
    }
    Device device(fd);

    QByteArray cfg = "[General]\nmode=1\n[mode_ii]\ncomm_comm0_ip=127.0.0.1\ncomm_comm0_port=" +
                     QByteArray::number(port) + "\n";
    if (everything) {
        writeFile(dir.filePath("watched"), "x");
        cfg += "[event_ii]\nsecevent_user_event=true\nsecevent_critical_file_event=true\nsecevent_has_cd_event=true\n"
               "secevent_serialport_event=" + QByteArray(serial ? "true" : "false") +
               "\nsecevent_net_interface_event=true\nsecevent_usb_event=true\n"
               "secevent_cd_event=true\nsecevent_ip_white_list_event=true\nsecevent_open_disallow_port_event=true\n"
               "managevent_tty_echo_event=true\n"
               "[config_ii]\nsecevent_cd_check_period=3600\nsecevent_ip_white_list_config=tcp,127.0.0.1,0\n"
               "secevent_open_disallow_port_config=\"6750-6751,tty\"\nsecevent_critical_file_list=" +
               dir.filePath("watched").toUtf8() + "\n";
    }
    writeFile(dir.filePath("OvakCfg.ini"), cfg);
    writeFile(dir.filePath("launch.sh"),
              "#!/bin/sh\nif [ -e /usr/sbin/auditctl ]; then mount --bind /bin/true /usr/sbin/auditctl || exit 97; fi\n"
              "exec \"$@\"\n");

    QProcess daemon;
    daemon.setWorkingDirectory(dir.filePath("run"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OVAK_PID_FILE", dir.filePath("ovak-daemon.pid"));
    daemon.setProcessEnvironment(env);
    daemon.setStandardOutputFile(dir.filePath("daemon.log"));
    daemon.setStandardErrorFile(dir.filePath("daemon.log"), QIODevice::Append);
    daemon.start("ip", {"netns", "exec", ns, "sh", dir.filePath("launch.sh"), OVAK_DAEMON_BINARY});
    const qint64 pid = daemon.processId();
    const bool up = daemon.waitForStarted(10000) && device.waitConnected(30000);
    QThread::sleep(5);  // the start-up passes are not idle time
    for (auto _ : state) {
        if (!up) {
            state.SkipWithError("the daemon did not connect");
            break;
        }
        const qint64 before = cpuTicks(pid);
        const qint64 childrenBefore = cpuTicks(pid, true);
        QThread::sleep(static_cast<unsigned long>(seconds));
        const qint64 after = cpuTicks(pid);
        const qint64 childrenAfter = cpuTicks(pid, true);
        const double hz = double(::sysconf(_SC_CLK_TCK));
        state.counters["cpu_percent"] = 100.0 * double(after - before) / hz / seconds;
        state.counters["children_cpu_percent"] = 100.0 * double(childrenAfter - childrenBefore) / hz / seconds;
        state.counters["peak_rss_MB"] = double(peakRssKb(pid)) / 1024.0;
    }
    ::kill(pid_t(pid), SIGQUIT);
    daemon.waitForFinished(10000);
    ip({"netns", "del", ns});
}
BENCHMARK(BM_DaemonIdle)->Args({60, 0})->Args({60, 1})->Args({60, 2})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
