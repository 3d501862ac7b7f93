// USB device filter: property maps as libudev gives them (this host has no
// USB bus), devices built from such maps by libudev itself, and a real block
// device that must give nothing.
#include <gtest/gtest.h>

#include <libudev.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "daemon/filter/usbfilter.h"
#include "usbcdfixture.h"

using namespace usbcd;

namespace {

using Props = QMap<QString, QString>;

// A storage stick in port 1-1 as udev announces it.
Props stickAdd(const QString &sysName = QStringLiteral("1-1"))
{
    return Props{{"ACTION", "add"},
                 {"SEQNUM", "4711"},
                 {"SYSNAME", sysName},
                 {"SYSPATH", "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + sysName},
                 {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/" + sysName},
                 {"DEVTYPE", "usb_device"},
                 {"SUBSYSTEM", "usb"},
                 {"DEVNAME", "/dev/bus/usb/001/002"},
                 {"MAJOR", "189"},
                 {"MINOR", "1"},
                 {"ID_MODEL", "Flash_Disk"},
                 {"ID_VENDOR", "Generic"},
                 {"ID_MODEL_ID", "0a1b"},
                 {"ID_VENDOR_ID", "3c4d"},
                 {"ID_SERIAL", "Generic_Flash_Disk_1234"},
                 {"ID_SERIAL_SHORT", "1234"},
                 {"ID_BUS", "usb"},
                 {"ID_USB_INTERFACES", ":080650:"},
                 {"product", "a1b/3c4d/100"}};
}

// What udev sends when the device goes: hardly more than its names.
Props removal(const QString &sysName = QStringLiteral("1-1"))
{
    return Props{{"ACTION", "remove"},
                 {"SEQNUM", "4712"},
                 {"SYSNAME", sysName},
                 {"SYSPATH", "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + sysName},
                 {"DEVTYPE", "usb_device"},
                 {"SUBSYSTEM", "usb"}};
}

const QString kStickId = QStringLiteral("{1-1}{Flash_Disk}{Generic}{0a1b}{3c4d}{<1-1:1.0@08>}");

class UsbFilterTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { loadConfig(); }
    void SetUp() override
    {
        setMode(NetType_II);
        setSwitch(QStringLiteral("event_i/warning_usb_event"), true);
        setSwitch(QStringLiteral("event_ii/secevent_usb_event"), false);
    }

    bool event(UsbFilter &f, const Props &p)
    {
        UsbDevice d;
        f.parseDevice(p, d);
        return f.usbHotplugEvent(d);
    }

    static QStringList sysNames(const QList<UsbDevice> &list)
    {
        QStringList out;
        for (const UsbDevice &d : list)
            out << d.sysName;
        return out;
    }
};

// The class line of every device event that reaches the decision, as the
// console shows it (the format has no line end of its own).
QStringList classLines(const std::string &out)
{
    static const QRegularExpression re(QStringLiteral(
        "\\[I\\]\\[\\.\\./daemon/filter/usbfilter, \\d+, usbHotplugEvent\\] 插入的USB主类代码 : ([0-9A-Za-z]{0,2})"));
    QStringList found;
    auto it = re.globalMatch(QString::fromUtf8(out.c_str()));
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

} // namespace

TEST_F(UsbFilterTest, PlugInAndPullOutInBothModes)
{
    struct Case
    {
        NetType mode;
        QString host;
        QString suffix;
    } cases[] = {{NetType_II, kHost, QString()}, {NetType_I, addressHost(), QStringLiteral("{0}")}};
    for (const Case &c : cases) {
        setMode(c.mode);
        UsbFilter f;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(event(f, stickAdd()));
        EXPECT_TRUE(event(f, removal()));
        const QStringList lines = classLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(lines, (QStringList{"08", "08"}));

        const QList<QByteArray> records = f.fetch();
        ASSERT_EQ(records.size(), 2) << c.mode;
        const Record in = parse(records[0]);
        EXPECT_EQ(in.prio, "4");
        EXPECT_EQ(in.host, c.host);
        EXPECT_EQ(in.category, "5");
        EXPECT_EQ(in.code, "17");
        EXPECT_EQ(in.body, "1 " + kStickId + c.suffix);
        // The removal carries the identifier stored at the plugging-in.
        const Record out = parse(records[1]);
        EXPECT_EQ(out.prio, "5");
        EXPECT_EQ(out.host, c.host);
        EXPECT_EQ(out.code, "18");
        EXPECT_EQ(out.body, "2 " + kStickId + c.suffix);
        EXPECT_TRUE(f.devices().isEmpty());
    }
}

TEST_F(UsbFilterTest, ClassOfTheFirstInterface)
{
    struct Case
    {
        const char *interfaces; // nullptr: property absent
        const char *text;
        int code;
    } cases[] = {
        {":030101:080650:", "03", 1}, {":080650:", "08", 0}, {":080650:030101:", "08", 0},
        {nullptr, "", 2},             {":090000:", "09", 2}, {":0", "0", 2},
        {"", "", 2},
    };
    setMode(NetType_I);
    for (const Case &c : cases) {
        UsbFilter f;
        Props p = stickAdd();
        if (c.interfaces)
            p["ID_USB_INTERFACES"] = c.interfaces;
        else
            p.remove("ID_USB_INTERFACES");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(event(f, p));
        EXPECT_EQ(classLines(testing::internal::GetCapturedStdout()), QStringList{c.text});
        const QList<QByteArray> records = f.fetch();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(parse(records[0]).body, QStringLiteral("1 {1-1}{Flash_Disk}{Generic}{0a1b}{3c4d}{<1-1:1.0@%1>}{%2}")
                                              .arg(QLatin1String(c.text))
                                              .arg(c.code))
            << (c.interfaces ? c.interfaces : "(absent)");
    }
}

// Events the filter must not act on, and repeats it must not report twice.
TEST_F(UsbFilterTest, EventsThatGiveNoRecord)
{
    UsbFilter f;
    // Interfaces and block devices: no class line, nothing changes.
    Props iface = stickAdd();
    iface["DEVTYPE"] = "usb_interface";
    iface["SYSNAME"] = "1-1:1.0";
    Props disk{{"ACTION", "add"}, {"SYSNAME", "sda"}, {"DEVTYPE", "disk"}, {"SUBSYSTEM", "block"}};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(event(f, iface));
    EXPECT_FALSE(event(f, disk));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());

    // A plugging-in without a sysname: class line, nothing else.
    Props nameless = stickAdd(QString());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(event(f, nameless));
    EXPECT_EQ(classLines(testing::internal::GetCapturedStdout()).size(), 1);
    EXPECT_TRUE(f.devices().isEmpty());

    // Pulled out before the filter saw it come: nothing, table unchanged;
    // a later plugging-in under that name is reported.
    EXPECT_FALSE(event(f, removal()));
    EXPECT_TRUE(f.devices().isEmpty());
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_TRUE(event(f, stickAdd()));
    EXPECT_EQ(f.fetch().size(), 1);

    // A second plugging-in under the same name keeps the first description.
    Props other = stickAdd();
    other["ID_MODEL"] = "Other_Model";
    EXPECT_FALSE(event(f, other));
    ASSERT_EQ(f.devices().size(), 1);
    EXPECT_EQ(f.devices()[0].model, "Flash_Disk");

    // bind, unbind and change of a known device: class line, no record.
    for (const char *action : {"bind", "unbind", "change"}) {
        Props p = stickAdd();
        p["ACTION"] = action;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(event(f, p)) << action;
        EXPECT_EQ(classLines(testing::internal::GetCapturedStdout()).size(), 1) << action;
    }
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_EQ(f.devices().size(), 1);
}

TEST_F(UsbFilterTest, ConfigurationKeys)
{
    // Platform mode with its key off: the table follows, no record, true.
    setMode(NetType_I);
    setSwitch(QStringLiteral("event_i/warning_usb_event"), false);
    UsbFilter f;
    EXPECT_TRUE(event(f, stickAdd()));
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_EQ(sysNames(f.devices()), QStringList{"1-1"});
    EXPECT_TRUE(event(f, removal()));
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_TRUE(f.devices().isEmpty());

    // Device mode records whatever its own key says: that key only decides
    // the registration.
    setMode(NetType_II);
    setSwitch(QStringLiteral("event_ii/secevent_usb_event"), false);
    EXPECT_TRUE(event(f, stickAdd()));
    EXPECT_EQ(f.fetch().size(), 1);
}

TEST_F(UsbFilterTest, ParseFillsEveryField)
{
    UsbFilter f;
    Props p = stickAdd();
    p["NODE"] = "node-1";
    p["ID_CDROM"] = "1";
    p["ID_FS_LABEL_ENC"] = "LABEL\\x20X";
    UsbDevice d;
    f.parseDevice(p, d);
    EXPECT_EQ(d.seqNum, "4711");
    EXPECT_EQ(d.action, "add");
    EXPECT_EQ(d.node, "node-1");
    EXPECT_EQ(d.major, "189");
    EXPECT_EQ(d.minor, "1");
    EXPECT_EQ(d.devName, "/dev/bus/usb/001/002");
    EXPECT_EQ(d.devType, "usb_device");
    EXPECT_EQ(d.devPath, "/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    EXPECT_EQ(d.serial, "Generic_Flash_Disk_1234");
    EXPECT_EQ(d.serialShort, "1234");
    EXPECT_EQ(d.bus, "usb");
    EXPECT_EQ(d.subsystem, "usb");
    EXPECT_EQ(d.fsLabelEnc, "LABEL\\x20X");
    EXPECT_EQ(d.sysPath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    EXPECT_EQ(d.sysName, "1-1");
    EXPECT_EQ(d.model, "Flash_Disk");
    EXPECT_EQ(d.vendor, "Generic");
    EXPECT_EQ(d.product, "a1b/3c4d/100");
    EXPECT_EQ(d.modelId, "0a1b");
    EXPECT_EQ(d.vendorId, "3c4d");
    EXPECT_EQ(d.usbInterfaces, ":080650:");
    EXPECT_EQ(d.cdrom, "1");

    // Not a whole USB device: the description stays as it was.
    UsbDevice untouched;
    untouched.model = "kept";
    p["DEVTYPE"] = "usb_interface";
    f.parseDevice(p, untouched);
    EXPECT_EQ(untouched.model, "kept");
    EXPECT_TRUE(untouched.action.isEmpty());

    // A removal of an unknown device: only the action.
    UsbDevice gone;
    f.parseDevice(removal(QStringLiteral("9-9")), gone);
    EXPECT_EQ(gone.action, "remove");
    EXPECT_TRUE(gone.sysName.isEmpty());
    EXPECT_TRUE(gone.devType.isEmpty());
}

// Values are copied into the record as they are: a place marker or a brace
// inside a name is not substituted.
TEST_F(UsbFilterTest, NamesAreCopiedUnchanged)
{
    UsbFilter f;
    Props p = stickAdd();
    p["ID_MODEL"] = "%1 %2}{";
    p["ID_VENDOR"] = "Ven dor";
    EXPECT_TRUE(event(f, p));
    const QList<QByteArray> records = f.fetch();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(parse(records[0]).body, "1 {1-1}{%1 %2}{}{Ven dor}{0a1b}{3c4d}{<1-1:1.0@08>}");
}

TEST_F(UsbFilterTest, DevicesListedBySysName)
{
    UsbFilter f;
    EXPECT_TRUE(f.devices().isEmpty());
    EXPECT_TRUE(event(f, stickAdd(QStringLiteral("2-1"))));
    EXPECT_TRUE(event(f, stickAdd(QStringLiteral("1-1"))));
    EXPECT_TRUE(event(f, stickAdd(QStringLiteral("2-1.4"))));
    const QList<UsbDevice> list = f.devices();
    EXPECT_EQ(sysNames(list), (QStringList{"1-1", "2-1", "2-1.4"}));
    for (const UsbDevice &d : list) {
        EXPECT_EQ(d.modelId, "0a1b");
        EXPECT_EQ(d.vendorId, "3c4d");
    }
}

// Devices made by libudev from property maps go the whole way through filter().
TEST_F(UsbFilterTest, FilterTakesLibudevDevices)
{
    UsbFilter f;
    EXPECT_FALSE(f.filter(nullptr));
    EXPECT_TRUE(f.fetch().isEmpty());

    Props add = stickAdd();
    add.remove("SYSNAME");
    add.remove("SYSPATH");
    EnvDevice plugged(add);
    ASSERT_NE(plugged.get(), nullptr);
    EXPECT_TRUE(f.filter(plugged.get()));
    ASSERT_EQ(f.devices().size(), 1);
    EXPECT_EQ(f.devices()[0].sysName, "1-1");
    EXPECT_EQ(f.devices()[0].sysPath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");

    EnvDevice iface({{"ACTION", "add"},
                     {"SEQNUM", "4713"},
                     {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0"},
                     {"SUBSYSTEM", "usb"},
                     {"DEVTYPE", "usb_interface"}});
    ASSERT_NE(iface.get(), nullptr);
    EXPECT_FALSE(f.filter(iface.get()));

    EnvDevice pulled({{"ACTION", "remove"},
                      {"SEQNUM", "4714"},
                      {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
                      {"SUBSYSTEM", "usb"},
                      {"DEVTYPE", "usb_device"}});
    ASSERT_NE(pulled.get(), nullptr);
    EXPECT_TRUE(f.filter(pulled.get()));
    const QList<QByteArray> records = f.fetch();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(parse(records[0]).body, "1 " + kStickId);
    EXPECT_EQ(parse(records[1]).body, "2 " + kStickId);
    EXPECT_TRUE(f.devices().isEmpty());
}

// A real udev device that is no USB device (a loop block device) gives nothing.
TEST_F(UsbFilterTest, RealBlockDeviceGivesNothing)
{
    const QString loop = QStringLiteral("/sys/class/block/loop0");
    if (!QFile::exists(loop))
        GTEST_SKIP() << "no loop0 on this host";
    struct udev *ctx = udev_new();
    ASSERT_NE(ctx, nullptr);
    struct udev_device *dev = udev_device_new_from_syspath(ctx, loop.toUtf8().constData());
    ASSERT_NE(dev, nullptr);
    UsbFilter f;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.filter(dev));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
    udev_device_unref(dev);
    udev_unref(ctx);
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_TRUE(f.devices().isEmpty());
}

// The status service copies the table while the device thread changes it:
// every copy is whole.
TEST_F(UsbFilterTest, DevicesCopiedWhileTheTableChanges)
{
    setMode(NetType_II);
    UsbFilter f;
    std::atomic_bool done{false};
    std::thread writer([&] {
        testing::internal::CaptureStdout(); // the class lines of this thread
        for (int round = 0; round < 300; ++round) {
            for (int port = 1; port <= 4; ++port)
                event(f, stickAdd(QStringLiteral("%1-%2").arg(round % 3 + 1).arg(port)));
            for (int port = 1; port <= 4; ++port)
                event(f, removal(QStringLiteral("%1-%2").arg(round % 3 + 1).arg(port)));
        }
        testing::internal::GetCapturedStdout();
        done = true;
    });
    int copies = 0;
    while (!done) {
        for (const UsbDevice &d : f.devices()) {
            ASSERT_FALSE(d.sysName.isEmpty());
            ASSERT_EQ(d.model, "Flash_Disk");
            ASSERT_TRUE(d.sysPath.endsWith(d.sysName));
        }
        ++copies;
    }
    writer.join();
    EXPECT_GT(copies, 0);
    EXPECT_TRUE(f.devices().isEmpty());
    EXPECT_EQ(f.fetch().size(), 300 * 8);
}

class UsbDisable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys.isValid());
        ASSERT_TRUE(QDir().mkpath(sys.filePath("devices/usb1/1-1")));
        ASSERT_TRUE(testutil::writeFile(sys.filePath("devices/usb1/1-1/authorized"), "1\n"));
        f.setSysfsRoot(sys.path());
    }
    QTemporaryDir sys;
    UsbFilter f;
};

TEST_F(UsbDisable, WritesZeroDirectly)
{
    EXPECT_EQ(UsbFilter().sysfsRoot(), "/sys");
    EXPECT_TRUE(f.disableDevice(QStringLiteral("devices/usb1/1-1")));
    EXPECT_EQ(testutil::readFile(sys.filePath("devices/usb1/1-1/authorized")), "0\n");

    // The full syspath as udev gives it names the same device.
    ASSERT_TRUE(testutil::writeFile(sys.filePath("devices/usb1/1-1/authorized"), "1\n"));
    EXPECT_TRUE(f.disableDevice(sys.filePath("devices/usb1/1-1")));
    EXPECT_EQ(testutil::readFile(sys.filePath("devices/usb1/1-1/authorized")), "0\n");
}

TEST_F(UsbDisable, RefusesWhatIsNoDevice)
{
    // A file outside the root, reached by climbing, and a shell-looking name.
    ASSERT_TRUE(testutil::writeFile(sys.filePath("authorized"), "1\n"));
    ASSERT_TRUE(QDir().mkpath(sys.filePath("devices/x")));
    EXPECT_FALSE(f.disableDevice(QString()));
    EXPECT_FALSE(f.disableDevice(QStringLiteral("devices/usb1/9-9")));
    EXPECT_FALSE(f.disableDevice(QStringLiteral("devices/x/../..")));
    EXPECT_FALSE(f.disableDevice(QStringLiteral("/")));
    EXPECT_FALSE(f.disableDevice(QStringLiteral("devices/usb1/1-1; touch pwned")));
    EXPECT_EQ(testutil::readFile(sys.filePath("authorized")), "1\n");
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));

    // A symbolic link in the place of the authorized file is not followed.
    ASSERT_TRUE(QDir().mkpath(sys.filePath("devices/usb1/1-2")));
    ASSERT_TRUE(testutil::writeFile(sys.filePath("target"), "1\n"));
    ASSERT_TRUE(QFile::link(sys.filePath("target"), sys.filePath("devices/usb1/1-2/authorized")));
    EXPECT_FALSE(f.disableDevice(QStringLiteral("devices/usb1/1-2")));
    EXPECT_EQ(testutil::readFile(sys.filePath("target")), "1\n");
}
