// Optical-drive usage records from the drive table of a real optical-media
// filter (fed udev devices built from property maps) and the device table of
// a real USB device filter.
#include "daemon/collect/deviceusage.h"
#include "filter/usbcdfixture.h"
#include "statusfixture.h"

#include <atomic>
#include <thread>

using namespace statusfixture;

namespace {

using Props = QMap<QString, QString>;

int g_seq = 500;

// A media-change event of an optical drive's block device.
Props mediaEvent(const QString &sysName, const QString &modelId, const QString &vendorId, const QString &model,
                 bool medium)
{
    Props p{{"ACTION", "change"},
            {"SEQNUM", QString::number(++g_seq)},
            {"DEVPATH", "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/" + sysName},
            {"SUBSYSTEM", "block"},
            {"DEVTYPE", "disk"},
            {"DEVNAME", "/dev/" + sysName},
            {"ID_CDROM", "1"},
            {"DISK_MEDIA_CHANGE", "1"},
            {"ID_MODEL_ID", modelId},
            {"ID_VENDOR_ID", vendorId}};
    if (!model.isEmpty())
        p["ID_MODEL"] = model;
    if (medium)
        p["ID_CDROM_MEDIA"] = "1";
    return p;
}

// The USB device that carries a drive, announcing itself to the optical filter.
Props usbEvent(const QString &modelId, const QString &vendorId, const QString &model)
{
    return Props{{"ACTION", "add"},
                 {"SEQNUM", QString::number(++g_seq)},
                 {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb2/2-1"},
                 {"SUBSYSTEM", "usb"},
                 {"DEVTYPE", "usb_device"},
                 {"ID_MODEL", model},
                 {"ID_MODEL_ID", modelId},
                 {"ID_VENDOR_ID", vendorId}};
}

UsbDevice plugged(const QString &sysName, const QString &modelId, const QString &vendorId)
{
    UsbDevice d;
    d.action = QStringLiteral("add");
    d.devType = QStringLiteral("usb_device");
    d.sysName = sysName;
    d.modelId = modelId;
    d.vendorId = vendorId;
    return d;
}

CdDeviceInfo drive(const char *model, const char *modelId, const char *vendorId, bool usb, bool media)
{
    CdDeviceInfo d;
    d.model = model;
    d.modelId = modelId;
    d.vendorId = vendorId;
    d.isUsb = usb;
    d.hasMedia = media;
    return d;
}

class DriveTest : public StatusTest
{
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        tool("blkid", "exit 0");
    }
    static void send(CDEventFilter &f, const Props &p)
    {
        usbcd::EnvDevice dev(p);
        ASSERT_NE(dev.get(), nullptr);
        f.filter(dev.get());
    }
};

} // namespace

TEST(DrivesToReport, UsbDrivesOncePerMatchingUsbDevice)
{
    const CdDeviceInfo internal = drive("DVD-RW", "0011", "0aaa", false, true);
    const CdDeviceInfo external = drive("USB-DVD", "0022", "0bbb", true, false);
    const QList<UsbDevice> two{plugged("1-1", "0022", "0bbb"), plugged("1-2", "0033", "0bbb"),
                               plugged("2-1", "0022", "0bbb")};
    auto models = [](const QList<CdDeviceInfo> &list) {
        QStringList out;
        for (const CdDeviceInfo &d : list)
            out << d.model;
        return out;
    };
    EXPECT_EQ(models(deviceusage::drivesToReport({internal, external}, two)),
              (QStringList{"DVD-RW", "USB-DVD", "USB-DVD"}));
    EXPECT_EQ(models(deviceusage::drivesToReport({internal, external}, {})), QStringList{"DVD-RW"});
    // Both ids must match.
    EXPECT_EQ(models(deviceusage::drivesToReport({external}, {plugged("1-1", "0022", "0ccc"),
                                                              plugged("1-2", "0023", "0bbb")})),
              QStringList());
    EXPECT_TRUE(deviceusage::drivesToReport({}, two).isEmpty());
}

TEST_F(DriveTest, RecordsFromBothFiltersTables)
{
    CDEventFilter cd;
    UsbFilter usb;
    // An internal drive holding a medium, a drive on USB without one, and a
    // drive whose events never named a model.
    send(cd, mediaEvent("sr0", "0011", "0aaa", "DVD-RW_DVR-TD11RS", true));
    send(cd, usbEvent("0022", "0bbb", "USB_DVD_Writer"));
    send(cd, mediaEvent("sr1", "0022", "0bbb", QString(), false));
    send(cd, mediaEvent("sr2", "0044", "0ddd", QString(), true));
    ASSERT_EQ(cd.getDvdDevice().size(), 3);
    ASSERT_TRUE(cd.getDvdDevice().at(1).isUsb);
    // Two attached USB devices with the drive's ids, one other.
    for (const UsbDevice &d : {plugged("2-1", "0022", "0bbb"), plugged("1-1", "0022", "0bbb"),
                               plugged("1-4", "0099", "0bbb")})
        ASSERT_TRUE(usb.usbHotplugEvent(d));

    const QByteArray h = header(AlarmCodes::StatusCdrom);
    // Unset filters: no table, nothing stored.
    EXPECT_TRUE(status.getCdromUsage());
    EXPECT_TRUE(status.fetch().isEmpty());

    // Only the drive table: the drive on USB matches nothing.
    status.setCdEventFilter(&cd);
    EXPECT_TRUE(status.getCdromUsage());
    EXPECT_EQ(status.fetch(), (QList<QByteArray>{h + " 1 DVD-RW_DVR-TD11RS", h + " 1 "}));

    status.setUsbFilter(&usb);
    EXPECT_TRUE(status.getCdromUsage());
    const QList<QByteArray> records = status.fetch();
    EXPECT_EQ(records, (QList<QByteArray>{h + " 1 DVD-RW_DVR-TD11RS", h + " 0 USB_DVD_Writer",
                                          h + " 0 USB_DVD_Writer", h + " 1 "}))
        << show(records);

    // In the pass, behind its switch.
    status.collect();
    EXPECT_TRUE(status.fetch().isEmpty());
    setValue(EVENT_I_STATUS_CDROM_USAGE_EVENT, "true");
    status.collect();
    EXPECT_EQ(status.fetch(), records);
}

TEST_F(DriveTest, TablesCopiedWhileTheDeviceThreadChangesThem)
{
    CDEventFilter cd;
    UsbFilter usb;
    send(cd, usbEvent("0022", "0bbb", "USB_DVD_Writer"));
    send(cd, mediaEvent("sr1", "0022", "0bbb", QString(), true));
    status.setCdEventFilter(&cd);
    status.setUsbFilter(&usb);

    std::atomic_bool done{false};
    std::thread device([&] {
        // Devices come and go on the device-event thread.
        for (int i = 0; !done.load(); ++i) {
            UsbDevice d = plugged(QStringLiteral("3-%1").arg(i % 7), "0022", "0bbb");
            usb.usbHotplugEvent(d);
            d.action = QStringLiteral("remove");
            usb.usbHotplugEvent(d);
        }
    });
    int records = 0;
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(status.getCdromUsage());
        for (const QByteArray &r : status.fetch()) {
            EXPECT_EQ(r, header(AlarmCodes::StatusCdrom) + " 1 USB_DVD_Writer");
            ++records;
        }
    }
    done.store(true);
    device.join();
    EXPECT_LE(records, 300 * 7);
}
