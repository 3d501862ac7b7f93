// The daemon binary with its default pid file "/var/run/ovak-daemon.pid":
// written once the daemon runs, removed when it stops. Runs under the
// "pidfile" lock, so no other test uses that file meanwhile.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <csignal>

#include "daemon/singlectrl.h"
#include "daemonrun.h"

TEST(DefaultPidFile, WrittenWhileTheDaemonRunsAndRemovedAtExit)
{
    const QString path = QStringLiteral("/var/run/ovak-daemon.pid");
    if (!QFileInfo(QStringLiteral("/var/run")).isWritable())
        GTEST_SKIP() << "/var/run is not writable here";
    SingleCtrl ctl;
    ctl.setDaemonProgram(QStringLiteral(OVAK_DAEMON_BIN));
    if (ctl.isAlreadyRunning())
        GTEST_SKIP() << "a daemon of this host holds " << path.toStdString();

    DaemonRun d;
    d.start(QString());
    ASSERT_TRUE(d.waitFor("启动服务 成功")) << d.out.constData();
    EXPECT_EQ(testutil::readFile(path), QByteArray::number(d.proc.processId()));
    EXPECT_TRUE(ctl.isAlreadyRunning());

    ::kill(pid_t(d.proc.processId()), SIGQUIT);
    ASSERT_TRUE(d.proc.waitForFinished(20000));
    EXPECT_EQ(d.proc.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(path));
}
