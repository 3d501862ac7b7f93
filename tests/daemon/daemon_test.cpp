// Runs the real daemon binary the way an operator does: a working folder
// whose parent holds OvakCfg.ini, SIGUSR1 to reload, SIGQUIT (or SIGTERM,
// SIGINT) to stop. Then the way an operator errs and an attacker pushes:
// configurations and key files it cannot read, a signal flood.
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// The binary under test; OVAK_TEST_DAEMON_BIN runs these tests against another build.
QString daemonBinary()
{
    return qEnvironmentVariable("OVAK_TEST_DAEMON_BIN", QStringLiteral(OVAK_DAEMON_BIN));
}

const QByteArray kGoodIni = "[General]\nmode=1\nlocal_addr=127.0.0.1\n";

struct Daemon {
    QTemporaryDir top;
    QProcess proc;
    QByteArray out;

    Daemon() { EXPECT_TRUE(top.isValid() && QDir(top.path()).mkpath("run")); }

    QString cfg() const { return top.filePath("OvakCfg.ini"); }
    QString file(const QString &name) const { return top.filePath(name); }

    bool writeConfig(const QByteArray &ini) { return testutil::writeFile(cfg(), ini); }

    // Starts the binary in <top>/run, so that "../OvakCfg.ini" is cfg().
    // asNobody: as the unprivileged user, for whom permissions count.
    bool launch(const QStringList &args = QStringList(), bool asNobody = false)
    {
        proc.setWorkingDirectory(top.filePath("run"));
        // A pid file of this run's own: daemon tests run side by side.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OVAK_PID_FILE"), top.filePath("ovak-daemon.pid"));
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::MergedChannels);
        if (asNobody) {
            ::chmod(QFile::encodeName(top.path()).constData(), 0755);
            ::chmod(QFile::encodeName(top.filePath("run")).constData(), 0777);
            proc.start(QStringLiteral("setpriv"),
                       QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", daemonBinary()} + args);
        } else {
            proc.start(daemonBinary(), args);
        }
        return proc.waitForStarted(10000);
    }

    bool start(const QByteArray &ini, const QStringList &args = QStringList())
    {
        return writeConfig(ini) && launch(args) && waitFor("启动服务 成功");
    }

    bool waitFor(const char *text, int ms = 20000)
    {
        return testutil::waitUntil([&] {
            out += proc.readAll();
            return out.contains(text);
        }, ms);
    }

    // The output after the first occurrence of marker.
    QByteArray after(const char *marker) const
    {
        const int i = out.indexOf(marker);
        return i < 0 ? QByteArray() : out.mid(i);
    }

    // Waits for text to appear after marker (a line printed earlier, at the
    // start, does not count).
    bool waitForAfter(const char *marker, const char *text, int ms = 20000)
    {
        return testutil::waitUntil([&] {
            out += proc.readAll();
            return after(marker).contains(text);
        }, ms);
    }

    // Waits for the process to end; false when it still runs after ms.
    bool finishes(int ms)
    {
        const bool done = testutil::waitUntil([&] {
            out += proc.readAll();
            return proc.state() == QProcess::NotRunning;
        }, ms);
        out += proc.readAll();
        return done;
    }

    void signal(int sig) { ::kill(static_cast<pid_t>(proc.processId()), sig); }

    ~Daemon()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

// A start that must fail: non-zero status, no success line, the reason.
void expectRefusedStart(Daemon &d, const QByteArray &reason, int withinMs = 20000)
{
    ASSERT_TRUE(d.finishes(withinMs)) << "still running:\n" << d.out.constData();
    EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit) << d.out.constData();
    EXPECT_NE(d.proc.exitCode(), 0) << d.out.constData();
    EXPECT_TRUE(d.out.contains("[E][")) << d.out.constData();
    EXPECT_TRUE(d.out.contains(reason)) << d.out.constData();
    EXPECT_FALSE(d.out.contains("成功")) << d.out.constData();
    EXPECT_FALSE(d.out.contains("运行模式")) << d.out.constData();
}

} // namespace

TEST(Daemon, LoadsConfigurationReloadsOnUsr1AndStopsOnQuit)
{
    Daemon d;
    ASSERT_TRUE(d.start(kGoodIni)) << d.out.constData();
    EXPECT_TRUE(d.out.contains("[D][../share/setting, ")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("加载配置文件INI_FILE : ../OvakCfg.ini 成功"));
    EXPECT_TRUE(d.out.contains("运行模式: NetType_II"));

    d.signal(SIGUSR1);
    ASSERT_TRUE(d.waitFor("重载服务 成功")) << d.out.constData();
    EXPECT_EQ(d.out.count("加载配置文件INI_FILE"), 2);

    d.signal(SIGQUIT);
    ASSERT_TRUE(d.finishes(20000));
    EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(d.proc.exitCode(), 0);
    EXPECT_TRUE(d.out.contains("服务已停止"));
}

// Each way an operator's configuration can be unusable at start: the daemon
// says which file and why, and exits with a non-zero status instead of
// running on defaults.
TEST(Daemon, ConfigurationThatCannotBeReadStopsTheStart)
{
    struct Case {
        const char *what;
        std::function<bool(Daemon &)> setUp;
        QStringList args;
        bool asNobody;
        QByteArray reason;
    };
    QByteArray binary("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20);
    for (int i = 0; i < 200; ++i)
        binary += char(i * 37);
    const Case cases[] = {
        {"missing", [](Daemon &) { return true; }, {}, false, "配置文件(../OvakCfg.ini)丢失"},
        {"empty", [](Daemon &d) { return d.writeConfig(QByteArray()); }, {}, false, "文件为空"},
        {"binary", [&](Daemon &d) { return d.writeConfig(binary); }, {}, false, "不是INI文本"},
        {"text without keys", [](Daemon &d) { return d.writeConfig("hello\nworld\n"); }, {}, false, "不是INI文本"},
        {"directory", [](Daemon &d) { return QDir().mkpath(d.cfg()); }, {}, false, "是目录"},
        {"mode 000", [](Daemon &d) {
             return d.writeConfig(kGoodIni) && ::chmod(QFile::encodeName(d.cfg()).constData(), 0) == 0;
         }, {}, true, "无法读取: Permission denied"},
        {"plain file read as encrypted", [](Daemon &d) { return d.writeConfig(kGoodIni); }, {"--encrypted"}, false,
         "解密失败"},
        {"encrypted but empty", [](Daemon &d) { return d.writeConfig(QByteArray()); }, {"--encrypted"}, false,
         "文件为空"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon d;
        ASSERT_TRUE(c.setUp(d));
        ASSERT_TRUE(d.launch(c.args, c.asNobody));
        expectRefusedStart(d, c.reason);
        // The line names the file.
        EXPECT_TRUE(d.out.contains("../OvakCfg.ini")) << d.out.constData();
    }
}

// open() of a FIFO for reading waits for a writer: the daemon must not.
TEST(Daemon, FifoInPlaceOfTheConfigurationEndsTheStartAtOnce)
{
    Daemon d;
    ASSERT_EQ(::mkfifo(QFile::encodeName(d.cfg()).constData(), 0600), 0);
    ASSERT_TRUE(d.launch());
    expectRefusedStart(d, "是命名管道", 10000);
}

TEST(Daemon, ReloadOfAnUnreadableConfigurationKeepsTheRunningOne)
{
    Daemon d;
    ASSERT_TRUE(d.start(kGoodIni)) << d.out.constData();
    // Replaced by something that is no configuration, then reloaded.
    ASSERT_TRUE(QFile::remove(d.cfg()));
    ASSERT_TRUE(d.writeConfig(QByteArray("\0\0\x01garbage\x02\0", 12)));
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.waitFor("重载服务 失败")) << d.out.constData();
    ASSERT_TRUE(d.waitForAfter("重载服务 失败", "运行模式", 5000)) << d.out.constData();
    QByteArray tail = d.after("重载服务 失败");
    EXPECT_TRUE(tail.contains("运行模式: NetType_II")) << d.out.constData();
    EXPECT_TRUE(d.after("加载配置文件INI_FILE : ../OvakCfg.ini 成功\n").contains("不是INI文本"))
        << d.out.constData();
    EXPECT_EQ(d.out.count("INI_FILE : ../OvakCfg.ini 成功"), 1) << d.out.constData();

    // A readable file again: the reload takes it.
    ASSERT_TRUE(QFile::remove(d.cfg()));
    ASSERT_TRUE(d.writeConfig("[General]\nmode=0\n"));
    d.out.clear();
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.waitFor("重载服务 成功")) << d.out.constData();
    ASSERT_TRUE(d.waitForAfter("重载服务 成功", "运行模式", 5000)) << d.out.constData();
    EXPECT_TRUE(d.out.contains("运行模式: NetType_I\n")) << d.out.constData();

    d.signal(SIGQUIT);
    ASSERT_TRUE(d.finishes(20000));
    EXPECT_EQ(d.proc.exitCode(), 0);
}

TEST(Daemon, ModeOutsideZeroAndOneIsSaid)
{
    Daemon d;
    ASSERT_TRUE(d.start("[General]\nmode=-1\n")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("配置项(mode)的值(-1)不是0或1, 按NetType_II处理")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("运行模式: NetType_II"));
    d.signal(SIGQUIT);
    ASSERT_TRUE(d.finishes(20000));
}

// The handler used to write a byte per signal to a socket that only the
// same (interrupted) thread drains: a flood filled it and the daemon hung
// for good, deaf to SIGQUIT.
TEST(Daemon, SignalFloodThenQuitStopsWithinFiveSeconds)
{
    Daemon d;
    ASSERT_TRUE(d.start(kGoodIni)) << d.out.constData();
    const pid_t pid = static_cast<pid_t>(d.proc.processId());
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(::kill(pid, SIGQUIT), 0);
    ASSERT_TRUE(d.finishes(5000)) << "did not stop within 5 s";
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(d.proc.exitCode(), 0);
    EXPECT_TRUE(d.out.contains("服务已停止")) << d.out.right(2000).constData();
    // Reloads that arrived while one was pending became one.
    EXPECT_LT(d.out.count("重载服务 成功"), 100000);
}

TEST(Daemon, InterruptAndTerminateStopCleanly)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Daemon d;
        ASSERT_TRUE(d.start(kGoodIni)) << d.out.constData();
        d.signal(sig);
        ASSERT_TRUE(d.finishes(20000));
        EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(d.proc.exitCode(), 0);
        EXPECT_TRUE(d.out.contains(QStringLiteral("收到信号 %1, 停止服务").arg(sig).toUtf8())) << d.out.constData();
        EXPECT_TRUE(d.out.contains("服务已停止")) << d.out.constData();
    }
}

TEST(Daemon, RefusesUnknownOptions)
{
    QProcess p;
    p.start(daemonBinary(), QStringList{QStringLiteral("--bogus")});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("usage:"));
}

// An operator who names a key file expects signed requests to be checkable:
// a file that cannot be loaded is said in words and stops the start.
class DaemonKeys : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        keys = new QTemporaryDir;
        const QString dir = keys->path();
        auto run = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(dir);
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("openssl"), args);
            return p.waitForFinished(60000) && p.exitCode() == 0;
        };
        ready = run({"genpkey", "-algorithm", "SM2", "-out", "k.pem"}) &&
                run({"req", "-new", "-x509", "-key", "k.pem", "-sm3", "-sigopt", "distid:1234567812345678",
                     "-subj", "/CN=ovak-test", "-days", "2", "-out", "c.pem"}) &&
                run({"pkcs12", "-export", "-inkey", "k.pem", "-in", "c.pem", "-passout", "pass:secret",
                     "-out", "k.p12"});
    }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }
    static QString key(const char *name) { return keys->filePath(QLatin1String(name)); }

    static QTemporaryDir *keys;
    static bool ready;
};
QTemporaryDir *DaemonKeys::keys = nullptr;
bool DaemonKeys::ready = false;

TEST_F(DaemonKeys, GoodKeysLoad)
{
    ASSERT_TRUE(ready);
    qputenv("OVAK_PKCS12_PASSWORD", "secret");
    Daemon d;
    const bool started = d.start(kGoodIni, {"--pkcs12", key("k.p12"), "--cert", key("c.pem")});
    qunsetenv("OVAK_PKCS12_PASSWORD");
    ASSERT_TRUE(started) << d.out.constData();
    EXPECT_TRUE(d.out.contains("加载签名证书 " + key("k.p12").toUtf8() + " 成功")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("加载验证证书 " + key("c.pem").toUtf8() + " 成功")) << d.out.constData();
    d.signal(SIGQUIT);
    ASSERT_TRUE(d.finishes(20000));
    EXPECT_EQ(d.proc.exitCode(), 0);
}

TEST_F(DaemonKeys, KeyFileThatCannotBeLoadedStopsTheStart)
{
    ASSERT_TRUE(ready);
    QTemporaryDir scratch;
    const QString garbage = scratch.filePath("garbage");
    ASSERT_TRUE(testutil::writeFile(garbage, "not a key at all\n"));
    const QString fifo = scratch.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QStringList args;
        const char *password;
        QByteArray line;
    };
    const Case cases[] = {
        {{"--cert", scratch.filePath("none.pem")}, "", "加载验证证书 " + scratch.filePath("none.pem").toUtf8() + " 失败: 文件不存在"},
        {{"--cert", garbage}, "", "加载验证证书 " + garbage.toUtf8() + " 失败: 不是PEM格式的X.509证书"},
        {{"--cert", fifo}, "", "加载验证证书 " + fifo.toUtf8() + " 失败: 是命名管道"},
        {{"--pkcs12", scratch.filePath("none.p12")}, "secret", "加载签名证书 " + scratch.filePath("none.p12").toUtf8() + " 失败: 文件不存在"},
        {{"--pkcs12", garbage}, "secret", "加载签名证书 " + garbage.toUtf8() + " 失败: 不是DER格式的PKCS#12文件"},
        {{"--pkcs12", key("k.p12")}, "wrong", "加载签名证书 " + key("k.p12").toUtf8() + " 失败: 密码错误或文件已损坏"},
        {{"--pkcs12", key("k.p12"), "--cert", garbage}, "secret", "加载验证证书 " + garbage.toUtf8() + " 失败: 不是PEM格式"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.constData());
        qputenv("OVAK_PKCS12_PASSWORD", c.password);
        Daemon d;
        ASSERT_TRUE(d.writeConfig(kGoodIni));
        ASSERT_TRUE(d.launch(c.args));
        qunsetenv("OVAK_PKCS12_PASSWORD");
        ASSERT_TRUE(d.finishes(10000)) << "still running:\n" << d.out.constData();
        EXPECT_NE(d.proc.exitCode(), 0) << d.out.constData();
        EXPECT_TRUE(d.out.contains("[E][")) << d.out.constData();
        EXPECT_TRUE(d.out.contains(c.line)) << d.out.constData();
        EXPECT_FALSE(d.out.contains("启动服务 成功")) << d.out.constData();
    }
}
