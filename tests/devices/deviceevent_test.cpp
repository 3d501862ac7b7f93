// Device event source against the real udev: a change event of loop0 reaches
// a registered filter; stop and reload are seen while no device event comes.
#include <gtest/gtest.h>

#include <libudev.h>

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <csignal>
#include <functional>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/wait.h>

#include "daemon/frame/deviceevent.h"
#include "daemon/frame/filter.h"
#include "daemon/loopevent/entities/cdcheck.h"
#include "testutil.h"
#include "udevdguard.h"

using udevtest::kUdevd;
using udevtest::UdevdGuard;
using udevtest::udevdRuns;
using udevtest::udevadm;

namespace {

// Records what reaches it: subsystem, device type, sysname and action.
class RecordingFilter : public Filter
{
public:
    bool filter(void *data) override
    {
        auto *dev = static_cast<struct udev_device *>(data);
        const auto str = [](const char *s) { return QString::fromLatin1(s ? s : ""); };
        QMutexLocker l(&m);
        seen.append(QStringList{str(udev_device_get_subsystem(dev)), str(udev_device_get_devtype(dev)),
                                str(udev_device_get_sysname(dev)), str(udev_device_get_action(dev))}
                        .join(QLatin1Char(' ')));
        return answer;
    }
    QStringList all()
    {
        QMutexLocker l(&m);
        return seen;
    }
    int count(const QString &entry)
    {
        return all().count(entry);
    }
    bool answer = true;

private:
    QMutex m;
    QStringList seen;
};

// Counts its reloads and its passes.
class CountingDeviceEvent : public DeviceEvent
{
public:
    QAtomicInt reloads;
    QAtomicInt passes;

protected:
    void do_reload() override
    {
        DeviceEvent::do_reload();
        reloads.fetchAndAddRelaxed(1);
    }
    void do_run() override
    {
        DeviceEvent::do_run();
        passes.fetchAndAddRelaxed(1);
    }
};

bool triggerChange(const char *device)
{
    QFile f(QStringLiteral("/sys/class/block/%1/uevent").arg(QLatin1String(device)));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    return f.write("change") == 6;
}

void stopAndWait(DeviceEvent &de)
{
    de.stop();
    ASSERT_TRUE(de.wait(20000)) << "the device event thread did not end after stop";
}

const QString kLoop0Change = QStringLiteral("block disk loop0 change");

} // namespace

class DeviceEventUdev : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFile::exists(QStringLiteral("/sys/class/block/loop0/uevent"))) {
            GTEST_SKIP() << "no loop0 block device on this host";
        }
        udevd.ensure();
        if (!udevdRuns()) {
            GTEST_SKIP() << "udevd is not running and could not be started (" << kUdevd << ")";
        }
    }
    UdevdGuard udevd;
};

// A real change event of loop0 reaches the filters in registration order, and
// event() follows; events of other subsystems never arrive.
TEST_F(DeviceEventUdev, ChangeOfLoop0ReachesTheFilters)
{
    CountingDeviceEvent de;
    RecordingFilter first, second;
    second.answer = false;
    de.registerFilter(&first);
    de.registerFilter(&second);
    QAtomicInt events;
    QObject::connect(&de, &DeviceEvent::event, &de, [&events] { events.fetchAndAddRelaxed(1); }, Qt::DirectConnection);
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.monitorFd() >= 0; }, 10000));

    // Repeat the trigger until it arrives: the monitor may still be joining.
    EXPECT_TRUE(testutil::waitUntil([&] {
        if (first.count(kLoop0Change) > 0)
            return true;
        triggerChange("loop0");
        QThread::msleep(200);
        return first.count(kLoop0Change) > 0;
    }, 20000)) << "seen: " << first.all().join(QLatin1String(", ")).toStdString();
    EXPECT_TRUE(testutil::waitUntil([&] { return events.loadRelaxed() > 0; }, 5000));
    stopAndWait(de);

    EXPECT_EQ(first.all(), second.all());
    for (const QString &e : first.all())
        EXPECT_TRUE(e.startsWith(QLatin1String("block disk ")) || e.startsWith(QLatin1String("usb usb_device ")))
            << e.toStdString();
    EXPECT_EQ(events.loadRelaxed(), first.all().size());
}

// Reloads keep the monitor: the descriptor stays, and an event triggered
// right after a burst of reloads still arrives.
TEST_F(DeviceEventUdev, ReloadKeepsTheMonitor)
{
    CountingDeviceEvent de;
    RecordingFilter f;
    de.registerFilter(&f);
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 1 && de.monitorFd() >= 0; }, 10000));
    const int fd = de.monitorFd();
    for (int i = 0; i < 3; ++i) {
        const int before = de.reloads.loadRelaxed();
        de.reload();
        ASSERT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() > before; }, 10000));
        EXPECT_EQ(de.monitorFd(), fd);
    }
    ASSERT_TRUE(triggerChange("loop0"));
    EXPECT_TRUE(testutil::waitUntil([&] { return f.count(kLoop0Change) > 0; }, 10000));
    stopAndWait(de);
}

// Without device events the wait for the monitor has no time-out: only the
// wake-up descriptor can end it. reload and stop reach it also when the owner
// holds the service as a plain BaseService.
TEST(DeviceEventWake, StopAndReloadEndTheWaitWithoutEvents)
{
    CountingDeviceEvent de;
    BaseService &service = de;
    de.setSource(QStringLiteral("kernel")); // a monitor that needs no udevd
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 1 && de.monitorFd() >= 0; }, 10000));
    QThread::msleep(100); // let it block in the wait

    service.reload();
    EXPECT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 2; }, 10000));
    QThread::msleep(100);

    service.stop();
    ASSERT_TRUE(de.wait(20000)) << "the device event thread did not end after stop";
    EXPECT_EQ(de.monitorFd(), -1);

    // A new start after stop makes a new monitor.
    de.start();
    EXPECT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 3 && de.monitorFd() >= 0; }, 10000));
    stopAndWait(de);
}

// Only usb devices and whole disks pass the monitor: with the kernel's own
// events (ordered, no udevd needed), a change of a memory device sent before
// one of loop0 never arrives, and a source without filters emits nothing.
TEST(DeviceEventKernel, OnlyUsbDevicesAndDisksReachTheFilters)
{
    if (!QFile::exists(QStringLiteral("/sys/class/block/loop0/uevent"))
        || !QFile::exists(QStringLiteral("/sys/class/mem/full/uevent"))) {
        GTEST_SKIP() << "loop0 or the memory device \"full\" is missing on this host";
    }
    CountingDeviceEvent withFilter, without;
    withFilter.setSource(QStringLiteral("kernel"));
    without.setSource(QStringLiteral("kernel"));
    RecordingFilter f;
    withFilter.registerFilter(&f);
    QAtomicInt events;
    QObject::connect(&without, &DeviceEvent::event, &without, [&events] { events.fetchAndAddRelaxed(1); },
                     Qt::DirectConnection);
    withFilter.start();
    without.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return withFilter.monitorFd() >= 0 && without.monitorFd() >= 0; }, 10000));

    QFile full(QStringLiteral("/sys/class/mem/full/uevent"));
    ASSERT_TRUE(full.open(QIODevice::WriteOnly));
    ASSERT_EQ(full.write("change"), 6);
    full.close();
    ASSERT_TRUE(triggerChange("loop0"));
    EXPECT_TRUE(testutil::waitUntil([&] { return f.count(kLoop0Change) > 0; }, 10000));
    stopAndWait(withFilter);
    stopAndWait(without);
    for (const QString &e : f.all())
        EXPECT_TRUE(e.startsWith(QLatin1String("block disk ")) || e.startsWith(QLatin1String("usb usb_device ")))
            << e.toStdString();
    EXPECT_EQ(events.loadRelaxed(), 0);
}

// A monitor that cannot be made leaves the service asleep; reload retries
// and stop ends it.
TEST(DeviceEventWake, WithoutMonitorReloadRetriesAndStopEnds)
{
    CountingDeviceEvent de;
    de.setSource(QStringLiteral("no-such-source"));
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 1; }, 10000));
    EXPECT_EQ(de.monitorFd(), -1);
    de.setSource(QStringLiteral("kernel"));
    de.reload();
    EXPECT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 2 && de.monitorFd() >= 0; }, 10000));
    stopAndWait(de);
}

// A stop given before the thread runs is not lost either.
TEST(DeviceEventWake, StopRightAfterStart)
{
    CountingDeviceEvent de;
    de.setSource(QStringLiteral("kernel"));
    de.start();
    stopAndWait(de);
}

// A wait that keeps failing (here: the monitor's descriptor closed under it)
// pauses between attempts instead of spinning, and stop still ends it.
TEST(DeviceEventWake, FailingWaitBacksOff)
{
    CountingDeviceEvent de;
    de.setSource(QStringLiteral("kernel"));
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.reloads.loadRelaxed() == 1 && de.monitorFd() >= 0; }, 10000));
    const int fd = de.monitorFd();
    // An eventfd that is never readable takes the descriptor's place again
    // before the monitor is released, so the release closes only that.
    const int standIn = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(standIn, 0);
    const int before = de.passes.loadRelaxed();
    ::close(fd);
    de.wakeUp(); // a wait in progress does not notice the close
    QThread::msleep(1500);
    const int failedPasses = de.passes.loadRelaxed() - before;
    ASSERT_EQ(::dup2(standIn, fd), fd);
    ::close(standIn);
    de.wakeUp(); // end the wait on the stand-in
    EXPECT_GE(failedPasses, 1);
    EXPECT_LE(failedPasses, 5) << "the failing wait was retried without a pause";
    stopAndWait(de);
}

// The monitor is kept across reloads, so one made while udevd was not yet
// running must hear udevd's events once it runs.
TEST(DeviceEventLateUdevd, MonitorMadeBeforeUdevdHearsOnceItRuns)
{
    if (udevdRuns()) {
        GTEST_SKIP() << "udevd already runs; this case needs a host without it";
    }
    if (!QFile::exists(QStringLiteral("/sys/class/block/loop0/uevent"))) {
        GTEST_SKIP() << "no loop0 block device on this host";
    }
    CountingDeviceEvent de;
    RecordingFilter f;
    de.registerFilter(&f);
    de.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return de.monitorFd() >= 0; }, 10000));
    {
        UdevdGuard udevd;
        udevd.ensure();
        if (!udevd.started) {
            stopAndWait(de);
            GTEST_SKIP() << "udevd could not be started (" << kUdevd << ")";
        }
        EXPECT_TRUE(testutil::waitUntil([&] {
            triggerChange("loop0");
            QThread::msleep(200);
            return f.count(kLoop0Change) > 0;
        }, 20000));
        stopAndWait(de);
    }
}


// CDCheck against udev's own database: a temporary rule makes loop7 look like
// an optical drive, with a model and then without one.
TEST_F(DeviceEventUdev, CDCheckFindsADriveInTheUdevDatabase)
{
    if (!QFile::exists(QStringLiteral("/sys/class/block/loop7/uevent"))) {
        GTEST_SKIP() << "no loop7 block device on this host";
    }
    const QString rulesDir = QStringLiteral("/run/udev/rules.d");
    const QString rule = rulesDir + QStringLiteral("/99-ovak-devices-test-%1.rules").arg(getpid());
    ASSERT_TRUE(QDir().mkpath(rulesDir));
    const auto applyRule = [&](const QByteArray &text) {
        if (text.isEmpty())
            QFile::remove(rule);
        else if (!testutil::writeFile(rule, text))
            return false;
        return udevadm({QStringLiteral("control"), QStringLiteral("--reload")}) && triggerChange("loop7")
            && udevadm({QStringLiteral("settle"), QStringLiteral("--timeout=20")});
    };

    // Whatever happens below, the rule goes and loop7 loses its properties.
    struct Cleanup
    {
        std::function<bool(const QByteArray &)> apply;
        ~Cleanup() { apply(QByteArray()); }
    } cleanup{applyRule};

    CDCheck cd(3600);
    EXPECT_TRUE(cd.getCdDeviceName().isEmpty());

    ASSERT_TRUE(applyRule("KERNEL==\"loop7\", ENV{ID_CDROM}=\"1\", ENV{ID_MODEL}=\"OVAK_TEST_DVD\"\n"));
    EXPECT_TRUE(testutil::waitUntil([&] { return cd.getCdDeviceName() == QLatin1String("OVAK_TEST_DVD"); }, 10000))
        << cd.getCdDeviceName().toStdString();
    EXPECT_TRUE(cd.check());

    // Present without a model: still reported, under its kernel name.
    ASSERT_TRUE(applyRule("KERNEL==\"loop7\", ENV{ID_CDROM}=\"1\"\n"));
    EXPECT_TRUE(testutil::waitUntil([&] { return cd.getCdDeviceName() == QLatin1String("loop7"); }, 10000))
        << cd.getCdDeviceName().toStdString();
    EXPECT_TRUE(cd.check());

    ASSERT_TRUE(applyRule(QByteArray()));
    EXPECT_TRUE(testutil::waitUntil([&] { return cd.getCdDeviceName().isEmpty(); }, 10000));
    EXPECT_FALSE(cd.check());

    const QList<QByteArray> records = cd.fetch();
    ASSERT_EQ(records.size(), 2);
    EXPECT_TRUE(QString::fromLocal8Bit(records[0]).endsWith(QLatin1String(" SVR 5 26 OVAK_TEST_DVD")));
    EXPECT_TRUE(QString::fromLocal8Bit(records[1]).endsWith(QLatin1String(" SVR 5 26 loop7")));
}
