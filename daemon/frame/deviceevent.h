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

    // The wait for a device also ends on these, so that stop and reload
    // take effect while no device event comes.
    void wakeUp();
    void reload();
    void stop();

    // Netlink source of the monitor, "udev" by default ("kernel" gives the
    // raw kernel events). Read when the monitor is created.
    void setSource(const QString &source);
    QString source() const;

    // Longest single wait for a device before the pass ends and the loop
    // looks at its flags again (1000 ms; a negative value waits until a
    // device or a wake-up comes). The bound lets a stop or reload given
    // through a BaseService pointer, which does not reach the wake-up
    // descriptor, take effect within a second.
    void setWaitSlice(int ms);

    // Descriptor of the current monitor, -1 without one.
    int monitorFd() const { return currentFd.load(); }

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
    void releaseMonitor();
    void signalWake();
    void drainWake();

    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    int wakeFd = -1;
    bool lastWaitFailed = false;
    std::atomic_int waitSliceMs{1000};
    std::atomic_int currentFd{-1};
    mutable QMutex sourceMutex;
    QString sourceName;
};
