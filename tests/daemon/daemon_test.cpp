// Runs the real daemon binary the way an operator does: a working folder
// whose parent holds OvakCfg.ini, SIGUSR1 to reload, SIGQUIT to stop.
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>

namespace {

struct Daemon {
    QTemporaryDir top;
    QProcess proc;
    QByteArray out;

    bool start(const QByteArray &ini)
    {
        if (!top.isValid() || !QDir(top.path()).mkpath("run"))
            return false;
        if (!ini.isNull() && !testutil::writeFile(top.filePath("OvakCfg.ini"), ini))
            return false;
        proc.setWorkingDirectory(top.filePath("run"));
        // A pid file of this run's own: daemon tests run side by side.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OVAK_PID_FILE"), top.filePath("ovak-daemon.pid"));
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(QStringLiteral(OVAK_DAEMON_BIN), QStringList());
        return proc.waitForStarted(10000) && waitFor("启动服务 成功");
    }

    bool waitFor(const char *text)
    {
        return testutil::waitUntil([&] {
            out += proc.readAll();
            return out.contains(text);
        }, 20000);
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

} // namespace

TEST(Daemon, LoadsConfigurationReloadsOnUsr1AndStopsOnQuit)
{
    Daemon d;
    ASSERT_TRUE(d.start("[General]\nmode=1\nlocal_addr=127.0.0.1\n")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("[D][../share/setting, ")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("加载配置文件INI_FILE : ../OvakCfg.ini 成功"));
    EXPECT_TRUE(d.out.contains("运行模式: NetType_II"));

    d.signal(SIGUSR1);
    ASSERT_TRUE(d.waitFor("重载服务 成功")) << d.out.constData();
    EXPECT_EQ(d.out.count("加载配置文件INI_FILE"), 2);

    d.signal(SIGQUIT);
    ASSERT_TRUE(d.proc.waitForFinished(20000));
    d.out += d.proc.readAll();
    EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(d.proc.exitCode(), 0);
    EXPECT_TRUE(d.out.contains("服务已停止"));
}

TEST(Daemon, MissingConfigurationIsReportedAndReadsAsPlatformMode)
{
    Daemon d;
    ASSERT_TRUE(d.start(QByteArray())) << d.out.constData();
    EXPECT_TRUE(d.out.contains("[E][../share/setting, ")) << d.out.constData();
    EXPECT_TRUE(d.out.contains("配置文件(../OvakCfg.ini)丢失"));
    EXPECT_TRUE(d.out.contains("运行模式: NetType_I\n"));
    // Reading must not have created an empty configuration in its place.
    EXPECT_FALSE(QFile::exists(d.top.filePath("OvakCfg.ini")));
    d.signal(SIGQUIT);
    ASSERT_TRUE(d.proc.waitForFinished(20000));
    EXPECT_EQ(d.proc.exitCode(), 0);
}

TEST(Daemon, RefusesUnknownOptions)
{
    QProcess p;
    p.start(QStringLiteral(OVAK_DAEMON_BIN), QStringList{QStringLiteral("--bogus")});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("usage:"));
}
