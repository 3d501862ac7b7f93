#pragma once
// USB plug-in and pull-out records, and the table of the USB devices whose
// plugging-in was recorded (the status service reads it to tell which
// optical drives sit on USB).
//
// The table is written on the device-event thread and read from the status
// service's thread, so every access takes the table's own lock and devices()
// hands out a copy taken under it.
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include "daemon/frame/filter.h"

// One USB device as udev describes it; an absent property is an empty text.
struct UsbDevice
{
    QString seqNum;        // SEQNUM
    QString action;        // ACTION: add, remove, bind, unbind, change
    QString node;          // NODE
    QString major;         // MAJOR
    QString minor;         // MINOR
    QString devName;       // DEVNAME
    QString devType;       // DEVTYPE
    QString devPath;       // DEVPATH
    QString serial;        // ID_SERIAL
    QString serialShort;   // ID_SERIAL_SHORT
    QString bus;           // ID_BUS
    QString subsystem;     // SUBSYSTEM
    QString fsLabelEnc;    // ID_FS_LABEL_ENC
    QString sysPath;       // the device's syspath (key "SYSPATH" of the property map)
    QString sysName;       // the device's sysname (key "SYSNAME"): its key in the table
    QString model;         // ID_MODEL
    QString vendor;        // ID_VENDOR
    QString product;       // product
    QString modelId;       // ID_MODEL_ID: USB product id
    QString vendorId;      // ID_VENDOR_ID: USB vendor id
    QString usbInterfaces; // ID_USB_INTERFACES, e.g. ":080650:"; characters 2-3: first interface class
    QString cdrom;         // ID_CDROM
};

class UsbFilter : public Filter
{
public:
    UsbFilter();
    ~UsbFilter();

    // One udev device (a struct udev_device *, borrowed for the call):
    // builds its property map and hands it to parseDevice and usbHotplugEvent.
    bool filter(void *data) override;

    // Fills device from a property map as libudev gives it (plus "SYSNAME"
    // and "SYSPATH"). Only whole USB devices are read; a removal takes the
    // description stored at the plugging-in, with the removal's action.
    void parseDevice(const QMap<QString, QString> &properties, UsbDevice &device);

    // Records a plugging-in of a device not in the table (code 17) or a
    // pulling-out of one that is (code 18) and updates the table. True when
    // a plugging-in or pulling-out was taken, whether or not a record was
    // stored (under NetType_I the record depends on "event_i/warning_usb_event").
    bool usbHotplugEvent(const UsbDevice &device);

    // Copies of the table's devices, in ascending order of sysName.
    QList<UsbDevice> devices() const;

    // Writes 0 to "<sysfs root>/<sysPath>/authorized", directly, so that the
    // kernel stops using the device. False for an empty path, a path that
    // climbs out of the sysfs root, a missing file or a failed write.
    bool disableDevice(const QString &sysPath);

    // Root under which disableDevice looks ("/sys"); for tests.
    void setSysfsRoot(const QString &root);
    QString sysfsRoot() const;

    // The device identifier "{sysName}{model}{vendor}{modelId}{vendorId}{<sysName:1.0@class>}".
    static QString deviceIdentifier(const UsbDevice &device);
    // Class of the first interface: characters 2-3 of usbInterfaces (fewer when shorter).
    static QString classText(const UsbDevice &device);
    // 1 for HID ("03"), 0 for mass storage ("08"), 2 for anything else.
    static int classCode(const QString &classText);

private:
    mutable QMutex tableMutex; // guards table and root
    QMap<QString, UsbDevice> table;
    QString root;
};
