// The real ovak-daemon in the device mode, run as an operator runs it: on a
// configuration file of its own ("../OvakCfg.ini" from its working folder,
// mode 1, signature checks on) with the device's certificate, inside a
// network namespace made by the test, with the monitoring device on the far
// side of a veth pair in a second namespace.
//
// The daemon deletes every audit rule and flushes iptables: iptables stays in
// its namespace, and "ip netns exec" gives it a private mount namespace in
// which a fake auditctl and an empty audit log are bound over the real ones,
// so the host's audit rules and log are never touched.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "factory/devicepeer.h"
#include "factory/devicerequests.h"
#include "testutil.h"

using namespace devicepeer;
using namespace devicerequests;

namespace {

// How long a test waits for an outcome that comes within a few seconds on an
// idle machine: a sanitizer build on two busy cores may take many times that.
// Only a fault makes a test wait this long.
const int kPatientMs = 90000;

QString run(const QString &program, const QStringList &args, int *code = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(20000) || !p.waitForFinished(kPatientMs)) {
        if (code)
            *code = -1;
        return QString();
    }
    if (code)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAll());
}

bool ip(const QStringList &args)
{
    int code = -1;
    const QString out = run(QStringLiteral("ip"), args, &code);
    if (code != 0)
        std::fprintf(stderr, "ip %s: %s\n", qPrintable(args.join(' ')), qPrintable(out));
    return code == 0;
}

template <typename Fn>
bool inNamespace(const QString &name, Fn fn)
{
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    bool ok = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (ok) {
        fn();
        ok = ::setns(own, CLONE_NEWNET) == 0;
    }
    if (own >= 0)
        ::close(own);
    if (target >= 0)
        ::close(target);
    return ok;
}

// The text of a report frame, or empty for any other frame.
QByteArray reportText(const QByteArray &frame)
{
    const Answer a = parseAnswer(frame);
    return a.valid && a.type == 1 ? a.payload : QByteArray();
}

// Records about the test interface tg0, as "up"/"down", in arrival order.
QStringList tg0Changes(const QList<QByteArray> &frames)
{
    QStringList out;
    for (const QByteArray &f : frames) {
        const QByteArray r = reportText(f);
        if (r.endsWith(" SVR 5 28 tg0"))
            out << "up";
        else if (r.endsWith(" SVR 5 29 tg0"))
            out << "down";
    }
    return out;
}

class DaemonE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString tag = QString::number(::getpid());
        daemonNs = "ovi20e" + tag;
        deviceNs = "ovi20f" + tag;
        if (!ip({"netns", "add", daemonNs}))
            GTEST_SKIP() << "no network namespace can be made here";
        made << daemonNs;
        ASSERT_TRUE(ip({"netns", "add", deviceNs}));
        made << deviceNs;
        ASSERT_TRUE(ip({"-n", daemonNs, "link", "add", "ve0", "type", "veth", "peer", "name", "ve1", "netns", deviceNs}));
        ASSERT_TRUE(ip({"-n", daemonNs, "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"}));
        ASSERT_TRUE(ip({"-n", daemonNs, "addr", "add", "192.0.2.1/24", "dev", "ve0"}));
        ASSERT_TRUE(ip({"-n", deviceNs, "addr", "add", "192.0.2.2/24", "dev", "ve1"}));
        for (const QString &ns : {daemonNs, deviceNs})
            ASSERT_TRUE(ip({"-n", ns, "link", "set", "lo", "up"}));
        ASSERT_TRUE(ip({"-n", deviceNs, "link", "set", "ve1", "up"}));
        ASSERT_TRUE(ip({"-n", daemonNs, "link", "set", "ve0", "up"}));
        ASSERT_TRUE(ip({"-n", daemonNs, "link", "set", "tg1", "up"}));
        ASSERT_TRUE(ip({"-n", daemonNs, "link", "set", "tg0", "up"}));

        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir(tmp.path()).mkpath("run"));
        ASSERT_TRUE(QDir(tmp.path()).mkpath("keys"));
        ASSERT_TRUE(key.create(tmp.filePath("keys"))) << key.error.toStdString();
        ASSERT_TRUE(testutil::writeFile(tmp.filePath("auditctl"), "#!/bin/sh\necho \"$*\" >> '" +
                                                                      tmp.filePath("auditctl.log").toUtf8() + "'\n"));
        QFile::setPermissions(tmp.filePath("auditctl"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(testutil::writeFile(tmp.filePath("audit.log"), ""));
        // Binds the fakes over the real files in the daemon's own mount
        // namespace, or refuses to start it.
        ASSERT_TRUE(testutil::writeFile(tmp.filePath("launch.sh"),
                                        "#!/bin/sh\n"
                                        "fake=\"$1\"; log=\"$2\"; shift 2\n"
                                        "if [ -e /usr/sbin/auditctl ]; then mount --bind \"$fake\" /usr/sbin/auditctl || exit 97; fi\n"
                                        "if [ -e /var/log/audit/audit.log ]; then mount --bind \"$log\" /var/log/audit/audit.log || exit 98; fi\n"
                                        "exec \"$@\"\n"));

        bool listening = false;
        ASSERT_TRUE(inNamespace(deviceNs, [&] { listening = device.listen("192.0.2.2", 0); }));
        ASSERT_TRUE(listening);
        devicePort = device.port();

        QSettings s(tmp.filePath("OvakCfg.ini"), QSettings::IniFormat);
        s.setValue("mode", 1);
        s.setValue("check_cert", true);
        s.setValue("mode_ii/comm_comm0_ip", "192.0.2.2");
        s.setValue("mode_ii/comm_comm0_port", device.port());
        s.setValue("event_ii/secevent_net_interface_event", true);
        s.setValue("event_ii/secevent_open_disallow_port_event", true);
        s.setValue("config_ii/secevent_open_disallow_port_config", "6750-6751,tty");
        s.sync();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::printf("---- daemon log ----\n%s\n---- end of the daemon log ----\n", qPrintable(daemonLog()));
        if (qEnvironmentVariableIsSet("OVAK_E2E_KEEP"))
            tmp.setAutoRemove(false);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(10000);
        }
        if (listener >= 0)
            ::close(listener);
        for (const QString &ns : made)
            ip({"netns", "del", ns});
    }

    void startDaemon()
    {
        daemon.setWorkingDirectory(tmp.filePath("run"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OVAK_PID_FILE", tmp.filePath("ovak-daemon.pid"));
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.setStandardOutputFile(tmp.filePath("daemon.log"), QIODevice::Append);
        daemon.start("ip", {"netns", "exec", daemonNs, "sh", tmp.filePath("launch.sh"), tmp.filePath("auditctl"),
                            tmp.filePath("audit.log"), OVAK_DAEMON_BINARY, "--cert", key.certPath()});
        ASSERT_TRUE(daemon.waitForStarted(10000));
    }

    QString daemonLog() const { return QString::fromUtf8(testutil::readFile(tmp.filePath("daemon.log"))); }
    int auditctlDeletes() const
    {
        return QString::fromUtf8(testutil::readFile(tmp.filePath("auditctl.log"))).count("-D");
    }
    // The tg0 records waiting in the link's resend store, oldest first, as "down,up".
    std::string storedChanges() const
    {
        QList<QByteArray> frames;
        for (const auto &row : storedRows(tmp.filePath("cache-0.sqlite3.db")))
            frames << row.second;
        return tg0Changes(frames).join(',').toStdString();
    }

    // The device listens again on its port.
    bool deviceBack()
    {
        bool listening = false;
        return inNamespace(deviceNs, [&] { listening = device.listen("192.0.2.2", devicePort); }) && listening;
    }

    void toggle(const char *state) { ASSERT_TRUE(ip({"-n", daemonNs, "link", "set", "tg0", state})); }

    // Reads until the connection has brought count tg0 records (or it ends,
    // or time runs out); returns them all, as "up,down".
    std::string waitForChanges(int count, int ms = kPatientMs)
    {
        QDeadlineTimer t(ms);
        while (tg0Changes(device.received()).size() < count && !t.hasExpired()) {
            if (!device.readSome(50))
                break;
        }
        return tg0Changes(device.received()).join(',').toStdString();
    }

    QString daemonNs, deviceNs;
    QStringList made;
    QTemporaryDir tmp;
    DeviceKey key;
    Peer device;
    QProcess daemon;
    int listener = -1;
    quint16 devicePort = 0;
};

// Kilobytes of a /proc/<pid>/status field ("VmRSS", "VmHWM"); 0 when gone.
qint64 statusKb(qint64 pid, const char *field)
{
    const QList<QByteArray> lines = testutil::readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &l : lines)
        if (l.startsWith(QByteArray(field) + ':'))
            return l.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

} // namespace

// A configuration written before the list had a bound (2,000 lines of the
// widest range, with cut-off on): the daemon starts, keeps the lines up to
// 65,536 addresses, logs every line it skips, installs the rules and
// answers, at start and after a reload, with its memory bounded all along.
// The sanitizer's shadow memory rules out an address-space limit, so the
// resident set is watched instead.
TEST_F(DaemonE2E, WhiteListPastItsBoundAtStart)
{
    QStringList widest;
    for (int i = 0; i < 2000; ++i)
        widest << "tcp,10.0.0.0-10.0.255.255,1";
    {
        QSettings s(tmp.filePath("OvakCfg.ini"), QSettings::IniFormat);
        s.setValue("event_ii/secevent_ip_white_list_event", true);
        s.setValue("config_ii/secevent_ip_white_list_cutoff", true);
        s.setValue("config_ii/secevent_ip_white_list_config", widest.join('\n'));
        s.sync();
    }
    // 1.5 GiB: the sanitizer's quarantine alone keeps up to 256 MiB of freed
    // memory resident; without the bound the list grew until memory ran out.
    const qint64 boundKb = 1536 * 1024;
    startDaemon();
    ASSERT_TRUE(device.accept(kPatientMs)) << daemonLog().toStdString();
    qint64 pid = 0;
    ASSERT_TRUE(testutil::waitUntil(
        [&] { return (pid = testutil::readFile(tmp.filePath("ovak-daemon.pid")).trimmed().toLongLong()) > 0; },
        kPatientMs));

    // An answer to a GetConfig, watching the daemon's memory meanwhile.
    int id = 0;
    const auto answers = [&]() -> bool {
        ++id;
        if (!device.write(getConfig(4, requestId(id))))
            return false;
        QDeadlineTimer t(kPatientMs);
        while (!t.hasExpired()) {
            if (statusKb(pid, "VmRSS") > boundKb)
                return false;
            for (const QByteArray &f : device.received())
                if (parseAnswer(f).type == 2 && parseAnswer(f).payload.startsWith(requestId(id)))
                    return true;
            if (!device.readSome(100))
                return false;
        }
        return false;
    };
    ASSERT_TRUE(answers()) << "VmRSS " << statusKb(pid, "VmRSS") << " kB";
    ASSERT_TRUE(testutil::waitUntil([&] { return daemonLog().contains("ACCEPT rules installed"); }, kPatientMs));
    const QString log = daemonLog();
    EXPECT_TRUE(log.contains("white-list line 2 'tcp,10.0.0.0-10.0.255.255,1' skipped: 65536 addresses, 65536 named"));
    EXPECT_TRUE(log.contains("white-list line 2000 'tcp,10.0.0.0-10.0.255.255,1' skipped"));
    EXPECT_TRUE(log.contains("white list: 1999 lines past the bound of 65536 addresses skipped"));

    const int deleted = auditctlDeletes();
    ASSERT_EQ(::kill(pid_t(pid), SIGUSR1), 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return auditctlDeletes() > deleted; }, kPatientMs));
    EXPECT_TRUE(answers()) << "VmRSS " << statusKb(pid, "VmRSS") << " kB";
    EXPECT_TRUE(testutil::waitUntil([&] { return daemonLog().count("ACCEPT rules installed") == 2; }, kPatientMs));
    EXPECT_LT(statusKb(pid, "VmHWM"), boundKb);
    EXPECT_EQ(daemon.state(), QProcess::Running);
}

TEST_F(DaemonE2E, RecordsRequestsOutagesRestartsReloadAndStop)
{
    startDaemon();
    ASSERT_TRUE(device.accept(kPatientMs)) << daemonLog().toStdString();

    // Real producers: every interface is reported once when first seen,
    // tg0 taken down afterwards; a port opened in the namespace.
    EXPECT_EQ(waitForChanges(1), "up");
    toggle("down");
    EXPECT_EQ(waitForChanges(2), "up,down");
    ASSERT_TRUE(inNamespace(daemonNs, [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(47001);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            listener = -1;
        }
    }));
    ASSERT_GE(listener, 0);
    auto portReported = [&] {
        for (const QByteArray &f : device.received())
            if (reportText(f).endsWith(" tcp 47001"))
                return true;
        return false;
    };
    QDeadlineTimer portWait(kPatientMs);
    while (!portReported() && !portWait.hasExpired() && device.readSome(50)) {
    }
    EXPECT_TRUE(portReported());

    // A signed request over the same link: the check code of the answer.
    ASSERT_TRUE(device.write(signedFrame(3, 4, requestId(1), "600", now(), &key)));
    ASSERT_TRUE(device.write(signedFrame(3, 4, requestId(2), "700", now(), nullptr)));
    QDeadlineTimer answerWait(kPatientMs);
    QList<Answer> answers;
    while (answers.size() < 2 && !answerWait.hasExpired() && device.readSome(50)) {
        answers.clear();
        for (const QByteArray &f : device.received())
            if (parseAnswer(f).type == 3)
                answers << parseAnswer(f);
    }
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].code, 0);
    EXPECT_EQ(answers[0].payload, requestId(1));
    EXPECT_EQ(answers[1].code, 8);
    EXPECT_EQ(QSettings(tmp.filePath("OvakCfg.ini"), QSettings::IniFormat).value("config_ii/secevent_cd_check_period"),
              QVariant("600"));

    // SIGUSR1: the daemon reloads and keeps its connection: the next record
    // comes on the same one, and no other is waiting.
    const int pid = QString::fromLatin1(testutil::readFile(tmp.filePath("ovak-daemon.pid"))).trimmed().toInt();
    ASSERT_GT(pid, 0);
    const int deleted = auditctlDeletes();
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return auditctlDeletes() > deleted; }, kPatientMs));
    toggle("up");
    EXPECT_EQ(waitForChanges(3), "up,down,up") << "the reload dropped the link";
    EXPECT_FALSE(device.pending(0)) << "the reload dropped the link";

    // The device goes away; records made meanwhile arrive, in order and
    // once, when it is back. tg0 goes down while the device is away (the
    // record waits in the store); it comes up again as the device returns,
    // so that its record may be made before, while or after the link
    // connects: it follows the stored one whenever it is made.
    device.closeConnection();
    device.closeListener();
    toggle("down");
    ASSERT_TRUE(testutil::waitUntil([&] { return storedChanges() == "down"; }, kPatientMs))
        << storedChanges();
    toggle("up");
    ASSERT_TRUE(deviceBack());
    ASSERT_TRUE(device.accept(kPatientMs));
    EXPECT_EQ(waitForChanges(2), "down,up");

    // kill -9 with frames in the store: a restarted daemon delivers them.
    device.closeConnection();
    device.closeListener();
    toggle("down");
    ASSERT_TRUE(testutil::waitUntil([&] { return storedChanges() == "down"; }, kPatientMs))
        << storedChanges();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(daemon.waitForFinished(kPatientMs));
    startDaemon();
    ASSERT_TRUE(deviceBack());
    ASSERT_TRUE(device.accept(kPatientMs)) << daemonLog().toStdString();
    // The stored "down" first; the new daemon then reports tg0 as it first sees it.
    EXPECT_EQ(waitForChanges(2), "down,down");

    // SIGQUIT: every thread ends and the process exits within 5 seconds.
    const int newPid = QString::fromLatin1(testutil::readFile(tmp.filePath("ovak-daemon.pid"))).trimmed().toInt();
    ASSERT_GT(newPid, 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(newPid, SIGQUIT), 0);
    ASSERT_TRUE(daemon.waitForFinished(10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0) << daemonLog().toStdString();
    const QString log = daemonLog();
    EXPECT_FALSE(log.contains("QThread: Destroyed while thread is still running"));
    EXPECT_TRUE(log.contains("服务已停止"));
    // Only the fake ever saw the rule commands.
    EXPECT_TRUE(QString::fromUtf8(testutil::readFile(tmp.filePath("auditctl.log"))).contains("-D"));
}
