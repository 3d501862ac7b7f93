#include "daemon/loopevent/entities/cdcheck.h"

#include <libudev.h>

#include "share/gbt31992.h"
#include "share/log.h"

CDCheck::CDCheck(quint64 period) : LoopEvent::Entity(period)
{
}

void CDCheck::setDriveSource(DriveSource src)
{
    source = std::move(src);
}

QString CDCheck::getCdDeviceName()
{
    QList<Drive> drives;
    if (source) {
        drives = source();
    } else {
        struct udev *ctx = udev_new();
        if (!ctx) {
            LOG_D("Can't create udev\n");
            return QString();
        }
        struct udev_enumerate *en = udev_enumerate_new(ctx);
        if (en) {
            udev_enumerate_add_match_subsystem(en, "block");
            udev_enumerate_add_match_property(en, "ID_CDROM", "1");
            udev_enumerate_scan_devices(en);
            struct udev_list_entry *entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en))
            {
                Drive d;
                const char *path = udev_list_entry_get_name(entry);
                struct udev_device *dev = path ? udev_device_new_from_syspath(ctx, path) : nullptr;
                if (dev) {
                    d.sysname = QString::fromLatin1(udev_device_get_sysname(dev));
                    d.model = QString::fromLatin1(udev_device_get_property_value(dev, "ID_MODEL"));
                    udev_device_unref(dev);
                } else if (path) {
                    d.sysname = QString::fromLatin1(path).section(QLatin1Char('/'), -1);
                }
                drives.append(d);
            }
            udev_enumerate_unref(en);
        }
        udev_unref(ctx);
    }
    if (drives.isEmpty())
        return QString();
    // The drive enumerated last names the record; a drive without a model is
    // still a drive, so it is named by its kernel name then.
    const Drive &last = drives.last();
    if (!last.model.isEmpty())
        return last.model;
    if (!last.sysname.isEmpty())
        return last.sysname;
    return QStringLiteral("unknown");
}

bool CDCheck::check()
{
    const QString name = getCdDeviceName();
    if (name.isEmpty())
        return false;
    store(alarmRecordBytes(4, HostForm::Name, 5, 26, QStringList{name}));
    return true;
}
