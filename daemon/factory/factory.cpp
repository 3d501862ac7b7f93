// The device-mode controller: members, wiring, the reload that applies the
// configuration, the pass, the stop, and the forwarding of records.
#include "daemon/factory/factory.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

const char *const Factory::kBaselineScript = "../script/baseline.sh";

namespace {

// A running service re-reads its configuration; a stopped one starts (and
// then reads it before its first pass).
void startOrReload(BaseService &service)
{
    if (service.isRunning())
        service.reload();
    else
        service.start();
}

} // namespace

Factory::Factory(QObject *parent)
    : BaseService(QStringLiteral("facotry"), parent),
      commII(nullptr),
      loop(nullptr),
      cdCheckEntity(3600),
      serialPortEntity(1),
      netInterfaceEntity(1),
      netMgr(nullptr),
      linkFlt(),
      portFlt(3),
      auditMgr(nullptr),
      userFlt(),
      systemServiceFlt(1),
      hostCmdCallFlt(1),
      loginFlt(),
      pathFlt(),
      deviceEvt(nullptr),
      usbFlt(),
      cdEventFlt(),
      tty(nullptr),
      baselineRunner(nullptr),
      scriptPath(QString::fromLatin1(kBaselineScript))
{
    connect(&commII, &CommII::messageReceived, this, &Factory::onMessageRecevied);
    connect(&commII, &CommII::connected, this, &Factory::comm0Connected);
    connect(&loop, &LoopEvent::event, this, &Factory::onEvent);
    connect(&netMgr, &NetManager::event, this, &Factory::onEvent);
    connect(&auditMgr, &AuditManager::event, this, &Factory::onEvent);
    connect(&deviceEvt, &DeviceEvent::event, this, &Factory::onEvent);
    connect(&tty, &TTYEcho::event, this, &Factory::onEvent);
    connect(&baselineRunner, &Baseline::done, this, &Factory::checkBaselineDone);
}

Factory::~Factory()
{
    // An owner that forgot the stop: a thread destroyed while it runs would
    // end the process.
    const BaseService *const threads[] = {this, &commII, &auditMgr, &deviceEvt, &loop, &netMgr, &tty};
    for (const BaseService *t : threads) {
        if (t->isRunning()) {
            shutdown();
            break;
        }
    }
    // A run that ends while the runner is destroyed must not reach a
    // controller that is half gone.
    disconnect(&baselineRunner, nullptr, this, nullptr);
    qDeleteAll(pendingBaseline);
    pendingBaseline.clear();
}

void Factory::setBaselineScript(const QString &path)
{
    QMutexLocker lock(&settingsMutex);
    scriptPath = path;
}

QString Factory::baselineScript() const
{
    QMutexLocker lock(&settingsMutex);
    return scriptPath;
}

// ---- Slots: run in the owner's thread, only wake the controller ----------------

void Factory::onMessageRecevied() { wakeUp(); }

void Factory::comm0Connected() { wakeUp(); }

void Factory::onEvent() { wakeUp(); }

// ---- Reload ----------------------------------------------------------------------

void Factory::do_reload()
{
    Setting *setting = Setting::getInstance();

    // 1. The link reads its endpoints itself.
    startOrReload(commII);

    // 2-5. Audit filters and rules. A filter's settings change only while
    // it is not registered.
    auditMgr.unregisterFilter(nullptr);
    auditMgr.removeAllRules();
    auditMgr.registerFilter(&loginFlt);
    if (setting->get_II_userEvent())
        auditMgr.registerFilter(&userFlt);
    if (setting->get_II_criticalFileEvent()) {
        const QString files = setting->get_II_CriticalFileList();
        pathFlt.setList(files);
        if (!files.isEmpty())
            auditMgr.setWatch(files);
        auditMgr.registerFilter(&pathFlt);
    }
    startOrReload(auditMgr);

    // 6-10. Periodic entities.
    const quint64 cdPeriod = setting->get_II_CDCheckPeriod();
    if (setting->get_II_HasCd()) {
        cdCheckEntity.setPeriod(cdPeriod);
        loop.addEntity(&cdCheckEntity);
    } else {
        loop.removeEntity(&cdCheckEntity);
    }
    if (setting->get_II_serialportEvent()) {
        serialPortEntity.setPeriod(1);
        loop.addEntity(&serialPortEntity);
    } else {
        loop.removeEntity(&serialPortEntity);
    }
    if (setting->get_II_netInterfaceEvent()) {
        netInterfaceEntity.setPeriod(1);
        loop.addEntity(&netInterfaceEntity);
    } else {
        loop.removeEntity(&netInterfaceEntity);
    }
    startOrReload(loop);

    // 11-12. Device filters.
    deviceEvt.unregisterFilter(nullptr);
    if (setting->get_II_usbEvent())
        deviceEvt.registerFilter(&usbFlt);
    if (setting->get_II_CDEvent())
        deviceEvt.registerFilter(&cdEventFlt);
    startOrReload(deviceEvt);

    // 13-16. Socket-table filters; the firewall is flushed whatever the
    // configuration says.
    netMgr.unregisterFilter(nullptr);
    linkFlt.clear();
    linkFlt.setcutoff(setting->get_II_cutoff());
    if (setting->get_II_IPWhite()) {
        linkFlt.addRules(setting->get_II_IPWhiteList());
        const QString comm0 = setting->getComm0IP();
        if (!comm0.isEmpty())
            linkFlt.addIpList(comm0);
        const QString comm1 = setting->getComm1IP();
        if (!comm1.isEmpty())
            linkFlt.addIpList(comm1);
        const QStringList local = getLocalIPv4List();
        for (const QString &address : local)
            linkFlt.addIpList(address);
        linkFlt.apply();
        linkFlt.show();
        netMgr.registerFilter(&linkFlt);
    }
    if (setting->get_II_portEvent()) {
        portFlt.clear();
        const QString ports = setting->get_II_PortWhiteList();
        if (!ports.isEmpty())
            portFlt.setPortWhiteList(ports);
        netMgr.registerFilter(&portFlt);
    }
    startOrReload(netMgr);

    // 17-18. Terminal commands.
    tty.setEnabled(setting->get_II_ttyEcho());
    startOrReload(tty);
}

// ---- Pass and stop ---------------------------------------------------------------

void Factory::ensureServicesRunning()
{
    BaseService *const sources[] = {&auditMgr, &netMgr, &loop, &deviceEvt};
    for (BaseService *s : sources) {
        if (!s->isRunning())
            s->start();
    }
}

void Factory::do_run()
{
    ensureServicesRunning();
    processRequests();
    checkSendEvent();
    waitFor(1000);
}

void Factory::do_stop()
{
    commII.stop();
    auditMgr.stop();
    deviceEvt.stop();
    loop.stop();
    netMgr.stop();
    tty.stop();
}

bool Factory::shutdown(QDeadlineTimer deadline)
{
    stop();
    const bool controllerEnded = joinServices({this}, beforeServices(deadline));
    // Once more from here: the controller may never have run, or its pass
    // may not have ended in time. Asking a service twice does no harm.
    do_stop();
    const bool servicesEnded = joinServices({&commII, &auditMgr, &deviceEvt, &loop, &netMgr, &tty}, deadline);
    if (!controllerEnded || !servicesEnded)
        return false;
    // Every thread has ended: what the producers queued since the last pass
    // goes to the link, which keeps it in its store for the next start.
    checkSendEvent();
    return true;
}

// ---- Forwarding ------------------------------------------------------------------

QList<QByteArray> Factory::takeRecords()
{
    QList<QByteArray> batch;
    batch += loginFlt.fetch();
    batch += userFlt.fetch();
    batch += pathFlt.fetch();
    batch += systemServiceFlt.fetch();
    batch += hostCmdCallFlt.fetch();
    batch += cdCheckEntity.fetch();
    batch += serialPortEntity.fetch();
    batch += netInterfaceEntity.fetch();
    batch += linkFlt.fetch();
    batch += portFlt.fetch();
    batch += usbFlt.fetch();
    batch += cdEventFlt.fetch();
    batch += tty.fetch();
    return batch;
}

void Factory::checkSendEvent()
{
    ReportDataMessage report;
    sendBaselineResults();
    const QList<QByteArray> batch = takeRecords();
    if (batch.isEmpty())
        return;
    QList<QByteArray> frames;
    frames.reserve(batch.size());
    for (const QByteArray &record : batch) {
        LOG_I("%s\n", record.constData());
        report.data = record;
        frames.append(report.toByteArray());
    }
    commII.send(frames);
}
