#pragma once
// Optical-media records: one when a medium is inserted (once per insertion)
// and one each time a drive reports that it holds no medium; and the table of
// the drives reported so far, which the status service reads.
//
// The drive table is written on the device-event thread and read from the
// status service's thread: every access takes the table's lock, and
// getDvdDevice hands out a copy taken under it.
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include "daemon/frame/filter.h"

struct udev_device;

// One optical drive as its udev events describe it.
struct CdDeviceInfo
{
    QString subsystem;   // udev subsystem: "block", "usb"
    QString cdrom;       // ID_CDROM ("1" for an optical drive)
    QString mediaChange; // DISK_MEDIA_CHANGE ("1" on a media-change event)
    QString modelId;     // ID_MODEL_ID
    QString vendorId;    // ID_VENDOR_ID
    QString model;       // ID_MODEL, kept from the first event that brought it
    QString vendor;      // ID_VENDOR, likewise
    QString cdromMedia;  // ID_CDROM_MEDIA ("1" while a medium is present)
    QString devType;     // udev device type
    QString sysName;     // kernel name (sr0): the drive's key in the table
    QString label;       // volume label of the medium (media-change events of optical drives)
    QString mountPoints; // UDISKS_MOUNT_POINTS
    bool hasMedia = false; // the last recorded event reported a medium
    bool isUsb = false;    // an event with the same drive ids came from the usb subsystem
};

class CDEventFilter : public Filter
{
public:
    CDEventFilter();
    ~CDEventFilter();

    // One udev device (a struct udev_device *, borrowed for the call).
    // Records media-in (code 23) and media-out (code 24) events of optical
    // drives; always returns true.
    bool filter(void *data) override;

    // Updates the working description from the device and returns it when
    // the device is a media-change event of an optical block device, null
    // otherwise. The description is one for the whole process, kept from
    // event to event and reset when the drive ids change; it belongs to the
    // device-event thread (the pointer stays valid for the process's life).
    CdDeviceInfo *parseDevice(struct udev_device *device);

    // Volume label of the medium in the drive (a node such as /dev/sr0), from
    // blkid run with an argument list and a time limit; empty when there is
    // none or blkid cannot tell.
    QString getLabel(const QString &devNode);

    // Copies of the drive table, in ascending order of sysName.
    QList<CdDeviceInfo> getDvdDevice() const;

    // Time limit of one blkid run, in seconds.
    static constexpr int kLabelTimeoutSec = 10;

private:
    CdDeviceInfo *parseDeviceLocked(struct udev_device *device);

    mutable QMutex tableMutex; // guards table
    QMap<QString, CdDeviceInfo> table;
};
