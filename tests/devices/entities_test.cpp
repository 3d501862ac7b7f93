// The periodic checks of interfaces, serial ports and optical drives, and the
// exact records they make in both modes.
#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "daemon/loopevent/entities/cdcheck.h"
#include "daemon/loopevent/entities/netinterface.h"
#include "daemon/loopevent/entities/serialport.h"
#include "daemon/loopevent/loopevent.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

// The time stamp of a record is the moment it was built: everything else
// must match exactly.
::testing::AssertionResult recordIs(const QByteArray &record, const QString &priority, const QString &rest)
{
    // The time stamp part only checks the shape of digits, so any moment matches; the rest is
    // escaped, so the dots of an address and the '#' match literally, and the anchors make any
    // extra or missing text fail.
    const QRegularExpression re(QStringLiteral("^<%1> \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} %2$")
                                    .arg(priority, QRegularExpression::escape(rest)));
    const QString text = QString::fromLocal8Bit(record);
    if (re.match(text).hasMatch())
        return ::testing::AssertionSuccess();
    // The failure message shows the full record next to the expected shape, with the time stamp
    // left as a placeholder.
    return ::testing::AssertionFailure() << "record \"" << text.toStdString() << "\" is not <" << priority.toStdString()
                                         << "> <time> " << rest.toStdString();
}

// A configuration file with "mode" and "local_addr", loaded into the
// process-wide Setting; the host name is fixed to node1.
class RecordFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The configuration file lives in this temporary directory, so each test gets its own
        // file, and the file goes away with the fixture.
        ASSERT_TRUE(dir.isValid());
        cfg = dir.filePath(QStringLiteral("OvakCfg.ini"));
        // Records carry the host name, so fixing it here makes the expected strings the same on
        // every host.
        setHostNameSource([] { return QStringLiteral("node1"); });
    }
    void TearDown() override
    {
        // Setting is process-wide, so it is released here; otherwise the next test would inherit
        // this test's values. The host name source is replaced by an empty one.
        Setting::releaseInstance();
        setHostNameSource(HostNameSource());
    }
    void loadConfig(int mode, const QString &localAddr = QStringLiteral("192.168.1.10"))
    {
        writeConfig(mode, localAddr);
        // The old instance is released before getInstance, so a fresh Setting reads the new file;
        // without this, values loaded by an earlier call would stay.
        Setting::releaseInstance();
        Setting *s = Setting::getInstance();
        s->setFilename(cfg);
        // A failed reload ends only this helper, not the test, because a fatal gtest assertion in
        // a subroutine returns from that subroutine.
        ASSERT_TRUE(s->reload());
    }
    // Changed behind the loaded Setting's back, as another process would.
    void writeConfig(int mode, const QString &localAddr = QStringLiteral("192.168.1.10"))
    {
        // The revision line changes the size with every write: a rewrite of the
        // same size within the file system's time-stamp granularity would look
        // unchanged to the settings reader.
        QByteArray text = "[General]\nmode=" + QByteArray::number(mode) + "\nrev=" + QByteArray::number(++revision) + "\n";
        // Only a null string leaves out the local_addr line. An empty but non-null string still
        // writes "local_addr=" with no value.
        if (!localAddr.isNull())
            text += "local_addr=" + localAddr.toUtf8() + "\n";
        // The first write carries rev=1, because revision starts at 0 and is incremented before
        // use.
        ASSERT_TRUE(testutil::writeFile(cfg, text));
    }

    QTemporaryDir dir;
    QString cfg;
    int revision = 0;
};

// ---- NetInterface ----------------------------------------------------------

using IfFlags = QNetworkInterface::InterfaceFlags;
// An interface counts as up only with both flags, as UpNeedsBothUpAndRunning checks. The other
// three values all give a down record.
const IfFlags kUpRunning = IfFlags(QNetworkInterface::IsUp | QNetworkInterface::IsRunning);
const IfFlags kUpOnly = IfFlags(QNetworkInterface::IsUp);
const IfFlags kRunningOnly = IfFlags(QNetworkInterface::IsRunning);
const IfFlags kNone = IfFlags();

// valid defaults to true. An interface built with false is skipped by check: in the first test,
// "bad" yields no record although it is up and running.
NetInterface::Iface iface(const char *name, IfFlags flags, bool valid = true)
{
    NetInterface::Iface i;
    i.name = QString::fromLatin1(name);
    i.flags = flags;
    i.valid = valid;
    return i;
}

class NetInterfaceTest : public RecordFixture
{
protected:
    void SetUp() override
    {
        RecordFixture::SetUp();
        // The lambda reads list each time it is called, so a test changes what the next check sees
        // just by assigning to list.
        entity.setInterfaceSource([this] { return list; });
    }
    NetInterface entity{1};
    QList<NetInterface::Iface> list;
};

TEST_F(NetInterfaceTest, FirstCheckReportsEveryInterfaceThenOnlyChanges)
{
    loadConfig(0);
    // Three interfaces go in, but only two records come out. The up and running one gets code 27
    // and "up", the up-only one gets 26 and "down", and the invalid one is dropped.
    list = {iface("lo", kUpRunning), iface("eth0", kUpOnly), iface("bad", kUpRunning, false)};
    EXPECT_TRUE(entity.check());
    QList<QByteArray> r = entity.fetch();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(recordIs(r[0], "4", "192.168.1.10#node1 SVR 5 27 lo up"));
    EXPECT_TRUE(recordIs(r[1], "4", "192.168.1.10#node1 SVR 5 26 eth0 down"));

    // An unchanged list gives false and queues nothing, so only the first check after a change
    // produces a record.
    EXPECT_FALSE(entity.check());
    EXPECT_TRUE(entity.fetch().isEmpty());
}

TEST_F(NetInterfaceTest, UpNeedsBothUpAndRunning)
{
    loadConfig(0);
    struct Case { IfFlags flags; bool up; } cases[] = {
        {kUpRunning, true}, {kUpOnly, false}, {kRunningOnly, false}, {kNone, false},
    };
    // Each case uses a new name, such as if0 or if1, so every check meets a new interface and must
    // report it. Reusing one name would let kRunningOnly follow kUpOnly as an unchanged "down"
    // with no record.
    int n = 0;
    for (const Case &c : cases) {
        const QByteArray name = "if" + QByteArray::number(n++);
        list = {iface(name.constData(), c.flags)};
        EXPECT_TRUE(entity.check());
        const QList<QByteArray> r = entity.fetch();
        ASSERT_EQ(r.size(), 1);
        EXPECT_TRUE(recordIs(r[0], "4", QStringLiteral("192.168.1.10#node1 SVR 5 %1 %2 %3")
                                             .arg(c.up ? "27" : "26", QString::fromLatin1(name), c.up ? "up" : "down")));
    }
}

TEST_F(NetInterfaceTest, VanishedInterfaceKeepsItsLastState)
{
    loadConfig(0);
    list = {iface("eth0", kUpRunning)};
    EXPECT_TRUE(entity.check());
    entity.fetch();
    // While an interface is missing, no record is made, and its last state is remembered. Its
    // return as up and running therefore gives false, and only the change to up-only gives one
    // record.
    list = {};
    EXPECT_FALSE(entity.check());
    EXPECT_FALSE(entity.check());
    list = {iface("eth0", kUpRunning)};
    EXPECT_FALSE(entity.check());
    list = {iface("eth0", kUpOnly)};
    EXPECT_TRUE(entity.check());
    const QList<QByteArray> r = entity.fetch();
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(recordIs(r[0], "4", "192.168.1.10#node1 SVR 5 26 eth0 down"));
}

TEST_F(NetInterfaceTest, ModeIsReadForEveryRecord)
{
    loadConfig(0);
    list = {iface("eth0", kUpRunning)};
    EXPECT_TRUE(entity.check());
    // The mode is changed on the live Setting between checks. The first record, made under mode 0,
    // keeps the address form, and the later two use mode 1's form: no address, code 29 for down
    // and 28 for up, and no state word.
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("mode"), 1));
    list = {iface("eth0", kNone)};
    EXPECT_TRUE(entity.check());
    list = {iface("eth0", kUpRunning)};
    EXPECT_TRUE(entity.check());
    const QList<QByteArray> r = entity.fetch();
    ASSERT_EQ(r.size(), 3);
    EXPECT_TRUE(recordIs(r[0], "4", "192.168.1.10#node1 SVR 5 27 eth0 up"));
    EXPECT_TRUE(recordIs(r[1], "4", "node1 SVR 5 29 eth0"));
    EXPECT_TRUE(recordIs(r[2], "4", "node1 SVR 5 28 eth0"));
}

TEST_F(NetInterfaceTest, WithoutConfigurationTheAddressFormHasNoAddress)
{
    // No Setting is loaded here. A record is still made, and its address part is empty, so it
    // begins with '#'.
    Setting::releaseInstance();
    list = {iface("eth0", kUpOnly)};
    EXPECT_TRUE(entity.check());
    const QList<QByteArray> r = entity.fetch();
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(recordIs(r[0], "4", "#node1 SVR 5 26 eth0 down"));
}

TEST_F(NetInterfaceTest, MakeRecordFillsTheCallersArray)
{
    loadConfig(1);
    QByteArray out("old content");
    // The reference returned is the caller's own array. The anchored match proves that "old
    // content" was replaced, not appended to.
    QByteArray &ret = entity.makeRecord(QStringLiteral("wlan0"), false, out);
    EXPECT_EQ(&ret, &out);
    EXPECT_TRUE(recordIs(out, "4", "node1 SVR 5 29 wlan0"));
}

// The entity driven by a running LoopEvent: its records wait in its queue and
// the loop tells the owner once.
TEST_F(NetInterfaceTest, RunsInsideLoopEvent)
{
    loadConfig(0);
    list = {iface("lo", kUpRunning), iface("eth0", kUpRunning)};
    LoopEvent loop;
    QAtomicInt events;
    // A direct connection runs the lambda on the loop's thread, which is why the counter is
    // atomic.
    QObject::connect(&loop, &LoopEvent::event, &loop, [&events] { events.fetchAndAddRelaxed(1); }, Qt::DirectConnection);
    loop.addEntity(&entity);
    loop.start();
    EXPECT_TRUE(testutil::waitUntil([&] { return events.loadRelaxed() >= 1; }, 10000));
    loop.stop();
    // The queue is read only after the thread has ended, so the two records are all it will ever
    // hold. They come out in the order of list.
    ASSERT_TRUE(loop.wait(10000));
    const QList<QByteArray> r = entity.fetch();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(recordIs(r[0], "4", "192.168.1.10#node1 SVR 5 27 lo up"));
    EXPECT_TRUE(recordIs(r[1], "4", "192.168.1.10#node1 SVR 5 27 eth0 up"));
}

// The host's own interfaces: lo is always there and reported once.
TEST_F(NetInterfaceTest, HostInterfacesIncludeLoopback)
{
    bool lo = false;
    // This query uses the real host's interfaces, not a source set by the test.
    for (const NetInterface::Iface &i : NetInterface::hostInterfaces())
        lo = lo || i.name == QLatin1String("lo");
    EXPECT_TRUE(lo);
}

// ---- SerialPort ------------------------------------------------------------

// A fake fuser first on PATH: it logs every file it is asked about and
// reports a file held when it is listed in the "held" file.
class SerialPortTest : public RecordFixture
{
protected:
    void SetUp() override
    {
        RecordFixture::SetUp();
        oldPath = qgetenv("PATH");
        // The fixture directory goes first on PATH, so a bare "fuser" resolves to the fake script.
        // The two variables then tell that script where the held list and the log are.
        qputenv("PATH", testutil::dataPath(QStringLiteral("devices/fixtures/fuser-bin")).toLocal8Bit() + ":" + oldPath);
        heldFile = dir.filePath(QStringLiteral("held"));
        logFile = dir.filePath(QStringLiteral("fuser.log"));
        qputenv("OVAK_FAKE_FUSER_HELD", heldFile.toLocal8Bit());
        qputenv("OVAK_FAKE_FUSER_LOG", logFile.toLocal8Bit());
        // This writes an empty held file, so every port starts out free.
        setHeld({});
    }
    void TearDown() override
    {
        // PATH is restored and the variables are removed, so later tests find the real fuser and
        // the fake script gets no leftover settings.
        qputenv("PATH", oldPath);
        qunsetenv("OVAK_FAKE_FUSER_HELD");
        qunsetenv("OVAK_FAKE_FUSER_LOG");
        RecordFixture::TearDown();
    }
    void setHeld(const QStringList &names)
    {
        QByteArray text;
        for (const QString &n : names)
            text += "/dev/" + n.toLocal8Bit() + "\n";
        ASSERT_TRUE(testutil::writeFile(heldFile, text));
    }
    QStringList askedFor() const
    {
        // SkipEmptyParts drops the empty piece after the final newline, so each entry is one
        // asked-for path.
        return QString::fromLocal8Bit(testutil::readFile(logFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    SerialPort::PortSource source()
    {
        return [this] { return ports; };
    }

    QByteArray oldPath;
    QString heldFile, logFile;
    QStringList ports;
};

TEST_F(SerialPortTest, UsedAndReleasedAfterConstruction)
{
    loadConfig(0);
    ports = QStringList{QStringLiteral("ttyS0")};
    SerialPort sp(1, source());
    // The constructor asks fuser once per port to learn its starting state, and makes no record
    // for it.
    EXPECT_EQ(askedFor(), QStringList{QStringLiteral("/dev/ttyS0")});

    EXPECT_FALSE(sp.check()); // free at construction, still free
    EXPECT_TRUE(sp.fetch().isEmpty());

    setHeld({QStringLiteral("ttyS0")});
    EXPECT_TRUE(sp.check());
    EXPECT_FALSE(sp.check()); // still held
    setHeld({});
    EXPECT_TRUE(sp.check());

    const QList<QByteArray> r = sp.fetch();
    ASSERT_EQ(r.size(), 2);
    // A port taken gives priority 4, code 19 and flag 1, and a port released gives priority 5,
    // code 20 and flag 0. Each is recorded only on the change.
    EXPECT_TRUE(recordIs(r[0], "4", "192.168.1.10#node1 SVR 5 19 1 ttyS0"));
    EXPECT_TRUE(recordIs(r[1], "5", "192.168.1.10#node1 SVR 5 20 0 ttyS0"));
}

TEST_F(SerialPortTest, NameFormUnderTheSecondMode)
{
    loadConfig(1);
    ports = QStringList{QStringLiteral("ttyS0")};
    setHeld({QStringLiteral("ttyS0")});
    // The port is already held when the object is built, so it becomes the starting state, and
    // only the release and the taking again give records.
    SerialPort sp(1, source()); // held at construction: no record
    EXPECT_FALSE(sp.check());
    setHeld({});
    EXPECT_TRUE(sp.check());
    setHeld({QStringLiteral("ttyS0")});
    EXPECT_TRUE(sp.check());
    const QList<QByteArray> r = sp.fetch();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(recordIs(r[0], "5", "node1 SVR 5 20 0 ttyS0"));
    EXPECT_TRUE(recordIs(r[1], "4", "node1 SVR 5 19 1 ttyS0"));
}

TEST_F(SerialPortTest, PortsPluggedInLaterAndUnplugged)
{
    loadConfig(0);
    SerialPort sp(1, source()); // no port at construction
    EXPECT_FALSE(sp.check());   // no port at all

    ports = QStringList{QStringLiteral("ttyUSB0")};
    // A port that appears later is reported at once in its current state, free or held.
    EXPECT_TRUE(sp.check()); // new and free
    ports = QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyUSB1")};
    setHeld({QStringLiteral("ttyUSB1")});
    EXPECT_TRUE(sp.check()); // new and held
    QList<QByteArray> r = sp.fetch();
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(recordIs(r[0], "5", "192.168.1.10#node1 SVR 5 20 0 ttyUSB0"));
    EXPECT_TRUE(recordIs(r[1], "4", "192.168.1.10#node1 SVR 5 19 1 ttyUSB1"));

    ports = QStringList();
    // Unplugged ports give no record, and their states are remembered. Plugging them back in the
    // same states therefore gives none either.
    EXPECT_FALSE(sp.check()); // unplugged: nothing
    ports = QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyUSB1")};
    EXPECT_FALSE(sp.check()); // back in the remembered states
    EXPECT_TRUE(sp.fetch().isEmpty());
}

TEST_F(SerialPortTest, EmptyNameIsFreeWithoutAsking)
{
    ports = QStringList();
    SerialPort sp(1, source());
    // An empty name counts as free, and fuser is never run, so the log stays empty.
    EXPECT_FALSE(sp.isPortUsed(QString()));
    EXPECT_TRUE(askedFor().isEmpty());
}

// A port name reaches fuser as one argument: shell syntax in it does nothing.
TEST_F(SerialPortTest, PortNameIsNeverShellText)
{
    loadConfig(0);
    const QString marker = dir.filePath(QStringLiteral("injected"));
    // The name contains ';' and '#'. If it passed through a shell, touch would create the marker
    // file, so the marker's absence, together with the single logged argument, shows the name went
    // through as one argument.
    const QString name = QStringLiteral("ttyX; touch %1 #").arg(marker);
    ports = QStringList{name};
    SerialPort sp(1, source());
    EXPECT_EQ(askedFor(), QStringList{QStringLiteral("/dev/") + name});
    EXPECT_FALSE(QFile::exists(marker));
    setHeld({name});
    EXPECT_TRUE(sp.check());
    EXPECT_FALSE(QFile::exists(marker));
    const QList<QByteArray> r = sp.fetch();
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(recordIs(r[0], "4", QStringLiteral("192.168.1.10#node1 SVR 5 19 1 ") + name));
}

// The real fuser on a stand-in device file that this process holds open.
TEST_F(SerialPortTest, RealFuserSeesAnOpenFile)
{
    // The original PATH is put back so the real fuser is found, and the test is skipped on hosts
    // without it.
    qputenv("PATH", oldPath);
    if (QStandardPaths::findExecutable(QStringLiteral("fuser")).isEmpty()) {
        GTEST_SKIP() << "fuser is not installed";
    }
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    ASSERT_TRUE(testutil::writeFile(dev.filePath(QStringLiteral("ttyFAKE0")), QByteArray()));
    // The third argument is the directory prefix used in place of /dev/. It is given with a
    // trailing slash, because the port name follows it directly.
    SerialPort sp(1, [] { return QStringList{QStringLiteral("ttyFAKE0")}; }, dev.path() + QLatin1Char('/'));
    EXPECT_FALSE(sp.isPortUsed(QStringLiteral("ttyFAKE0")));
    QFile held(dev.filePath(QStringLiteral("ttyFAKE0")));
    // Holding the file open from this process is what makes the real fuser report it as in use.
    // Closing it makes the port free again.
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    EXPECT_TRUE(sp.isPortUsed(QStringLiteral("ttyFAKE0")));
    EXPECT_TRUE(sp.check());
    held.close();
    EXPECT_FALSE(sp.isPortUsed(QStringLiteral("ttyFAKE0")));
}

// ---- CDCheck ---------------------------------------------------------------

class CDCheckTest : public RecordFixture
{
protected:
    void SetUp() override
    {
        RecordFixture::SetUp();
        // The lambda reads drives each time it is called, so each case below sets the drives just
        // before it checks.
        entity.setDriveSource([this] { return drives; });
    }
    static CDCheck::Drive drive(const char *sysname, const char *model)
    {
        CDCheck::Drive d;
        d.sysname = QString::fromLatin1(sysname);
        d.model = QString::fromLatin1(model);
        return d;
    }
    CDCheck entity{3600};
    QList<CDCheck::Drive> drives;
};

TEST_F(CDCheckTest, DriveReportedAtEveryCheckInNameFormWhateverTheMode)
{
    drives = {drive("sr0", "DVD-RW_DVR-219L")};
    // A present drive queues a record at every check, not only on a change. It always uses the
    // name form, whatever the mode. Each pass fetches exactly two records, so fetch empties the
    // queue.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        loadConfig(mode);
        EXPECT_TRUE(entity.check());
        EXPECT_TRUE(entity.check());
        const QList<QByteArray> r = entity.fetch();
        ASSERT_EQ(r.size(), 2);
        for (const QByteArray &rec : r)
            EXPECT_TRUE(recordIs(rec, "4", "node1 SVR 5 26 DVD-RW_DVR-219L"));
    }
}

TEST_F(CDCheckTest, LastDriveNamesTheRecordAndADriveWithoutModelIsStillReported)
{
    loadConfig(0);
    // With no drive, the name is empty and there is no record. With several drives, the last one
    // names the record. A drive without a model is named by its sysname, for example "sr1".
    struct Case { QList<CDCheck::Drive> drives; const char *name; } cases[] = {
        {{}, ""},
        {{drive("sr0", "First"), drive("sr1", "Second")}, "Second"},
        {{drive("sr0", "First"), drive("sr1", "")}, "sr1"},
        {{drive("sr0", "")}, "sr0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drives = c.drives;
        // The name is read straight from the drive source, without a check first.
        EXPECT_EQ(entity.getCdDeviceName(), QString::fromLatin1(c.name));
        const bool present = !c.drives.isEmpty();
        EXPECT_EQ(entity.check(), present);
        const QList<QByteArray> r = entity.fetch();
        ASSERT_EQ(r.size(), present ? 1 : 0);
        if (present) {
            EXPECT_TRUE(recordIs(r[0], "4", QStringLiteral("node1 SVR 5 26 ") + QLatin1String(c.name)));
        }
    }
}

// udev's own enumeration (this host normally has no optical drive): a record
// exactly when a drive is found.
TEST(CDCheckHost, UdevEnumerationAgreesWithCheck)
{
    // This uses the real udev enumeration, so a record appears only if the host actually has a
    // drive. The test checks only that check, fetch and the name agree.
    CDCheck cd(3600);
    const bool found = !cd.getCdDeviceName().isEmpty();
    EXPECT_EQ(cd.check(), found);
    EXPECT_EQ(cd.fetch().size(), found ? 1 : 0);
}

} // namespace
