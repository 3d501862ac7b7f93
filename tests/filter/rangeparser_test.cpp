// The address and port-range parser shared by the IP white list, the
// allowed-port list and the checks of a remotely sent list: what each field
// and line means, and the bounds that keep a range from looping or growing
// without end.
#include <gtest/gtest.h>

#include "linkport_print.h"

#include <QElapsedTimer>

#include "share/rangeparser.h"

namespace {

struct IpCase
{
    const char *text;
    bool valid;
    quint32 value;
};

const IpCase kIps[] = {
    {"0", true, 0},
    {"0.0.0.0", true, 0},
    {"10.1.2.3", true, 0x0A010203},
    {"255.255.255.255", true, 0xFFFFFFFF},
    {"010.1.1.1", true, 0x0A010101}, // leading zeros read as decimal
    {"001.002.003.004", true, 0x01020304},
    {"199.249.250.255", true, 0xC7F9FAFF},
    {"", false, 0},
    {"00", false, 0},
    {"256.1.1.1", false, 0},
    {"1.1.1.260", false, 0},
    {"1.2.3", false, 0},
    {"1.2.3.4.5", false, 0},
    {"1..2.3", false, 0},
    {".1.2.3", false, 0},
    {"1.2.3.", false, 0},
    {"0001.2.3.4", false, 0},
    {" 1.2.3.4", false, 0},
    {"1.2.3.4 ", false, 0},
    {"1.2.3.4/32", false, 0},
    {"host.example", false, 0},
    {"::1", false, 0},
    {"1.2.3.-4", false, 0},
    {"\xd9\xa1.2.3.4", false, 0}, // an Arabic-Indic digit is no ASCII digit
};

TEST(RangeParser, AddressValidity)
{
    for (const IpCase &c : kIps) {
        const QString t = QString::fromUtf8(c.text);
        EXPECT_EQ(isValidIp(t), c.valid) << c.text;
        quint32 v = 12345;
        EXPECT_EQ(ipValue(t, &v), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(ipText(0x0A010203), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(ipText(0xFFFFFFFF), QStringLiteral("255.255.255.255"));
}

struct AddressCase
{
    const char *text;
    RangeStatus status;
    QStringList addresses;
};

TEST(RangeParser, AddressFields)
{
    const AddressCase cases[] = {
        {"10.0.0.1", RangeStatus::Ok, {"10.0.0.1"}},
        {"0", RangeStatus::Ok, {"0"}},
        {"192.168.1.10-192.168.1.12", RangeStatus::Ok, {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
        {"10.0.0.5-10.0.0.5", RangeStatus::Ok, {"10.0.0.5"}},
        {"010.0.0.5-10.0.0.5", RangeStatus::Ok, {"010.0.0.5"}}, // equal ends: the first as written
        {"010.0.0.5-10.0.0.6", RangeStatus::Ok, {"10.0.0.5", "10.0.0.6"}},
        {"10.0.0.255-10.0.1.1", RangeStatus::Ok, {"10.0.0.255", "10.0.1.0", "10.0.1.1"}},
        {"0-0", RangeStatus::Ok, {"0"}},
        {"10.0.0.1-10.0.0.2-garbage", RangeStatus::Ok, {"10.0.0.1", "10.0.0.2"}}, // further pieces not read
        {"255.255.255.255", RangeStatus::Ok, {"255.255.255.255"}},
        {"255.255.255.255-255.255.255.255", RangeStatus::Ok, {"255.255.255.255"}},
        {"10.0.0.9-10.0.0.5", RangeStatus::Reversed, {}},
        {"255.255.255.254-255.255.255.255", RangeStatus::EndsAtLast, {}},
        {"0-255.255.255.255", RangeStatus::EndsAtLast, {}},
        {"0-10.0.0.1", RangeStatus::TooWide, {}},
        {"10.0.0.0-10.1.0.0", RangeStatus::TooWide, {}}, // 65537 addresses
        {"", RangeStatus::Malformed, {}},
        {"-", RangeStatus::Malformed, {}},
        {"10.0.0.1-", RangeStatus::Malformed, {}},
        {"-10.0.0.1", RangeStatus::Malformed, {}},
        {"10.0.0.1-x", RangeStatus::Malformed, {}},
        {" 10.0.0.1", RangeStatus::Malformed, {}},
    };
    for (const AddressCase &c : cases) {
        const AddressField f = parseAddressField(QString::fromUtf8(c.text));
        EXPECT_EQ(f.status, c.status) << c.text;
        EXPECT_EQ(f.addresses(), c.addresses) << c.text;
        EXPECT_EQ(f.count(), quint32(c.addresses.size())) << c.text;
    }
}

// The widest range accepted is walked once, in a bounded time; the widest
// refused one is not walked at all.
TEST(RangeParser, WidestAddressRange)
{
    const AddressField widest = parseAddressField(QStringLiteral("10.0.0.0-10.0.255.255"));
    ASSERT_TRUE(widest.ok());
    EXPECT_EQ(widest.count(), kMaxAddressRange);
    const QStringList all = widest.addresses();
    ASSERT_EQ(all.size(), 65536);
    EXPECT_EQ(all.first(), QStringLiteral("10.0.0.0"));
    EXPECT_EQ(all.last(), QStringLiteral("10.0.255.255"));

    QElapsedTimer t;
    t.start();
    const AddressField huge = parseAddressField(QStringLiteral("0.0.0.1-255.255.255.254"));
    EXPECT_EQ(huge.status, RangeStatus::TooWide);
    EXPECT_TRUE(huge.addresses().isEmpty());
    EXPECT_LT(t.elapsed(), 1000);
}

struct PortCase
{
    const char *text;
    RangeStatus status;
    bool everyPort;
    quint16 first;
    quint16 last;
};

TEST(RangeParser, PortFields)
{
    const PortCase cases[] = {
        {"22", RangeStatus::Ok, false, 22, 22},
        {"1000-2000", RangeStatus::Ok, false, 1000, 2000},
        {"22-22", RangeStatus::Ok, false, 22, 22},
        {"22-0", RangeStatus::Ok, false, 22, 22}, // an end of 0 is no end
        {"0-100", RangeStatus::Ok, false, 0, 100},
        {"0", RangeStatus::Ok, true, 0, 65535},
        {"0-0", RangeStatus::Ok, true, 0, 65535},
        {"", RangeStatus::Ok, true, 0, 65535},
        {"65535", RangeStatus::Ok, false, 65535, 65535},
        {"1-65535", RangeStatus::Ok, false, 1, 65535},
        {"22-80-x", RangeStatus::Ok, false, 22, 80}, // further pieces not read
        {" 22", RangeStatus::Ok, false, 22, 22},    // blanks around a number, as toUInt reads it
        // Never "every port":
        {"2000-1000", RangeStatus::Reversed, false, 0, 0},
        {"65536", RangeStatus::OutOfBounds, false, 0, 0},
        {"1-70000", RangeStatus::OutOfBounds, false, 0, 0},
        {"4294967296", RangeStatus::Malformed, false, 0, 0},
        {"ssh", RangeStatus::Malformed, false, 0, 0},
        {"22-", RangeStatus::Malformed, false, 0, 0},
        {"-22", RangeStatus::Malformed, false, 0, 0},
        {"-", RangeStatus::Malformed, false, 0, 0},
        {"0x16", RangeStatus::Malformed, false, 0, 0},
        {"22-x", RangeStatus::Malformed, false, 0, 0},
    };
    for (const PortCase &c : cases) {
        const PortField f = parsePortField(QString::fromUtf8(c.text));
        EXPECT_EQ(f.status, c.status) << c.text;
        EXPECT_EQ(f.everyPort(), c.everyPort) << c.text;
        if (f.ok()) {
            EXPECT_EQ(f.first(), c.first) << c.text;
            EXPECT_EQ(f.lastPort(), c.last) << c.text;
        } else {
            EXPECT_EQ(f.from, 0) << c.text;
            EXPECT_EQ(f.to, 0) << c.text;
        }
    }
}

struct RuleLineCase
{
    const char *line;
    bool ok;
    bool logged; // a refusal worth a log line
    const char *proto;
    int addresses;
};

TEST(RangeParser, RuleLines)
{
    const RuleLineCase cases[] = {
        {"tcp,192.168.1.1,22", true, false, "tcp", 1},
        {"udp,0,53", true, false, "udp", 1},
        {"tcp,1.2.3.4-1.2.3.9,1-1024", true, false, "tcp", 6},
        {"tcp,10.0.0.1,22,comment,more", true, false, "tcp", 1},
        {"tcp,10.0.0.1,", true, false, "tcp", 1}, // empty port field: every port
        {"icmp,0,0", false, false, "", 0},
        {"TCP,10.0.0.1,22", false, false, "", 0},
        {" tcp,10.0.0.1,22", false, false, "", 0},
        {"tcp, 10.0.0.1,22", false, false, "tcp", 0},
        {"tcp,10.0.0.1", false, false, "", 0},
        {"tcp,300.1.1.1,22", false, false, "tcp", 0},
        {"", false, false, "", 0},
        {"tcp,10.0.0.1,2000-1000", false, true, "tcp", 0},
        {"tcp,10.0.0.1,70000", false, true, "tcp", 0},
        {"tcp,10.0.0.1,ssh", false, true, "tcp", 0},
        {"tcp,10.0.0.9-10.0.0.5,80", false, true, "tcp", 0},
        {"tcp,0.0.0.0-255.255.255.254,80", false, true, "tcp", 0},
        {"tcp,1.0.0.0-255.255.255.255,80", false, true, "tcp", 0},
    };
    for (const RuleLineCase &c : cases) {
        const IpRuleLine r = parseIpRuleLine(QString::fromUtf8(c.line));
        EXPECT_EQ(r.ok(), c.ok) << c.line;
        EXPECT_EQ(!r.refusal.isEmpty(), c.logged) << c.line << " " << r.refusal.toStdString();
        EXPECT_EQ(r.proto, QLatin1String(c.proto)) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.address.addresses().size(), c.addresses) << c.line;
        }
    }
    // What a checker of remotely sent lines needs beyond "ok": the shape.
    const IpRuleLine three = parseIpRuleLine(QStringLiteral("tcp,1.2.3.4-1.2.3.5-1.2.3.6,22-23-24"));
    EXPECT_TRUE(three.ok());
    EXPECT_EQ(three.address.pieces, 3);
    EXPECT_EQ(three.port.pieces, 3);
    EXPECT_EQ(three.fields, 3);
}

// The lines of one whole list within its bound of 65,536 addresses: the
// head of the list is kept, the first line past the bound and every rule
// line after it are left out, each with its number and reason, and so are
// lines refused for a range or a port.
TEST(RangeParser, WhiteListBound)
{
    const QString text = QStringLiteral("tcp,10.0.0.0-10.0.127.255,22\n" // 32768
                                        "\n"
                                        "icmp,0,0\n"                      // not a rule line: silent
                                        "tcp,10.0.0.9-10.0.0.1,22\n"      // reversed: logged, counts nothing
                                        "udp,10.0.0.0-10.0.127.254,53\n"  // 32767: 65535 so far
                                        "udp,0,53\n"                      // 65536: the bound, kept
                                        "tcp,10.9.9.9,22\n"               // one over: left out
                                        "tcp,10.9.9.9-10.9.9.8,22\n"      // reversed: logged as such
                                        "tcp,0,80");                      // after the bound: left out
    const IpWhiteListText list = readIpWhiteList(text);
    EXPECT_EQ(list.lines, (QStringList{"tcp,10.0.0.0-10.0.127.255,22", "udp,10.0.0.0-10.0.127.254,53", "udp,0,53"}));
    ASSERT_EQ(list.rules.size(), 3);
    EXPECT_EQ(list.rules.at(1).proto, QStringLiteral("udp"));
    EXPECT_EQ(list.addresses, kMaxWhiteListAddresses);
    EXPECT_EQ(list.overBound, 2);
    EXPECT_EQ(list.firstOverBound, 7);
    QStringList skipped;
    for (const SkippedLine &l : list.skipped)
        skipped << QStringLiteral("%1 %2: %3").arg(l.number).arg(l.line, l.reason);
    EXPECT_EQ(skipped,
              (QStringList{"4 tcp,10.0.0.9-10.0.0.1,22: address range '10.0.0.9-10.0.0.1': end below start",
                           "7 tcp,10.9.9.9,22: 1 addresses, 65536 named by the lines before it: the white list "
                           "would name more than 65536 addresses",
                           "8 tcp,10.9.9.9-10.9.9.8,22: address range '10.9.9.9-10.9.9.8': end below start",
                           "9 tcp,0,80: 1 addresses, 65536 named by the lines before it: the white list would name "
                           "more than 65536 addresses"}));

    // A line is counted whole, never cut to fit; a repeated range counts
    // again; lines the caller refuses count nothing.
    const QString wide = QStringLiteral("tcp,10.0.0.0-10.0.255.255,1");
    const IpWhiteListText twice = readIpWhiteList(QStringLiteral("tcp,1.1.1.1,1\n") + wide + "\n" + wide);
    EXPECT_EQ(twice.lines, QStringList{"tcp,1.1.1.1,1"});
    EXPECT_EQ(twice.firstOverBound, 2);
    const IpWhiteListText picky = readIpWhiteList(QStringLiteral("tcp,1.1.1.1,\n") + wide,
                                                  [](const IpRuleLine &r) { return !r.port.text.isEmpty(); });
    EXPECT_EQ(picky.lines, QStringList{wide});
    EXPECT_EQ(picky.overBound, 0);
    EXPECT_TRUE(readIpWhiteList(QString()).lines.isEmpty());
}

struct PortLineCase
{
    const char *line;
    bool ok;
    bool logged;
    quint16 first;
    quint16 last;
};

TEST(RangeParser, PortListLines)
{
    const PortLineCase cases[] = {
        {"22,ssh", true, false, 22, 22},
        {"8000-8002,web", true, false, 8000, 8002},
        {"53,dns,extra", true, false, 53, 53},
        {"0,zero", true, false, 0, 0}, // port 0, not every port
        {"0-65535,all", true, false, 0, 65535},
        {"80-90-100,x", true, false, 80, 90},
        {"22", false, false, 0, 0},
        {"22,", false, false, 0, 0},
        {",x", false, false, 0, 0},
        {"", false, false, 0, 0},
        {"abc,x", false, true, 0, 0},
        {"80-abc,x", false, true, 0, 0},
        {"90-80,x", false, true, 0, 0},
        {"70000,a", false, true, 0, 0},
        {"1-4294967295,a", false, true, 0, 0},
        {"-5,a", false, true, 0, 0},
        {"5-,a", false, true, 0, 0},
    };
    for (const PortLineCase &c : cases) {
        const PortListLine r = parsePortListLine(QString::fromUtf8(c.line));
        EXPECT_EQ(r.ok(), c.ok) << c.line;
        EXPECT_EQ(!r.refusal.isEmpty(), c.logged) << c.line;
        EXPECT_EQ(r.first, c.first) << c.line;
        EXPECT_EQ(r.last, c.last) << c.line;
    }
}

} // namespace
