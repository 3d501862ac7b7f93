// Optical-media filter with udev devices that libudev builds from property
// maps, and a fake blkid first on PATH that notes how it was called.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "daemon/filter/cdeventfilter.h"
#include "usbcdfixture.h"

using namespace usbcd;

namespace {

using Props = QMap<QString, QString>;

// One optical drive as its udev events name it; sysName ends both the DEVPATH and the /dev node,
// and the two ids are what later events are matched against.
struct Drive
{
    QString sysName, model, vendor, modelId, vendorId;
};

// The two drives differ in every field, so records and the drive table show which drive an event
// came from.
const Drive kDvd{"sr0", "DVD-RW_DVR-TD11RS", "PIONEER", "0011", "0aaa"};
const Drive kBluRay{"sr1", "BD-RE_BH16NS40", "HL-DT-ST", "0022", "0bbb"};

// Sequence counter shared by every event builder and by SetUp; each event gets a SEQNUM one above
// the last, the first being 101.
int g_seq = 100;

// A media-change event of an optical drive's block device.
Props mediaEvent(const Drive &d, bool medium)
{
    // ID_CDROM=1 together with DISK_MEDIA_CHANGE=1 is what makes an event a media event, as
    // ParseDeviceReturnsOnlyMediaEvents shows by removing either one.
    Props p{{"ACTION", "change"},
            {"SEQNUM", QString::number(++g_seq)},
            {"DEVPATH", "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/" + d.sysName},
            {"SUBSYSTEM", "block"},
            {"DEVTYPE", "disk"},
            {"DEVNAME", "/dev/" + d.sysName},
            {"ID_CDROM", "1"},
            {"DISK_MEDIA_CHANGE", "1"},
            {"ID_MODEL", d.model},
            {"ID_VENDOR", d.vendor},
            {"ID_MODEL_ID", d.modelId},
            {"ID_VENDOR_ID", d.vendorId}};
    // An empty drive leaves ID_CDROM_MEDIA out entirely rather than setting it to 0.
    if (medium)
        p["ID_CDROM_MEDIA"] = "1";
    return p;
}

// The USB device that carries a drive, as it announces itself first.
Props usbEvent(const Drive &d, const QString &model)
{
    // The USB device carries the drive's model and vendor ids, which lets later block events of
    // the drive keep its USB mark; its own ID_MODEL and ID_VENDOR then replace the drive's in
    // records and in the table.
    return Props{{"ACTION", "add"},
                 {"SEQNUM", QString::number(++g_seq)},
                 {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb2/2-1"},
                 {"SUBSYSTEM", "usb"},
                 {"DEVTYPE", "usb_device"},
                 {"ID_MODEL", model},
                 {"ID_VENDOR", "USB_Vendor"},
                 {"ID_MODEL_ID", d.modelId},
                 {"ID_VENDOR_ID", d.vendorId}};
}

// A hard disk's block event: no optical drive, other ids.
Props diskEvent()
{
    // No ID_CDROM and ids of no drive; in UsbMarkAndReset this event clears the USB mark the drive
    // had gained.
    return Props{{"ACTION", "change"},
                 {"SEQNUM", QString::number(++g_seq)},
                 {"DEVPATH", "/devices/virtual/block/vdb"},
                 {"SUBSYSTEM", "block"},
                 {"DEVTYPE", "disk"},
                 {"DISK_MEDIA_CHANGE", "1"},
                 {"ID_MODEL", "QEMU_HARDDISK"},
                 {"ID_MODEL_ID", "9999"},
                 {"ID_VENDOR_ID", "8888"}};
}

// Each test gets a fresh filter, a fake blkid first on PATH, and the working description cleared
// by one throwaway event.
class CdFilterTest : public ::testing::Test
{
protected:
    // The configuration is loaded once for the suite; each test then only chooses the mode.
    static void SetUpTestSuite() { loadConfig(); }
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        savedPath = qgetenv("PATH");
        // The fake blkid directory goes first on PATH, so the filter's blkid lookup finds the
        // script; TearDown puts the old PATH back.
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);
        // The script appends all its arguments, each in brackets, as one line to "calls", then
        // prints label-<name> where name is the fifth argument without its directory: for "-o
        // value -s LABEL /dev/sr0" that is label-sr0. It always exits 0, so a drive without a
        // label file gives empty output.
        const QByteArray script = "#!/bin/sh\n"
                                  "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                                  QFile::encodeName(bin.filePath("calls")) +
                                  "'\n"
                                  "f='" + QFile::encodeName(bin.path()) + "/label-'\"${5##*/}\"\n"
                                  "[ -f \"$f\" ] && cat \"$f\"\n"
                                  "exit 0\n";
        ASSERT_TRUE(testutil::writeFile(bin.filePath("blkid"), script));
        ASSERT_TRUE(QFile::setPermissions(bin.filePath("blkid"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        setMode(NetType_I);
        // The working description is one for the whole process: start every
        // test from ids no earlier event had.
        static int reset = 0;
        // A block event without ID_CDROM and with an id no drive has, like diskEvent, clears the
        // description before the test's own events.
        CDEventFilter throwaway;
        send(throwaway, Props{{"ACTION", "change"},
                              {"SEQNUM", QString::number(++g_seq)},
                              {"DEVPATH", "/devices/virtual/block/reset" + QString::number(++reset)},
                              {"SUBSYSTEM", "block"},
                              {"ID_MODEL_ID", "reset" + QString::number(reset)}});
        // The calls log is removed after the reset event, so blkidCalls counts only the calls of
        // the test itself.
        QFile::remove(bin.filePath("calls"));
    }
    void TearDown() override { qputenv("PATH", savedPath); }

    // Text the fake blkid prints for that drive; surrounding blanks and the newline are dropped,
    // so "  MY_DISC \n" becomes MY_DISC.
    void label(const QString &sysName, const QByteArray &text)
    {
        ASSERT_TRUE(testutil::writeFile(bin.filePath("label-" + sysName), text));
    }
    // One entry per blkid run; SkipEmptyParts drops the empty piece after the last newline, and a
    // missing log gives an empty list.
    QStringList blkidCalls() const
    {
        return QString::fromUtf8(testutil::readFile(bin.filePath("calls"))).split('\n', Qt::SkipEmptyParts);
    }
    // Returns the filter's answer for the device built from the properties, or false with a
    // recorded failure when libudev built no device.
    static bool send(CDEventFilter &f, const Props &p)
    {
        EnvDevice dev(p);
        EXPECT_NE(dev.get(), nullptr);
        return dev.get() ? f.filter(dev.get()) : false;
    }
    // Reduces each fetched record to "prio code body", dropping time, host and category, so tests
    // compare only order and contents.
    static QStringList bodies(CDEventFilter &f)
    {
        QStringList out;
        for (const QByteArray &r : f.fetch()) {
            const Record rec = parse(r);
            out << rec.prio + " " + rec.code + " " + rec.body;
        }
        return out;
    }

    // Holds the blkid script, its calls log and the label files; removed with the fixture.
    QTemporaryDir bin;
    QByteArray savedPath;
};

} // namespace

TEST_F(CdFilterTest, InsertionAndRemovalInBothModes)
{
    // One label file serves the insertions of both modes.
    label("sr0", "  MY_DISC \n");
    for (NetType mode : {NetType_I, NetType_II}) {
        setMode(mode);
        CDEventFilter f;
        EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
        EXPECT_TRUE(send(f, mediaEvent(kDvd, false)));
        const QList<QByteArray> records = f.fetch();
        ASSERT_EQ(records.size(), 2);
        const Record in = parse(records[0]), out = parse(records[1]);
        const QString host = mode == NetType_I ? addressHost() : kHost;
        EXPECT_EQ(in.prio, "4");
        EXPECT_EQ(in.host, host);
        EXPECT_EQ(in.category, "5");
        EXPECT_EQ(in.code, "23");
        EXPECT_EQ(in.body, mode == NetType_I ? "0 DVD-RW_DVR-TD11RS MY_DISC" : "0 DVD-RW_DVR-TD11RS");
        EXPECT_EQ(out.prio, "5");
        EXPECT_EQ(out.host, host);
        EXPECT_EQ(out.code, "24");
        EXPECT_EQ(out.body, "1 DVD-RW_DVR-TD11RS");
    }
    // blkid ran once per media event, with the drive's node as one argument.
    EXPECT_EQ(blkidCalls(), QStringList(QVector<QString>(4, "[-o][value][-s][LABEL][/dev/sr0]").toList()));
}

TEST_F(CdFilterTest, InsertionReportedOncePerMedium)
{
    CDEventFilter f;
    // A drive that never held a medium reports every empty media event.
    EXPECT_TRUE(send(f, mediaEvent(kDvd, false)));
    // Records so far: two removals, since a drive that never held a medium reports each empty
    // event.
    EXPECT_TRUE(send(f, mediaEvent(kDvd, false)));
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
    // Expected records in order: two removals, one insertion, the repeated medium none, one
    // removal, one insertion; five records from six events.
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true))); // same medium: nothing
    EXPECT_TRUE(send(f, mediaEvent(kDvd, false)));
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true))); // a new medium
    // No label: the platform record ends with a blank.
    EXPECT_EQ(bodies(f), (QStringList{"5 24 1 DVD-RW_DVR-TD11RS", "5 24 1 DVD-RW_DVR-TD11RS",
                                      "4 23 0 DVD-RW_DVR-TD11RS ", "5 24 1 DVD-RW_DVR-TD11RS",
                                      "4 23 0 DVD-RW_DVR-TD11RS "}));
    // The drive table holds one entry per drive, whatever the number of events.
    const QList<CdDeviceInfo> drives = f.getDvdDevice();
    ASSERT_EQ(drives.size(), 1);
    EXPECT_TRUE(drives[0].hasMedia);
}

TEST_F(CdFilterTest, TwoDrivesAlternating)
{
    label("sr0", "DISC_A");
    label("sr1", "DISC_B");
    CDEventFilter f;
    EXPECT_TRUE(f.getDvdDevice().isEmpty());
    // sr1 in, sr0 in, sr1 out, sr0 in again; the last gives no record because sr0 still holds its
    // medium, so three records remain.
    EXPECT_TRUE(send(f, mediaEvent(kBluRay, true)));
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
    EXPECT_TRUE(send(f, mediaEvent(kBluRay, false)));
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
    EXPECT_EQ(bodies(f), (QStringList{"4 23 0 BD-RE_BH16NS40 DISC_B", "4 23 0 DVD-RW_DVR-TD11RS DISC_A",
                                      "5 24 1 BD-RE_BH16NS40"}));
    const QList<CdDeviceInfo> drives = f.getDvdDevice();
    ASSERT_EQ(drives.size(), 2);
    // sr0 comes first in the table although sr1 was seen first.
    EXPECT_EQ(drives[0].sysName, "sr0");
    EXPECT_TRUE(drives[0].hasMedia);
    EXPECT_EQ(drives[0].model, "DVD-RW_DVR-TD11RS");
    EXPECT_EQ(drives[0].vendor, "PIONEER");
    EXPECT_EQ(drives[0].modelId, "0011");
    EXPECT_EQ(drives[0].vendorId, "0aaa");
    // The label read at insertion stays in the table.
    EXPECT_EQ(drives[0].label, "DISC_A");
    EXPECT_EQ(drives[0].subsystem, "block");
    EXPECT_EQ(drives[0].devType, "disk");
    EXPECT_EQ(drives[0].cdrom, "1");
    EXPECT_EQ(drives[0].mediaChange, "1");
    EXPECT_EQ(drives[0].cdromMedia, "1");
    EXPECT_FALSE(drives[0].isUsb);
    EXPECT_EQ(drives[1].sysName, "sr1");
    EXPECT_FALSE(drives[1].hasMedia);
}

// A USB drive announces itself on the usb subsystem first: no record, no
// blkid, but the drive's later block events keep its USB mark and its names.
// A hard disk's event in between resets the description.
TEST_F(CdFilterTest, UsbMarkAndReset)
{
    CDEventFilter f;
    // The USB announcement is accepted but makes no record and no blkid run.
    EXPECT_TRUE(send(f, usbEvent(kDvd, "USB_DVD_Writer")));
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
    // The model comes from the USB device, and no label file exists, so the body ends with a
    // blank.
    EXPECT_EQ(bodies(f), QStringList{"4 23 0 USB_DVD_Writer "});
    ASSERT_EQ(f.getDvdDevice().size(), 1);
    EXPECT_TRUE(f.getDvdDevice()[0].isUsb);
    EXPECT_EQ(f.getDvdDevice()[0].vendor, "USB_Vendor");

    // The hard disk event in between drops the USB description.
    EXPECT_TRUE(send(f, diskEvent()));
    EXPECT_TRUE(f.fetch().isEmpty());
    EXPECT_TRUE(send(f, mediaEvent(kDvd, false)));
    // After the reset the drive's own model is back in the record.
    EXPECT_EQ(bodies(f), QStringList{"5 24 1 DVD-RW_DVR-TD11RS"});
    ASSERT_EQ(f.getDvdDevice().size(), 1);
    EXPECT_FALSE(f.getDvdDevice()[0].isUsb);
    EXPECT_FALSE(f.getDvdDevice()[0].hasMedia);

    // blkid ran for the two media events of the drive only.
    EXPECT_EQ(blkidCalls().size(), 2);
}

TEST_F(CdFilterTest, ParseDeviceReturnsOnlyMediaEvents)
{
    CDEventFilter f;
    // A null device parses to null, yet filter accepts it with true.
    EXPECT_EQ(f.parseDevice(nullptr), nullptr);
    EXPECT_TRUE(f.filter(nullptr));

    // Only the first case is a media event; each of the others lacks one condition.
    struct Case
    {
        const char *what;
        Props props;
        bool media;
    } cases[] = {
        {"media event", mediaEvent(kDvd, true), true},
        {"usb device", usbEvent(kDvd, "X"), false},
        {"hard disk", diskEvent(), false},
        {"no ID_CDROM", [] { Props p = mediaEvent(kDvd, true); p.remove("ID_CDROM"); return p; }(), false},
        {"no media change", [] { Props p = mediaEvent(kDvd, true); p["DISK_MEDIA_CHANGE"] = "0"; return p; }(),
         false},
    };
    for (const Case &c : cases) {
        EnvDevice dev(c.props);
        ASSERT_NE(dev.get(), nullptr) << c.what;
        CdDeviceInfo *info = f.parseDevice(dev.get());
        EXPECT_EQ(info != nullptr, c.media) << c.what;
        if (info)
            EXPECT_EQ(info->sysName, "sr0");
        // filter returns true for every case, media event or not; only the media event makes a
        // record.
        EXPECT_TRUE(f.filter(dev.get())) << c.what;
    }
    EXPECT_EQ(f.fetch().size(), 1);
    EXPECT_EQ(blkidCalls().size(), 2); // parse and filter of the one media event
}

// The drive name goes to blkid as one argument, never through a shell.
TEST_F(CdFilterTest, HostileDriveNameStaysOneArgument)
{
    // A sysName holding a semicolon and $$; with the working directory set to bin, a shell run
    // would leave a matching file there.
    const Drive odd{"sr0;touch pwned-$$", "M", "V", "7777", "6666"};
    CDEventFilter f;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(bin.path());
    EXPECT_TRUE(send(f, mediaEvent(odd, true)));
    QDir::setCurrent(cwd);
    // The whole name stays inside one bracket pair, that is, blkid got it as one argument.
    EXPECT_EQ(blkidCalls(), QStringList{"[-o][value][-s][LABEL][/dev/sr0;touch pwned-$$]"});
    EXPECT_TRUE(QDir(bin.path()).entryList({"pwned*"}).isEmpty());
    EXPECT_EQ(bodies(f), QStringList{"4 23 0 M "});
}

TEST_F(CdFilterTest, MissingBlkidGivesAnEmptyLabel)
{
    QFile::remove(bin.filePath("blkid"));
    // With blkid removed and PATH reduced to bin, no blkid can be found, and the label is empty.
    qputenv("PATH", QFile::encodeName(bin.path()));
    CDEventFilter f;
    EXPECT_TRUE(send(f, mediaEvent(kDvd, true)));
    EXPECT_EQ(bodies(f), QStringList{"4 23 0 DVD-RW_DVR-TD11RS "});
}

// The status service copies the drive table while events change it.
TEST_F(CdFilterTest, DrivesCopiedWhileTheTableChanges)
{
    QFile::remove(bin.filePath("blkid")); // keep the events fast
    qputenv("PATH", QFile::encodeName(bin.path()));
    CDEventFilter f;
    // The devices are built before the thread starts, so the writer only calls filter.
    std::vector<std::unique_ptr<EnvDevice>> events;
    for (const Drive &d : {kDvd, kBluRay})
        for (bool medium : {true, false})
            events.emplace_back(new EnvDevice(mediaEvent(d, medium)));
    std::atomic_bool done{false};
    // Each round inserts and removes a medium in each drive, so every insertion follows a removal
    // and none is dropped as the same medium: four records per round, 400 in all.
    std::thread writer([&] {
        for (int round = 0; round < 100; ++round)
            for (const auto &e : events)
                f.filter(e->get());
        done = true;
    });
    int copies = 0;
    // The reader copies the table again and again while the writer runs; each copied entry must
    // pair a known sysName with its own model.
    while (!done) {
        for (const CdDeviceInfo &d : f.getDvdDevice()) {
            ASSERT_TRUE(d.sysName == "sr0" || d.sysName == "sr1");
            ASSERT_EQ(d.model, d.sysName == "sr0" ? kDvd.model : kBluRay.model);
        }
        ++copies;
    }
    writer.join();
    // At least one copy was taken while the writer ran.
    EXPECT_GT(copies, 0);
    EXPECT_EQ(f.getDvdDevice().size(), 2);
    EXPECT_EQ(f.fetch().size(), 100 * 4);
}
