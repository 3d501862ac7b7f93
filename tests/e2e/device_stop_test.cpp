// The real ovak-daemon in the device mode, stopped while its controller is
// held busy past the stop's bound: a fake iptables first on PATH sleeps
// inside the reload ("iptables -F"). Every thread is joined within the bound
// or the daemon names the one that did not end and leaves with status 1 at
// once: never status 0, never a crash on the way out, try after try.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include "e2e/daemonprocess.h"
#include "testutil.h"

namespace {

const int kTries = 20;
// The daemon's stop bound in this test; the fake iptables sleeps far longer.
// A quarter of it stays for the services once the controller has overrun.
const char kBoundMs[] = "1200";

bool inTestNamespace() { return qEnvironmentVariableIsSet("OVAK_NETNS_RUN"); }

} // namespace

TEST(DeviceStop, ControllerBusyPastTheBoundEndsWithStatusOneEveryTime)
{
    ASSERT_TRUE(inTestNamespace()) << "the daemon runs only through netns-run.sh here";
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    ASSERT_TRUE(QDir(top.path()).mkpath(QStringLiteral("run")));
    ASSERT_TRUE(QDir(top.path()).mkpath(QStringLiteral("bin")));
    const QString fake = top.filePath(QStringLiteral("bin/iptables"));
    ASSERT_TRUE(testutil::writeFile(fake, "#!/bin/sh\n"
                                          ": > \"$OVAK_TEST_BUSY_MARK\"\n"
                                          "exec sleep 8\n"));
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(testutil::writeFile(top.filePath(QStringLiteral("OvakCfg.ini")),
                                    "[General]\nmode=1\nlocal_addr=127.0.0.1\n"));
    const QString mark = top.filePath(QStringLiteral("busy"));

    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE(i);
        QFile::remove(mark);
        e2e::DaemonProcess d(top.path());
        d.environment().insert(QStringLiteral("PATH"),
                               top.filePath(QStringLiteral("bin")) + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        d.environment().insert(QStringLiteral("OVAK_TEST_BUSY_MARK"), mark);
        d.environment().insert(QStringLiteral("OVAK_STOP_BOUND_MS"), QLatin1String(kBoundMs));
        ASSERT_TRUE(d.start(QStringLiteral(OVAK_DAEMON_BIN))) << d.tail();
        // The controller's reload is inside iptables now.
        ASSERT_TRUE(testutil::waitUntil([&] { return QFile::exists(mark); }, 20000)) << d.tail();

        d.signal(SIGQUIT);
        ASSERT_TRUE(d.finishes(20000)) << d.tail();
        EXPECT_EQ(d.proc.exitStatus(), QProcess::NormalExit) << d.tail();
        EXPECT_EQ(d.proc.exitCode(), 1) << d.tail();
        // Which thread did not end, and that the stop failed; no report of
        // a sanitizer that caught the exit using what was torn down.
        EXPECT_TRUE(d.out.contains("等待服务 facotry 结束 超时")) << d.tail();
        // The link, which stores what it still holds at its stop, was given
        // its share of the bound and ended in it.
        EXPECT_FALSE(d.out.contains("等待服务 commii 结束 超时")) << d.tail();
        EXPECT_TRUE(d.out.contains("服务未能在限定时间内停止")) << d.tail();
        EXPECT_FALSE(d.out.contains("服务已停止")) << d.tail();
        EXPECT_FALSE(d.out.contains("Sanitizer")) << d.tail();
        EXPECT_FALSE(QFile::exists(d.pidFile()));
        if (HasFailure())
            break;
    }
}
