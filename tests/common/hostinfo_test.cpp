// Host probes against fake tools (a temporary folder first on PATH) and
// fixture files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "share/hostinfo.h"
#include "testutil.h"

namespace {

// Resolves a file under the test data folder's common/fixtures.
QString fixture(const QString &name) { return testutil::dataPath("common/fixtures/" + name); }

// Fake tools go in bin, which is put first on PATH, and other files go in work. TearDown restores
// PATH and the two global file paths so later tests see the real ones.
class HostProbes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        setOsReleasePath("/etc/os-release");
        setProcNetDevPath("/proc/net/dev");
    }

    // A fake tool: a shell script with the given body.
    void tool(const QString &name, const QByteArray &body)
    {
        const QString path = bin.filePath(name);
        // Unlike the inventory tests, these scripts log no calls.
        ASSERT_TRUE(testutil::writeFile(path, "#!/bin/sh\n" + body + "\n"));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A fake tool that prints a fixture file and exits with a status.
    void toolPrinting(const QString &name, const QString &file, int status = 0)
    {
        // cat is looked up through PATH, and no fake cat is written in this fixture.
        tool(name, "cat '" + QFile::encodeName(file) + "'\nexit " + QByteArray::number(status));
    }
    QString writeTemp(const QString &name, const QByteArray &content)
    {
        const QString path = work.filePath(name);
        EXPECT_TRUE(testutil::writeFile(path, content));
        return path;
    }

    QTemporaryDir bin;
    QTemporaryDir work;
    QByteArray savedPath;
};

} // namespace

TEST_F(HostProbes, BoardTemperatures)
{
    toolPrinting("sensors", fixture("sensors.txt"));
    EXPECT_EQ(getNumberOfMainBoardDetectionPoint(), 2);
    EXPECT_EQ(getTempOfBoardDetectionPoint(1), "45.0");
    EXPECT_EQ(getTempOfBoardDetectionPoint(2), "47.0");
    // Indices in the combined string start at 0, while getTempOfBoardDetectionPoint counts from 1.
    EXPECT_EQ(getTempOfBoard(), "0 45.0 1 47.0");
    // Zero, negative and beyond-count indices give an empty string.
    for (int n : {0, -1, 3, 100000})
        EXPECT_EQ(getTempOfBoardDetectionPoint(n), "") << n;

    // Without the degree sign: everything between the first two "+".
    tool("sensors", "echo 'Package id 0:  +51.5 C  (high = +80.0 C)'");
    EXPECT_EQ(getTempOfBoardDetectionPoint(1), "51.5 C  (high =");
}

TEST_F(HostProbes, FailingSensorsGiveNoDetectionPoints)
{
    // Exit status 1 discards the readings that were printed. An empty listing with status 0 also
    // gives no points.
    toolPrinting("sensors", fixture("sensors.txt"), 1);
    EXPECT_EQ(getNumberOfMainBoardDetectionPoint(), 0);
    EXPECT_EQ(getTempOfBoard(), "");
    EXPECT_EQ(getTempOfBoardDetectionPoint(1), "");
    tool("sensors", "exit 0");
    EXPECT_EQ(getNumberOfMainBoardDetectionPoint(), 0);
    EXPECT_EQ(getTempOfBoard(), "");
}

TEST_F(HostProbes, OperatingSystemType)
{
    struct Case
    {
        QByteArray content;
        QString type;
    } cases[] = {
        {"NAME=\"Merov Linux\"\nVERSION=1\n", "1"},
        {"ID=x\nNAME=\"mErOV\"\n", "1"},
        {"NAME=\"Linx OS\"\n", "0"},
        {"NAME=\"Linx Merov\"\n", "1"},
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Merov\"\nID=linx\n", "2"},
        {"PRETTY_NAME=\"Merov\"\n", "2"},
        {" NAME=\"Merov\"\n", "2"},
        {"", "2"},
    };
    // Only a NAME= line at the start of a line counts, and PRETTY_NAME and ID are ignored. The
    // marker that yields "1" matches in any letter case and wins when both markers appear. A NAME
    // with neither marker, or no NAME line, gives "2".
    for (const Case &c : cases) {
        setOsReleasePath(writeTemp("os-release", c.content));
        EXPECT_EQ(getTypeOfOs(), c.type) << c.content.constData();
    }
    // A missing file also gives "2", and the getter returns the path as set.
    setOsReleasePath(work.filePath("missing"));
    EXPECT_EQ(getTypeOfOs(), "2");
    EXPECT_EQ(osReleasePath(), work.filePath("missing"));
}

TEST_F(HostProbes, RemovableMedia)
{
    // The fake answers only "-db", so the probe must ask for byte sizes.
    tool("lsblk", "[ \"$1\" = -db ] || exit 2\ncat '" + QFile::encodeName(fixture("lsblk.txt")) + "'");
    EXPECT_EQ(getNumberOfRemovableMedia(), 3);
    EXPECT_EQ(getCapOfRemovableMedia(1), "13");  // 15,000,000,000 bytes
    EXPECT_EQ(getCapOfRemovableMedia(2), "7");
    EXPECT_EQ(getCapOfRemovableMedia(3), "0");   // under 1 GiB
    for (int n : {0, -1, 4})
        EXPECT_EQ(getCapOfRemovableMedia(n), "") << n;
    EXPECT_EQ(getInfoOfRemovableMedia(), "3 13 7 0");

    tool("lsblk", "echo 'NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS'\necho 'vda 254:0 0 10737418240 0 disk'");
    // With only fixed disks the count is 0 and the combined string is just "0", the same as when
    // lsblk fails.
    EXPECT_EQ(getNumberOfRemovableMedia(), 0);
    EXPECT_EQ(getInfoOfRemovableMedia(), "0");
    tool("lsblk", "exit 1");
    EXPECT_EQ(getInfoOfRemovableMedia(), "0");
}

TEST_F(HostProbes, HostAddressOnPort8800)
{
    // The fixture's last established line on port 8800 is 10.0.0.6; the
    // later lines only contain the digits in other ports or an inode.
    toolPrinting("netstat", fixture("netstat.txt"));
    EXPECT_EQ(getHostName(), "10.0.0.6");

    struct Case
    {
        QByteArray lines;
        QString address;
    } cases[] = {
        {"tcp 0 0 0.0.0.0:8800 0.0.0.0:* LISTEN\n", "127.0.0.1"},
        {"", "127.0.0.1"},
        {"tcp 0 0 10.0.0.5:41234 10.0.0.9:8800 ESTABLISHED\n", "10.0.0.5"},
        {"tcp 0 0 10.0.0.5:41234 10.0.0.9:8800 ESTABLISHED\n"
         "tcp 0 0 10.0.0.7:41235 10.0.0.9:8800 TIME_WAIT\n",
         "10.0.0.5"},
        {"tcp 0 0 10.0.0.5:48800 10.0.0.9:22 ESTABLISHED\n", "127.0.0.1"},
        {"tcp 0 0 10.0.0.5:41234 10.0.0.9:8800 ESTABLISHED\n"
         "tcp6 0 0 ::ffff:10.0.0.1:41236 ::ffff:10.0.0.9:8800 ESTABLISHED\n",
         "127.0.0.1"},
    };
    // Only ESTABLISHED lines whose foreign port is exactly 8800 count ("48800" does not). The
    // local address of the last such line is returned, and with none the result is 127.0.0.1. In
    // the last case the tcp6 line decides, and its ::ffff: address also falls back to 127.0.0.1.
    for (const Case &c : cases) {
        const QString file = writeTemp("netstat.out", c.lines);
        toolPrinting("netstat", file);
        EXPECT_EQ(getHostName(), c.address) << c.lines.constData();
    }
}

TEST_F(HostProbes, NetworkCards)
{
    setProcNetDevPath(fixture("proc_net_dev.txt"));
    // Fake mii-tool: logs its arguments, answers by interface name.
    const QByteArray log = QFile::encodeName(work.filePath("mii.log"));
    // The fake logs each call's arguments, each followed by '|', and answers per interface name.
    tool("mii-tool", "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n"
                     "case \"$1\" in\n"
                     "eth0) echo 'eth0: negotiated 1000baseT-FD flow-control, link ok' ;;\n"
                     "enp3s0) echo 'enp3s0: negotiated 100baseTx-FD, link ok' ;;\n"
                     "esac");
    // The speed codes are 4 for negotiated 1000 Mb/s and 3 for negotiated 100 Mb/s.
    EXPECT_EQ(getNumberOfNetworkCard(), 2);
    EXPECT_EQ(getNameOfNetworkCard(1), "eth0");
    EXPECT_EQ(getNameOfNetworkCard(2), "enp3s0");
    EXPECT_EQ(getNameOfNetworkCard(3), "");
    EXPECT_EQ(getNameOfNetworkCard(0), "");
    EXPECT_EQ(getSpeedOfNetworkCard(1), "4");
    EXPECT_EQ(getSpeedOfNetworkCard(2), "3");
    EXPECT_EQ(getSpeedOfNetworkCard(3), "");
    EXPECT_EQ(getInfoOfNetworkCard(), "2 eth0 4 enp3s0 3");
    // The first call passed the interface name as its only argument.
    EXPECT_TRUE(testutil::readFile(work.filePath("mii.log")).startsWith("eth0|\n"));

    setProcNetDevPath(work.filePath("missing"));
    // A missing device file means no cards and the combined string "0".
    EXPECT_EQ(getNumberOfNetworkCard(), 0);
    EXPECT_EQ(getInfoOfNetworkCard(), "0");
}

TEST_F(HostProbes, SpeedCodesMatchOnlyTheTextAfterTheName)
{
    struct Case
    {
        QByteArray name;
        QByteArray output;  // what mii-tool prints
        QString code;
    } cases[] = {
        {"eth0", "eth0: negotiated 1000baseT-FD flow-control, link ok", "4"},
        {"eth0", "eth0: negotiated 100baseTx-FD, link ok", "3"},
        {"eth0", "eth0: no autonegotiation, 1000baseT-FD, link ok", "2"},
        {"eth0", "eth0: no autonegotiation, 100baseTx-FD, link ok", "1"},
        {"eth0", "eth0: 10baseT-HD, link ok", "0"},
        {"eth0", "eth0: no link", "5"},
        {"eth0", "", "5"},
        // The digits of the name itself are no speed.
        {"enp10s0", "enp10s0: no link", "5"},
        {"enp100s0", "enp100s0: negotiated 10baseT-HD, link ok", "0"},
    };
    // The codes are 4 and 3 for negotiated 1000 and 100 Mb/s, and 2 and 1 for those speeds without
    // autonegotiation. 10 Mb/s gives 0, and no link or no output gives 5.
    for (const Case &c : cases) {
        // A one-card device file; the fake prints only when asked about that name.
        setProcNetDevPath(writeTemp("dev", "Inter-|\n face |\n  " + c.name + ": 0 0 0\n"));
        tool("mii-tool", "[ \"$1\" = '" + c.name + "' ] && echo '" + c.output + "'");
        EXPECT_EQ(getSpeedOfNetworkCard(1), c.code) << c.output.constData();
    }
}

TEST_F(HostProbes, InterfaceNameNeverReachesAShell)
{
    const QString marker = work.filePath("pwned");
    // If a shell expanded the name, the $(...) would create the marker file.
    const QByteArray evil = "e$(touch " + QFile::encodeName(marker) + ");x";
    setProcNetDevPath(writeTemp("dev", "  " + evil + ": 0 0 0\n"));
    const QByteArray log = QFile::encodeName(work.filePath("args"));
    tool("mii-tool", "printf '%s' \"$1\" > '" + log + "'");
    // The fake prints nothing, so the code is 5. The argument file holds the name byte for byte,
    // showing it was passed as one argument.
    EXPECT_EQ(getSpeedOfNetworkCard(1), "5");
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(testutil::readFile(work.filePath("args")), evil);
}

TEST_F(HostProbes, CurrentUser)
{
    struct Case
    {
        QByteArray output;
        QString user;
    } cases[] = {
        {"uid=0(root) gid=0(root) groups=0(root)", "root"},
        {"uid=1000(alice) gid=1000(staff)", "alice"},
        {"uid=1000 gid=1000", ""},
        {"", ""},
        {"odd) (order", ""},
    };
    for (const Case &c : cases) {
        tool("id", "echo '" + c.output + "'");
        // The name is taken from the parentheses after uid=. Without them, or with the parentheses
        // out of order, the result is empty.
        EXPECT_EQ(getCurUser(), c.user) << c.output.constData();
    }
}
