// Alarm-record header, host forms and host-address helpers.
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Tests of alarm-record text: a header made of a level in angle brackets, the time, a host field,
// "SVR", a type and a code, with payload fields and an optional "W" marker. The host field comes
// in an address form (local_addr#name), a name form and an inventory form (first usable IPv4
// address#name), and the ByMode form picks between the first two from the mode in the process-wide
// Setting. The fixture installs a fixed host name and address list and releases the Setting
// instance around every test, and load() points a fresh instance at a new INI file. kWhen is a
// fixed local time, so every expected header carries the same time text.
const QDateTime kWhen(QDate(2024, 1, 2), QTime(3, 4, 5));

// Keeps the given order, because the helpers under test choose the first usable IPv4 address by
// list position.
QList<QHostAddress> addrs(const QStringList &list)
{
    QList<QHostAddress> out;
    for (const QString &a : list)
        out << QHostAddress(a);
    return out;
}

class Gbt : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Counts calls to load() so each one writes a distinct file: the first writes OvakCfg-1.ini
    // and the second OvakCfg-2.ini.
    int loads = 0;
    QString file;
    QString path() const { return file; }

    void SetUp() override
    {
        // Releasing here first keeps a Setting left by an earlier test from deciding the host
        // field of this one.
        Setting::releaseInstance();
        setHostNameSource([] { return QStringLiteral("node1"); });
        setAddressSource([] { return addrs({"127.0.0.1", "192.168.1.10", "fe80::1"}); });
    }
    void TearDown() override
    {
        Setting::releaseInstance();
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
    }
    // Loads the process-wide configuration from the given INI text.
    // A new file each time: QSettings caches a file's content per path and
    // would not see a same-size rewrite within the same millisecond.
    void load(const QByteArray &ini)
    {
        Setting::releaseInstance(); // the settings object stays on its first file
        file = dir.filePath(QStringLiteral("OvakCfg-%1.ini").arg(++loads));
        ASSERT_TRUE(testutil::writeFile(path(), ini));
        Setting *s = Setting::getInstance();
        // The file name has to be set before reload, because reload reads whichever file the
        // instance currently holds.
        s->setFilename(path());
        ASSERT_TRUE(s->reload(false));
    }
};

} // namespace

TEST_F(Gbt, HeaderInEveryHostForm)
{
    load("[General]\nmode=0\nlocal_addr=192.168.1.10\n");
    EXPECT_EQ(alarmHeader(4, HostForm::Address, 5, 34, kWhen),
              QStringLiteral("<4> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 5 34"));
    // The Name form is the host name alone, whatever the mode.
    EXPECT_EQ(alarmHeader(4, HostForm::Name, 5, 34, kWhen), QStringLiteral("<4> 2024-01-02 03:04:05 node1 SVR 5 34"));
    EXPECT_EQ(alarmRecord(4, HostForm::ByMode, 5, 34, {"a", "b"}, false, kWhen),
              QStringLiteral("<4> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 5 34 a b"));
    // Inventory form: first usable IPv4 address, whatever local_addr holds.
    load("[General]\nmode=1\nlocal_addr=10.10.10.10\n");
    EXPECT_EQ(alarmRecord(5, HostForm::Inventory, 3, 1, {"  Intel Xeon  "}, false, kWhen),
              QStringLiteral("<5> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 3 1   Intel Xeon  "));
    // An empty payload still gets its blank.
    EXPECT_EQ(alarmRecord(5, HostForm::Inventory, 3, 10, {QString()}, false, kWhen),
              QStringLiteral("<5> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 3 10 "));
    // Power-failure warning: marker and header alone.
    EXPECT_EQ(alarmRecord(1, HostForm::Address, 5, 32, {}, true, kWhen),
              QStringLiteral("W<1> 2024-01-02 03:04:05 10.10.10.10#node1 SVR 5 32"));
    // Under mode=1 the Address form still uses local_addr, so mode only steers ByMode. The byte
    // variant gives the same text as a QByteArray.
    EXPECT_EQ(alarmRecordBytes(1, HostForm::Address, 5, 32, {}, true, kWhen),
              QByteArray("W<1> 2024-01-02 03:04:05 10.10.10.10#node1 SVR 5 32"));
    // Hours run 00..23.
    EXPECT_EQ(alarmHeader(5, HostForm::Name, 4, 1, QDateTime(QDate(2024, 12, 31), QTime(23, 59, 9))),
              QStringLiteral("<5> 2024-12-31 23:59:09 node1 SVR 4 1"));
}

// In this table, mode 0, a missing mode or a non-numeric mode gives the address form, and modes 1
// and 2 give the name alone. A missing or empty local_addr leaves nothing before '#', and with no
// settings loaded at all the field is "#node1".
TEST_F(Gbt, HostFormByMode)
{
    struct Case {
        const char *ini; // null: nothing loaded
        const char *host;
    };
    const Case cases[] = {
        {nullptr, "#node1"},
        {"[General]\nmode=0\nlocal_addr=192.168.1.10\n", "192.168.1.10#node1"},
        {"[General]\nmode=1\nlocal_addr=192.168.1.10\n", "node1"},
        {"[General]\nmode=2\nlocal_addr=192.168.1.10\n", "node1"},
        {"[General]\nmode=abc\nlocal_addr=192.168.1.10\n", "192.168.1.10#node1"},
        {"[General]\nlocal_addr=192.168.1.10\n", "192.168.1.10#node1"},
        {"[General]\nmode=0\nlocal_addr=\n", "#node1"},
        {"[General]\nmode=0\n", "#node1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "(not loaded)");
        // The instance is released on every round, so the no-load case really sees no Setting
        // rather than the previous case's file.
        Setting::releaseInstance();
        if (c.ini)
            load(c.ini);
        // The header embeds exactly the field that hostField returns, so both are checked against
        // the same text.
        EXPECT_EQ(hostField(HostForm::ByMode), QString::fromLatin1(c.host));
        EXPECT_EQ(alarmHeader(4, HostForm::ByMode, 5, 17, kWhen),
                  QStringLiteral("<4> 2024-01-02 03:04:05 %1 SVR 5 17").arg(QLatin1String(c.host)));
    }
}

// The file is rewritten in place without calling reload, and the next hostField already shows
// mode=1 and the new address. The new content differs in size from the old, which is what lets
// QSettings notice the change even within the same millisecond.
TEST_F(Gbt, ModeAndAddressChangesShowInTheNextRecord)
{
    load("[General]\nmode=0\nlocal_addr=10.0.0.1\n");
    EXPECT_EQ(hostField(HostForm::ByMode), QStringLiteral("10.0.0.1#node1"));
    ASSERT_TRUE(testutil::writeFile(path(), "[General]\nmode=1\nlocal_addr=10.0.0.222\n"));
    EXPECT_EQ(hostField(HostForm::ByMode), QStringLiteral("node1"));
    EXPECT_EQ(getConfiguredLocalAddr(), QStringLiteral("10.0.0.222"));
}

TEST_F(Gbt, PlaceMarkersInValuesAreCopiedAsTheyAre)
{
    // A host name of "h%1", a local_addr of "%2" and payloads holding %-markers must come out
    // literally. Building the record with chained QString::arg would replace those markers in text
    // that had already been substituted.
    setHostNameSource([] { return QStringLiteral("h%1"); });
    load("[General]\nmode=0\nlocal_addr=%2\n");
    EXPECT_EQ(alarmRecord(2, HostForm::ByMode, 5, 35, {"%1", "user%2", "%3%4"}, false, kWhen),
              QStringLiteral("<2> 2024-01-02 03:04:05 %2#h%1 SVR 5 35 %1 user%2 %3%4"));
}

TEST_F(Gbt, LocalAddressBeforeAndAfterLoading)
{
    // Before anything is loaded, and also when local_addr is absent, the configured address is a
    // null QString rather than an empty one.
    EXPECT_TRUE(getConfiguredLocalAddr().isNull());
    load("[General]\nmode=0\n");
    EXPECT_TRUE(getConfiguredLocalAddr().isNull());
    Setting::releaseInstance();
    load("[General]\nlocal_addr= 10.1.2.3 \n");
    EXPECT_EQ(getConfiguredLocalAddr(), QStringLiteral("10.1.2.3")); // QSettings trims around values
}

TEST_F(Gbt, InterfaceAddresses)
{
    struct Case {
        QStringList list;
        QStringList ipv4;
        const char *first;
    };
    const Case cases[] = {
        {{"127.0.0.1", "192.168.1.10", "fe80::1"}, {"127.0.0.1", "192.168.1.10"}, "192.168.1.10"},
        {{"127.0.0.1"}, {"127.0.0.1"}, "127.0.0.1"},
        {{"127.0.0.1", "::1", "fe80::2"}, {"127.0.0.1"}, "127.0.0.1"},
        {{"127.0.1.1", "127.0.0.1", "10.0.0.3"}, {"127.0.1.1", "127.0.0.1", "10.0.0.3"}, "127.0.1.1"},
        {{"::1", "10.0.0.3", "10.0.0.4"}, {"10.0.0.3", "10.0.0.4"}, "10.0.0.3"},
        {{}, {}, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list.join(' ').toStdString());
        const QStringList l = c.list;
        // The list is captured by value because the source is installed globally and called after
        // this iteration's case has gone out of scope.
        setAddressSource([l] { return addrs(l); });
        EXPECT_EQ(getLocalIPv4List(), c.ipv4);
        EXPECT_EQ(getLocalIPv4String(), QString::fromLatin1(c.first));
        // The numeric address is the same first address as the string, put through ipToUint32.
        EXPECT_EQ(getLocalIPv4Addr(), ipToUint32(QString::fromLatin1(c.first)));
    }
    // Restores the real source, so the check below reads the machine's actual interfaces.
    setAddressSource(nullptr);
    // The real interface list has at least loopback here.
    EXPECT_TRUE(getLocalIPv4List().contains(QStringLiteral("127.0.0.1")));
}

TEST(GbtAddress, IpToUint32)
{
    struct Case {
        const char *text;
        quint32 value;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0a000001u},   {"192.168.1.10", 0xc0a8010au}, {"127.0.0.1", 0x7f000001u},
        {"255.255.255.255", 0xffffffffu}, {"::1", 0},               {"", 0},
        {"node1", 0},                {"256.1.1.1", 0},              {"10.0.0", 0x0a000000u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ipToUint32(QString::fromLatin1(c.text)), c.value) << c.text;
}

// Each AlarmCode alone fixes the level, the "W" marker, the type and the code, plus the host form
// it uses under each mode. Codes 26 and 27 each belong to two kinds, which differ only in host
// form.
TEST_F(Gbt, EventCodeTableInBothModes)
{
    // kind, header under NetType_I, header under NetType_II (host field "A"
    // for the address form, "N" for the name form, "I" for the inventory form).
    struct Case {
        const char *name;
        AlarmCode kind;
        const char *header;
        char hostI;
        char hostII;
    };
    const Case cases[] = {
        {"TtyInput", AlarmCodes::TtyInput, "<5> %1 SVR 5 12", 'N', 'N'},
        {"TtyCommand", AlarmCodes::TtyCommand, "<5> %1 SVR 5 13", 'N', 'N'},
        {"LoginFailed", AlarmCodes::LoginFailed, "<5> %1 SVR 5 14", 'N', 'N'},
        {"Login", AlarmCodes::Login, "<5> %1 SVR 5 15", 'N', 'N'},
        {"Logout", AlarmCodes::Logout, "<5> %1 SVR 5 16", 'N', 'N'},
        {"UsbAdded", AlarmCodes::UsbAdded, "<4> %1 SVR 5 17", 'A', 'N'},
        {"UsbRemoved", AlarmCodes::UsbRemoved, "<5> %1 SVR 5 18", 'A', 'N'},
        {"SerialPortInUse", AlarmCodes::SerialPortInUse, "<4> %1 SVR 5 19", 'A', 'N'},
        {"SerialPortFree", AlarmCodes::SerialPortFree, "<5> %1 SVR 5 20", 'A', 'N'},
        {"CdMediumPresent", AlarmCodes::CdMediumPresent, "<4> %1 SVR 5 23", 'A', 'N'},
        {"CdNoMedium", AlarmCodes::CdNoMedium, "<5> %1 SVR 5 24", 'A', 'N'},
        {"IpNotWhiteListed", AlarmCodes::IpNotWhiteListed, "<1> %1 SVR 5 25", 'A', 'N'},
        {"NetInterfaceDownI", AlarmCodes::NetInterfaceDownI, "<4> %1 SVR 5 26", 'A', 'A'},
        {"CdDrivePresent", AlarmCodes::CdDrivePresent, "<4> %1 SVR 5 26", 'N', 'N'},
        {"NetInterfaceUpI", AlarmCodes::NetInterfaceUpI, "<4> %1 SVR 5 27", 'A', 'A'},
        {"PortNotAllowed", AlarmCodes::PortNotAllowed, "<4> %1 SVR 5 27", 'N', 'N'},
        {"NetInterfaceUpII", AlarmCodes::NetInterfaceUpII, "<4> %1 SVR 5 28", 'N', 'N'},
        {"NetInterfaceDownII", AlarmCodes::NetInterfaceDownII, "<4> %1 SVR 5 29", 'N', 'N'},
        {"BoardTemperatureWarning", AlarmCodes::BoardTemperatureWarning, "W<2> %1 SVR 5 30", 'A', 'A'},
        {"FanWarning", AlarmCodes::FanWarning, "W<2> %1 SVR 5 31", 'A', 'A'},
        {"PowerFailure", AlarmCodes::PowerFailure, "W<1> %1 SVR 5 32", 'A', 'A'},
        {"CriticalFile", AlarmCodes::CriticalFile, "<4> %1 SVR 5 34", 'A', 'N'},
        {"UserAccount", AlarmCodes::UserAccount, "<2> %1 SVR 5 35", 'A', 'N'},
        {"UsbStorageWarning", AlarmCodes::UsbStorageWarning, "W<2> %1 SVR 5 36", 'A', 'A'},
        {"HostCommand", AlarmCodes::HostCommand, "<2> %1 SVR 5 39", 'A', 'A'},
        {"SystemService", AlarmCodes::SystemService, "<2> %1 SVR 5 40", 'A', 'A'},
        {"StatusCpu", AlarmCodes::StatusCpu, "<5> %1 SVR 4 1", 'A', 'A'},
        {"StatusMemory", AlarmCodes::StatusMemory, "<5> %1 SVR 4 2", 'A', 'A'},
        {"StatusDisk", AlarmCodes::StatusDisk, "<5> %1 SVR 4 3", 'A', 'A'},
        {"StatusNetCard", AlarmCodes::StatusNetCard, "<5> %1 SVR 4 4", 'A', 'A'},
        {"StatusModem", AlarmCodes::StatusModem, "<5> %1 SVR 4 5", 'A', 'A'},
        {"StatusZombie", AlarmCodes::StatusZombie, "<5> %1 SVR 4 11", 'A', 'A'},
        {"StatusCloseWait", AlarmCodes::StatusCloseWait, "<5> %1 SVR 4 12", 'A', 'A'},
        {"StatusPorts", AlarmCodes::StatusPorts, "<5> %1 SVR 4 13", 'A', 'A'},
        {"StatusBoardTemperature", AlarmCodes::StatusBoardTemperature, "<5> %1 SVR 4 15", 'A', 'A'},
        {"StatusFanSpeed", AlarmCodes::StatusFanSpeed, "<5> %1 SVR 4 16", 'A', 'A'},
        {"StatusUsb", AlarmCodes::StatusUsb, "<5> %1 SVR 4 17", 'A', 'A'},
        {"StatusCdrom", AlarmCodes::StatusCdrom, "<5> %1 SVR 4 18", 'A', 'A'},
        {"InventoryCpu", AlarmCodes::InventoryCpu, "<5> %1 SVR 3 1", 'I', 'I'},
        {"InventoryMemory", AlarmCodes::InventoryMemory, "<5> %1 SVR 3 2", 'I', 'I'},
        {"InventoryDiskCapacity", AlarmCodes::InventoryDiskCapacity, "<5> %1 SVR 3 3", 'I', 'I'},
        {"InventoryNetCards", AlarmCodes::InventoryNetCards, "<5> %1 SVR 3 4", 'I', 'I'},
        {"InventoryDiskConfig", AlarmCodes::InventoryDiskConfig, "<5> %1 SVR 3 5", 'I', 'I'},
        {"InventoryRemovableMedia", AlarmCodes::InventoryRemovableMedia, "<5> %1 SVR 3 6", 'I', 'I'},
        {"InventorySerialPorts", AlarmCodes::InventorySerialPorts, "<5> %1 SVR 3 7", 'I', 'I'},
        {"InventoryParallelPorts", AlarmCodes::InventoryParallelPorts, "<5> %1 SVR 3 8", 'I', 'I'},
        {"InventoryOsVersion", AlarmCodes::InventoryOsVersion, "<5> %1 SVR 3 10", 'I', 'I'},
    };
    // 'A' gives local_addr#name from the loaded file and 'N' gives the name alone. Any other
    // letter ('I') gives the first non-loopback IPv4 address of the fixture's address source with
    // the name.
    const auto host = [](char form) {
        switch (form) {
        case 'A': return QStringLiteral("10.10.10.10#node1");
        case 'N': return QStringLiteral("node1");
        default: return QStringLiteral("192.168.1.10#node1");
        }
    };
    const QString time = kWhen.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    for (int mode = 0; mode <= 1; ++mode) {
        // Mode 0 selects the table's hostI column and mode 1 its hostII column. The concurrency
        // test checks that mode 1 reads back as NetType_II.
        load(QByteArray("[General]\nmode=") + QByteArray::number(mode) + "\nlocal_addr=10.10.10.10\n");
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode ? " II" : " I"));
            const QString want = QString::fromLatin1(c.header).arg(time + ' ' + host(mode ? c.hostII : c.hostI));
            // With no payload the record is the header alone. The byte variant appends each field
            // after a blank and encodes the result with toLocal8Bit.
            EXPECT_EQ(alarmRecord(c.kind, {}, kWhen), want);
            EXPECT_EQ(alarmRecordBytes(c.kind, {QStringLiteral("f")}, kWhen), (want + QStringLiteral(" f")).toLocal8Bit());
        }
    }
}

TEST_F(Gbt, InventoryRecordTrimsItsPayload)
{
    load("[General]\nmode=0\nlocal_addr=10.10.10.10\n");
    // Unlike alarmRecord, inventoryRecord trims blanks, tabs and newlines from the payload.
    EXPECT_EQ(inventoryRecord(AlarmCodes::InventoryCpu, QStringLiteral(" \tIntel Xeon 8\n"), kWhen),
              QStringLiteral("<5> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 3 1 Intel Xeon 8"));
    // A payload that is only whitespace trims to nothing, which leaves the header and a single
    // trailing blank.
    EXPECT_EQ(inventoryRecord(AlarmCodes::InventoryOsVersion, QStringLiteral("  \n"), kWhen),
              QStringLiteral("<5> 2024-01-02 03:04:05 192.168.1.10#node1 SVR 3 10 "));
}
