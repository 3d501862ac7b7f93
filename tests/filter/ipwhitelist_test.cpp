// The IP white list: adding and folding port ranges, reading rule texts and
// address lists (peers written "host:port" included), the verdict with its
// repeat window on an injected clock, and the text forms.
#include <gtest/gtest.h>

#include "linkport_print.h"

#include <QElapsedTimer>

#include "daemon/filter/ipwhitelist.h"

namespace {

QString rangesOf(const IpRule &r)
{
    QStringList out;
    for (const PortRange &p : r.ports)
        out << QStringLiteral("%1-%2").arg(p.from).arg(p.to);
    return out.join(QLatin1Char(','));
}

struct AddCase
{
    const char *what;
    QList<PortRange> start;
    PortRange add; // added by addPort(from, to)
    const char *result;
};

TEST(IpRule, AddPort)
{
    const AddCase cases[] = {
        {"into empty", {}, {22, 0}, "22-22"},
        {"range into empty", {}, {1000, 2000}, "1000-2000"},
        {"reversed refused", {{22, 22}}, {2000, 1000}, "22-22"},
        {"reversed into empty refused", {}, {2000, 1000}, ""},
        {"0/0 is every port", {{22, 22}, {80, 80}}, {0, 0}, "0-65535"},
        {"same port twice repeats", {{22, 22}}, {22, 22}, "22-22,22-22"},
        {"apart appended", {{22, 22}}, {80, 0}, "22-22,80-80"},
        {"touching stays apart", {{1, 5}}, {6, 10}, "1-5,6-10"},
        {"overlap widens end", {{20, 30}}, {25, 40}, "20-40"},
        {"overlap widens start", {{25, 40}}, {20, 30}, "20-40"},
        {"inside a stored range", {{10, 40}}, {20, 30}, "10-40"},
        {"covers a stored range", {{20, 30}}, {10, 40}, "10-40"},
        {"joins two stored ranges", {{10, 20}, {30, 40}}, {15, 35}, "10-40"},
        {"covers two stored ranges", {{10, 20}, {30, 40}}, {5, 50}, "5-50"},
        {"walk stops at the first range apart", {{1, 5}, {30, 40}}, {32, 35}, "1-5,30-40,32-35"},
        {"same start, wider", {{20, 30}}, {20, 40}, "20-40"},
        {"shares the last port: repeated", {{65000, 65535}}, {65535, 0}, "65000-65535,65535-65535"},
        {"shares the first port: repeated", {{100, 200}}, {100, 150}, "100-200,100-150"},
    };
    for (const AddCase &c : cases) {
        IpRule r;
        r.ports = c.start;
        r.addPort(c.add.from, c.add.to);
        EXPECT_EQ(rangesOf(r), QLatin1String(c.result)) << c.what;
    }
}

TEST(IpRule, MergeAndContains)
{
    IpRule r;
    r.ports = {{10, 35}, {30, 40}, {50, 60}, {55, 58}, {5, 8}};
    r.mergePorts();
    EXPECT_EQ(rangesOf(r), QStringLiteral("10-40,50-60,5-8"));
    // One fold, in list order: a range met before the one that joins it stays.
    r.ports = {{30, 40}, {10, 20}, {15, 35}};
    r.mergePorts();
    EXPECT_EQ(rangesOf(r), QStringLiteral("15-40,10-20"));

    IpRule every(QStringLiteral("tcp"), QStringLiteral("10.0.0.1"), 0, 65535);
    EXPECT_TRUE(every.containsPort(0));
    EXPECT_TRUE(every.containsPort(65535));
    IpRule none;
    EXPECT_TRUE(none.containsPort(1234)); // no ranges: every port
    IpRule two(QStringLiteral("tcp"), QStringLiteral("10.0.0.1"), 22, 0);
    two.addPort(8000, 8080);
    EXPECT_TRUE(two.containsPort(22));
    EXPECT_TRUE(two.containsPort(8000));
    EXPECT_TRUE(two.containsPort(8080));
    EXPECT_FALSE(two.containsPort(23));
    EXPECT_FALSE(two.containsPort(8081));
    EXPECT_EQ(two.toString(), QStringLiteral("tcp - 10.0.0.1: (22:22,8000:8080)"));
    IpRule empty(QStringLiteral("udp"), QStringLiteral("10.0.0.2"), 9, 3);
    EXPECT_EQ(empty.toString(), QStringLiteral("udp - 10.0.0.2: ()"));
}

// Rule text to rules: key and ranges of every rule, in key order.
QStringList describe(const IpWhiteList &w)
{
    QStringList out;
    for (auto it = w.rules.constBegin(); it != w.rules.constEnd(); ++it)
        out << it.key() + QLatin1Char('=') + rangesOf(it.value());
    return out;
}

struct RulesCase
{
    const char *what;
    const char *text;
    QStringList rules;
};

TEST(IpWhiteList, AddRules)
{
    const RulesCase cases[] = {
        {"range of three", "tcp,192.168.1.10-192.168.1.12,22",
         {"tcp-192.168.1.10=22-22", "tcp-192.168.1.11=22-22", "tcp-192.168.1.12=22-22"}},
        {"equal ends", "tcp,10.0.0.5-10.0.0.5,80", {"tcp-10.0.0.5=80-80"}},
        {"reversed addresses", "tcp,10.0.0.9-10.0.0.5,80", {}},
        {"wildcard", "tcp,0,443", {"tcp-0=443-443"}},
        {"not rule lines", "TCP,10.0.0.1,22\nicmp,10.0.0.1,0\ntcp,10.0.0.1\n tcp,10.0.0.1,22\ntcp, 10.0.0.1,22", {}},
        {"newer range first", "tcp,10.0.0.1,22\ntcp,10.0.0.1,80", {"tcp-10.0.0.1=80-80,22-22"}},
        {"overlapping lines join", "tcp,10.0.0.1,20-30\ntcp,10.0.0.1,25-40", {"tcp-10.0.0.1=20-40"}},
        {"empty port field", "udp,10.0.0.1,", {"udp-10.0.0.1=0-65535"}},
        {"0-0", "udp,10.0.0.1,0-0", {"udp-10.0.0.1=0-65535"}},
        {"22-0", "tcp,10.0.0.1,22-0", {"tcp-10.0.0.1=22-22"}},
        // Never every port from a port field that is not one:
        {"reversed ports skipped", "tcp,10.0.0.1,2000-1000", {}},
        {"reversed ports leave others", "tcp,10.0.0.1,22\ntcp,10.0.0.1,2000-1000", {"tcp-10.0.0.1=22-22"}},
        {"unreadable port skipped", "tcp,10.0.0.1,ssh\ntcp,10.0.0.1,99999", {}},
        {"empty lines and carriage-free", "\n\ntcp,10.0.0.1,22\n\n", {"tcp-10.0.0.1=22-22"}},
        {"both protocols", "udp,10.0.0.1,53\ntcp,10.0.0.1,53", {"tcp-10.0.0.1=53-53", "udp-10.0.0.1=53-53"}},
    };
    for (const RulesCase &c : cases) {
        IpWhiteList w;
        w.addRules(QString::fromUtf8(c.text));
        EXPECT_EQ(describe(w), c.rules) << c.what;
    }
}

// A range that would loop past 255.255.255.255 or expand into millions of
// rules is skipped at once; the widest accepted one is expanded once.
TEST(IpWhiteList, BoundedRanges)
{
    QElapsedTimer t;
    t.start();
    IpWhiteList w;
    w.addRules(QStringLiteral("tcp,255.255.255.250-255.255.255.255,22\n"
                              "tcp,0.0.0.0-255.255.255.254,22\n"
                              "tcp,10.0.0.0-10.16.0.0,22\n"
                              "udp,10.0.0.0-10.0.255.255,53"));
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(w.rules.size(), 65536);
    EXPECT_TRUE(w.rules.contains(QStringLiteral("udp-10.0.255.255")));
    EXPECT_FALSE(w.rules.contains(QStringLiteral("tcp-255.255.255.255")));
    EXPECT_FALSE(w.rules.contains(QStringLiteral("tcp-10.0.0.1")));
}

// One bound over the whole list, whatever the number of lines: the lines up
// to 65,536 addresses are kept and every later one is skipped with a log
// line, also one that would still fit, so a list of widest ranges costs what
// one of them costs. (The daemon's own test runs 2,000 of them.)
TEST(IpWhiteList, WholeListBounded)
{
    const QString text = QStringLiteral("tcp,10.0.0.0-10.0.255.255,1\n"
                                        "tcp,10.1.0.0-10.1.255.255,1\n"
                                        "tcp,10.2.0.0-10.2.255.255,1\n"
                                        "udp,10.9.9.9,53");
    testing::internal::CaptureStdout();
    IpWhiteList w;
    w.addRules(text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.rules.size(), 65536);
    EXPECT_TRUE(w.rules.contains(QStringLiteral("tcp-10.0.255.255")));
    EXPECT_FALSE(w.rules.contains(QStringLiteral("tcp-10.1.0.0")));
    EXPECT_FALSE(w.rules.contains(QStringLiteral("udp-10.9.9.9")));
    EXPECT_NE(out.find("white-list line 2 'tcp,10.1.0.0-10.1.255.255,1' skipped: 65536 addresses, 65536 named by the "
                       "lines before it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("white-list line 3 'tcp,10.2.0.0-10.2.255.255,1' skipped"), std::string::npos);
    EXPECT_NE(out.find("white-list line 4 'udp,10.9.9.9,53' skipped: 1 addresses"), std::string::npos);
    EXPECT_NE(out.find("white list: 3 lines past the bound of 65536 addresses skipped, 65536 addresses kept"),
              std::string::npos);

    // The peers the controller adds do not count against it.
    w.addIpList(QStringLiteral("192.0.2.7"));
    EXPECT_EQ(w.rules.size(), 65538);
}

TEST(IpWhiteList, FreeFunctions)
{
    EXPECT_EQ(expandIpRange(QStringLiteral("10.0.0.1-10.0.0.3")),
              (QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_TRUE(expandIpRange(QStringLiteral("10.0.0.3-10.0.0.1")).isEmpty());
    EXPECT_TRUE(expandIpRange(QStringLiteral("host")).isEmpty());

    quint16 from = 7, to = 7;
    EXPECT_TRUE(parsePortRange(QStringLiteral("1000-2000"), from, to));
    EXPECT_EQ(from, 1000);
    EXPECT_EQ(to, 2000);
    EXPECT_TRUE(parsePortRange(QStringLiteral("22"), from, to));
    EXPECT_EQ(from, 22);
    EXPECT_EQ(to, 0);
    EXPECT_FALSE(parsePortRange(QStringLiteral("2000-1000"), from, to));
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 0);

    const QList<IpRule> rules = parseRules(QStringLiteral("tcp,10.0.0.2-10.0.0.1,22\nudp,10.0.0.1,53\ntcp,0,443"));
    ASSERT_EQ(rules.size(), 2);
    EXPECT_EQ(rules.at(0).toString(), QStringLiteral("udp - 10.0.0.1: (53:53)"));
    EXPECT_EQ(rules.at(1).toString(), QStringLiteral("tcp - 0: (443:443)"));
}

TEST(IpWhiteList, AddressLists)
{
    IpWhiteList w;
    w.addIpList(QStringLiteral("10.0.0.1,10.0.0.2\n10.0.0.3"));
    EXPECT_EQ(describe(w), (QStringList{"tcp-10.0.0.1=0-65535", "tcp-10.0.0.2=0-65535", "tcp-10.0.0.3=0-65535",
                                        "udp-10.0.0.1=0-65535", "udp-10.0.0.2=0-65535", "udp-10.0.0.3=0-65535"}));

    IpWhiteList none;
    none.addIpList(QStringLiteral("10.0.0.1-10.0.0.3\n 10.0.0.4\n10.0.0.5/24\n,\n:9092\n10.0.0.6:0\nhost name\n"));
    EXPECT_TRUE(none.rules.isEmpty());

    // The agent's own peers, written with or without their port: their host
    // is allowed on every port, a host name through its addresses.
    IpWhiteList peers;
    peers.addIpList(QStringLiteral("192.0.2.7:9092,192.0.2.8:9093\nlocalhost\n0:9092\n192.0.2.9:x\n192.0.2.10:70000"));
    EXPECT_EQ(describe(peers), (QStringList{"tcp-127.0.0.1=0-65535", "tcp-192.0.2.7=0-65535", "tcp-192.0.2.8=0-65535",
                                            "udp-127.0.0.1=0-65535", "udp-192.0.2.7=0-65535", "udp-192.0.2.8=0-65535"}));
    EXPECT_TRUE(peers.allows(QStringLiteral("tcp"), QStringLiteral("192.0.2.7"), 9092));

    // Bounded however long the list: at most so many peer addresses until
    // the list is cleared.
    QStringList many;
    for (int i = 0; i < IpWhiteList::kMaxPeerAddresses + 10; ++i)
        many << QStringLiteral("10.9.%1.%2").arg(i / 256).arg(i % 256);
    IpWhiteList bounded;
    bounded.addIpList(many.join(QLatin1Char(',')));
    EXPECT_EQ(bounded.rules.size(), 2 * IpWhiteList::kMaxPeerAddresses);
    bounded.clear();
    EXPECT_TRUE(bounded.rules.isEmpty());
    bounded.addIpList(QStringLiteral("10.0.0.1"));
    EXPECT_EQ(bounded.rules.size(), 2);

    // Lists after rules widen a rule to every port.
    IpWhiteList both;
    both.addRules(QStringLiteral("tcp,10.0.0.1,22"));
    both.addIpList(QStringLiteral("10.0.0.1"));
    EXPECT_EQ(both.rules.value(QStringLiteral("tcp-10.0.0.1")).toString(), QStringLiteral("tcp - 10.0.0.1: (0:65535)"));
}

// The verdict with the repeat window, second by second on an injected clock.
TEST(IpWhiteList, CheckHoldsBackRepeats)
{
    qint64 now = 1000000;
    IpWhiteList w;
    w.setClock([&] { return now; });
    w.addRules(QStringLiteral("tcp,10.0.0.1,22\ntcp,10.0.0.2,22"));

    const QString tcp = QStringLiteral("tcp");
    struct Step
    {
        qint64 at;
        const char *ip;
        quint16 port;
        bool result;
    };
    const Step steps[] = {
        {0, "10.9.9.9", 22, false}, // no rule, no wildcard: refused, wildcard key stamped
        {0, "10.9.9.9", 22, false}, // same second: refused again
        {1, "10.9.9.9", 22, true},  // held back
        {2, "10.8.8.8", 80, true},  // another address without a rule shares the stamp
        {4, "10.9.9.9", 22, true},
        {5, "10.9.9.9", 22, false}, // window over: refused and restamped
        {6, "10.9.9.9", 22, true},
        {6, "10.0.0.1", 22, true},  // allowed: nothing stamped
        {6, "10.0.0.1", 23, false}, // own rule decides alone, own key stamped
        {7, "10.0.0.1", 23, true},
        {7, "10.0.0.2", 23, false}, // another key: its own stamp
        {9, "10.0.0.1", 23, true},
        {11, "10.0.0.1", 23, false},
    };
    for (const Step &s : steps) {
        now = 1000000 + s.at;
        EXPECT_EQ(w.check(tcp, QLatin1String(s.ip), s.port), s.result) << "t+" << s.at << " " << s.ip << ":" << s.port;
    }
    EXPECT_EQ(w.lastAlarm.value(QStringLiteral("tcp-0")), 1000005);
    EXPECT_EQ(w.lastAlarm.value(QStringLiteral("tcp-10.0.0.1")), 1000011);
    EXPECT_EQ(w.lastAlarm.value(QStringLiteral("tcp-10.0.0.2")), 1000007);

    // The plain look-up has no window: a held-back refusal is still one.
    now = 1000012;
    EXPECT_TRUE(w.check(tcp, QStringLiteral("10.0.0.1"), 23));
    EXPECT_FALSE(w.allows(tcp, QStringLiteral("10.0.0.1"), 23));

    // A clock set back: no hold-back for a stamp in the future.
    now = 999000;
    EXPECT_FALSE(w.check(tcp, QStringLiteral("10.9.9.9"), 22));
}

TEST(IpWhiteList, WildcardAndExemptAddresses)
{
    qint64 now = 50;
    IpWhiteList w;
    w.setClock([&] { return now; });
    w.addRules(QStringLiteral("tcp,0,443\ntcp,10.0.0.1,22"));
    const QString tcp = QStringLiteral("tcp");
    EXPECT_TRUE(w.allows(tcp, QStringLiteral("10.5.5.5"), 443));
    EXPECT_FALSE(w.allows(tcp, QStringLiteral("10.5.5.5"), 80));
    EXPECT_FALSE(w.allows(tcp, QStringLiteral("10.0.0.1"), 443)); // own rule decides alone
    EXPECT_FALSE(w.allows(QStringLiteral("udp"), QStringLiteral("10.5.5.5"), 443));

    // Never refused and never stamped.
    for (const char *ip : {"0.0.0.0", "127.0.0.1", "not an address", "", "::1", "::"}) {
        EXPECT_TRUE(w.check(tcp, QLatin1String(ip), 9)) << ip;
        EXPECT_TRUE(w.allows(tcp, QLatin1String(ip), 9)) << ip;
    }
    EXPECT_TRUE(w.lastAlarm.isEmpty());
    // Other loopback addresses go through the rules.
    EXPECT_FALSE(w.check(tcp, QStringLiteral("127.0.0.2"), 9));
    EXPECT_FALSE(w.allows(tcp, QStringLiteral("::ffff:10.5.5.5"), 80));
}

TEST(IpWhiteList, AllRulesAndShow)
{
    IpWhiteList w;
    w.addRules(QStringLiteral("udp,0,53\ntcp,10.0.0.5,22\ntcp,10.0.0.5,8000-8080"));
    const QList<IpRule> all = w.allRules();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all.at(0).toString(), QStringLiteral("tcp - 10.0.0.5: (8000:8080,22:22)"));
    EXPECT_EQ(all.at(1).toString(), QStringLiteral("udp - 0: (53:53)"));

    testing::internal::CaptureStdout();
    w.show();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[D]["), std::string::npos);
    EXPECT_NE(out.find(", show] tcp-10.0.0.5 -> tcp - 10.0.0.5: (8000:8080,22:22)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", show] udp-0 -> udp - 0: (53:53)\n"), std::string::npos) << out;
}

} // namespace
