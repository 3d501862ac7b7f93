// The device-mode controller with its real services, against a device
// played by the test over real TCP.
//
// The controller flushes iptables at every reload and the disconnect takes
// interfaces down, so the whole test binary runs inside a network namespace
// of its own: started normally, it makes two namespaces joined by a veth
// pair (ve0 192.0.2.1 here, ve1 192.0.2.2 for the device), runs itself again
// under "ip netns exec" (which also gives it its own /sys) and removes the
// namespaces afterwards. The device's sockets are made in the second
// namespace. auditctl is a fake that logs its arguments: audit rules are not
// namespaced, and the host's must never be touched.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "daemon/factory/factory.h"
#include "devicepeer.h"
#include "devicerequests.h"
#include "share/security.h"
#include "share/setting.h"
#include "testutil.h"

using namespace devicepeer;
using namespace devicerequests;

namespace {

const char *const kInnerVar = "OVAK_I20_FACTORY_NETNS";  // "<controller ns>,<device ns>" inside

// How long a test waits for an outcome that comes within a second or two on
// an idle machine: a sanitizer build on two busy cores may take many times
// that. Only a fault makes a test wait this long.
const int kPatientMs = 60000;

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

// Runs the whole binary again inside the controller's namespace.
class NamespaceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsSet(kInnerVar))
            return;
        const QString tag = QString::number(::getpid());
        const QString ctl = QStringLiteral("ovi20c") + tag;
        const QString dev = QStringLiteral("ovi20d") + tag;
        if (!ip({"netns", "add", ctl})) {
            std::printf("no network namespace can be made here: the controller tests are skipped\n");
            return;
        }
        int code = 1;
        const bool ready = ip({"netns", "add", dev}) &&
                           ip({"-n", ctl, "link", "add", "ve0", "type", "veth", "peer", "name", "ve1", "netns", dev}) &&
                           ip({"-n", ctl, "addr", "add", "192.0.2.1/24", "dev", "ve0"}) &&
                           ip({"-n", dev, "addr", "add", "192.0.2.2/24", "dev", "ve1"}) &&
                           ip({"-n", ctl, "link", "set", "lo", "up"}) && ip({"-n", dev, "link", "set", "lo", "up"}) &&
                           ip({"-n", dev, "link", "set", "ve1", "up"}) && ip({"-n", ctl, "link", "set", "ve0", "up"});
        if (ready) {
            QStringList args{"netns", "exec", ctl, QCoreApplication::applicationFilePath()};
            QFile cmdline(QStringLiteral("/proc/self/cmdline"));
            if (cmdline.open(QIODevice::ReadOnly)) {
                QList<QByteArray> original = cmdline.readAll().split('\0');
                while (!original.isEmpty() && original.last().isEmpty())
                    original.removeLast();
                for (int i = 1; i < original.size(); ++i)
                    args << QString::fromLocal8Bit(original.at(i));
            }
            QProcess inner;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(kInnerVar, ctl + "," + dev);
            inner.setProcessEnvironment(env);
            inner.setProcessChannelMode(QProcess::ForwardedChannels);
            std::fflush(stdout);
            inner.start(QStringLiteral("ip"), args);
            inner.waitForFinished(-1);
            code = inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 1;
        }
        ip({"netns", "del", dev});
        ip({"netns", "del", ctl});
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
};
[[maybe_unused]] const ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

// Runs fn with the calling thread in the namespace, then returns to its own.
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

bool interfaceUp(const QString &name)
{
    const QString out = run(QStringLiteral("ip"), {"-o", "link", "show", name});
    const int open = out.indexOf('<');
    const int close = out.indexOf('>');
    return open >= 0 && close > open && out.mid(open + 1, close - open - 1).split(',').contains("UP");
}

QStringList lines(const QString &path)
{
    return QString::fromUtf8(testutil::readFile(path)).split('\n', Qt::SkipEmptyParts);
}

class FactoryController : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!qEnvironmentVariableIsSet(kInnerVar))
            return;
        keyDir = new QTemporaryDir;
        key = new DeviceKey;
        if (!key->create(keyDir->path()))
            FAIL() << key->error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete key;
        key = nullptr;
        delete keyDir;
        keyDir = nullptr;
        Security::releaseInstance();
    }

    void SetUp() override
    {
        const QList<QByteArray> names = qgetenv(kInnerVar).split(',');
        if (names.size() != 2)
            GTEST_SKIP() << "runs only inside network namespaces of its own";
        deviceNs = QString::fromLatin1(names.at(1));
        ASSERT_TRUE(tmp.isValid());
        auditctlLog = tmp.filePath("auditctl.log");
        fakeAuditctl = tmp.filePath("auditctl");
        ASSERT_TRUE(testutil::writeFile(fakeAuditctl, "#!/bin/sh\necho \"$*\" >> '" + auditctlLog.toUtf8() + "'\n"));
        QFile::setPermissions(fakeAuditctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(testutil::writeFile(tmp.filePath("audit.log"), ""));
        cfg = tmp.filePath("OvakCfg.ini");
        bin = tmp.filePath("OvakCfg.bin");
        store = tmp.filePath("cache.sqlite3.db");
        writeScript(false);

        bool listening = false;
        ASSERT_TRUE(inNamespace(deviceNs, [&] { listening = device.listen("192.0.2.2", 0); }));
        ASSERT_TRUE(listening);
        Security::releaseInstance();
        ASSERT_EQ(Security::getInstance()->setCert(key->certPath()), 0);
        ASSERT_TRUE(interfaceUp("ve0"));
    }

    void TearDown() override
    {
        if (factory) {
            EXPECT_TRUE(factory->shutdown(10000));
            factory.reset();
        }
        stopPrograms();
        Setting::releaseInstance();
        if (!qEnvironmentVariableIsSet(kInnerVar))
            return;
        if (!interfaceUp("ve0"))
            ip({"link", "set", "ve0", "up"});
    }

    // The baseline script: numbers its runs and writes the result file; with
    // gated, each run first waits for the file "go".
    void writeScript(bool gated)
    {
        QByteArray s = "#!/bin/bash\ndir='" + tmp.path().toUtf8() + "'\n";
        if (gated)
            s += "end=$((SECONDS + 60)); while [ ! -e \"$dir/go\" ] && [ $SECONDS -lt $end ]; do sleep 0.01; done\n";
        s += "n=$(( $(cat \"$dir/counter\" 2>/dev/null || echo 0) + 1 ))\necho $n > \"$dir/counter\"\n"
             "printf '<baseline run=\"%s\" args=\"%s %s %s\"/>' \"$n\" \"$1\" \"$2\" \"$3\" > \"$dir/$3.xml\"\n";
        ASSERT_TRUE(testutil::writeFile(tmp.filePath("baseline.sh"), s));
    }

    // A fresh configuration of the device mode towards the test's device.
    // encrypted: the file on disk is SM4 cipher text, loaded as such.
    void configure(const QList<QPair<QString, QVariant>> &values, quint16 port = 0, bool encrypted = false)
    {
        const QString plain = encrypted ? tmp.filePath("plain.ini") : cfg;
        {
            QSettings s(plain, QSettings::IniFormat);
            s.clear();
            s.setValue("mode", 1);
            s.setValue("mode_ii/comm_comm0_ip", "192.0.2.2");
            s.setValue("mode_ii/comm_comm0_port", port ? port : device.port());
            for (const auto &kv : values)
                s.setValue(kv.first, kv.second);
            s.sync();
        }
        if (encrypted) {
            ASSERT_EQ(Security::getInstance()->encryptFile(plain, cfg), 0);
            QFile::remove(plain);
        }
        Setting::releaseInstance();
        Setting *setting = Setting::getInstance();
        setting->setFilename(cfg);
        setting->setCheckCodeFile(bin);
        ASSERT_TRUE(setting->reload(encrypted));
    }

    Factory &makeFactory()
    {
        factory.reset(new Factory);
        factory->auditManager().setAuditctlPath(fakeAuditctl);
        factory->auditManager().setLogPath(tmp.filePath("audit.log"));
        factory->ttyEcho().setPorts(0, 0);
        factory->link().setStorePath(store);
        CommII::Timing t;
        t.attemptWaitMs = 50;
        t.connectMs = 2000;
        t.retryWaitMs = 100;
        factory->link().setTiming(t);
        factory->baseline().setResultDir(tmp.path());
        factory->baseline().setTimeLimit(60);
        factory->setBaselineScript(tmp.filePath("baseline.sh"));
        return *factory;
    }

    // Starts the controller and takes the link's connection.
    void startConnected()
    {
        makeFactory().start();
        ASSERT_TRUE(device.accept(kPatientMs)) << "the link did not connect";
        seen = 0;
    }

    // Sends bytes and returns the next count answers (fewer on time-out).
    QList<Answer> exchange(const QByteArray &bytes, int count = 1, int ms = kPatientMs)
    {
        EXPECT_TRUE(device.write(bytes));
        return next(count, ms);
    }
    // The controller's slots run in this thread: its events are processed
    // while the device waits.
    QList<Answer> next(int count, int ms = kPatientMs)
    {
        QDeadlineTimer deadline(ms);
        while (device.received().size() < seen + count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!device.readSome(20))
                break;
        }
        QList<Answer> out;
        const QList<QByteArray> all = device.received();
        for (; seen < all.size() && out.size() < count; ++seen)
            out << parseAnswer(all.at(seen));
        return out;
    }
    Answer one(const QByteArray &bytes)
    {
        const QList<Answer> a = exchange(bytes);
        return a.isEmpty() ? Answer() : a.first();
    }

    QByteArray setConfig(quint16 parameter, const QByteArray &content, int id, bool sign = false,
                         qint64 skew = 0)
    {
        return signedFrame(3, parameter, requestId(id), content, quint32(qint64(now()) + skew), sign ? key : nullptr);
    }

    QVariant stored(const QString &key)
    {
        QSettings s(cfg, QSettings::IniFormat);
        return s.value(key);
    }

    int auditctlCount(const QString &line) { return lines(auditctlLog).count(line); }

    static QTemporaryDir *keyDir;
    static DeviceKey *key;

    QTemporaryDir tmp;
    // Starts program with args; its first argument (argv[0]) is argv0 when
    // given (through bash's exec -a). Waits until the program runs under
    // that first argument, so that what a check reads is the program itself.
    // uid: other than 0, the program runs as that user (setpriv).
    bool startProgram(const QString &name, const QStringList &args, const QString &argv0 = QString(), uint uid = 0)
    {
        const QString program = name.contains('/') ? name : QStandardPaths::findExecutable(name);
        auto *p = new QProcess;
        programs.emplace_back(p);
        QStringList user;
        if (uid != 0)
            user = QStringList{"setpriv", QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                               "--clear-groups", "--"};
        if (argv0.isEmpty() && user.isEmpty())
            p->start(program, args);
        else if (argv0.isEmpty())
            p->start(user.takeFirst(), user + QStringList{program} + args);
        else if (user.isEmpty())
            p->start(QStringLiteral("bash"), QStringList{"-c", "exec -a \"$0\" \"$@\"", argv0, program} + args);
        else
            p->start(user.takeFirst(),
                     user + QStringList{"bash", "-c", "exec -a \"$0\" \"$@\"", argv0, program} + args);
        if (!p->waitForStarted(20000))
            return false;
        const QByteArray first = (argv0.isEmpty() ? program : argv0).toLocal8Bit();
        const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(p->processId());
        return testutil::waitUntil([&] { return testutil::readFile(cmdline).split('\0').value(0) == first; },
                                   kPatientMs);
    }
    void stopPrograms()
    {
        for (auto &p : programs) {
            p->kill();
            p->waitForFinished(5000);
        }
        programs.clear();
    }

    QString deviceNs, auditctlLog, fakeAuditctl, cfg, bin, store;
    std::vector<std::unique_ptr<QProcess>> programs;
    Peer device;
    int seen = 0;
    std::unique_ptr<Factory> factory;
};
QTemporaryDir *FactoryController::keyDir = nullptr;
DeviceKey *FactoryController::key = nullptr;

} // namespace

// Each reload starts from nothing: every audit rule deleted and the firewall
// flushed whatever the configuration says, then the configured watches, rules
// and filters; a second reload registers no filter twice.
TEST_F(FactoryController, ReloadAppliesTheConfigurationFromScratch)
{
    const QString watched = tmp.filePath("passwd");
    const QString hostile = tmp.filePath("a;touch x");
    ASSERT_TRUE(testutil::writeFile(watched, "x"));
    ASSERT_TRUE(testutil::writeFile(hostile, "x"));
    configure({{"event_ii/secevent_user_event", true},
               {"event_ii/secevent_critical_file_event", true},
               {"config_ii/secevent_critical_file_list", watched + "\n" + hostile + "\n" + tmp.filePath("missing")},
               {"event_ii/secevent_ip_white_list_event", true},
               {"config_ii/secevent_ip_white_list_cutoff", true},
               {"config_ii/secevent_ip_white_list_config", "tcp,198.51.100.7,22"},
               {"event_ii/secevent_open_disallow_port_event", true},
               {"config_ii/secevent_open_disallow_port_config", "22,ssh"}});
    int code = -1;
    run("iptables", {"-A", "INPUT", "-s", "203.0.113.9", "-j", "DROP"}, &code);
    ASSERT_EQ(code, 0);

    startConnected();
    const QStringList expected{"-D", "-w " + watched + " -p wa", "-w " + hostile + " -p wa"};
    ASSERT_TRUE(testutil::waitUntil([&] { return lines(auditctlLog).size() >= 3; }, kPatientMs));
    EXPECT_EQ(lines(auditctlLog), expected);
    // The name reached auditctl as one argument; no shell ran its tail.
    EXPECT_FALSE(QFile::exists("x"));
    EXPECT_FALSE(QFile::exists(tmp.filePath("x")));

    Factory &f = *factory;
    ASSERT_TRUE(testutil::waitUntil([&] { return f.netManager().filterCount() == 2 && f.ttyEcho().isRunning(); },
                                    kPatientMs));
    const QString rules = run("iptables", {"-S", "INPUT"});
    EXPECT_FALSE(rules.contains("203.0.113.9")) << rules.toStdString();
    EXPECT_TRUE(rules.contains("-A INPUT -s 198.51.100.7/32 -p tcp -m tcp --dport 22 -j ACCEPT")) << rules.toStdString();
    EXPECT_EQ(f.auditManager().filterCount(), 3);
    EXPECT_EQ(f.deviceEvent().filterCount(), 0);
    EXPECT_EQ(f.pathFilter().roots(), (QStringList{watched, hostile}));
    for (BaseService *s : std::initializer_list<BaseService *>{&f.link(), &f.auditManager(), &f.loopEvent(),
                                                               &f.deviceEvent(), &f.netManager(), &f.ttyEcho()})
        EXPECT_TRUE(s->isRunning()) << s->serviceName().toStdString();
    EXPECT_TRUE(f.loopEvent().hasEntity(&f.serialPort()) == false);

    // The same again: the services are reloaded, never given a filter twice.
    // A rule of the test's own marks the firewall: the reload has taken the
    // socket-table filters off once it is flushed, and registers them again
    // after the white list is back. The counts are watched all along.
    run("iptables", {"-A", "INPUT", "-s", "203.0.113.10", "-j", "DROP"}, &code);
    ASSERT_EQ(code, 0);
    f.reload();
    int most = 0;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            most = qMax(most, qMax(f.auditManager().filterCount(), f.netManager().filterCount() + 1));
            if (lines(auditctlLog).size() < 6)
                return false;
            const QString now = run("iptables", {"-S", "INPUT"});
            return !now.contains("203.0.113.10") && now.contains("198.51.100.7") && f.netManager().filterCount() == 2;
        },
        kPatientMs));
    EXPECT_EQ(most, 3);
    EXPECT_EQ(lines(auditctlLog), expected + expected);
    EXPECT_EQ(f.auditManager().filterCount(), 3);
    EXPECT_EQ(f.netManager().filterCount(), 2);
}

// Every result code of the protocol, each from a request that earns it.
TEST_F(FactoryController, RequestsGetTheProtocolsResultCodes)
{
    configure({{"check_cert", true}, {"check_timestamp", true}});
    startConnected();

    QByteArray badSum = getConfig(1);
    badSum[badSum.size() - 2] = char(badSum[badSum.size() - 2] + 1);
    Answer a = one(badSum);
    EXPECT_EQ(a.type, 2);
    EXPECT_EQ(a.code, 16);

    // Types 0 and 9 are dropped: the next answer is that of the GetConfig.
    a = one(frame(0, 0, "x") + frame(9, 0, "y") + getConfig(1));
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.type, 2);
    EXPECT_EQ(a.code, 0);  // GetConfig needs no signature
    EXPECT_EQ(a.payload, requestId(0));  // the request echoed, an empty list after it

    // Types without a handler: 2, whatever their signature says.
    struct Unsupported {
        quint8 type;
        QByteArray frameBytes;
    };
    const Unsupported unsupported[] = {
        {6, signedFrame(6, 0, requestId(6), QByteArray(), now(), nullptr)},
        {7, signedFrame(7, 0, requestId(7), "v2", now(), nullptr)},
        {8, frame(8, 0, QByteArray(110, 'z'))},
        {1, frame(1, 0, "abc")},
    };
    for (const Unsupported &u : unsupported) {
        a = one(u.frameBytes);
        EXPECT_EQ(a.type, u.type);
        EXPECT_EQ(a.code, 2) << int(u.type);
    }
    EXPECT_EQ(a.payload, QByteArray("abc"));  // a report frame's answer is its own payload

    EXPECT_EQ(one(getConfig(9)).code, 3);
    a = one(setConfig(6, "x", 60, true));
    EXPECT_EQ(a.code, 3);
    EXPECT_EQ(a.payload, requestId(60));

    // 2,000 lines of the widest range: each fits alone, together they
    // would name 131 million addresses.
    QByteArray widest;
    for (int i = 0; i < 2000; ++i)
        widest += "tcp,10.0.0.0-10.0.255.255,1\n";

    struct Case {
        const char *what;
        QByteArray request;
        quint16 code;
    };
    const Case cases[] = {
        {"forged", setConfig(1, "tcp,0,22", 61, false), 8},
        {"stale", setConfig(1, "tcp,0,22", 62, true, -100), 7},
        {"from the future", setConfig(1, "tcp,0,22", 63, true, 100), 7},
        {"forged and stale", setConfig(1, "tcp,0,22", 64, false, -100), 8},
        {"range too wide", setConfig(1, "tcp,10.0.0.0-10.1.0.0,22", 65, true), 6},
        {"list too wide", setConfig(1, widest, 77, true), 6},
        {"reversed range", setConfig(1, "tcp,10.0.0.9-10.0.0.1,22", 66, true), 6},
        {"not a port", setConfig(2, "70000,a", 67, true), 6},
        {"reversed ports", setConfig(2, "90-80,a", 68, true), 6},
        {"no file", setConfig(3, tmp.filePath("missing").toUtf8(), 69, true), 6},
        {"period 0", setConfig(4, "0", 70, true), 6},
        {"period letters", setConfig(4, "abc", 71, true), 6},
        {"period too large", setConfig(5, "2147483648", 72, true), 6},
        {"empty period", setConfig(5, "", 73, true), 6},
        {"forged disconnect", signedFrame(5, 0, requestId(74), QByteArray(), now(), nullptr), 8},
        {"stale baseline", signedFrame(4, 0, requestId(75), QByteArray(), now() - 100, key), 7},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.request.isEmpty()) << c.what;
        a = one(c.request);
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(a.payload, c.request.mid(8, 16)) << c.what;
    }
    // Nothing refused was stored or done.
    EXPECT_FALSE(stored("config_ii/secevent_ip_white_list_config").isValid());
    EXPECT_FALSE(stored("config_ii/secevent_cd_check_period").isValid());
    EXPECT_TRUE(interfaceUp("ve0"));
    EXPECT_FALSE(QFile::exists(tmp.filePath("counter")));

    // Signed and on time: executed.
    a = one(setConfig(4, "3600", 76, true));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(stored("config_ii/secevent_cd_check_period").toString(), "3600");
}

// The five values round-trip through the INI file and its check code; a
// change reloads the watches at once, but not while a configuration tool runs;
// a check code that cannot be written is answered 1.
TEST_F(FactoryController, ConfigurationRoundTripAndReload)
{
    configure({{"event_ii/secevent_critical_file_event", true}});
    startConnected();
    ASSERT_TRUE(testutil::waitUntil([&] { return auditctlCount("-D") == 1; }, kPatientMs));

    const QString file = tmp.filePath("shadow");
    const QString dir = tmp.filePath("etc");
    ASSERT_TRUE(testutil::writeFile(file, "x"));
    ASSERT_TRUE(QDir().mkdir(dir));
    const QString files = file + "\r\n" + tmp.filePath("missing") + "\r\n" + dir + "/\r\n" + dir;

    struct Case {
        quint16 parameter;
        QString content;
        QString expected;
        const char *key;
    };
    const Case cases[] = {
        {1, "tcp,192.168.1.1,22\nudp,0,53\nicmp,0,0\ntcp,1.2.3.4,\ntcp,1.2.3.4-1.2.3.9,1-1024\ntcp,300.1.1.1,22",
         "tcp,192.168.1.1,22\nudp,0,53\ntcp,1.2.3.4-1.2.3.9,1-1024", "config_ii/secevent_ip_white_list_config"},
        {2, "22,a\n80-90,b\n,c\nx,d\n100\n70000,a", "22,a\n80-90,b", "config_ii/secevent_open_disallow_port_config"},
        {3, files, file + "\n" + dir + "/", "config_ii/secevent_critical_file_list"},
        {4, "3600", "3600", "config_ii/secevent_cd_check_period"},
        {5, "2147483647", "2147483647", "config_ii/argConfig_open_disallow_port_check_period"},
    };
    int id = 100;
    for (const Case &c : cases) {
        Answer a = one(setConfig(c.parameter, c.content.toUtf8(), ++id));
        EXPECT_EQ(a.code, 0) << c.parameter;
        EXPECT_EQ(a.payload, requestId(id));
        EXPECT_EQ(stored(c.key).toString(), c.expected) << c.parameter;
        EXPECT_EQ(testutil::readFile(bin), Setting::getInstance()->checkCode()) << c.parameter;
        a = one(getConfig(c.parameter, requestId(++id)));
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.payload, requestId(id) + c.expected.toLocal8Bit()) << c.parameter;
    }
    // Each stored change reloaded the controller; the critical files are
    // watched from the third on.
    EXPECT_EQ(auditctlCount("-D"), 6);
    EXPECT_EQ(auditctlCount("-w " + file + " -p wa"), 3);
    EXPECT_EQ(auditctlCount("-w " + dir + " -p wa"), 3);

    // Programs that only mention the configuration tool are not the tool:
    // a sleep started from a folder named ovak-cli, a reader of the tool's
    // configuration file, a program whose first argument names another tool,
    // and a program that calls itself the tool but runs as another user
    // than root (any local user could start one). The change is applied at
    // once.
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("ovak-cli")));
    ASSERT_TRUE(QFile::copy("/bin/sleep", tmp.filePath("ovak-cli/sleep")));
    ASSERT_TRUE(testutil::writeFile(tmp.filePath("ovak-cli.conf"), "x\n"));
    ASSERT_TRUE(startProgram(tmp.filePath("ovak-cli/sleep"), {"60"}));
    ASSERT_TRUE(startProgram("tail", {"-f", tmp.filePath("ovak-cli.conf")}));
    ASSERT_TRUE(startProgram("sleep", {"60"}, "ovak-cli-old"));
    ASSERT_TRUE(startProgram("sleep", {"60"}, "ovak-cli", 65534));
    Answer a = one(setConfig(3, file.toUtf8(), ++id));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(auditctlCount("-D"), 7);
    EXPECT_EQ(factory->pathFilter().roots(), (QStringList{file}));
    stopPrograms();

    // The tool itself runs (its command name, or the base name of its first
    // argument, is ovak-cli): the value is stored, nothing is reloaded.
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("bin")));
    ASSERT_TRUE(QFile::copy("/bin/sleep", tmp.filePath("bin/ovak-cli")));
    struct Tool {
        const char *what;
        QString program, argv0;
    };
    const Tool tools[] = {
        {"command name", tmp.filePath("bin/ovak-cli"), "tool-wrapper"},
        {"first argument", "sleep", "/usr/local/bin/ovak-cli"},
    };
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.what);
        ASSERT_TRUE(startProgram(t.program, {"60"}, t.argv0));
        a = one(setConfig(3, (file + "\n" + dir + "/").toUtf8(), ++id));
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(stored("config_ii/secevent_critical_file_list").toString(), file + "\n" + dir + "/");
        EXPECT_EQ(auditctlCount("-D"), 7);
        EXPECT_EQ(factory->pathFilter().roots(), (QStringList{file}));
        stopPrograms();
    }

    // The check-code file cannot be written: 1, with the value on disk and
    // the reload made.
    Setting::getInstance()->setCheckCodeFile(tmp.filePath("no-such-folder/OvakCfg.bin"));
    a = one(setConfig(4, "60", ++id));
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(stored("config_ii/secevent_cd_check_period").toString(), "60");
    EXPECT_EQ(auditctlCount("-D"), 8);
    EXPECT_EQ(factory->pathFilter().roots(), (QStringList{file, dir}));
}

// A change to an encrypted configuration stays encrypted on disk, also
// through the reload it causes; a change that cannot reach the disk is
// answered 1 and applies nothing.
TEST_F(FactoryController, SetConfigKeepsTheConfigurationEncrypted)
{
    configure({}, 0, true);
    startConnected();
    ASSERT_TRUE(testutil::waitUntil([&] { return auditctlCount("-D") == 1; }, kPatientMs));

    Answer a = one(setConfig(4, "900", 1));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(auditctlCount("-D"), 2);
    EXPECT_TRUE(Setting::getInstance()->isEncrypted());
    EXPECT_FALSE(testutil::readFile(cfg).contains("cd_check_period"));
    const QString decrypted = tmp.filePath("decrypted.ini");
    ASSERT_EQ(Security::getInstance()->decryptFile(cfg, decrypted), 0);
    EXPECT_EQ(QSettings(decrypted, QSettings::IniFormat).value("config_ii/secevent_cd_check_period").toString(), "900");
    a = one(getConfig(4, requestId(2)));
    EXPECT_EQ(a.payload, requestId(2) + "900");

    // The configuration file can no longer be written.
    ASSERT_TRUE(QFile::remove(cfg));
    ASSERT_TRUE(QDir().mkdir(cfg));
    a = one(setConfig(4, "901", 3));
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(auditctlCount("-D"), 2);
}

// Without a loaded configuration nothing can be stored: 1, never 0. GetConfig
// then reads empty values.
TEST_F(FactoryController, NothingStoredWithoutAConfiguration)
{
    Setting::releaseInstance();
    Factory &f = makeFactory();  // not started: this thread makes the calls
    Message *m = Message::fromByteArray(setConfig(4, "60", 1));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(f.callCtrlOper(m), m);
    EXPECT_EQ(m->code, 1);
    delete m;
    m = Message::fromByteArray(getConfig(5));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(f.callCtrlOper(m), m);
    EXPECT_EQ(m->code, 0);
    EXPECT_EQ(m->toByteArray().mid(8, 17), requestId(0) + "0");
    delete m;
    EXPECT_FALSE(QFile::exists(auditctlLog));
}

// Baseline answers leave in the order of the requests, each with the result
// of its own run; a refused request starts nothing and is answered at once;
// the waiting list is bounded.
TEST_F(FactoryController, BaselineAnswersInRequestOrder)
{
    configure({{"check_timestamp", true}});
    writeScript(true);
    startConnected();

    QByteArray burst;
    for (int i = 1; i <= 3; ++i)
        burst += signedFrame(4, i == 2 ? 5 : 0, requestId(i), QByteArray(), now(), nullptr);
    burst += signedFrame(4, 0, requestId(4), QByteArray(), now() - 100, nullptr);
    QList<Answer> answers = exchange(burst, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].code, 7);
    EXPECT_EQ(answers[0].payload, requestId(4));

    ASSERT_TRUE(testutil::writeFile(tmp.filePath("go"), ""));
    answers = next(3);
    ASSERT_EQ(answers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].type, 4);
        EXPECT_EQ(answers[i].code, i == 1 ? 5 : 0);  // the request's own code
        EXPECT_EQ(answers[i].payload,
                  requestId(i + 1) + QByteArray("<baseline run=\"") + QByteArray::number(i + 1) +
                      "\" args=\"127.0.0.1 0 baseline\"/>");
    }

    // One more than the list holds: the last is answered at once.
    QFile::remove(tmp.filePath("go"));
    burst.clear();
    for (int i = 0; i <= Factory::kMaxPendingBaseline; ++i)
        burst += signedFrame(4, 0, requestId(10 + i), QByteArray(), now(), nullptr);
    answers = exchange(burst, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].code, 2);
    EXPECT_EQ(answers[0].payload, requestId(10 + Factory::kMaxPendingBaseline));
    ASSERT_TRUE(testutil::writeFile(tmp.filePath("go"), ""));
    answers = next(Factory::kMaxPendingBaseline);
    ASSERT_EQ(answers.size(), Factory::kMaxPendingBaseline);
    for (int i = 0; i < Factory::kMaxPendingBaseline; ++i)
        EXPECT_TRUE(answers[i].payload.startsWith(requestId(10 + i) + "<baseline run=\"" + QByteArray::number(4 + i)));

    // A run without its script still answers, with no result.
    factory->setBaselineScript(tmp.filePath("missing.sh"));
    answers = exchange(signedFrame(4, 0, requestId(40), QByteArray(), now(), nullptr));
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].code, 0);
    EXPECT_EQ(answers[0].payload, requestId(40));
}

// The disconnect takes down every administratively up Ethernet interface
// (the veth carrying the link, one up without a carrier) and leaves loopback
// and interfaces already down alone; its answer waits in the store and
// arrives when the link is back.
TEST_F(FactoryController, CutoffTakesTheHostOffTheNetwork)
{
    // dm0 up without a carrier (its peer is down), dm1 down.
    ASSERT_TRUE(ip({"link", "add", "dm0", "type", "veth", "peer", "name", "dm1"}));
    ASSERT_TRUE(ip({"link", "set", "dm0", "up"}));
    configure({{"check_cert", true}});
    startConnected();

    const QByteArray request = signedFrame(5, 0, requestId(5), QByteArray(), now(), key);
    ASSERT_FALSE(request.isEmpty());
    ASSERT_TRUE(device.write(request));
    ASSERT_TRUE(testutil::waitUntil([&] { return !interfaceUp("ve0"); }, kPatientMs));
    EXPECT_FALSE(interfaceUp("dm0"));
    EXPECT_FALSE(interfaceUp("dm1"));
    EXPECT_TRUE(interfaceUp("lo"));
    EXPECT_TRUE(testutil::waitUntil([&] { return storedCount(store) == 1; }, kPatientMs));

    ASSERT_TRUE(ip({"link", "set", "ve0", "up"}));
    // The kernel raises the carrier a moment later; until then the link may
    // connect and drop again. The answer arrives once, on whichever
    // connection is up.
    ASSERT_TRUE(testutil::waitUntil([] { return run("ip", {"-o", "link", "show", "ve0"}).contains("state UP"); },
                                    kPatientMs));
    QList<Answer> answers = next(1, 500);
    QDeadlineTimer deadline(kPatientMs);
    while (answers.isEmpty() && !deadline.hasExpired()) {
        if (device.accept(500))
            seen = 0;
        answers = next(1, 500);
    }
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].type, 5);
    EXPECT_EQ(answers[0].code, 0);
    EXPECT_EQ(answers[0].payload, requestId(5));
    ip({"link", "del", "dm0"});
}

// One frame per record: the finished baseline answer first, then the queues
// in their fixed order (queue order wins over arrival order), each record
// whole, the empty one included.
TEST_F(FactoryController, RecordsLeaveInQueueOrderAfterBaselineAnswers)
{
    configure({});
    Factory &f = makeFactory();
    f.link().start();  // the link alone: this thread plays the controller's passes
    ASSERT_TRUE(device.accept(kPatientMs));
    ASSERT_TRUE(testutil::writeFile(tmp.filePath("go"), ""));

    std::atomic<int> done{0};
    QObject::connect(&f.baseline(), &Baseline::done, [&done] { ++done; });
    Message *request = Message::fromByteArray(signedFrame(4, 0, requestId(1), QByteArray(), now(), nullptr));
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(f.callCtrlOper(request), nullptr);  // pending, owned by the controller
    EXPECT_EQ(f.pendingBaselineCount(), 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return done.load() == 1; }, kPatientMs));
    QCoreApplication::processEvents();

    f.usbFilter().store("usb-1");
    f.ttyEcho().store("tty-1");
    f.loginFilter().store("login-1");
    f.netInterface().store("net-1");
    f.loginFilter().store("login-2");
    f.portFilter().store("abc");
    f.cdEventFilter().store(QByteArray());
    f.pathFilter().store("path-1");
    f.checkSendEvent();
    EXPECT_EQ(f.pendingBaselineCount(), 0);

    ASSERT_TRUE(device.readFrames(9, kPatientMs));
    const QList<QByteArray> frames = device.received();
    EXPECT_EQ(parseAnswer(frames[0]).type, 4);
    EXPECT_TRUE(parseAnswer(frames[0]).payload.startsWith(requestId(1) + "<baseline run=\"1\""));
    QList<QByteArray> payloads;
    for (int i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(quint8(frames[i][1]), 1);
        payloads << parseAnswer(frames[i]).payload;
    }
    EXPECT_EQ(payloads, (QList<QByteArray>{"login-1", "login-2", "path-1", "net-1", "abc", "usb-1", QByteArray(),
                                            "tty-1"}));
    EXPECT_EQ(frames[5], QByteArray::fromHex("5501000000000003616263" "26aa"));
    EXPECT_EQ(frames[7], QByteArray::fromHex("550100000000000000aa"));

    // Nothing queued: nothing sent. A frame of the test's own, sent next,
    // is the next to arrive.
    f.checkSendEvent();
    const QByteArray marker = numbered(1);
    f.link().send(marker);
    ASSERT_TRUE(device.readFrames(10, kPatientMs));
    EXPECT_EQ(device.received().value(9), marker);
}

// A stopped event source runs again after the next pass; the stop ends every
// thread within its bound and keeps every record already queued in the
// link's store when the device cannot be reached.
TEST_F(FactoryController, StopJoinsEveryThreadAndKeepsQueuedRecords)
{
    configure({}, refusedPort());
    Factory &f = makeFactory();
    // The source's thread is counted as it starts and ends: the controller
    // may start it again at any moment after it ended, so neither its running
    // state nor a wait for its end can tell a stop from a restart.
    std::atomic<int> started{0}, finished{0};
    QObject::connect(&f.netManager(), &QThread::started, [&started] { ++started; });
    QObject::connect(&f.netManager(), &QThread::finished, [&finished] { ++finished; });
    f.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return started.load() == 1 && f.ttyEcho().isRunning(); }, kPatientMs));

    f.netManager().stop();
    ASSERT_TRUE(testutil::waitUntil([&] { return finished.load() == 1; }, kPatientMs));
    EXPECT_TRUE(testutil::waitUntil([&] { return started.load() == 2; }, kPatientMs));

    QList<QByteArray> records;
    for (int i = 0; i < 50; ++i) {
        records << QByteArray("login-") + QByteArray::number(i);
        f.loginFilter().store(records.last());
    }
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(f.shutdown(5000));
    EXPECT_LT(clock.elapsed(), 5000);
    for (BaseService *s : std::initializer_list<BaseService *>{&f, &f.link(), &f.auditManager(), &f.loopEvent(),
                                                               &f.deviceEvent(), &f.netManager(), &f.ttyEcho()})
        EXPECT_FALSE(s->isRunning()) << s->serviceName().toStdString();
    factory.reset();

    QList<QByteArray> kept;
    for (const auto &row : storedRows(store))
        kept << parseAnswer(row.second).payload;
    EXPECT_EQ(kept, records);
}
