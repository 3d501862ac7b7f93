// Optical media for real: udevd runs, a temporary rule makes one loop device
// an optical drive for change events that carry this test's tag, an ext4
// image with a label sits in it, and synthetic uevents insert and remove the
// medium. The device event source hands the events to the filter.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <unistd.h>

#include "daemon/filter/cdeventfilter.h"
#include "daemon/frame/deviceevent.h"
#include "devices/udevdguard.h"
#include "share/common.h"
#include "usbcdfixture.h"

using namespace usbcd;

namespace {

bool run(const QString &program, const QStringList &args, QString *out = nullptr)
{
    const CommandResult r = runCommand(program, args, 60, true);
    if (out)
        *out = QString::fromUtf8(r.stdOut).trimmed();
    if (r.exitCode != 0)
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << r.stdErr.constData();
    return r.exitCode == 0;
}

bool have(const QString &program) { return !runProgram(QStringLiteral("sh"), {"-c", "command -v " + program}).isEmpty(); }

} // namespace

TEST(CdMediaUdev, InsertedAndRemovedMediumOfALoopDrive)
{
    loadConfig();
    setMode(NetType_I);
    if (!QFile::exists(QLatin1String(udevtest::kUdevd)) || !have("losetup") || !have("mkfs.ext4"))
        GTEST_SKIP() << "udevd, losetup or mkfs.ext4 missing";
    udevtest::UdevdGuard udevd;
    udevd.ensure();
    if (!udevtest::udevdRuns())
        GTEST_SKIP() << "udevd is not running and could not be started";

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString image = work.filePath("disc.img");
    ASSERT_TRUE(run("truncate", {"-s", "8M", image}));
    ASSERT_TRUE(run("mkfs.ext4", {"-q", "-F", "-L", "OVAK_DISC", image}));
    QString node;
    ASSERT_TRUE(run("losetup", {"-f", "--show", image}, &node));
    const QString sysName = node.section('/', -1);
    ASSERT_TRUE(sysName.startsWith("loop")) << node.toStdString();

    const QString rulesDir = QStringLiteral("/run/udev/rules.d");
    const QString rule = rulesDir + QStringLiteral("/99-ovak-cdmedia-test-%1.rules").arg(getpid());
    // Whatever happens below: the rule goes, udevd forgets it, the loop
    // device is detached (its change event then clears its properties).
    struct Cleanup
    {
        QString rule, node;
        ~Cleanup()
        {
            QFile::remove(rule);
            udevtest::udevadm({"control", "--reload"});
            runCommand("losetup", {"-d", node}, 60);
            udevtest::udevadm({"settle", "--timeout=20"});
        }
    } cleanup{rule, node};
    ASSERT_TRUE(udevtest::udevadm({"settle", "--timeout=20"})); // the attach events, before the rule

    const QByteArray tag = QByteArray::number(getpid());
    const QByteArray match = "KERNEL==\"" + sysName.toUtf8() + "\", ENV{SYNTH_ARG_OVAK}==\"" + tag + "\", ";
    ASSERT_TRUE(QDir().mkpath(rulesDir));
    ASSERT_TRUE(testutil::writeFile(rule, match + "ENV{ID_CDROM}=\"1\", ENV{DISK_MEDIA_CHANGE}=\"1\", "
                                                  "ENV{ID_MODEL}=\"OVAK_DVD\", ENV{ID_MODEL_ID}=\"0ca7\", "
                                                  "ENV{ID_VENDOR_ID}=\"0fa1\"\n" +
                                              match + "ENV{SYNTH_ARG_MEDIA}==\"1\", ENV{ID_CDROM_MEDIA}=\"1\"\n"));
    ASSERT_TRUE(udevtest::udevadm({"control", "--reload"}));

    CDEventFilter filter;
    DeviceEvent source;
    source.registerFilter(&filter);
    source.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return source.monitorFd() >= 0; }, 10000));

    const auto media = [&](int present) {
        QFile f(QStringLiteral("/sys/class/block/%1/uevent").arg(sysName));
        const QByteArray line = "change " + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + " OVAK=" + tag +
                                " MEDIA=" + QByteArray::number(present);
        return f.open(QIODevice::WriteOnly) && f.write(line) == line.size();
    };
    QList<QByteArray> records;
    const auto collectUntil = [&](int count, int ms) {
        return testutil::waitUntil([&] {
            records += filter.fetch();
            return records.size() >= count;
        }, ms);
    };
    // The insertion is sent again until it arrives (the monitor may still be
    // joining); repeats of a present medium give no second record.
    bool inserted = false;
    for (int attempt = 0; attempt < 10 && !inserted; ++attempt) {
        ASSERT_TRUE(media(1));
        inserted = collectUntil(1, 2000);
    }
    ASSERT_TRUE(inserted) << "no media-in record";
    ASSERT_TRUE(media(0));
    EXPECT_TRUE(collectUntil(2, 10000)) << "no media-out record";
    source.stop();
    ASSERT_TRUE(source.wait(20000));
    records += filter.fetch();

    ASSERT_EQ(records.size(), 2);
    const Record in = parse(records[0]), out = parse(records[1]);
    EXPECT_EQ(in.prio, "4");
    EXPECT_EQ(in.host, addressHost());
    EXPECT_EQ(in.category, "5");
    EXPECT_EQ(in.code, "23");
    EXPECT_EQ(in.body, "0 OVAK_DVD OVAK_DISC");
    EXPECT_EQ(out.prio, "5");
    EXPECT_EQ(out.code, "24");
    EXPECT_EQ(out.body, "1 OVAK_DVD");

    const QList<CdDeviceInfo> drives = filter.getDvdDevice();
    ASSERT_EQ(drives.size(), 1);
    EXPECT_EQ(drives[0].sysName, sysName);
    EXPECT_FALSE(drives[0].hasMedia);
    EXPECT_FALSE(drives[0].isUsb);
    EXPECT_EQ(drives[0].model, "OVAK_DVD");
    EXPECT_EQ(drives[0].modelId, "0ca7");
    EXPECT_EQ(drives[0].label, "OVAK_DISC");
}
