// Inventory records: fake tools first on PATH for every record text byte for
// byte, then one run on this machine's own tools with well-formed numbers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <atomic>
#include <thread>
#include <sys/sysinfo.h>
#include <vector>

#include "daemon/collect/sysinfo.h"
#include "share/gbt31992.h"
#include "share/hostinfo.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

// Host name returned by the fake host-name source, so every faked record ends its ADDR#HOST field
// with "inventory-host".
const QString kHost = QStringLiteral("inventory-host");

// "<5> yyyy-MM-dd hh:mm:ss ADDR#HOST SVR 3 CODE " and the payload after it.
struct Parsed
{
    // Stays false when the record does not match the whole pattern, and the four strings are then
    // left empty.
    bool ok = false;
    QString address, host, code, payload;
};

Parsed parse(const QString &record)
{
    static const QRegularExpression re(
        QStringLiteral("^<5> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ([^#\\s]+)#(\\S+) SVR 3 (\\d+) (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = re.match(record);
    Parsed p;
    if (!m.hasMatch())
        return p;
    p.ok = true;
    p.address = m.captured(1);
    p.host = m.captured(2);
    p.code = m.captured(3);
    p.payload = m.captured(4);
    return p;
}

// Each test puts an empty temporary folder first on PATH, so fake tools written there shadow the
// real ones while unfaked commands still resolve further along. The host name and address list are
// replaced so records come out the same on any machine.
class Inventory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);
        setHostNameSource([] { return kHost; });
        setAddressSource([] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1")),
                                       QHostAddress(QStringLiteral("192.168.7.21")),
                                       QHostAddress(QStringLiteral("10.1.1.1"))};
        });
    }
    // The sources and file paths are process-wide settings. Resetting them keeps one test's fakes
    // out of the next, including the real-tool test at the end of this file.
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
        setOsReleasePath(QStringLiteral("/etc/os-release"));
        setProcNetDevPath(QStringLiteral("/proc/net/dev"));
    }

    // A fake tool: a shell script with the given body; every call is noted.
    void tool(const QString &name, const QByteArray &body)
    {
        // Each script first appends its own name and arguments to the shared "calls" file, so
        // calls() lists every fake invocation in order. Only then does it run the body.
        const QString path = bin.filePath(name);
        ASSERT_TRUE(testutil::writeFile(path, "#!/bin/sh\necho \"" + name.toUtf8() + " $*\" >> '" +
                                                  QFile::encodeName(bin.filePath("calls")) + "'\n" + body + "\n"));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A fake tool that prints a text.
    void printing(const QString &name, const QByteArray &text, int status = 0)
    {
        // The text goes to a side file and is printed by /bin/cat, so it needs no shell quoting.
        // The status lets a test make the tool fail after printing.
        const QString file = bin.filePath(name + ".out");
        ASSERT_TRUE(testutil::writeFile(file, text));
        tool(name, "/bin/cat '" + QFile::encodeName(file) + "'\nexit " + QByteArray::number(status));
    }
    QStringList calls() const
    {
        return QString::fromUtf8(testutil::readFile(bin.filePath("calls"))).split('\n', Qt::SkipEmptyParts);
    }
    // Uses EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
    // returning void.
    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = bin.filePath(name);
        EXPECT_TRUE(testutil::writeFile(path, content));
        return path;
    }
    // The whole record with the time cut out, for byte-for-byte comparison.
    static QString withoutTime(const QString &record)
    {
        // Turns the leading date and time into "T" and leaves every other byte, so records compare
        // exactly whatever the clock says.
        QString r = record;
        static const QRegularExpression time(QStringLiteral("^<5> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
        return r.replace(time, QStringLiteral("<5> T "));
    }

    QTemporaryDir bin;
    QByteArray savedPath;
    SysInfo *info = SysInfo::getInstance();
};

// Sizes in bytes, as "lsblk -db" prints them. sda, sdb and zram0 are RM 0; sdc and sr0 are RM 1.
const QByteArray kLsblkBytes = "NAME    MAJ:MIN RM         SIZE RO TYPE MOUNTPOINTS\n"
                               "sda       8:0    0 274877906944  0 disk \n"
                               "sdb       8:16   0 1000204886016  0 disk \n"
                               "sdc       8:32   1  15376318464  0 disk \n"
                               "sr0      11:0    1   4700372992  0 rom  \n"
                               "zram0   253:0    0            0  0 disk [SWAP]\n";
const QByteArray kLsblkHuman = "NAME    MAJ:MIN RM   SIZE RO TYPE MOUNTPOINTS\n"
                               "sda       8:0    0   256G  0 disk \n"
                               "sdb       8:16   0 931.5G  0 disk \n"
                               "sdc       8:32   1  14.3G  0 disk \n"
                               "sr0      11:0    1   4.4G  0 rom  \n"
                               "zram0   253:0    0     0B  0 disk [SWAP]\n";

} // namespace

// First in this file: concurrent first calls make one instance.
TEST(InventoryInstance, OneInstanceFromAnyThread)
{
    // Eight threads race on the very first getInstance call, each writing only its own slot.
    std::vector<std::thread> threads;
    std::atomic<SysInfo *> seen[8];
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = SysInfo::getInstance(); });
    for (std::thread &t : threads)
        t.join();
    // Every thread's pointer must equal the one the main thread gets afterwards, so the race
    // produced exactly one object.
    for (auto &s : seen)
        EXPECT_EQ(s.load(), SysInfo::getInstance());
    EXPECT_NE(SysInfo::getInstance(), nullptr);
}

TEST_F(Inventory, Processors)
{
    // The count comes from "CPU(s):", not "On-line CPU(s) list:". The clock is "CPU min MHz"
    // divided by 1000 (200.0000 gives 0.2). The cache is the first word after "L2 cache:" (32 of
    // "32 MiB").
    printing("lscpu", "Architecture:            aarch64\n"
                      "CPU(s):                  64\n"
                      "On-line CPU(s) list:     0-63\n"
                      "CPU max MHz:             2600.0000\n"
                      "CPU min MHz:             200.0000\n"
                      "BogoMIPS:                200.00\n"
                      "L1d cache:               4 MiB (64 instances)\n"
                      "L2 cache:                32 MiB (64 instances)\n");
    EXPECT_EQ(withoutTime(info->getCpuInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 1 64 0.2 32");

    // "CPU MHz:" is no match (its third field is a number), nor anything
    // else: the clock and cache stay 0.
    printing("lscpu", "CPU(s): 4\nCPU MHz: 2600.000\nL2 cache: 512K\n");
    EXPECT_EQ(withoutTime(info->getCpuInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 1 4 0 512K");
    // With lscpu failing and printing nothing, every field falls back to 0.
    printing("lscpu", "", 1);
    EXPECT_EQ(withoutTime(info->getCpuInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 1 0 0 0");
}

TEST_F(Inventory, Memory)
{
    printing("free", "               total        used        free      shared  buff/cache   available\n"
                     "Mem:              31           3          22           0           5          27\n"
                     "Swap:              7           0           7\n");
    // Takes the "total" column of the Mem and Swap rows: 31 and 7.
    EXPECT_EQ(withoutTime(info->getMemInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 2 31 7");
    // free runs once per value, both times with -g.
    EXPECT_EQ(calls(), (QStringList{"free -g", "free -g"}));

    // Nothing printed: a single blank as payload.
    printing("free", "", 1);
    EXPECT_EQ(withoutTime(info->getMemInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 2  ");
}

// The capacity is summed in the program: a sum that awk would print as
// 1.27508e+12 still comes out in whole GiB.
TEST_F(Inventory, DiskCapacity)
{
    printing("lsblk", kLsblkBytes);
    // (274877906944 + 1000204886016) / 2^30 = 1187.52...
    EXPECT_EQ(withoutTime(info->getDiskCapInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 3 1187");
    EXPECT_EQ(calls(), QStringList{"lsblk -db"});

    // Calls fixedDiskGiB alone, without running lsblk: RM 0 rows are summed and floored to whole
    // GiB. 1073741823 is one byte short of 2^30 and gives "0", and a removable row adds nothing. A
    // row whose size is not a number ("lots") is skipped while 2147483648 still gives "2". Empty
    // text gives an empty string, not "0".
    struct Case
    {
        QByteArray output;
        QString payload;
    } cases[] = {
        {"NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\nvda 254:0 0 274877906944 0 disk /\n", "256"},
        {"NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\nvda 254:0 0 1073741823 0 disk /\n", "0"},
        {"NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\nsdc 8:32 1 15376318464 0 disk\n", "0"},
        {"NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\nodd 8:0 0 lots 0 disk\nvda 254:0 0 2147483648 0 disk\n", "2"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SysInfo::fixedDiskGiB(QString::fromUtf8(c.output)), c.payload) << c.output.constData();

    // lsblk failing or missing: an empty payload.
    printing("lsblk", kLsblkBytes, 1);
    // The bytes printed before exit status 1 are discarded.
    EXPECT_EQ(withoutTime(info->getDiskCapInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 3 ");
}

TEST_F(Inventory, DisksAndRemovableMedia)
{
    // The fake answers "-db" with byte sizes and "-d" with human sizes, and exits 2 for any other
    // first argument.
    tool("lsblk", "case \"$1\" in -db) /bin/cat '" + QFile::encodeName(file("bytes", kLsblkBytes)) +
                      "';; -d) /bin/cat '" + QFile::encodeName(file("human", kLsblkHuman)) + "';; *) exit 2;; esac");
    // "3 2" counts three RM 0 rows (sda, sdb, zram0) and two RM 1 rows (sdc, sr0). The removable
    // capacities are 15376318464 / 2^30 = 14.3 and 4700372992 / 2^30 = 4.4, floored to 14 and 4.
    EXPECT_EQ(withoutTime(info->getDiskConfigInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 5 3 2");
    // Removable disks: count, then each capacity in whole GiB, untrimmed.
    EXPECT_EQ(withoutTime(info->getRemovableMediaInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 6 2 14 4");
}

TEST_F(Inventory, NetworkCards)
{
    // Two header lines, then four interfaces, one of them without leading blanks. lo and wlan0 are
    // left out, so two cards remain.
    setProcNetDevPath(file("dev", "Inter-|   Receive\n"
                                  " face |bytes    packets\n"
                                  "    lo: 1 2 3\n"
                                  "  eth0: 1 2 3\n"
                                  "  wlan0: 1 2 3\n"
                                  "enp3s0: 1 2 3\n"));
    tool("mii-tool", "case \"$1\" in eth0) echo 'eth0: negotiated 1000baseT-FD flow-control, link ok';; "
                     "*) echo \"$1: no link\";; esac");
    // eth0, negotiated at 1000 Mb/s, gives speed code 4; enp3s0, with no link, gives 5.
    EXPECT_EQ(withoutTime(info->getNetworkCardInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 4 2 eth0 4 enp3s0 5");
}

TEST_F(Inventory, SerialAndParallelPorts)
{
    // The serial count is compared with Qt's own port list, since no fake tool stands in for it.
    EXPECT_EQ(withoutTime(info->getNumberOfSerialPorts()),
              "<5> T 192.168.7.21#inventory-host SVR 3 7 " + QString::number(QSerialPortInfo::availablePorts().size()));

    // No /dev/parport*: 0, and the counting command is not run.
    tool("ls", "echo \"ls: cannot access '/dev/parport*'\" >&2\nexit 2");
    EXPECT_EQ(withoutTime(info->getNumberOfParallelPorts()), "<5> T 192.168.7.21#inventory-host SVR 3 8 0");
    EXPECT_EQ(calls(), QStringList{"ls -l /dev/parport*"});

    tool("ls", "echo 'crw-rw---- 1 root lp 99, 0 Jan 1 00:00 /dev/parport0'\n"
               "echo 'crw-rw---- 1 root lp 99, 1 Jan 1 00:00 /dev/parport1'");
    EXPECT_EQ(withoutTime(info->getNumberOfParallelPorts()), "<5> T 192.168.7.21#inventory-host SVR 3 8 2");
}

TEST_F(Inventory, OperatingSystem)
{
    // Points the os-release reader at a temporary file and fakes cat so that reading
    // /etc/os-release through it returns that same file. Any other cat call goes to /bin/cat.
    const auto osRelease = [&](const QByteArray &content) {
        const QString path = file("os-release", content);
        setOsReleasePath(path);
        // The version command reads /etc/os-release through cat.
        tool("cat", "if [ \"$1\" = /etc/os-release ]; then exec /bin/cat '" + QFile::encodeName(path) +
                        "'; fi\nexec /bin/cat \"$@\"");
    };
    // Only the part of the release before the first '-' reaches the record: "5.10.0".
    printing("uname", "5.10.0-60.18.0.50.aarch64\n");
    osRelease("NAME=\"Merov Linux\"\nVERSION_ID=\"4.0\"\n");
    // The payload is type 1 for this NAME, then the quoted VERSION_ID, then the release.
    EXPECT_EQ(withoutTime(info->getOSVersionInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 10 1 4.0 5.10.0");

    // An unquoted version gives an empty one: type, two blanks, release.
    osRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=12\n");
    EXPECT_EQ(withoutTime(info->getOSVersionInfo()), "<5> T 192.168.7.21#inventory-host SVR 3 10 2  5.10.0");
    EXPECT_TRUE(calls().contains("uname -r"));
}

// The address is the host's own first IPv4 address, whatever "local_addr"
// and the mode say; with none but 127.0.0.1 it is 127.0.0.1.
TEST_F(Inventory, AddressIsTheHostsOwn)
{
    // The config sets mode 1 and a local_addr that appears nowhere in the address list, and is
    // loaded into the Setting singleton.
    QTemporaryDir cfg;
    const QString ini = cfg.filePath("OvakCfg.ini");
    ASSERT_TRUE(testutil::writeFile(ini, "[General]\nmode=1\nlocal_addr=10.9.9.9\n"));
    Setting::getInstance()->setFilename(ini);
    ASSERT_TRUE(Setting::getInstance()->reload());
    printing("lscpu", "CPU(s): 2\n");
    for (int mode : {0, 1}) {
        ASSERT_TRUE(Setting::getInstance()->setValue(MODE, mode));
        EXPECT_EQ(parse(info->getCpuInfo()).address, "192.168.7.21") << mode;
    }
    setAddressSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))}; });
    EXPECT_EQ(withoutTime(info->getCpuInfo()), "<5> T 127.0.0.1#inventory-host SVR 3 1 2 0 0");
}

// This machine's own tools: every record well formed, every payload numbers
// where numbers belong.
TEST(InventoryReal, RealToolsGiveWellFormedRecords)
{
    // No fixture here, so PATH and the address and host-name sources are the ones the earlier
    // TearDowns restored.
    SysInfo *info = SysInfo::getInstance();
    // Pairs each record with its code and a pattern the whole payload must match. The patterns
    // require at least one CPU, network pairs of a name and a speed code 0 to 5, and an OS type of
    // 0, 1 or 2 with a version that may be empty.
    struct Item
    {
        QString record;
        QString code;
        const char *payload; // whole-payload pattern
    } items[] = {
        {info->getCpuInfo(), "1", "^[1-9]\\d* \\d+(\\.\\d+)?(e[+-]?\\d+)? \\S+$"},
        {info->getMemInfo(), "2", "^\\d+ \\d+$"},
        {info->getDiskCapInfo(), "3", "^\\d+$"},
        {info->getNetworkCardInfo(), "4", "^\\d+( \\S+ [0-5])*$"},
        {info->getDiskConfigInfo(), "5", "^\\d+ \\d+$"},
        {info->getRemovableMediaInfo(), "6", "^\\d+( \\d+)*$"},
        {info->getNumberOfSerialPorts(), "7", "^\\d+$"},
        {info->getNumberOfParallelPorts(), "8", "^\\d+$"},
        {info->getOSVersionInfo(), "10", "^[012] \\S* \\d+\\.\\d+(\\.\\d+)?\\S*$"},
    };
    // Besides the payload, every record must carry the machine's own IPv4 address, in parseable
    // form, and its own host name.
    for (const Item &i : items) {
        const Parsed p = parse(i.record);
        ASSERT_TRUE(p.ok) << i.record.toStdString();
        EXPECT_EQ(p.code, i.code);
        EXPECT_EQ(p.address, getLocalIPv4String());
        EXPECT_FALSE(QHostAddress(p.address).isNull());
        EXPECT_EQ(p.host, localHostName());
        EXPECT_TRUE(QRegularExpression(QString::fromLatin1(i.payload)).match(p.payload).hasMatch())
            << "code " << i.code.toStdString() << ": \"" << p.payload.toStdString() << "\"";
    }

    // Counts agree with the lists that follow them.
    const auto countMatches = [](const QString &payload, int perItem) {
        const QStringList words = payload.split(' ');
        return words.first().toInt() * perItem == words.size() - 1;
    };
    // Network cards take two words each, removable media one.
    EXPECT_TRUE(countMatches(parse(items[3].record).payload, 2)) << items[3].record.toStdString();
    EXPECT_TRUE(countMatches(parse(items[5].record).payload, 1)) << items[5].record.toStdString();
    // The processor count lies within the CPUs the kernel knows of.
    const int cpus = parse(items[0].record).payload.section(' ', 0, 0).toInt();
    EXPECT_GE(cpus, 1);
    // get_nprocs_conf counts the processors configured, online or not.
    EXPECT_LE(cpus, get_nprocs_conf());
    // A fixed disk of a GiB or more gives a capacity above 0 (the sum is
    // too large for the shell pipeline's awk and bc on such hosts).
    quint64 largestFixed = 0;
    // Finds the largest non-removable block device; sysfs gives sizes in 512-byte sectors, hence
    // the multiplication. A device whose removable file reads as anything but "0" is skipped.
    for (const QString &dev : QDir(QStringLiteral("/sys/block")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = QStringLiteral("/sys/block/") + dev;
        if (testutil::readFile(base + "/removable").trimmed() != "0")
            continue;
        largestFixed = qMax(largestFixed, testutil::readFile(base + "/size").trimmed().toULongLong() * 512);
    }
    // Only then is a positive capacity required; a host whose fixed disks are all under 1 GiB may
    // report 0.
    if (largestFixed >= (quint64(1) << 30))
        EXPECT_GT(parse(items[2].record).payload.toULongLong(), 0u) << items[2].record.toStdString();
    EXPECT_EQ(parse(items[6].record).payload.toInt(), QSerialPortInfo::availablePorts().size());
}
