#pragma once
// Device event source: listens to udev's netlink broadcast of usb devices
// and whole disks and offers each device to the registered filters.

#include <QMutex>
#include <QString>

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

    // The wait for a device also ends on these, so that stop and reload
    // take effect while no device event comes.
    void wakeUp();
    void reload();
    void stop();

    // Netlink source of the monitor, "udev" by default ("kernel" gives the
    // raw kernel events). Read when the monitor is created.
    void setSource(const QString &source);
    QString source() const;

    // Waits until the monitor has a device to read (true) or the wait ended
    // for another reason: a wake-up, a time-out or an error (false).
    bool wait_event(struct udev_monitor *mon);

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    void signalWake();
    void drainWake();

    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    int wakeFd = -1;
    bool lastWaitFailed = false;
    mutable QMutex sourceMutex;
    QString sourceName;
};
