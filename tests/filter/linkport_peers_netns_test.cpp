// The agent's own peers and connections under cut-off, in a network
// namespace and a private mount namespace of the test's own (the program
// runs through tests/netns/netns-run.sh): there /etc/hosts, /etc/resolv.conf
// and /etc/nsswitch.conf are files of the test, bound over the host's, so
// that a broker written as a bare host name resolves through the test's own
// hosts file and a host name the hosts file lacks goes to a name server that
// never answers.
//
// What is real: the resolver of the C library, the firewall read back with
// "iptables -S", loopback connections of the test process, which plays the
// agent, and the socket table read by the socket-table source.
#include <gtest/gtest.h>

#include "linkport_print.h"
#include "loopsockets.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <vector>

#include "daemon/filter/linkfilter.h"
#include "daemon/frame/netmanager.h"
#include "share/common.h"
#include "testutil.h"

namespace {

const QStringList kPolicies = {"-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"};

// Names in the test's hosts file: the broker, and more names than one fill
// of the white list resolves.
QByteArray hostsFile()
{
    QByteArray hosts = "127.0.0.1 localhost\n127.0.0.9 kafkahost\n";
    for (int i = 1; i <= IpWhiteList::kMaxPeerNames + 1; ++i)
        hosts += "127.0.1." + QByteArray::number(i) + " peer" + QByteArray::number(i) + "\n";
    return hosts;
}

class Peers : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!qEnvironmentVariableIsSet("OVAK_NETNS_RUN"))
            return; // never bind files over the host's own
        etc = new QTemporaryDir;
        const QList<QPair<QString, QByteArray>> files = {
            {"hosts", hostsFile()},
            {"resolv.conf", "nameserver 127.0.0.53\noptions timeout:3 attempts:1\n"},
            {"nsswitch.conf", "hosts: files dns\n"},
        };
        for (const auto &f : files) {
            const QString path = etc->filePath(f.first);
            if (!testutil::writeFile(path, f.second) ||
                runCommand("mount", {"--bind", path, "/etc/" + f.first}, 10).exitCode != 0)
                return;
        }
        mounted = true;
    }
    static void TearDownTestSuite()
    {
        delete etc;
        etc = nullptr;
    }

    void SetUp() override
    {
        if (!mounted)
            GTEST_SKIP() << "runs only through tests/netns/netns-run.sh";
    }
    void TearDown() override
    {
        for (int fd : fds)
            ::close(fd);
    }

    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    static QStringList rules()
    {
        const CommandResult r = runCommand(QStringLiteral("iptables"), {QStringLiteral("-S")}, 30);
        EXPECT_EQ(r.exitCode, 0);
        return QString::fromLocal8Bit(r.stdOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static QTemporaryDir *etc;
    static bool mounted;
    std::vector<int> fds;
};
QTemporaryDir *Peers::etc = nullptr;
bool Peers::mounted = false;

// A broker list of bare host names and names with ports: each host resolves
// through the hosts file and is allowed on every port, so the agent's own
// connection to its broker is neither refused nor blocked. The agent's own
// connection to an address outside the list is reported, but gets no DROP
// rule (and no kill), and the log says so once while it lasts.
TEST_F(Peers, BareBrokerNamesAndOwnConnections)
{
    const int broker = keep(listenOn("127.0.0.9", 9092));
    const int other = keep(listenOn("127.0.0.3", 7000));
    ASSERT_GE(broker, 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(keep(connectFrom("127.0.0.1", "127.0.0.9", 9092)), 0);
    ASSERT_GE(keep(::accept(broker, nullptr, nullptr)), 0);
    const int own = connectFrom("127.0.0.1", "127.0.0.3", 7000);
    ASSERT_GE(own, 0);
    const quint16 ownPort = localPort(own);
    const int ownPeer = ::accept(other, nullptr, nullptr);
    ASSERT_GE(ownPeer, 0);

    // The platform controller's white-list steps.
    LinkFilter f;
    f.clear();
    f.setcutoff(true);
    f.addRules(QStringLiteral("tcp,10.0.0.1,22"));
    f.addIpList(QStringLiteral("kafkahost,kafkahost:9093,127.0.0.8:9092"));
    EXPECT_TRUE(f.apply());
    EXPECT_TRUE(f.whiteList.allows(QStringLiteral("tcp"), QStringLiteral("127.0.0.9"), 9092));
    const QStringList expected = kPolicies + QStringList{
                                       "-A INPUT -s 10.0.0.1/32 -p tcp -m tcp --dport 22 -j ACCEPT",
                                       "-A INPUT -s 127.0.0.8/32 -p tcp -m tcp -j ACCEPT",
                                       "-A INPUT -s 127.0.0.9/32 -p tcp -m tcp -j ACCEPT",
                                       "-A INPUT -s 127.0.0.8/32 -p udp -m udp -j ACCEPT",
                                       "-A INPUT -s 127.0.0.9/32 -p udp -m udp -j ACCEPT",
                                       "-A OUTPUT -d 10.0.0.1/32 -p tcp -m tcp --dport 22 -j ACCEPT",
                                       "-A OUTPUT -d 127.0.0.8/32 -p tcp -m tcp -j ACCEPT",
                                       "-A OUTPUT -d 127.0.0.9/32 -p tcp -m tcp -j ACCEPT",
                                       "-A OUTPUT -d 127.0.0.8/32 -p udp -m udp -j ACCEPT",
                                       "-A OUTPUT -d 127.0.0.9/32 -p udp -m udp -j ACCEPT",
                                   };
    EXPECT_EQ(rules(), expected);
    const QStringList installed = rules();

    NetManager net;
    for (int pass = 0; pass < 2; ++pass) {
        QList<LinkInfo> table = net.pollConnections();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(f.filter(&table));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string spared = "tcp 127.0.0.1 " + std::to_string(ownPort) +
                                   " 127.0.0.3 7000: the agent's own connection, not cut off";
        EXPECT_EQ(out.find(spared) != std::string::npos, pass == 0) << out;
        EXPECT_EQ(rules(), installed) << "pass " << pass;
    }
    const QList<QByteArray> records = f.fetch();
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records.first().endsWith(" SVR 5 25 127.0.0.1 " + QByteArray::number(ownPort) +
                                         " 127.0.0.3 7000"))
        << records.first().constData();
    EXPECT_EQ(f.spared.size(), 1);

    // Gone: forgotten.
    ::close(own);
    ::close(ownPeer);
    QList<LinkInfo> table = net.pollConnections();
    f.filter(&table);
    EXPECT_TRUE(f.spared.isEmpty());
}

// A name the hosts file lacks goes to a name server that never answers: the
// look-up ends at the white list's time limit, is logged, and the names
// after it are still resolved; each fill resolves only so many names.
TEST_F(Peers, ResolverTimeLimitAndNameBound)
{
    const int silent = keep(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in ns = endpoint("127.0.0.53", 53);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr *>(&ns), sizeof ns), 0);

    IpWhiteList w;
    w.setResolveTimeout(500);
    testing::internal::CaptureStdout();
    QElapsedTimer t;
    t.start();
    w.addIpList(QStringLiteral("slowhost.example:9092,kafkahost"));
    const qint64 ms = t.elapsed();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(ms, 2500);
    EXPECT_NE(out.find("peer 'slowhost.example:9092': no answer from the resolver within 500 ms"), std::string::npos)
        << out;
    EXPECT_TRUE(w.allows(QStringLiteral("udp"), QStringLiteral("127.0.0.9"), 1));

    QStringList names;
    for (int i = 1; i <= IpWhiteList::kMaxPeerNames + 1; ++i)
        names << QStringLiteral("peer%1:9092").arg(i);
    w.clear();
    testing::internal::CaptureStdout();
    w.addIpList(names.join(QLatin1Char(',')));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.rules.size(), 2 * IpWhiteList::kMaxPeerNames);
    EXPECT_NE(out.find(QStringLiteral("peer 'peer%1:9092': more than %2 host names")
                           .arg(IpWhiteList::kMaxPeerNames + 1)
                           .arg(IpWhiteList::kMaxPeerNames)
                           .toStdString()),
              std::string::npos)
        << out;

    // (Last: the look-ups left hanging here hold their threads a while.)
    // The look-ups of one fill share the limit: five silent names hold the
    // reload up about as long as one, not five times as long.
    w.clear();
    w.setResolveTimeout(1500);
    testing::internal::CaptureStdout();
    t.restart();
    w.addIpList(QStringLiteral("slow1.example,slow2.example,slow3.example,slow4.example,slow5.example"));
    const qint64 five = t.elapsed();
    testing::internal::GetCapturedStdout();
    EXPECT_LT(five, 3500);
}

} // namespace
