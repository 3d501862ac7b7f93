/*
 * Counts USB devices and their storage and HID interfaces from udev's "usb" subsystem and stores
 * them as one status record, and picks which optical drives from the filters' tables get a record.
 * usbEntries turns one udev enumeration into plain UsbEntry values, so the counting helpers and
 * drivesToReport are pure functions of lists. getUsbUse creates one udev context, runs the three
 * counts on it, and releases it before storing. Each count enumerates the subsystem again.
 * getCdromUsage copies both filter tables and stores one record per drive that drivesToReport
 * returns.
 */
#include "daemon/collect/deviceusage.h"

#include "daemon/collect/statusinfo.h"
#include "share/gbt31992.h"

#include <cstdio>
#include <cstring>
#include <libudev.h>

namespace deviceusage {

QList<UsbEntry> usbEntries(struct udev *context)
{
    QList<UsbEntry> entries;
    if (!context)
        return entries;
    struct udev_enumerate *e = udev_enumerate_new(context);
    if (!e)
        return entries;
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_scan_devices(e);
    // Every list entry gets a UsbEntry, even one whose device can no longer be opened.
    for (struct udev_list_entry *it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it)) {
        UsbEntry entry;
        // This returns a new reference, which is released below once the two values have been
        // copied into QByteArrays.
        struct udev_device *dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(it));
        if (dev) {
            if (const char *type = udev_device_get_devtype(dev)) {
                entry.hasDevType = true;
                entry.devType = QByteArray(type);
            }
            for (struct udev_list_entry *p = udev_device_get_properties_list_entry(dev); p;
                 p = udev_list_entry_get_next(p)) {
                const char *name = udev_list_entry_get_name(p);
                const char *value = udev_list_entry_get_value(p);
                // Only ID_USB_INTERFACES is kept, and the search stops at its first match.
                if (name && value && std::strcmp(name, "ID_USB_INTERFACES") == 0) {
                    entry.hasInterfaces = true;
                    entry.interfaces = QByteArray(value);
                    break;
                }
            }
            udev_device_unref(dev);
        }
        // An entry whose device could not be opened still has hasDevType false, so
        // countWholeDevices counts it as a whole device.
        entries.append(entry);
    }
    udev_enumerate_unref(e);
    return entries;
}

int countWholeDevices(const QList<UsbEntry> &entries)
{
    int n = 0;
    for (const UsbEntry &e : entries)
        if (!e.hasDevType || e.devType == "usb_device")
            ++n;
    return n;
}

int countWithInterface(const QList<UsbEntry> &entries, const char *pattern)
{
    int n = 0;
    for (const UsbEntry &e : entries)
        if (e.hasInterfaces && e.interfaces.contains(pattern))
            ++n;
    return n;
}

QString usbUseText(int total, int storage, int hid)
{
    // For example, total 5, storage 1, hid 2 gives "1 2 2".
    return QString::number(storage) + QLatin1Char(' ') + QString::number(hid) + QLatin1Char(' ') +
           QString::number(total - storage - hid);
}

QList<CdDeviceInfo> drivesToReport(const QList<CdDeviceInfo> &drives, const QList<UsbDevice> &usbDevices)
{
    QList<CdDeviceInfo> out;
    for (const CdDeviceInfo &drive : drives) {
        if (!drive.isUsb) {
            out.append(drive);
            continue;
        }
        // Two matching USB devices give the drive two records; with no match the drive gives none.
        for (const UsbDevice &usb : usbDevices)
            if (usb.modelId == drive.modelId && usb.vendorId == drive.vendorId)
                out.append(drive);
    }
    return out;
}

} // namespace deviceusage

int StatusInfo::countUsbInterfaces(struct udev *context, const char *pattern)
{
    // Each call runs a fresh enumeration, so the three counts in getUsbUse come from three
    // separate scans.
    return deviceusage::countWithInterface(deviceusage::usbEntries(context), pattern);
}

int StatusInfo::countUsbStorageDevices(struct udev *context)
{
    return countUsbInterfaces(context, ":08");
}

int StatusInfo::countUsbHidDevices(struct udev *context)
{
    return countUsbInterfaces(context, ":03");
}

int StatusInfo::countUsbDevices(struct udev *context)
{
    return deviceusage::countWholeDevices(deviceusage::usbEntries(context));
}

bool StatusInfo::getUsbUse()
{
    // If no context can be created, the error is printed to stderr and nothing is stored.
    struct udev *context = udev_new();
    if (!context) {
        std::fputs("无法创建 udev 上下文\n", stderr);
        return false;
    }
    const int total = countUsbDevices(context);
    const int storage = countUsbStorageDevices(context);
    const int hid = countUsbHidDevices(context);
    udev_unref(context);
    storeRecord(AlarmCodes::StatusUsb, {deviceusage::usbUseText(total, storage, hid)});
    return true;
}

bool StatusInfo::getCdromUsage()
{
    // Both tables are copies taken under their filters' locks; an unset
    // filter leaves its table empty.
    QList<CdDeviceInfo> drives;
    // The filter pointers are atomics; a null filter leaves its table empty.
    if (CDEventFilter *cd = m_cdEventFilter.load())
        drives = cd->getDvdDevice();
    QList<UsbDevice> usbDevices;
    if (UsbFilter *usb = m_usbFilter.load())
        usbDevices = usb->devices();
    for (const CdDeviceInfo &drive : deviceusage::drivesToReport(drives, usbDevices))
        storeRecord(AlarmCodes::StatusCdrom,
                    {drive.hasMedia ? QStringLiteral("1") : QStringLiteral("0"), drive.model});
    return true;
}
