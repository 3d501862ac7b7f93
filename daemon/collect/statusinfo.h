#pragma once
// Status service of the platform channel: once per period, on a thread of its
// own, it measures the host's usage and health and queues one text record per
// measurement for the platform controller, which fetches them:
//
//   status   "<5> yyyy-MM-dd hh:mm:ss local_addr#host SVR 4 code body"
//   warning  "W<p> yyyy-MM-dd hh:mm:ss local_addr#host SVR 5 code body"
//
// The leading "W" tells the controller that a record goes to the warning
// topic (without the "W"); every other record goes to the monitor topic.
//
// The metrics run in a fixed order, each behind its own configuration switch
// read afresh on every pass (see collect()). A metric that cannot measure
// stores nothing and the pass goes on. All shell commands are fixed lines;
// pids and names read from tool output only ever select files under procfs.
#include "daemon/frame/baseservice.h"
#include "daemon/frame/cachedata.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

struct AlarmCode;
struct udev;
class CDEventFilter;
class UsbFilter;

class StatusInfo : public BaseService, public CacheData
{
    Q_OBJECT
public:
    // The controller builds it with 60 s; the thread is not started here.
    explicit StatusInfo(quint64 period = 60, QObject *parent = nullptr);
    ~StatusInfo() override;

    // Seconds between the end of one pass and the start of the next; applies
    // from the next wait. 0 waits kMinPeriodSec (logged once).
    void setPeriod(quint64 seconds);
    quint64 period() const { return m_period.load(); }

    // Filters whose device tables the optical-drive metric reads (not owned;
    // null: that table counts as empty). Read through their locked copies.
    void setCdEventFilter(CDEventFilter *filter);
    void setUsbFilter(UsbFilter *filter);

    // One pass: every metric whose switch is on, in the fixed order. Always true.
    bool collect();

    // ---- Metrics; each returns true when it stored its record(s). ----
    bool getCpuUsage();           // 1: "<h> 7.25%"
    bool getMemUsage();           // 2: "<h> 1 38%"
    bool getDiskUsage();          // 3: "<h> 37.5%"
    bool getNetUsage();           // 4: "<h> lo 1 rx tx eth0 0 rx tx "
    bool getDefunctProCount();    // 11: "<h> 0" or "<h> n #name pid ppid time exe ..."
    bool getTcpCloseWaitCount();  // 12: "<h> n"
    bool getFanSpeedStatus();     // 16 and warnings 31
    bool getUsbUse();             // 17: "<h> storage hid other"
    bool getNetworkPortMonitor(); // 13, one per listening TCP / any UDP socket
    bool getCdromUsage();         // 18, one per known optical drive
    bool getMotherboardTemperature(); // 15 and warnings 30 (UTF-8)
    bool getOneElectricityFailure();  // warning 32 from the power supplies (x86 only)
    bool getElectricityFailure();     // warning 32 after an unclean reboot; returns the armed flag

    // Kept for completeness; nothing in the agent calls them.
    bool getUsbStoreStatus(); // warning 36 "W<h> 1"
    bool getModemStatus();    // 5: "<h> 0 Modem"
    bool getFanFailure();     // does nothing

    // USB device counts over the udev list of subsystem "usb".
    static int countUsbInterfaces(struct udev *context, const char *pattern);
    static int countUsbStorageDevices(struct udev *context); // ":08"
    static int countUsbHidDevices(struct udev *context);     // ":03"
    static int countUsbDevices(struct udev *context);        // whole devices and root hubs

    // The wait after a pass in milliseconds: the period, at least kMinPeriodSec.
    unsigned long effectivePeriodMs();
    static constexpr quint64 kMinPeriodSec = 1;
    // Pause between the two CPU samples.
    static constexpr unsigned long kCpuSampleMs = 100;

    // Seams for tests; set them before start(). The clock gives the time of
    // every record (and of each defunct-process entry and the reboot check);
    // the sample wait makes the pause between the CPU samples.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);
    using SampleWait = std::function<void(unsigned long ms)>;
    void setSampleWait(SampleWait wait);

protected:
    void do_run() override;

private:
    QDateTime now() const;
    // Stores a record of that kind with the given fields after its header, in
    // the local 8-bit encoding (UTF-8 when utf8 is set), raw bytes appended.
    void storeRecord(const AlarmCode &kind, const QStringList &fields, bool utf8 = false,
                     const QByteArray &rawTail = QByteArray());
    static bool switchOn(const QString &key);

    std::atomic<CDEventFilter *> m_cdEventFilter{nullptr};
    std::atomic<UsbFilter *> m_usbFilter{nullptr};
    std::atomic<quint64> m_period;
    bool m_zeroPeriodLogged = false; // service thread only
    QString m_oddHistoryLine;        // last boot-history line logged as unreadable; service thread only
    Clock m_clock;
    SampleWait m_sampleWait;
};
