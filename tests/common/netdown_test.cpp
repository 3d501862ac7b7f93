// Taking the host off the network, against a fixture interface folder and a
// fake "ip" first on PATH that records its arguments one run per line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "share/netdown.h"
#include "testutil.h"

namespace {

struct Iface
{
    const char *name;
    const char *type;
    const char *flags;
    bool wireless;
};

class NetDownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys.isValid() && bin.isValid());
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);
        setSysClassNetPath(sys.path());
        log = bin.filePath("ip.log");
        // Fails for wlan0 so that a failure is seen not to stop the others.
        const QByteArray script = "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + QFile::encodeName(log) +
                                  "'\necho >> '" + QFile::encodeName(log) +
                                  "'\n[ \"$3\" = wlan0 ] && exit 1\nexit 0\n";
        ASSERT_TRUE(testutil::writeFile(bin.filePath("ip"), script));
        QFile::setPermissions(bin.filePath("ip"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        setSysClassNetPath("/sys/class/net");
    }
    void add(const Iface &i)
    {
        QDir d(sys.path());
        ASSERT_TRUE(d.mkpath(i.name));
        ASSERT_TRUE(testutil::writeFile(d.filePath(QString(i.name) + "/type"), QByteArray(i.type) + "\n"));
        ASSERT_TRUE(testutil::writeFile(d.filePath(QString(i.name) + "/flags"), QByteArray(i.flags) + "\n"));
        if (i.wireless) {
            ASSERT_TRUE(d.mkpath(QString(i.name) + "/wireless"));
        }
    }

    QTemporaryDir sys, bin;
    QByteArray savedPath;
    QString log;
};

TEST_F(NetDownTest, TakesDownEveryAdministrativelyUpEthernetAndWifiInterface)
{
    const Iface table[] = {
        {"eth0", "1", "0x1003", false},      // up and running
        {"eth1", "1", "0x1001", false},      // up, no carrier: still taken down
        {"eth2", "1", "0x1002", false},      // down: left alone
        {"lo", "772", "0x9", false},         // loopback
        {"tun0", "65534", "0x1091", false},  // not Ethernet
        {"wlan0", "1", "0x1003", true},      // Wi-Fi, ip fails for it
        {"-x", "1", "0x1003", false},        // a name ip would read as an option
        {"odd", "1", "garbage", false},      // unreadable flags: not known to be up
    };
    for (const Iface &i : table)
        add(i);

    EXPECT_EQ(upEthernetInterfaces(), (QStringList{"-x", "eth0", "eth1", "wlan0"}));
    const QList<InterfaceDownResult> r = takeInterfacesDown();
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0].command, "ip link set dev -x down");
    EXPECT_EQ(r[1].command, "ip link set eth0 down");
    EXPECT_EQ(r[1].exitCode, 0);
    EXPECT_EQ(r[2].name, "eth1");
    EXPECT_EQ(r[3].name, "wlan0");
    EXPECT_EQ(r[3].exitCode, 1);
    EXPECT_EQ(testutil::readFile(log),
              QByteArray("link|set|dev|-x|down|\nlink|set|eth0|down|\nlink|set|eth1|down|\nlink|set|wlan0|down|\n"));
}

TEST_F(NetDownTest, NothingUpRunsNothing)
{
    add({"eth0", "1", "0x1002", false});
    EXPECT_TRUE(takeInterfacesDown().isEmpty());
    EXPECT_FALSE(QFile::exists(log));
}

}  // namespace
