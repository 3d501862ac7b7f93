// ovak-daemon: loads the configuration, gives Security its keys and runs the
// Qt event loop until SIGQUIT. SIGUSR1 reloads the configuration.
//
// Signals are turned into Qt events through a socket pair: the handler only
// writes one byte, the event loop reads it and acts in the main thread.
#include "daemon/factory/factory.h"
#include "daemon/singlectrl.h"
#include "share/log.h"
#include "share/security.h"
#include "share/setting.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int sig)
{
    const int saved = errno;
    const char c = static_cast<char>(sig);
    // Nothing else is async-signal-safe enough to do here.
    ssize_t n = ::write(signalPipe[1], &c, 1);
    (void)n;
    errno = saved;
}

bool installSignal(int sig)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0;
}

struct Options {
    bool encrypted = false;
    QString cert;
    QString pkcs12;
    bool ok = true;
};

Options parseOptions(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--encrypted")) {
            o.encrypted = true;
        } else if (a == QLatin1String("--cert") && i + 1 < args.size()) {
            o.cert = args.at(++i);
        } else if (a == QLatin1String("--pkcs12") && i + 1 < args.size()) {
            o.pkcs12 = args.at(++i);
        } else {
            std::fprintf(stderr, "usage: ovak-daemon [--encrypted] [--cert FILE] [--pkcs12 FILE]\n"
                                 "  the container's password is read from OVAK_PKCS12_PASSWORD\n");
            o.ok = false;
        }
    }
    return o;
}

void loadKeys(const Options &o)
{
    Security *sec = Security::getInstance();
    // The container first: loading it also sets the verifying key to the
    // container's own certificate, which a separate certificate then replaces.
    if (!o.pkcs12.isEmpty()) {
        const QString pass = qEnvironmentVariable("OVAK_PKCS12_PASSWORD");
        const int rc = sec->setPKCS12(o.pkcs12, pass);
        if (rc != 0)
            LOG_E("加载签名证书 %s 失败: %d\n", o.pkcs12.toUtf8().constData(), rc);
        else
            LOG_I("加载签名证书 %s 成功\n", o.pkcs12.toUtf8().constData());
    }
    if (!o.cert.isEmpty()) {
        const int rc = sec->setCert(o.cert);
        if (rc != 0)
            LOG_E("加载验证证书 %s 失败: %d\n", o.cert.toUtf8().constData(), rc);
        else
            LOG_I("加载验证证书 %s 成功\n", o.cert.toUtf8().constData());
    }
}

} // namespace

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);

    const Options opts = parseOptions(app.arguments());
    if (!opts.ok)
        return 2;

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        LOG_E("创建信号通道 失败: %s\n", std::strerror(errno));
        return 1;
    }
    if (!installSignal(SIGQUIT) || !installSignal(SIGUSR1) || !installSignal(SIGTERM)) {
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
    setting->check();
    setting->reload(opts.encrypted);
    LOG_I("运行模式: %s\n", setting->getMode() == NetType_I ? "NetType_I" : "NetType_II");
    loadKeys(opts);

    // The monitoring-device mode: its controller lives in this thread, which
    // runs the event loop its slots need.
    std::unique_ptr<Factory> factory;
    if (setting->getMode() != NetType_I) {
        factory.reset(new Factory);
        factory->start();
    }

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&]() {
        char c = 0;
        if (::read(signalPipe[0], &c, 1) != 1)
            return;
        const int sig = static_cast<unsigned char>(c);
        if (sig == SIGUSR1) {
            setting->reload(setting->isEncrypted());
            if (factory)
                factory->reload();
            LOG_I("重载服务 成功\n");
        } else {
            LOG_I("收到信号 %d, 停止服务\n", sig);
            app.quit();
        }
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
