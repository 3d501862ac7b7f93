// ovak-daemon: loads the configuration, gives Security its keys and runs the
// Qt event loop until SIGQUIT, SIGTERM or SIGINT. SIGUSR1 reloads the
// configuration. A configuration or key file that cannot be read at start
// ends the daemon with a non-zero status and a line that says why.
#include "daemon/daemonstartup.h"
#include "daemon/factory/factory.h"
#include "daemon/singlectrl.h"
#include "daemon/signalchannel.h"
#include "share/log.h"
#include "share/setting.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);

    const DaemonOptions opts = parseDaemonOptions(app.arguments());
    if (!opts.ok)
        return 2;

    SignalChannel control;
    if (!control.install()) {
        LOG_E("安装信号处理 失败: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // One daemon at a time: the pid file is taken once the handlers of the
    // signals it invites are in place ($OVAK_PID_FILE replaces its path).
    SingleCtrl single(qEnvironmentVariable("OVAK_PID_FILE"));
    if (!single.store() && single.heldByOther()) {
        LOG_E("监测软件已在运行(%s), 启动服务 失败\n", single.pidFile().toUtf8().constData());
        return 1;
    }

    Setting *setting = Setting::getInstance();
    if (!loadStartupConfiguration(setting, opts.encrypted) || !loadKeyFiles(opts)) {
        LOG_E("启动服务 失败\n");
        single.clear();
        return 1;
    }

    // The monitoring-device mode: its controller lives in this thread, which
    // runs the event loop its slots need.
    std::unique_ptr<Factory> factory;
    if (setting->getMode() != NetType_I) {
        factory.reset(new Factory);
        factory->start();
    }

    QObject::connect(&control, &SignalChannel::reloadRequested, [setting, &factory] {
        reloadConfiguration(setting);
        if (factory)
            factory->reload();
    });
    QObject::connect(&control, &SignalChannel::stopRequested, &app, [&app](int sig) {
        LOG_I("收到信号 %d, 停止服务\n", sig);
        app.quit();
    });

    LOG_I("启动服务 成功, pid %d\n", static_cast<int>(::getpid()));
    const int rc = app.exec();
    // Every thread ends before anything is destroyed; a thread that does not
    // end in time keeps its objects alive until the process exits.
    if (factory && !factory->shutdown())
        (void)factory.release();
    single.clear();
    LOG_I("服务已停止\n");
    return rc;
}
