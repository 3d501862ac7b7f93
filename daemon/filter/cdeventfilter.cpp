#include "daemon/filter/cdeventfilter.h"

#include <libudev.h>

#include <QMutexLocker>
#include <QStringList>

#include "share/common.h"
#include "share/gbt31992.h"
#include "share/setting.h"

namespace {

// The working description carries over from event to event and is shared by
// every filter of the process; this lock keeps two event threads (there is
// one in the agent) from updating it at once.
QMutex workingMutex;

CdDeviceInfo &workingDescription()
{
    static CdDeviceInfo working;
    return working;
}

QString text(const char *value)
{
    return QString::fromUtf8(value ? value : "");
}

QString property(struct udev_device *dev, const char *name)
{
    return text(udev_device_get_property_value(dev, name));
}

const QString kOne = QStringLiteral("1");

} // namespace

CDEventFilter::CDEventFilter() = default;
CDEventFilter::~CDEventFilter() = default;

QString CDEventFilter::getLabel(const QString &devNode)
{
    const QString out = runProgram(QStringLiteral("blkid"),
                                   {QStringLiteral("-o"), QStringLiteral("value"), QStringLiteral("-s"),
                                    QStringLiteral("LABEL"), devNode},
                                   kLabelTimeoutSec);
    return out.trimmed();
}

CdDeviceInfo *CDEventFilter::parseDevice(struct udev_device *device)
{
    QMutexLocker lock(&workingMutex);
    return parseDeviceLocked(device);
}

CdDeviceInfo *CDEventFilter::parseDeviceLocked(struct udev_device *device)
{
    if (!device)
        return nullptr;
    CdDeviceInfo &w = workingDescription();

    const QString modelId = property(device, "ID_MODEL_ID");
    const QString vendorId = property(device, "ID_VENDOR_ID");
    if (modelId != w.modelId || vendorId != w.vendorId)
        w = CdDeviceInfo();
    w.modelId = modelId;
    w.vendorId = vendorId;

    w.cdrom = property(device, "ID_CDROM");
    w.mediaChange = property(device, "DISK_MEDIA_CHANGE");
    w.cdromMedia = property(device, "ID_CDROM_MEDIA");
    w.mountPoints = property(device, "UDISKS_MOUNT_POINTS");

    w.devType = text(udev_device_get_devtype(device));
    w.sysName = text(udev_device_get_sysname(device));
    w.subsystem = text(udev_device_get_subsystem(device));

    if (w.vendor.isEmpty())
        w.vendor = property(device, "ID_VENDOR");
    if (w.model.isEmpty())
        w.model = property(device, "ID_MODEL");

    if (w.subsystem.contains(QLatin1String("usb")) || w.devType.contains(QLatin1String("usb")))
        w.isUsb = true;

    const bool mediaEvent =
        w.subsystem == QLatin1String("block") && w.mediaChange == kOne && w.cdrom == kOne;
    // blkid runs only for the media events of optical drives, not for every
    // device handed to the filter: the label is read for no other event.
    w.label = mediaEvent && !w.sysName.isEmpty() ? getLabel(QStringLiteral("/dev/") + w.sysName) : QString();
    return mediaEvent ? &w : nullptr;
}

bool CDEventFilter::filter(void *data)
{
    QMutexLocker working(&workingMutex);
    CdDeviceInfo *info = parseDeviceLocked(static_cast<struct udev_device *>(data));
    if (!info)
        return true;

    const AlarmCode *kind = nullptr;
    {
        QMutexLocker lock(&tableMutex);
        if (info->cdromMedia == kOne) {
            info->hasMedia = true;
            const auto it = table.constFind(info->sysName);
            if (it != table.constEnd() && it->hasMedia)
                return true; // this insertion was reported already
            kind = &AlarmCodes::CdMediumPresent;
        } else {
            info->hasMedia = false;
            kind = &AlarmCodes::CdNoMedium;
        }
        table.insert(info->sysName, *info);
    }

    // The mode is read once per record: it decides the host and the fields.
    const bool platform = Setting::getInstance()->getMode() == NetType_I;
    QStringList fields;
    if (kind == &AlarmCodes::CdMediumPresent) {
        fields << QStringLiteral("0") << info->model;
        if (platform)
            fields << info->label;
    } else {
        fields << QStringLiteral("1") << info->model;
    }
    store(alarmRecordBytes(kind->priority, platform ? HostForm::Address : HostForm::Name, kind->category,
                           kind->code, fields));
    return true;
}

QList<CdDeviceInfo> CDEventFilter::getDvdDevice() const
{
    QMutexLocker lock(&tableMutex);
    return table.values();
}
