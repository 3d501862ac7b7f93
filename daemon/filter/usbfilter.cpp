/*
 * Turns udev hot-plug events of whole USB devices into alarm records and keeps a table, keyed by
 * sysname, of the devices plugged in. filter() copies the udev properties plus SYSNAME and SYSPATH
 * into a map. parseDevice() fills a UsbDevice from that map, or from the table for a removal.
 * usbHotplugEvent() updates the table and stores a record for an add that is not yet in the table
 * or a removal of a device that is. tableMutex guards the table and the sysfs root used by
 * disableDevice().
 */
#include "daemon/filter/usbfilter.h"

#include <libudev.h>

#include <QFile>
#include <QMutexLocker>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

namespace {

const QString kUsbDevice = QStringLiteral("usb_device");
const QString kAdd = QStringLiteral("add");
const QString kRemove = QStringLiteral("remove");

} // namespace

UsbFilter::UsbFilter() : root(QStringLiteral("/sys"))
{
}

UsbFilter::~UsbFilter() = default;

bool UsbFilter::filter(void *data)
{
    // A null device still goes through: the map holds only empty SYSNAME and SYSPATH, DEVTYPE is
    // missing, and the result is false.
    auto *dev = static_cast<struct udev_device *>(data);
    QMap<QString, QString> properties;
    if (dev) {
        struct udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(dev))
        {
            const char *name = udev_list_entry_get_name(entry);
            const char *value = udev_list_entry_get_value(entry);
            if (!name)
                continue;
            // A nameless entry is skipped, and a null value is stored as empty text.
            properties.insert(QString::fromLatin1(name), QString::fromUtf8(value ? value : ""));
        }
    }
    // Inserted after the loop, so these replace any property of the same name.
    properties.insert(QStringLiteral("SYSNAME"),
                      QString::fromUtf8(dev ? udev_device_get_sysname(dev) : nullptr));
    properties.insert(QStringLiteral("SYSPATH"),
                      QString::fromUtf8(dev ? udev_device_get_syspath(dev) : nullptr));

    UsbDevice device;
    parseDevice(properties, device);
    return usbHotplugEvent(device);
}

void UsbFilter::parseDevice(const QMap<QString, QString> &p, UsbDevice &d)
{
    // Any other DEVTYPE leaves d untouched, so its empty devType makes usbHotplugEvent() return
    // false.
    if (p.value(QStringLiteral("DEVTYPE")) != kUsbDevice)
        return;

    const QString action = p.value(QStringLiteral("ACTION"));
    if (action == kRemove) {
        // A removal event carries little; the device is described by what was
        // stored when it was plugged in.
        {
            QMutexLocker lock(&tableMutex);
            // A sysname not in the table leaves d with only its action set; its empty devType then
            // gives false in usbHotplugEvent().
            const auto it = table.constFind(p.value(QStringLiteral("SYSNAME")));
            if (it != table.constEnd())
                d = it.value();
        }
        d.action = action;
        return;
    }

    d.action = action;
    d.seqNum = p.value(QStringLiteral("SEQNUM"));
    d.sysName = p.value(QStringLiteral("SYSNAME"));
    d.sysPath = p.value(QStringLiteral("SYSPATH"));
    d.node = p.value(QStringLiteral("NODE"));
    d.model = p.value(QStringLiteral("ID_MODEL"));
    d.vendor = p.value(QStringLiteral("ID_VENDOR"));
    d.product = p.value(QStringLiteral("product"));
    d.modelId = p.value(QStringLiteral("ID_MODEL_ID"));
    d.vendorId = p.value(QStringLiteral("ID_VENDOR_ID"));
    d.cdrom = p.value(QStringLiteral("ID_CDROM"));
    d.usbInterfaces = p.value(QStringLiteral("ID_USB_INTERFACES"));
    d.serial = p.value(QStringLiteral("ID_SERIAL"));
    d.serialShort = p.value(QStringLiteral("ID_SERIAL_SHORT"));
    d.bus = p.value(QStringLiteral("ID_BUS"));
    d.devType = p.value(QStringLiteral("DEVTYPE"));
    d.devPath = p.value(QStringLiteral("DEVPATH"));
    d.devName = p.value(QStringLiteral("DEVNAME"));
    d.subsystem = p.value(QStringLiteral("SUBSYSTEM"));
    d.major = p.value(QStringLiteral("MAJOR"));
    d.minor = p.value(QStringLiteral("MINOR"));
    d.fsLabelEnc = p.value(QStringLiteral("ID_FS_LABEL_ENC"));
}

QString UsbFilter::classText(const UsbDevice &device)
{
    // Takes the two characters after the leading one; for example ":080650:" gives "08". An empty
    // value gives empty text.
    return device.usbInterfaces.mid(1, 2);
}

// Text "03" gives 1, "08" gives 0, and any other text, empty included, gives 2.
int UsbFilter::classCode(const QString &text)
{
    if (text == QLatin1String("03"))
        return 1;
    if (text == QLatin1String("08"))
        return 0;
    return 2;
}

QString UsbFilter::deviceIdentifier(const UsbDevice &d)
{
    // Concatenated, never substituted: a value holding "%1" stays as it is.
    QString id;
    // For example, sysName "1-1", model "M", vendor "V", modelId "abcd", vendorId "1234" and
    // interfaces ":080650:" give "{1-1}{M}{V}{abcd}{1234}{<1-1:1.0@08>}".
    const auto part = [&id](const QString &v) {
        id += QLatin1Char('{');
        id += v;
        id += QLatin1Char('}');
    };
    part(d.sysName);
    part(d.model);
    part(d.vendor);
    part(d.modelId);
    part(d.vendorId);
    id += QLatin1String("{<");
    id += d.sysName;
    id += QLatin1String(":1.0@");
    id += classText(d);
    id += QLatin1String(">}");
    return id;
}

bool UsbFilter::usbHotplugEvent(const UsbDevice &device)
{
    if (device.devType != kUsbDevice)
        return false;

    const QString cls = classText(device);
    const int code = classCode(cls);
    const QString identifier = deviceIdentifier(device);
    LOG_I("插入的USB主类代码 : %s", cls.toUtf8().constData());

    const AlarmCode *kind = nullptr;
    QString body;
    if (device.action == kAdd) {
        // The sysname is the table key, so an empty one is refused. A repeated add for a sysname
        // already present stores nothing.
        if (device.sysName.isEmpty())
            return false;
        QMutexLocker lock(&tableMutex);
        if (table.contains(device.sysName))
            return false;
        table.insert(device.sysName, device);
        kind = &AlarmCodes::UsbAdded;
        body = QStringLiteral("1 ") + identifier;
    } else if (device.action == kRemove) {
        QMutexLocker lock(&tableMutex);
        // Removing a device that is not in the table stores nothing.
        if (!table.contains(device.sysName))
            return false;
        table.remove(device.sysName);
        kind = &AlarmCodes::UsbRemoved;
        body = QStringLiteral("2 ") + identifier;
    } else {
        return false;
    }

    // The mode is read once, so that the body and the host field agree.
    Setting *setting = Setting::getInstance();
    // The table is updated before this point whatever the mode. In NetType_I mode the class code
    // is appended as "{n}", and the record is stored only when the usb-event switch is on; true is
    // returned either way. In any other mode the record always goes out with the host name form.
    if (setting->getMode() == NetType_I) {
        body += QLatin1Char('{') + QString::number(code) + QLatin1Char('}');
        if (setting->get_I_usbEvent())
            store(alarmRecordBytes(kind->priority, HostForm::Address, kind->category, kind->code, {body}));
        return true;
    }
    store(alarmRecordBytes(kind->priority, HostForm::Name, kind->category, kind->code, {body}));
    return true;
}

QList<UsbDevice> UsbFilter::devices() const
{
    QMutexLocker lock(&tableMutex);
    // Returns copies of the devices, in the order of their sysnames.
    return table.values();
}

void UsbFilter::setSysfsRoot(const QString &path)
{
    QMutexLocker lock(&tableMutex);
    root = path;
}

QString UsbFilter::sysfsRoot() const
{
    QMutexLocker lock(&tableMutex);
    return root;
}

bool UsbFilter::disableDevice(const QString &sysPath)
{
    if (sysPath.isEmpty())
        return false;
    // The root is read once under the lock and used for the whole call.
    const QString base = sysfsRoot();
    // Both a path below the root ("devices/.../1-1") and a full syspath as
    // udev gives it ("/sys/devices/.../1-1") name the device.
    QString relative = sysPath;
    // For example, with root "/sys", "/sys/devices/pci0000:00/usb1/1-1" becomes
    // "devices/pci0000:00/usb1/1-1" and the target "/sys/devices/pci0000:00/usb1/1-1/authorized".
    // Any other path is taken as relative to the root, since empty parts are dropped: "/other/x"
    // becomes "other/x".
    if (relative.startsWith(base + QLatin1Char('/')))
        relative = relative.mid(base.size() + 1);
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // An empty path or any ".." part is refused, so the target stays below the root.
    if (parts.isEmpty() || parts.contains(QStringLiteral(".."))) {
        LOG_E("refused device path %s\n", sysPath.toUtf8().constData());
        return false;
    }
    const QByteArray path = QFile::encodeName(base + QLatin1Char('/') + parts.join(QLatin1Char('/')) +
                                              QStringLiteral("/authorized"));
    struct stat st;
    // A device without an authorized file gives false with no log line.
    if (::stat(path.constData(), &st) != 0)
        return false;

    // Written here, never through a shell: the path comes from outside.
    const int fd = ::open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOG_E("open %s error %d, %s\n", path.constData(), errno, strerror(errno));
        return false;
    }
    const ssize_t n = ::write(fd, "0\n", 2);
    // errno is saved before close() can change it.
    const int err = errno;
    ::close(fd);
    // A short write also counts as failure.
    if (n != 2) {
        LOG_E("write %s error %d, %s\n", path.constData(), err, strerror(err));
        return false;
    }
    return true;
}
