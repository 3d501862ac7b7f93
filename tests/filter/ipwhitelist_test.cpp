// The IP white list: adding and folding port ranges, reading rule texts and
// address lists (peers written "host:port" included), merging the lines of
// one address against a line-by-line reference, the verdict with its repeat
// window on an injected clock, and the text forms.
#include <gtest/gtest.h>

#include "linkport_print.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <functional>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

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

// The reference for merging: the rules merged one by one, each new rule
// taking the ranges already held under its key by IpRule::addPorts (its own
// range first), as lists were merged before the lines of one address were
// gathered. Cubic in the lines of one address: small lists only.
void mergeLineByLine(QMap<QString, IpRule> &rules, const QList<IpRule> &fresh)
{
    for (const IpRule &r : fresh) {
        const QString key = r.proto + QLatin1Char('-') + r.ip;
        auto it = rules.find(key);
        if (it == rules.end()) {
            rules.insert(key, r);
            continue;
        }
        IpRule merged = r;
        merged.addPorts(it->ports);
        *it = merged;
    }
}

// The peers' rules of a plain address list, as addIpList makes them.
QList<IpRule> peerRules(const QString &list)
{
    QList<IpRule> out;
    for (const QString &a : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        out << IpRule(QStringLiteral("tcp"), a, 0, 65535);
        out << IpRule(QStringLiteral("udp"), a, 0, 65535);
    }
    return out;
}

// Whether two rules allow the same ports, asked at every port where either
// answer can change (the first port of a range and the one after its last)
// and next to it, which settles the whole port space.
testing::AssertionResult sameAllowedPorts(const IpRule &a, const IpRule &b)
{
    std::set<int> probes{0, 65535};
    for (const IpRule *r : {&a, &b})
        for (const PortRange &p : r->ports)
            for (int q : {p.from - 1, int(p.from), int(p.to), p.to + 1})
                if (q >= 0 && q <= 65535)
                    probes.insert(q);
    for (int q : probes)
        if (a.containsPort(quint16(q)) != b.containsPort(quint16(q)))
            return testing::AssertionFailure()
                   << "port " << q << ": " << a.toString().toStdString() << " against " << b.toString().toStdString();
    return testing::AssertionSuccess();
}

// The same keys, and under each the same address, protocol and ports.
testing::AssertionResult sameRules(const QMap<QString, IpRule> &got, const QMap<QString, IpRule> &want)
{
    if (got.keys() != want.keys())
        return testing::AssertionFailure() << "keys " << got.keys().join(' ').toStdString() << " against "
                                           << want.keys().join(' ').toStdString();
    for (auto it = got.constBegin(); it != got.constEnd(); ++it) {
        const IpRule &w = want.value(it.key());
        if (it->ip != w.ip || it->proto != w.proto)
            return testing::AssertionFailure() << it.key().toStdString() << ": " << it->toString().toStdString();
        const testing::AssertionResult same = sameAllowedPorts(*it, w);
        if (!same)
            return same;
    }
    return testing::AssertionSuccess();
}

// A list folded once: every range runs upwards and no two share a port.
testing::AssertionResult foldedOnce(const IpRule &r)
{
    QList<PortRange> sorted = r.ports;
    std::sort(sorted.begin(), sorted.end(), [](const PortRange &a, const PortRange &b) { return a.from < b.from; });
    for (int i = 0; i < sorted.size(); ++i)
        if (sorted.at(i).to < sorted.at(i).from || (i > 0 && sorted.at(i).from <= sorted.at(i - 1).to))
            return testing::AssertionFailure() << r.toString().toStdString();
    return testing::AssertionSuccess();
}

struct MergeCase
{
    const char *what;
    const char *before; // read by an earlier addRules
    const char *text;
    const char *peers; // added by addIpList afterwards
    QStringList rules;
};

// The lines of one address folded once: the ranges of each rule as listed,
// and the ports each allows the same as when the lines were merged one by
// one (which kept repeats: 22 twice gave 22-22,22-22).
TEST(IpWhiteList, MergeMatchesLineByLine)
{
    const MergeCase cases[] = {
        {"same port twice", "", "tcp,10.0.0.1,22\ntcp,10.0.0.1,22", "", {"tcp-10.0.0.1=22-22"}},
        {"equal ranges", "", "tcp,10.0.0.1,20-30\ntcp,10.0.0.1,20-30", "", {"tcp-10.0.0.1=20-30"}},
        {"inside an earlier range", "", "tcp,10.0.0.1,10-40\ntcp,10.0.0.1,20-30", "", {"tcp-10.0.0.1=10-40"}},
        {"covers an earlier range", "", "tcp,10.0.0.1,20-30\ntcp,10.0.0.1,10-40", "", {"tcp-10.0.0.1=10-40"}},
        {"shares the first port", "", "tcp,10.0.0.1,100-200\ntcp,10.0.0.1,100-150", "", {"tcp-10.0.0.1=100-200"}},
        {"shares the last port", "", "tcp,10.0.0.1,65000-65535\ntcp,10.0.0.1,65535", "",
         {"tcp-10.0.0.1=65000-65535"}},
        {"touching kept apart", "", "tcp,10.0.0.1,1-5\ntcp,10.0.0.1,6-10", "", {"tcp-10.0.0.1=6-10,1-5"}},
        {"meeting at one port joined", "", "tcp,10.0.0.1,0-100\ntcp,10.0.0.1,100-200", "", {"tcp-10.0.0.1=0-200"}},
        {"joins two earlier ranges", "", "tcp,10.0.0.1,10-20\ntcp,10.0.0.1,30-40\ntcp,10.0.0.1,15-35", "",
         {"tcp-10.0.0.1=10-40"}},
        {"newest first, a joined range at its newest line", "",
         "tcp,10.0.0.1,22\ntcp,10.0.0.1,10-20\ntcp,10.0.0.1,80\ntcp,10.0.0.1,15-25", "", {"tcp-10.0.0.1=10-25,80-80"}},
        {"every port, then a port", "", "tcp,10.0.0.1,0\ntcp,10.0.0.1,22", "", {"tcp-10.0.0.1=0-65535"}},
        {"a port, then 0-0", "", "tcp,10.0.0.1,22\ntcp,10.0.0.1,0-0", "", {"tcp-10.0.0.1=0-65535"}},
        {"a port, then an empty field", "", "tcp,10.0.0.1,22\ntcp,10.0.0.1,", "", {"tcp-10.0.0.1=0-65535"}},
        {"0-65535, then its ends", "", "tcp,10.0.0.1,0-65535\ntcp,10.0.0.1,0-5\ntcp,10.0.0.1,65530-65535", "",
         {"tcp-10.0.0.1=0-65535"}},
        {"touching halves stay two", "", "tcp,10.0.0.1,0-100\ntcp,10.0.0.1,101-65535", "",
         {"tcp-10.0.0.1=101-65535,0-100"}},
        {"port 0 starts a range", "", "tcp,10.0.0.1,0-5\ntcp,10.0.0.1,3", "", {"tcp-10.0.0.1=0-5"}},
        {"22-0 is port 22", "", "tcp,10.0.0.1,22-0\ntcp,10.0.0.1,22", "", {"tcp-10.0.0.1=22-22"}},
        {"a skipped line changes nothing", "", "tcp,10.0.0.1,22\ntcp,10.0.0.1,2000-1000\ntcp,10.0.0.1,80", "",
         {"tcp-10.0.0.1=80-80,22-22"}},
        {"addresses and protocols apart", "", "tcp,10.0.0.1-10.0.0.3,22\ntcp,10.0.0.2,80\nudp,10.0.0.2,80", "",
         {"tcp-10.0.0.1=22-22", "tcp-10.0.0.2=80-80,22-22", "tcp-10.0.0.3=22-22", "udp-10.0.0.2=80-80"}},
        {"interleaved addresses", "", "tcp,10.0.0.1,1\ntcp,10.0.0.2,2\ntcp,10.0.0.1,3\ntcp,10.0.0.2,1-5", "",
         {"tcp-10.0.0.1=3-3,1-1", "tcp-10.0.0.2=1-5"}},
        {"wildcard lines", "", "tcp,0,443\ntcp,0,80\ntcp,0,440-450", "", {"tcp-0=440-450,80-80"}},
        {"held ranges after the text's", "tcp,10.0.0.1,22\ntcp,10.0.0.1,30-40", "tcp,10.0.0.1,80\ntcp,10.0.0.1,35-50",
         "", {"tcp-10.0.0.1=30-50,80-80,22-22"}},
        {"peers over rules", "", "tcp,10.0.0.1,22\ntcp,10.0.0.1,0-5\ntcp,10.0.0.1,65535", "10.0.0.1",
         {"tcp-10.0.0.1=0-65535", "udp-10.0.0.1=0-65535"}},
        {"peers beside rules", "", "udp,10.0.0.2,53", "10.0.0.2,10.0.0.3,10.0.0.2",
         {"tcp-10.0.0.2=0-65535", "tcp-10.0.0.3=0-65535", "udp-10.0.0.2=0-65535", "udp-10.0.0.3=0-65535"}},
    };
    for (const MergeCase &c : cases) {
        IpWhiteList w;
        QMap<QString, IpRule> reference;
        const QString before = QString::fromUtf8(c.before);
        const QString text = QString::fromUtf8(c.text);
        const QString peers = QString::fromUtf8(c.peers);
        if (!before.isEmpty()) {
            w.addRules(before);
            mergeLineByLine(reference, parseRules(before));
        }
        w.addRules(text);
        mergeLineByLine(reference, parseRules(text));
        if (!peers.isEmpty()) {
            w.addIpList(peers);
            mergeLineByLine(reference, peerRules(peers));
        }
        EXPECT_EQ(describe(w), c.rules) << c.what;
        EXPECT_TRUE(sameRules(w.rules, reference)) << c.what;
    }
}

// Many small random lists, merged both ways: the same ports allowed under
// every key, and each rule folded once.
TEST(IpWhiteList, MergeMatchesLineByLineOnRandomLists)
{
    std::mt19937 rng(20240607u);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Mostly low ports, so that ranges meet, touch and repeat; some at the
    // top end of the port space.
    auto port = [&] { return pick(8) == 0 ? 65535 - pick(4) : pick(16); };
    auto portField = [&]() -> QString {
        switch (pick(8)) {
        case 0:
            return QString::number(port());
        case 1:
            return QString::fromLatin1(QList<const char *>{"", "0", "0-0", "0-65535"}.at(pick(4)));
        case 2:
            return QStringLiteral("%1-0").arg(port());
        default:
            return QStringLiteral("%1-%2").arg(port()).arg(port()); // may run downwards: skipped
        }
    };
    const char *addresses[] = {"10.0.0.1", "10.0.0.2", "0", "10.0.0.1-10.0.0.2"};
    auto ruleText = [&](int lines) {
        QStringList out;
        for (int i = 0; i < lines; ++i)
            out << QStringLiteral("%1,%2,%3")
                       .arg(QLatin1String(pick(3) == 0 ? "udp" : "tcp"), QLatin1String(addresses[pick(4)]),
                            portField());
        return out.join(QLatin1Char('\n'));
    };
    const char *peerLists[] = {"10.0.0.1", "10.0.0.2,0", "10.0.0.3"};

    for (int round = 0; round < 3000; ++round) {
        const QString before = pick(3) == 0 ? ruleText(1 + pick(6)) : QString();
        const QString text = ruleText(1 + pick(20));
        const QString peers = pick(4) == 0 ? QLatin1String(peerLists[pick(3)]) : QString();
        IpWhiteList w;
        QMap<QString, IpRule> reference;
        w.addRules(before);
        mergeLineByLine(reference, parseRules(before));
        w.addRules(text);
        mergeLineByLine(reference, parseRules(text));
        w.addIpList(peers);
        mergeLineByLine(reference, peerRules(peers));
        const std::string lists =
            "before:\n" + before.toStdString() + "\ntext:\n" + text.toStdString() + "\npeers: " + peers.toStdString();
        ASSERT_TRUE(sameRules(w.rules, reference)) << lists;
        for (const IpRule &r : w.rules)
            ASSERT_TRUE(foldedOnce(r)) << lists;
    }
}

// Runs work in a child process and gives what it returned; false when the
// child has not finished within limitMs (it is killed then), so a merge that
// stalls fails the test instead of holding the run for hours.
bool finishedInChild(const std::function<std::string()> &work, int limitMs, std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        const std::string result = work();
        size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(1);
            done += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    QElapsedTimer t;
    t.start();
    bool ended = false;
    while (!ended && t.elapsed() < limitMs) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(limitMs - t.elapsed()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = n == 0;
        else
            out->append(buf, size_t(n));
        if (n < 0)
            break;
    }
    close(fds[0]);
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One address named on every line up to the bound: every single port, then
// a range covering them. Read in a second or so even under the sanitizers;
// merged line by line it took hours, so the limit only tells a stall from a
// slow machine.
TEST(IpWhiteList, OneAddressOnEveryLineDoesNotStall)
{
    QStringList lines;
    for (int port = 1; port < 65535; port += 2)
        lines << QStringLiteral("tcp,10.0.0.1,%1").arg(port);
    for (int port = 2; port < 65535; port += 2)
        lines << QStringLiteral("tcp,10.0.0.1,%1").arg(port);
    const QString singles = lines.join(QLatin1Char('\n'));
    const QString covered = singles + QStringLiteral("\ntcp,10.0.0.1,1-65535");
    ASSERT_EQ(lines.size() + 1, 65535);

    std::string out;
    const bool finished = finishedInChild(
        [&] {
            IpWhiteList w;
            w.addRules(covered);
            IpWhiteList apart;
            apart.addRules(singles);
            const IpRule &r = apart.rules.value(QStringLiteral("tcp-10.0.0.1"));
            return describe(w).join(QLatin1Char(' ')).toStdString() + " " + std::to_string(r.ports.size()) + " " +
                   std::to_string(r.ports.first().from) + " " + std::to_string(r.ports.last().from);
        },
        60000, &out);
    ASSERT_TRUE(finished) << "65,535 lines for one address not read within 60 s";
    // Covered: one range. Without the covering line: every port its own
    // range (touching ones stay apart), newest line first.
    EXPECT_EQ(out, "tcp-10.0.0.1=1-65535 65534 65534 1");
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
