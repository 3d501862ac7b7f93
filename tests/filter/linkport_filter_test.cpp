// The connection filter with cut-off off and the listening-port filter, on
// socket tables made by the test: which sockets are refused and by which
// port, the records and when they repeat, the period of the port check on an
// injected clock, and the socket-owner test against a procfs tree made by
// the test. A recording iptables first on PATH proves that nothing here
// touches the firewall.
#include <gtest/gtest.h>

#include "linkport_print.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <unistd.h>

#include "daemon/filter/linkfilter.h"
#include "daemon/filter/portfilter.h"
#include "daemon/session/sessionpaths.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

LinkInfo link(const char *proto, const char *local, quint16 localPort, const char *foreign, quint16 foreignPort,
              const char *state = "ESTABLISHED", const char *pid = "4321")
{
    LinkInfo l;
    l.pid = QLatin1String(pid);
    l.program = QStringLiteral("prog");
    l.proto = QLatin1String(proto);
    l.localAddr = QLatin1String(local);
    l.localPort = localPort;
    l.foreignAddr = QLatin1String(foreign);
    l.foreignPort = foreignPort;
    l.state = QLatin1String(state);
    return l;
}

// Record texts with the time stamp cut out: "<1> HOST SVR 5 25 ...".
QStringList records(Filter &f)
{
    static const QRegularExpression time(QStringLiteral("^(<\\d>) \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    QStringList out;
    for (const QByteArray &r : f.fetch()) {
        QString t = QString::fromLocal8Bit(r);
        const auto m = time.match(t);
        if (m.hasMatch())
            t.replace(0, m.capturedLength(), m.captured(1) + QLatin1Char(' '));
        else
            t.prepend(QStringLiteral("BAD HEADER: "));
        out << t;
    }
    return out;
}

// A configuration, a fixed host name and a recording iptables first on PATH.
class FilterFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        useMode(0);
        setHostNameSource([] { return QStringLiteral("node1"); });

        const QString bin = dir.filePath(QStringLiteral("bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        iptablesLog = dir.filePath(QStringLiteral("iptables.log"));
        const QString fake = bin + QStringLiteral("/iptables");
        ASSERT_TRUE(testutil::writeFile(fake, QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexit 1\n")
                                                  .arg(iptablesLog)
                                                  .toUtf8()));
        ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        oldPath = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ':' + oldPath);
    }
    void TearDown() override
    {
        qputenv("PATH", oldPath);
        Setting::releaseInstance();
        setHostNameSource(HostNameSource());
        sessionpaths::setProcRoot(QString());
    }
    void useMode(int mode)
    {
        const QString cfg = dir.filePath(QStringLiteral("OvakCfg.ini"));
        ASSERT_TRUE(testutil::writeFile(cfg, QStringLiteral("[General]\nmode=%1\nlocal_addr=10.1.2.3\n").arg(mode).toUtf8()));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(cfg);
        ASSERT_TRUE(Setting::getInstance()->reload());
    }
    bool iptablesRan() const { return QFile::exists(iptablesLog); }

    QTemporaryDir dir;
    QString iptablesLog;
    QByteArray oldPath;
};

using LinkFilterTable = FilterFixture;

TEST_F(LinkFilterTable, ConnectionTexts)
{
    // Lower port is the destination; equal ports count as outgoing.
    EXPECT_EQ(LinkFilter::connectionText(link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234)),
              QStringLiteral("10.0.0.9 51234 10.0.0.1 22"));
    EXPECT_EQ(LinkFilter::connectionText(link("tcp", "10.0.0.1", 40000, "10.0.0.9", 443)),
              QStringLiteral("10.0.0.1 40000 10.0.0.9 443"));
    EXPECT_EQ(LinkFilter::connectionText(link("udp", "10.0.0.1", 500, "10.0.0.9", 500)),
              QStringLiteral("10.0.0.1 500 10.0.0.9 500"));
    EXPECT_TRUE(LinkFilter::isIncoming(link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234)));
    EXPECT_FALSE(LinkFilter::isIncoming(link("udp", "10.0.0.1", 500, "10.0.0.9", 500)));
    LinkFilter f;
    EXPECT_EQ(f.interval(), 10u);
    EXPECT_FALSE(f.cutoff());
}

// Which sockets are refused, and the record of each, under both modes.
TEST_F(LinkFilterTable, RefusedConnections)
{
    LinkFilter f;
    f.addRules(QStringLiteral("tcp,10.0.0.9,443\ntcp,10.0.0.8,22"));
    EXPECT_FALSE(f.filter(nullptr));

    const QList<LinkInfo> allowed = {
        link("tcp", "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN"),
        link("udp", "0.0.0.0", 68, "0.0.0.0", 0, ""),
        link("tcp", "127.0.0.1", 5000, "127.0.0.1", 40000),
        link("tcp", "10.0.0.1", 22, "10.0.0.8", 51234),   // incoming to an allowed service
        link("tcp", "10.0.0.1", 40000, "10.0.0.9", 443),  // outgoing to an allowed server
        link("tcp", "10.0.0.1", 40001, "10.0.0.9", 443),  // another client of it
    };
    QList<LinkInfo> table = allowed;
    EXPECT_FALSE(f.filter(&table));
    EXPECT_TRUE(records(f).isEmpty());

    table << link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234)   // incoming: checked by 22
          << link("tcp", "10.0.0.1", 443, "10.0.0.8", 50000)  // incoming to 443 from a host allowed on 22 only
          << link("tcp", "10.0.0.1", 50001, "10.0.0.8", 443)  // outgoing: checked by 443
          << link("udp", "10.0.0.1", 53, "127.0.0.2", 53);    // equal ports: outgoing by 53
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f), (QStringList{"<1> 10.1.2.3#node1 SVR 5 25 10.0.0.9 51234 10.0.0.1 22",
                                       "<1> 10.1.2.3#node1 SVR 5 25 10.0.0.8 50000 10.0.0.1 443",
                                       "<1> 10.1.2.3#node1 SVR 5 25 10.0.0.1 50001 10.0.0.8 443",
                                       "<1> 10.1.2.3#node1 SVR 5 25 10.0.0.1 53 127.0.0.2 53"}));

    // The device mode names the protocol after the header; read per record.
    useMode(1);
    table = {link("udp", "10.0.0.1", 40000, "10.0.0.7", 53)};
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f), QStringList{"<1> node1 SVR 5 25 udp 10.0.0.1 40000 10.0.0.7 53"});

    // No configuration at all: the address form, no protocol.
    Setting::releaseInstance();
    table = {link("tcp", "10.0.0.1", 40000, "10.0.0.6", 80)};
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f), QStringList{"<1> #node1 SVR 5 25 10.0.0.1 40000 10.0.0.6 80"});
    EXPECT_FALSE(iptablesRan());
}

// Reported once while it lasts, again after a pass without it.
TEST_F(LinkFilterTable, ReportedOnceWhileItLasts)
{
    LinkFilter f;
    const LinkInfo refused = link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234);
    const LinkInfo other = link("tcp", "10.0.0.1", 22, "10.0.0.5", 51000);
    const QString text = QStringLiteral("<1> 10.1.2.3#node1 SVR 5 25 10.0.0.9 51234 10.0.0.1 22");

    struct Pass
    {
        QList<LinkInfo> table;
        bool result;
        QStringList records;
    };
    const QList<Pass> passes = {
        {{refused}, true, {text}},
        {{refused}, true, {}},
        {{other, refused}, true, {"<1> 10.1.2.3#node1 SVR 5 25 10.0.0.5 51000 10.0.0.1 22"}},
        {{}, false, {}},
        {{refused}, true, {text}},
        // TCP and UDP with the same ends share one text: one record.
        {{link("udp", "10.0.0.1", 5000, "10.0.0.4", 6000), link("tcp", "10.0.0.1", 5000, "10.0.0.4", 6000)},
         true,
         {"<1> 10.1.2.3#node1 SVR 5 25 10.0.0.4 6000 10.0.0.1 5000"}},
    };
    int n = 0;
    for (Pass p : passes) {
        EXPECT_EQ(f.filter(&p.table), p.result) << "pass " << n;
        EXPECT_EQ(records(f), p.records) << "pass " << n;
        ++n;
    }
    EXPECT_FALSE(iptablesRan());
}

// A refusal that the white list's repeat window would hold back stays a
// refusal for the filter: not reported anew, not let through.
TEST_F(LinkFilterTable, HeldBackRefusalStaysRefused)
{
    qint64 now = 5000;
    LinkFilter f;
    f.whiteList.setClock([&] { return now; });
    QList<LinkInfo> table = {link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234)};
    EXPECT_FALSE(f.whiteList.check(QStringLiteral("tcp"), QStringLiteral("10.0.0.9"), 22)); // stamped at 5000
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f).size(), 1);
    for (now = 5001; now <= 5004; ++now) {
        // The window holds the refusal back...
        EXPECT_TRUE(f.whiteList.check(QStringLiteral("tcp"), QStringLiteral("10.0.0.9"), 22)) << now;
        // ...the filter does not: still refused, not reported anew.
        EXPECT_TRUE(f.filter(&table)) << now;
        EXPECT_TRUE(records(f).isEmpty()) << now;
    }
    EXPECT_TRUE(f.reported.contains(QStringLiteral("10.0.0.9 51234 10.0.0.1 22")));
}

// The rules of a reload: clear keeps the reported set and the refusal times.
TEST_F(LinkFilterTable, ReloadKeepsReportedSet)
{
    LinkFilter f;
    f.addRules(QStringLiteral("tcp,10.0.0.9,80"));
    f.whiteList.lastAlarm.insert(QStringLiteral("tcp-0"), 1);
    QList<LinkInfo> table = {link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234)};
    EXPECT_TRUE(f.filter(&table));
    records(f);
    // clear() would flush the firewall: the reload is played by hand here.
    f.whiteList.rules.clear();
    f.addRules(QStringLiteral("tcp,10.0.0.9,81"));
    EXPECT_TRUE(f.filter(&table));
    EXPECT_TRUE(records(f).isEmpty());
    EXPECT_TRUE(f.whiteList.lastAlarm.contains(QStringLiteral("tcp-0")));
    // apply() with cut-off off runs nothing.
    f.apply();
    EXPECT_FALSE(iptablesRan());
}

// Socket inodes from the namespace's tables and the owner's descriptors, in
// a procfs tree made by the test.
TEST_F(LinkFilterTable, SocketOwner)
{
    const QString proc = dir.filePath(QStringLiteral("proc"));
    ASSERT_TRUE(QDir().mkpath(proc + QStringLiteral("/thread-self/net")));
    ASSERT_TRUE(QDir().mkpath(proc + QStringLiteral("/700/fd")));
    ASSERT_TRUE(QDir().mkpath(proc + QStringLiteral("/701/fd")));
    const char *header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // 10.0.0.1:22 <- 10.0.0.9:51234 (0100000A:0016, 0900000A:C822), twice
    // (a closing twin without inode), plus an unrelated row.
    const QByteArray tcp = QByteArray(header) +
        "   0: 0100000A:0016 0900000A:C822 01 00000000:00000000 00:00000000 00000000     0        0 91234 1 0 20 4 30 10 -1\n"
        "   1: 0100000A:0016 0900000A:C822 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
        "   2: 0100000A:0016 0800000A:C822 01 00000000:00000000 00:00000000 00000000     0        0 91235 1 0 20 4 30 10 -1\n"
        "garbage line\n";
    ASSERT_TRUE(testutil::writeFile(proc + QStringLiteral("/thread-self/net/tcp"), tcp));
    ASSERT_TRUE(testutil::writeFile(proc + QStringLiteral("/thread-self/net/udp"),
                                    QByteArray(header) +
                                        "  10: 0100000A:0035 0900000A:0035 01 00000000:00000000 00:00000000 00000000     0        0 81000 2 0\n"));
    ASSERT_EQ(::symlink("socket:[91234]", (proc + QStringLiteral("/700/fd/3")).toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("/dev/null", (proc + QStringLiteral("/700/fd/0")).toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("socket:[91235]", (proc + QStringLiteral("/701/fd/4")).toUtf8().constData()), 0);
    sessionpaths::setProcRoot(proc);

    const LinkInfo l = link("tcp", "10.0.0.1", 22, "10.0.0.9", 51234);
    EXPECT_EQ(LinkFilter::socketInodes(l), QStringList{"91234"});
    EXPECT_TRUE(LinkFilter::holdsSocket(700, LinkFilter::socketInodes(l)));
    EXPECT_FALSE(LinkFilter::holdsSocket(701, LinkFilter::socketInodes(l)));
    EXPECT_FALSE(LinkFilter::holdsSocket(702, LinkFilter::socketInodes(l)));
    EXPECT_FALSE(LinkFilter::holdsSocket(700, {}));
    EXPECT_EQ(LinkFilter::socketInodes(link("udp", "10.0.0.1", 53, "10.0.0.9", 53)), QStringList{"81000"});
    EXPECT_TRUE(LinkFilter::socketInodes(link("udp", "10.0.0.1", 22, "10.0.0.9", 51234)).isEmpty());
    EXPECT_TRUE(LinkFilter::socketInodes(link("tcp", "10.0.0.1", 22, "10.0.0.9", 51235)).isEmpty());
}

// ---- PortFilter ------------------------------------------------------------

using PortFilterTable = FilterFixture;

TEST_F(PortFilterTable, PortLists)
{
    PortFilter f(3);
    f.setPortWhiteList(QStringLiteral("22,ssh\n8000-8002,web\n22\n22,\n,x\nabc,x\n80-abc,x\n90-80,x\n70000,a\n"
                                      "1-4294967295,a\n-5,a\n53,dns"));
    const QSet<int> expected{22, 8000, 8001, 8002, 53};
    EXPECT_EQ(f.allowTcp, expected);
    EXPECT_EQ(f.allowUdp, expected);
    // Added to, never emptied by a list; clear empties both.
    f.setPortWhiteList(QStringLiteral("0,zero"));
    EXPECT_TRUE(f.allowTcp.contains(0));
    f.clear();
    EXPECT_TRUE(f.allowTcp.isEmpty());
    EXPECT_TRUE(f.allowUdp.isEmpty());
    f.setPortWhiteList(QStringLiteral("0-65535,all"));
    EXPECT_EQ(f.allowTcp.size(), 65536);
}

TEST_F(PortFilterTable, PeriodOnInjectedClock)
{
    qint64 now = 1000;
    PortFilter f(3);
    f.setClock([&] { return now; });
    QList<LinkInfo> table = {link("tcp", "0.0.0.0", 8080, "0.0.0.0", 0, "LISTEN")};

    EXPECT_FALSE(f.filter(nullptr)); // first call runs, finds no list
    EXPECT_EQ(f.lastCheck, 1000);
    now = 1002;
    EXPECT_FALSE(f.filter(&table)); // within the period: the list is not read
    EXPECT_TRUE(records(f).isEmpty());
    EXPECT_EQ(f.lastCheck, 1000);
    now = 1003;
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f), QStringList{"<4> node1 SVR 5 27 tcp 8080"});
    EXPECT_EQ(f.lastCheck, 1003);
    // A clock set back lets the pass run and restarts the period.
    now = 900;
    table = {link("udp", "0.0.0.0", 5353, "0.0.0.0", 0, "")};
    EXPECT_TRUE(f.filter(&table));
    EXPECT_EQ(records(f), QStringList{"<4> node1 SVR 5 27 udp 5353"});
    EXPECT_EQ(f.lastCheck, 900);
}

TEST_F(PortFilterTable, ReportedOnceWhileOpen)
{
    qint64 now = 0;
    PortFilter f(3);
    f.setClock([&] { return now; });
    f.setPortWhiteList(QStringLiteral("22,ssh\n53,dns"));
    useMode(1); // the host name alone in every mode

    struct Pass
    {
        QList<LinkInfo> table;
        bool result;
        QStringList records;
    };
    const LinkInfo ssh = link("tcp", "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN");
    const LinkInfo web = link("tcp", "0.0.0.0", 8080, "0.0.0.0", 0, "LISTEN");
    const LinkInfo web2 = link("tcp", "127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN");
    const QList<Pass> passes = {
        {{ssh}, false, {}},
        {{ssh, web, web2}, true, {"<4> node1 SVR 5 27 tcp 8080"}},
        {{web}, false, {}},
        {{ssh}, false, {}},
        {{web}, true, {"<4> node1 SVR 5 27 tcp 8080"}},
        // Not listening: ignored. UDP whatever its state; 53 allowed for both.
        {{link("tcp", "10.0.0.1", 8081, "10.0.0.9", 443), link("udp", "0.0.0.0", 5353, "0.0.0.0", 0, ""),
          link("udp", "10.0.0.1", 5354, "10.0.0.9", 53, "ESTABLISHED"), link("udp", "0.0.0.0", 53, "0.0.0.0", 0, ""),
          link("tcp", "0.0.0.0", 53, "0.0.0.0", 0, "LISTEN")},
         true,
         {"<4> node1 SVR 5 27 udp 5353", "<4> node1 SVR 5 27 udp 5354"}},
        // The same port number over the other protocol is its own report.
        {{link("tcp", "0.0.0.0", 5353, "0.0.0.0", 0, "LISTEN"), link("udp", "0.0.0.0", 5353, "0.0.0.0", 0, "")},
         true,
         {"<4> node1 SVR 5 27 tcp 5353"}},
    };
    int n = 0;
    for (Pass p : passes) {
        now += 3;
        EXPECT_EQ(f.filter(&p.table), p.result) << "pass " << n;
        EXPECT_EQ(records(f), p.records) << "pass " << n;
        ++n;
    }
    // Reported sets survive clear (a reload).
    f.clear();
    EXPECT_TRUE(f.reportedUdp.contains(5353));
    EXPECT_TRUE(f.reportedTcp.contains(5353));
}

} // namespace
