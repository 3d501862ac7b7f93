// Station: members, wiring, the service hooks and the forwarding of records.
#include "daemon/station/station.h"

#include "daemon/collect/sysinfo.h"
#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <ctime>

const char Station::kBaselineScript[] = "../script/qoCheckUtils.pyc";

Station::Station(QObject *parent)
    : BaseService(QStringLiteral("station"), parent),
      mStatusInfo(60),
      mSerialPort(1),
      mNetInterface(1),
      mSystemServiceFilter(0),
      mHostCmdCall(0),
      mPortFilter(3),
      mBaselineScriptPath(QString::fromLatin1(kBaselineScript))
{
    mKafka.setGroupId(QStringLiteral("ovak-daemon"));
    connect(&mKafka, &Kafka::messageReceived, this, &Station::messageReceived);
    connect(&mLoopEvent, &LoopEvent::event, this, &Station::onEvent);
    connect(&mDeviceEvent, &DeviceEvent::event, this, &Station::onEvent);
    connect(&mUserlogin, &Userlogin::event, this, &Station::onEvent);
    connect(&mTtyEcho, &TTYEcho::event, this, &Station::onEvent);
    connect(&mBaseline, &Baseline::done, this, &Station::checkBaselineDone);
}

Station::~Station() = default;

void Station::setBaselineScript(const QString &path)
{
    QMutexLocker l(&mSettingsMutex);
    mBaselineScriptPath = path;
}

QString Station::baselineScript() const
{
    QMutexLocker l(&mSettingsMutex);
    return mBaselineScriptPath;
}

void Station::setCommandTimeout(int seconds)
{
    QMutexLocker l(&mSettingsMutex);
    mCommandTimeoutSec = seconds > 0 ? seconds : CutoffRule::kDefaultTimeoutSec;
}

qint64 Station::now() const
{
    return mClock ? mClock() : qint64(::time(nullptr));
}

void Station::startOrReload(BaseService &service)
{
    if (service.isRunning())
        service.reload();
    else
        service.start();
}

void Station::do_reload()
{
    Setting *s = Setting::getInstance();

    // 1-3: transport and topics.
    const QString broker = s->getBroker();
    mKafka.setBroker(broker);
    mSystemOperTopic = s->getSystemOperTopic();
    mSystemBaseTopic = s->getSystemBaseTopic();
    mPlatformOperTopic = s->getPlatformOperTopic();
    mPlatformMonitorTopic = s->getPlatformMonitorTopic();
    mPlatformBaseTopic = s->getPlatformBaseTopic();
    mPlatformWarningTopic = s->getPlatformWarningTopic();
    mKafka.setTopics({mSystemOperTopic, mSystemBaseTopic});
    startOrReload(mKafka);

    // 4: status (a period of 0 is floored by StatusInfo itself).
    mStatusInfo.setPeriod(s->get_I_statusCheckPeriod());
    mStatusInfo.setCdEventFilter(&mCdEventFilter);
    mStatusInfo.setUsbFilter(&mUsbFilter);
    startOrReload(mStatusInfo);

    // 5: periodic entities.
    if (s->get_I_serialportEvent())
        mLoopEvent.addEntity(&mSerialPort);
    else
        mLoopEvent.removeEntity(&mSerialPort);
    if (s->get_I_netInterfaceEvent())
        mLoopEvent.addEntity(&mNetInterface);
    else
        mLoopEvent.removeEntity(&mNetInterface);
    startOrReload(mLoopEvent);

    // 6: device events.
    mDeviceEvent.unregisterFilter(nullptr);
    if (s->get_I_usbEvent())
        mDeviceEvent.registerFilter(&mUsbFilter);
    if (s->get_I_CDEvent())
        mDeviceEvent.registerFilter(&mCdEventFilter);
    startOrReload(mDeviceEvent);

    // 7: socket table and the white list. The flush happens whatever the
    // white list's switch says.
    mNetManager.unregisterFilter(nullptr);
    mLinkFilter.clear();
    mLinkFilter.setcutoff(s->get_I_cutoff());
    if (s->get_I_IPWhite()) {
        mLinkFilter.addRules(s->get_I_IPWhiteList());
        for (const QString &address : getLocalIPv4List())
            mLinkFilter.addIpList(address);
        // The brokers' hosts, written with or without a port, host names
        // resolved here once within a time limit, so that a cut-off never
        // blocks the agent's own platform link.
        mLinkFilter.addIpList(broker);
        mLinkFilter.apply();
        mLinkFilter.show();
        mNetManager.registerFilter(&mLinkFilter);
    }
    startOrReload(mNetManager);

    // 8: audit rules and filters.
    mAuditManager.unregisterFilter(nullptr);
    mAuditManager.removeAllRules();
    mAuditManager.registerFilter(&mSshFilter);
    if (s->get_I_userEvent())
        mAuditManager.registerFilter(&mUserFilter);
    if (s->get_I_criticalFileEvent()) {
        const QString files = s->get_I_CriticalFileList();
        mPathFilter.setList(files);
        if (!files.isEmpty())
            mAuditManager.setWatch(files);
        mAuditManager.registerFilter(&mPathFilter);
    }
    if (s->get_I_SystemService_Event()) {
        mSystemServiceFilter.setServiceList(s->get_I_SystemService_List());
        mAuditManager.registerFilter(&mSystemServiceFilter);
    }
    if (s->get_I_HostSystemCmd_Event()) {
        const QString commands = s->get_I_RiskCommandList();
        mHostCmdCall.setRiskCommandList(commands);
        if (!commands.isEmpty())
            mAuditManager.addWatchHostCmdCall(commands);
        mAuditManager.registerFilter(&mHostCmdCall);
    }
    mAuditManager.registerFilter(&mUserlogin);
    mAuditManager.setWatchSsh(true);
    startOrReload(mAuditManager);

    // 9, 10: sessions and terminals.
    startOrReload(mUserlogin);
    mTtyEcho.setEnabled(s->get_I_ttyEcho());
    startOrReload(mTtyEcho);
}

void Station::do_run()
{
    if (!mKafka.isRunning()) {
        if (!mKafka.broker().isEmpty())
            mKafka.start();
        else
            waitFor(ULONG_MAX);
    }
    if (!running.load())
        return;
    checkSendEvent();
    checkRecvEvent();
    timerCutOffRecover();
    waitFor(1000);
}

void Station::do_stop()
{
    // What the producers queued since the last pass goes to Kafka before it
    // stops; Kafka stores what it cannot deliver.
    mSysInfoPending = false;
    checkSendEvent();
    mKafka.stop();
    mAuditManager.stop();
    mDeviceEvent.stop();
    mLoopEvent.stop();
    mNetManager.stop();
    mTtyEcho.stop();
}

bool Station::shutdown(QDeadlineTimer deadline)
{
    // The transport is done by the same deadline: its last flush gets what
    // is left of it, what it could not deliver goes to its store, and a
    // consumer still leaving its group is not waited for.
    mKafka.setStopDeadline(deadline);
    // The Station thread first: once it has ended nothing starts a service
    // any more (a reload in progress starts every one of them). Its do_stop
    // forwards what is queued and stops the services that feed it.
    stop();
    const bool stationEnded = joinServices({this}, beforeServices(deadline));
    // Then every producer, including those do_stop leaves running; the
    // transport keeps its share of the bound for storing what it holds.
    const QList<BaseService *> producers{&mAuditManager, &mDeviceEvent, &mLoopEvent, &mNetManager,
                                         &mTtyEcho,      &mStatusInfo,  &mUserlogin};
    stopServices(producers);
    const bool producersEnded = joinServices(producers, beforeServices(deadline));
    // What they queued after the last pass goes to Kafka. The forwarding
    // state belongs to the Station thread: only once it has ended.
    if (stationEnded) {
        mSysInfoPending = false;
        checkSendEvent();
    }
    stopServices({&mKafka});
    const bool kafkaEnded = joinServices({&mKafka}, deadline);
    // What reached Kafka after its last pass took the queue is stored now.
    if (kafkaEnded)
        mKafka.storeQueued();
    return stationEnded && producersEnded && kafkaEnded;
}

void Station::messageReceived() { wakeUp(); }

void Station::onEvent() { wakeUp(); }

void Station::checkBaselineDone()
{
    const QList<BaselineTask> finished = mBaseline.get();
    if (finished.isEmpty())
        return;
    QMutexLocker l(&mBaselineMutex);
    mBaselineResults.append(finished);
}

// ---- Forwarding -----------------------------------------------------------

void Station::forward(const QString &topic, const QList<QByteArray> &records, QList<QByteArray> *logged, bool log)
{
    if (records.isEmpty() || topic.isEmpty())
        return;
    mKafka.send(topic, records);
    if (log && logged)
        logged->append(records);
}

void Station::checkSendEvent()
{
    if (mSysInfoPending) {
        reportSysInfo();
        mSysInfoPending = false;
    }
    checkBaseEvent();

    QList<QByteArray> logged;
    const QList<QByteArray> status = mStatusInfo.fetch();
    for (const QByteArray &record : status) {
        if (record.isEmpty())
            continue;
        if (record.at(0) == 'W' && !mPlatformWarningTopic.isEmpty()) {
            const QByteArray warning = record.mid(1);
            mKafka.send(mPlatformWarningTopic, warning);
            logged.append(warning);
        } else if (!mPlatformMonitorTopic.isEmpty()) {
            mKafka.send(mPlatformMonitorTopic, record);
            logged.append(record);
        }
    }

    forward(mPlatformOperTopic, mSshFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mSerialPort.fetch(), &logged);
    forward(mPlatformWarningTopic, mPathFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mSystemServiceFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mHostCmdCall.fetch(), &logged);
    forward(mPlatformWarningTopic, mCdEventFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mLinkFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mPortFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mUsbFilter.fetch(), &logged);
    forward(mPlatformOperTopic, mUserlogin.fetch(), &logged, false);
    forward(mPlatformOperTopic, mTtyEcho.fetch(), &logged);
    forward(mPlatformWarningTopic, mUserFilter.fetch(), &logged);
    forward(mPlatformWarningTopic, mNetInterface.fetch(), &logged);

    for (const QByteArray &record : logged)
        LOG_I("%s\n", record.constData());
}

void Station::reportSysInfo()
{
    if (mPlatformMonitorTopic.isEmpty())
        return;
    struct Item {
        const QString &key;
        QString (SysInfo::*get)();
    };
    const Item items[] = {
        {EVENT_I_CONFIG_CPU_EVENT, &SysInfo::getCpuInfo},
        {EVENT_I_CONFIG_MEMORY_EVENT, &SysInfo::getMemInfo},
        {EVENT_I_CONFIG_DISK_CAPACITY_EVENT, &SysInfo::getDiskCapInfo},
        {EVENT_I_CONFIG_NETCARD_CFG_EVENT, &SysInfo::getNetworkCardInfo},
        {EVENT_I_CONFIG_DISK_CFG_EVENT, &SysInfo::getDiskConfigInfo},
        {EVENT_I_CONFIG_REMOVABLE_MEDIA_CNT_EVENT, &SysInfo::getRemovableMediaInfo},
        {EVENT_I_CONFIG_SERIAL_COUNT_EVENT, &SysInfo::getNumberOfSerialPorts},
        {EVENT_I_CONFIG_OS_VERSION_EVENT, &SysInfo::getOSVersionInfo},
    };
    Setting *s = Setting::getInstance();
    SysInfo *info = SysInfo::getInstance();
    QList<QByteArray> logged;
    for (const Item &item : items) {
        if (!s->getWhich(item.key).toBool())
            continue;
        const QByteArray record = (info->*item.get)().toLocal8Bit();
        mKafka.send(mPlatformMonitorTopic, record);
        logged.append(record);
    }
    for (const QByteArray &record : logged)
        LOG_I("%s\n", record.constData());
}
