#include "daemon/collect/statusinfo.h"

#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

#include <QThread>
#include <climits>

StatusInfo::StatusInfo(quint64 period, QObject *parent)
    : BaseService(QStringLiteral("statusInfo"), parent), m_period(period)
{
}

StatusInfo::~StatusInfo() = default;

void StatusInfo::setPeriod(quint64 seconds)
{
    m_period.store(seconds);
}

void StatusInfo::setCdEventFilter(CDEventFilter *filter)
{
    m_cdEventFilter.store(filter);
}

void StatusInfo::setUsbFilter(UsbFilter *filter)
{
    m_usbFilter.store(filter);
}

void StatusInfo::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void StatusInfo::setSampleWait(SampleWait wait)
{
    m_sampleWait = std::move(wait);
}

QDateTime StatusInfo::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void StatusInfo::storeRecord(const AlarmCode &kind, const QStringList &fields, bool utf8,
                             const QByteArray &rawTail)
{
    const QString text = alarmRecord(kind, fields, now());
    QByteArray bytes = utf8 ? text.toUtf8() : text.toLocal8Bit();
    bytes += rawTail;
    store(bytes);
}

bool StatusInfo::switchOn(const QString &key)
{
    // Absent, empty, "0", "false", or nothing loaded: off.
    return Setting::getInstance()->getWhich(key).toBool();
}

bool StatusInfo::collect()
{
    // Each switch is read right before its step, so a change made while the
    // pass runs applies to the steps not reached yet.
    if (switchOn(EVENT_I_STATUS_CPU_USAGE_EVENT))
        getCpuUsage();
    if (switchOn(EVENT_I_STATUS_MEMORY_USAGE_EVENT))
        getMemUsage();
    if (switchOn(EVENT_I_STATUS_DISK_USAGE_EVENT))
        getDiskUsage();
    if (switchOn(EVENT_I_STATUS_NETCARD_USAGE_EVENT))
        getNetUsage();
    if (switchOn(EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT))
        getDefunctProCount();
    if (switchOn(EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT))
        getTcpCloseWaitCount();
    getFanSpeedStatus(); // reads its own two switches
    if (switchOn(EVENT_I_STATUS_USB_USAGE_EVENT))
        getUsbUse();
    if (switchOn(EVENT_I_STATUS_NETWORK_PORT_EVENT))
        getNetworkPortMonitor();
    if (Setting::getInstance()->get_I_CdRomUsage())
        getCdromUsage();
    getMotherboardTemperature(); // reads its own two switches
    if (switchOn(EVENT_I_WARNING_POWER_FAULT_EVENT)) {
        getOneElectricityFailure();
        getElectricityFailure();
    }
    return true;
}

unsigned long StatusInfo::effectivePeriodMs()
{
    quint64 sec = m_period.load();
    if (sec < kMinPeriodSec) {
        // A missing key reads as 0 too; passes back to back would keep the
        // shell tools running all the time.
        if (!m_zeroPeriodLogged) {
            LOG_I("状态检查周期为0, 按%llu秒执行\n", static_cast<unsigned long long>(kMinPeriodSec));
            m_zeroPeriodLogged = true;
        }
        sec = kMinPeriodSec;
    } else {
        m_zeroPeriodLogged = false;
    }
    // ULONG_MAX means no time-out; anything longer is as good.
    if (sec >= (ULONG_MAX - 1) / 1000)
        return ULONG_MAX - 1;
    return static_cast<unsigned long>(sec * 1000);
}

void StatusInfo::do_run()
{
    collect();
    waitFor(effectivePeriodMs());
}

bool StatusInfo::getUsbStoreStatus()
{
    storeRecord(AlarmCodes::UsbStorageWarning, {QStringLiteral("1")});
    return true;
}

bool StatusInfo::getModemStatus()
{
    storeRecord(AlarmCodes::StatusModem, {QStringLiteral("0"), QStringLiteral("Modem")});
    return true;
}

bool StatusInfo::getFanFailure()
{
    return true;
}
