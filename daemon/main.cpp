// ovak-daemon: loads the configuration, gives Security its keys and runs the
// Qt event loop until SIGQUIT, SIGTERM or SIGINT. SIGUSR1 reloads the
// configuration. A configuration or key file that cannot be read at start
// ends the daemon with a non-zero status and a line that says why; so does a
// stop that cannot end every thread within its bound.
#include "daemon/daemonstartup.h"
#include "daemon/factory/factory.h"
#include "daemon/frame/servicejoin.h"
#include "daemon/singlectrl.h"
#include "daemon/signalchannel.h"
#include "daemon/station/station.h"
#include "share/log.h"
#include "share/setting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Bound of the stop in milliseconds; $OVAK_STOP_BOUND_MS replaces it (tests).
int stopBoundMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("OVAK_STOP_BOUND_MS", &ok);
    return ok && ms >= 0 ? ms : kStopBoundMs;
}

} // namespace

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

    // The platform mode: likewise.
    std::unique_ptr<Station> station;
    if (setting->getMode() == NetType_I) {
        station.reset(new Station);
        station->start();
    }

    QObject::connect(&control, &SignalChannel::reloadRequested, [setting, &factory, &station] {
        reloadConfiguration(setting);
        if (factory)
            factory->reload();
        if (station)
            station->reload();
    });
    QObject::connect(&control, &SignalChannel::stopRequested, &app, [&app](int sig) {
        LOG_I("收到信号 %d, 停止服务\n", sig);
        app.quit();
    });

    LOG_I("启动服务 成功, pid %d\n", static_cast<int>(::getpid()));
    const int rc = app.exec();

    // One stop rule for both modes: every thread is stopped and joined
    // within the bound before anything is destroyed. A thread that does not
    // end in time (each is named in the log) would run on while the exit
    // tears down what it uses: the process leaves at once instead, with a
    // status that says the stop failed.
    const QDeadlineTimer bound(stopBoundMs());
    const bool ended = factory ? factory->shutdown(bound) : station->shutdown(bound);
    if (!ended) {
        LOG_E("服务未能在限定时间内停止\n");
        single.clear();
        std::fflush(stdout);
        ::_exit(1);
    }
    factory.reset();
    station.reset();
    single.clear();
    LOG_I("服务已停止\n");
    return rc;
}
