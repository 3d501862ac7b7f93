#pragma once
// Removable-hardware metrics of the status service: USB device counts from
// udev, and the optical drives that the optical-media filter knows.
#include <QByteArray>
#include <QList>
#include <QString>

#include "daemon/filter/cdeventfilter.h"
#include "daemon/filter/usbfilter.h"

struct udev;

namespace deviceusage {

// One entry of the udev list of subsystem "usb" as the counts see it.
struct UsbEntry {
    bool hasDevType = false;   // false also for a device that could no longer be opened
    QByteArray devType;        // "usb_device" or "usb_interface"
    bool hasInterfaces = false;
    QByteArray interfaces;     // ID_USB_INTERFACES, e.g. ":080650:030102:"
};

// Every entry of subsystem "usb" in list order (an empty list when the
// enumeration fails).
QList<UsbEntry> usbEntries(struct udev *context);
// Entries whose device type is "usb_device" or absent: whole devices and root hubs.
int countWholeDevices(const QList<UsbEntry> &entries);
// Entries whose ID_USB_INTERFACES contains the pattern (":08" storage, ":03" HID).
int countWithInterface(const QList<UsbEntry> &entries, const char *pattern);
// "storage hid rest", rest being total minus both (negative when one device
// counts as both).
QString usbUseText(int total, int storage, int hid);

// The optical drives to report, one entry per record, in the drive table's
// order: a drive not on USB once; a drive on USB once for every attached USB
// device with the same product and vendor ids (none when no such device is
// known), the drive's own description each time.
QList<CdDeviceInfo> drivesToReport(const QList<CdDeviceInfo> &drives, const QList<UsbDevice> &usbDevices);

} // namespace deviceusage
