#pragma once
// Device event source: listens to udev's netlink broadcast of usb devices
// and whole disks and offers each device to the registered filters.

#include <QMutex>
#include <QString>
#include <atomic>

#include "daemon/frame/baseservice.h"
#include "daemon/frame/filtermanager.h"

struct udev;
struct udev_monitor;

class DeviceEvent : public BaseService, public FilterManager
{
    Q_OBJECT
public:
    explicit DeviceEvent(QObject *parent = nullptr);
    ~DeviceEvent() override;

    // Also ends the wait for a device, so that stop and reload (which go
    // through here) take effect while no device event comes.
    void wakeUp() override;

    // Netlink source of the monitor, "udev" by default ("kernel" gives the
    // raw kernel events). Read when the monitor is created; the monitor is
    // kept across reloads.
    void setSource(const QString &source);
    QString source() const;

    // Descriptor of the current monitor, -1 without one.
    int monitorFd() const { return currentFd.load(); }

    // Waits until the monitor has a device to read (true) or the wait ended
    // for another reason: a wake-up or an error (false).
    bool wait_event(struct udev_monitor *mon);

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    void releaseMonitor();
    void signalWake();
    void drainWake();

    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    int wakeFd = -1;
    bool lastWaitFailed = false;
    std::atomic_int currentFd{-1};
    mutable QMutex sourceMutex;
    QString sourceName;
};
