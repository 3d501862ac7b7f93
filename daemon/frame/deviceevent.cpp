#include "daemon/frame/deviceevent.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QMutexLocker>

#include "share/log.h"

namespace {
// Pause after a failed wait, so that a persistent error does not spin.
const unsigned long kErrorBackoffMs = 1000;
// Without a wake-up descriptor nothing but a device could end the wait, so
// the wait is cut into slices after which the loop looks at its flags.
const int kWaitSliceWithoutWakeFdMs = 1000;
}

DeviceEvent::DeviceEvent(QObject *parent)
    : BaseService(QStringLiteral("deviceevent"), parent), sourceName(QStringLiteral("udev"))
{
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        LOG_E("eventfd error %d, %s\n", errno, strerror(errno));
}

DeviceEvent::~DeviceEvent()
{
    // The handles belong to the service thread and are released by do_stop;
    // a service that never ran its do_stop still must not leak them.
    if (monitor)
        udev_monitor_unref(monitor);
    if (udev)
        udev_unref(udev);
    if (wakeFd >= 0)
        close(wakeFd);
}

void DeviceEvent::signalWake()
{
    if (wakeFd < 0)
        return;
    uint64_t one = 1;
    // EAGAIN only when the counter is saturated: a wake-up is pending anyway.
    ssize_t n = write(wakeFd, &one, sizeof(one));
    (void)n;
}

void DeviceEvent::drainWake()
{
    if (wakeFd < 0)
        return;
    uint64_t value = 0;
    ssize_t n = read(wakeFd, &value, sizeof(value));
    (void)n;
}

void DeviceEvent::wakeUp()
{
    BaseService::wakeUp();
    signalWake();
}

void DeviceEvent::setSource(const QString &source)
{
    QMutexLocker lock(&sourceMutex);
    sourceName = source;
}

QString DeviceEvent::source() const
{
    QMutexLocker lock(&sourceMutex);
    return sourceName;
}

void DeviceEvent::releaseMonitor()
{
    if (monitor) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    currentFd.store(-1);
}

void DeviceEvent::do_reload()
{
    if (!udev) {
        udev = udev_new();
        if (!udev) {
            LOG_E("udev_new() return nullpointer.\n");
            return;
        }
    }

    // An existing monitor is kept: replacing it would lose the events that
    // arrive between releasing the old one and enabling the new one.
    if (monitor)
        return;

    const QByteArray src = source().toUtf8();
    monitor = udev_monitor_new_from_netlink(udev, src.constData());
    if (!monitor) {
        LOG_E("udev_monitor_new_from_netlink() return nullpointer.\n");
        return;
    }

    int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
    if (rc < 0)
        LOG_E("udev_monitor_filter_add_match_subsystem_devtype(\"usb\", \"usb_device\") error %d\n", rc);
    rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
    if (rc < 0)
        LOG_E("udev_monitor_filter_add_match_subsystem_devtype(\"block\", \"disk\") error %d\n", rc);

    udev_monitor_enable_receiving(monitor);
    currentFd.store(udev_monitor_get_fd(monitor));
}

bool DeviceEvent::wait_event(struct udev_monitor *mon)
{
    lastWaitFailed = false;
    const int fd = udev_monitor_get_fd(mon);
    if (fd < 0) {
        LOG_E("select error %d, %s\n", -fd, strerror(-fd));
        lastWaitFailed = true;
        return false;
    }

    struct pollfd fds[2];
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const nfds_t count = wakeFd >= 0 ? 2 : 1;

    const int rc = poll(fds, count, wakeFd >= 0 ? -1 : kWaitSliceWithoutWakeFdMs);
    if (rc < 0) {
        if (errno == EINTR)
            return false;
        const int err = errno;
        LOG_E("select error %d, %s\n", err, strerror(err));
        lastWaitFailed = true;
        return false;
    }
    if (count == 2 && (fds[1].revents & POLLIN))
        drainWake();
    if (fds[0].revents & POLLNVAL) {
        LOG_E("select error %d, %s\n", EBADF, strerror(EBADF));
        lastWaitFailed = true;
        return false;
    }
    // A pending wake-up wins over a pending device: the loop first looks at
    // its flags; the device stays queued on the socket for the next pass.
    if (count == 2 && fds[1].revents)
        return false;
    // An error on the socket (an overflow of its receive buffer) counts as
    // readable: only the receive clears it, and the receive then skips it.
    return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void DeviceEvent::do_run()
{
    if (!monitor) {
        waitFor(ULONG_MAX);
        return;
    }

    if (!wait_event(monitor)) {
        if (lastWaitFailed)
            waitFor(kErrorBackoffMs);
        return;
    }

    struct udev_device *dev = udev_monitor_receive_device(monitor);
    if (!dev)
        return;

    if (FilterManager::filter(dev))
        emit event();

    udev_device_unref(dev);
}

void DeviceEvent::do_stop()
{
    releaseMonitor();
    if (udev) {
        udev_unref(udev);
        udev = nullptr;
    }
}
