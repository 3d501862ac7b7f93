// The status pass and its loop: which metric runs behind which switch and in
// what order, the period floor, and a wake-up that ends the wait.
#include "daemon/collect/powerfailure.h"
#include "daemon/filter/cdeventfilter.h"
#include "daemon/filter/usbfilter.h"
#include "filter/usbcdfixture.h"
#include "statusfixture.h"

#include <QElapsedTimer>

using namespace statusfixture;

namespace {

// Fixture for whole passes: every command a full pass can run has a fake and every procfs file it
// reads has a fixture, so one collect() touches nothing real. Tests then choose which metrics run
// by turning switches on.
class PassTest : public StatusTest
{
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        // The per-switch test calls this again before each case, and TearDown calls it too, so a
        // state left by one pass or test does not reach the next.
        rearmRebootCheck();
        // One fake for every tool the pass runs.
        useProcFixture();
        // All counters are zero, so the CPU record does not depend on real load.
        procFile("stat", "cpu  0 0 0 0 0 0 0 0 0 0\n");
        // Matches the pid on the sshd LISTEN line below; the port record ends with these raw
        // bytes, the closing NUL included (see the memory and ports checks in the fixed-order
        // test).
        procFile("4321/cmdline", QByteArray("sshd\0", 5));
        // The first two lines stand for the headings and are skipped; only the loopback row gives
        // a card entry.
        setProcNetDevPath(procFile("net/dev", "h1\nh2\n  lo: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n"));
        // The fake branches on its first argument. -ant gives one CLOSE_WAIT line for the count.
        // -natpu gives one tcp LISTEN socket and one udp socket, which makes the two port records
        // (code 13 twice).
        tool("netstat", "case \"$1\" in\n"
                        "-ant) echo 'tcp 0 0 10.0.0.1:22 10.0.0.2:5000 CLOSE_WAIT' ;;\n"
                        "-natpu) echo 'tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN 4321/sshd'\n"
                        "        echo 'udp 0 0 0.0.0.0:68 0.0.0.0:*  99/dhclient' ;;\n"
                        "esac");
        // 250 used of 1000 gives the "1 25%" memory body checked later.
        toolPrinting("free", "h\nMem: 1000 250 750\n");
        toolPrinting("df", "h\nvda 100 50 50 50% /\n");
        toolPrinting("ps", "root 501 500 0 10:00 ? 00:00:00 [sh] <defunct>\n");
        tool("uname", "echo x86_64");
        // This fake branches on its second argument. "sdr list" gives one fan at 5400 RPM, which
        // is above the 5000 threshold the fixed-order test sets, so a fan warning (31) comes
        // before the fan status (16).
        tool("ipmitool", "case \"$2\" in\n"
                         "list) echo 'FAN1 Speed | 5400 RPM | ok' ;;\n"
                         "type) echo 'PS1 Status | C8h | ok | 10.1 | Failure detected' ;;\n"
                         "esac");
        // One reading of 80, above the threshold of 75 used in the order tests, so warning 30
        // comes before status 15.
        toolPrinting("sensors", R"({"a": {"temp1_input": 80}})");
        toolPrinting("last", "reboot system boot 6.1.0 Sun Mar 10 11:30 still running\n"
                             "reboot system boot 6.1.0 Fri Mar  8 09:00 - 22:00 (1+13:00)\n");
    }
    // Only the loop tests start the thread; it is stopped and joined here, with a 10 s limit, so
    // it cannot outlive the fixture.
    void TearDown() override
    {
        if (status.isRunning()) {
            status.stop();
            EXPECT_TRUE(status.wait(10000));
        }
        rearmRebootCheck();
        StatusTest::TearDown();
    }

    // Reduces each record to its alarm code, so order checks compare numbers and not whole lines.
    QList<int> codes(const QList<QByteArray> &records)
    {
        QList<int> out;
        for (const QByteArray &r : records)
            out << codeOf(r);
        return out;
    }
};

} // namespace

// Switches start off, yet collect() still reports success and stores no record.
TEST_F(PassTest, EverySwitchOffRunsNoTool)
{
    EXPECT_TRUE(status.collect());
    EXPECT_TRUE(status.fetch().isEmpty());
    // The fan and temperature metrics are called but find both their switches off.
    EXPECT_TRUE(toolCalls().isEmpty()) << toolCalls().join('\n').toStdString();
}

TEST_F(PassTest, EverySwitchOnGivesTheFixedOrder)
{
    // One internal optical drive holding a medium.
    tool("blkid", "exit 0");
    CDEventFilter cd;
    UsbFilter usb;
    {
        usbcd::EnvDevice sr0(QMap<QString, QString>{
            {"ACTION", "change"}, {"SEQNUM", "1"}, {"DEVPATH", "/devices/pci0000:00/ata1/block/sr0"},
            {"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"ID_CDROM", "1"}, {"DISK_MEDIA_CHANGE", "1"},
            {"ID_CDROM_MEDIA", "1"}, {"ID_MODEL", "DVD"}, {"ID_MODEL_ID", "0011"}, {"ID_VENDOR_ID", "0aaa"}});
        ASSERT_NE(sr0.get(), nullptr);
        // The filter records the drive and its medium. The device object ends with this scope,
        // once the event has been filtered.
        cd.filter(sr0.get());
    }
    status.setCdEventFilter(&cd);
    status.setUsbFilter(&usb);
    // Clears the calls made so far, so the check at the end lists only the commands run by the
    // pass.
    clearCalls(); // blkid, run by the optical filter
    allSwitches(true);
    // Both thresholds are set below the faked readings (5400 RPM and 80), so both warnings fire.
    setValue(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, "5000");
    setValue(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, "75");
    EXPECT_TRUE(status.collect());
    const QList<QByteArray> records = status.fetch();
    // CPU, memory, disk, cards, defunct, CLOSE_WAIT, fans (warning first),
    // USB, ports, optical drives, temperature (warning first), power.
    EXPECT_EQ(codes(records), (QList<int>{1, 2, 3, 4, 11, 12, 31, 16, 17, 13, 13, 18, 30, 15, 32, 32}))
        << show(records);
    // Each record has one of two prefixes, and the warning prefix goes with codes 30 and above,
    // with no exception.
    for (const QByteArray &r : records) {
        const bool warning = r.startsWith("W<");
        EXPECT_TRUE(warning || r.startsWith("<5> ")) << r.constData();
        EXPECT_EQ(warning, codeOf(r) >= 30) << r.constData();
    }
    EXPECT_EQ(records.value(1), header(AlarmCodes::StatusMemory) + " 1 25%");
    EXPECT_EQ(records.value(9), header(AlarmCodes::StatusPorts) + " tcp 0.0.0.0 22 0.0.0.0 * LISTEN 4321 " +
                                    QByteArray("sshd\0", 5));
    EXPECT_EQ(records.value(11), header(AlarmCodes::StatusCdrom) + " 1 DVD");
    // The commands come in pass order. uname -m runs twice: before the fan list and before the
    // power-supply query. USB and optical records come from the two filters, so they add no
    // command.
    EXPECT_EQ(toolCalls(), (QStringList{"free -m", "df -m", "ps -ef", "netstat -ant", "uname -m",
                                        "ipmitool sdr list", "netstat -natpu", "sensors -j", "uname -m",
                                        "ipmitool sdr type Power Supply", "last -x"}));
}

TEST_F(PassTest, EachSwitchAloneGivesOnlyItsRecords)
{
    setValue(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, "5000");
    setValue(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, "75");
    struct Case {
        QString key;
        QList<int> codes;
    } cases[] = {
        {EVENT_I_STATUS_CPU_USAGE_EVENT, {1}},
        {EVENT_I_STATUS_MEMORY_USAGE_EVENT, {2}},
        {EVENT_I_STATUS_DISK_USAGE_EVENT, {3}},
        {EVENT_I_STATUS_NETCARD_USAGE_EVENT, {4}},
        {EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT, {11}},
        {EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT, {12}},
        {EVENT_I_STATUS_FAN_SPEED_EVENT, {16}},
        {EVENT_I_WARNING_FAN_FAULT_EVENT, {31}},
        {EVENT_I_STATUS_USB_USAGE_EVENT, {17}},
        {EVENT_I_STATUS_NETWORK_PORT_EVENT, {13, 13}},
        {EVENT_I_STATUS_CDROM_USAGE_EVENT, {}}, // no filter set
        {EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT, {15}},
        {EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, {30}},
        {EVENT_I_WARNING_POWER_FAULT_EVENT, {32, 32}},
    };
    for (const Case &c : cases) {
        // Rearmed for every case, so the power-fault case yields its two records regardless of
        // which cases ran before it.
        rearmRebootCheck();
        allSwitches(false);
        setValue(c.key, "true");
        EXPECT_TRUE(status.collect());
        EXPECT_EQ(codes(status.fetch()), c.codes) << c.key.toStdString();
    }
    // Values that read as off.
    for (const char *off : {"", "0", "false"}) {
        allSwitches(false);
        setValue(EVENT_I_STATUS_CPU_USAGE_EVENT, off);
        // The return value is ignored here; only the absence of any record is checked.
        status.collect();
        EXPECT_TRUE(status.fetch().isEmpty()) << off;
    }
}

// Default period is 60 s. A period of 0 is raised to 1000 ms and logged only once, however often
// it is queried. The log is written again only after a usable period has come in between.
TEST_F(PassTest, PeriodHasAOneSecondFloorSaidOnce)
{
    EXPECT_EQ(status.period(), 60u);
    EXPECT_EQ(status.effectivePeriodMs(), 60000u);
    status.setPeriod(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(status.effectivePeriodMs(), 1000u);
    EXPECT_EQ(status.effectivePeriodMs(), 1000u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[I][../daemon/collect/statusinfo, "), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out; // one line only

    // Said again after a usable period was set in between.
    status.setPeriod(5);
    EXPECT_EQ(status.effectivePeriodMs(), 5000u);
    status.setPeriod(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(status.effectivePeriodMs(), 1000u);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out.empty());

    // The largest period is not scaled by 1000; the result is capped at ULONG_MAX - 1.
    status.setPeriod(~quint64(0));
    EXPECT_EQ(status.effectivePeriodMs(), ULONG_MAX - 1);
}

TEST_F(PassTest, ZeroPeriodDoesNotSpin)
{
    setValue(EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT, "true");
    status.setPeriod(0);
    QList<QByteArray> got;
    status.start();
    ASSERT_TRUE(testutil::waitUntil([&] { got += status.fetch(); return !got.isEmpty(); }));
    // The timer starts only once the first record has been seen. That pass finished a little
    // earlier, so the next one may arrive less than 1000 ms after this point; 600 ms is the bound
    // checked.
    QElapsedTimer t;
    t.start();
    QThread::msleep(300);
    got += status.fetch();
    EXPECT_EQ(got.size(), 1);
    ASSERT_TRUE(testutil::waitUntil([&] { got += status.fetch(); return got.size() >= 2; }, 10000));
    EXPECT_GE(t.elapsed(), 600); // the floor, less the time the first pass took to be seen
}

TEST_F(PassTest, ReloadEndsTheWaitAndStopEndsTheThread)
{
    setValue(EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT, "true");
    // A one-hour period means that, within the wait limit, only the reload can start the second
    // pass.
    status.setPeriod(3600);
    QList<QByteArray> got;
    status.start();
    ASSERT_TRUE(testutil::waitUntil([&] { got += status.fetch(); return got.size() == 1; }));
    // A reload while the service waits starts the next pass at once, with
    // the settings of that moment.
    setValue(EVENT_I_STATUS_CPU_USAGE_EVENT, "true");
    status.reload();
    ASSERT_TRUE(testutil::waitUntil([&] { got += status.fetch(); return got.size() == 3; }));
    // The second pass reads the switch set just before the reload, and CPU (1) comes before
    // CLOSE_WAIT (12).
    EXPECT_EQ(codeOf(got.at(1)), 1);
    EXPECT_EQ(codeOf(got.at(2)), 12);

    // Stop must interrupt the one-hour wait; wait() returning within 10 s shows the thread ended.
    status.stop();
    EXPECT_TRUE(status.wait(10000));
    EXPECT_FALSE(status.isRunning());
}
