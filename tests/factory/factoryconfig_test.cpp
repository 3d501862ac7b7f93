// What SetConfig accepts and how requests are judged: the line validation of
// the three lists (sharing the white lists' own range parser), the periods,
// the stored-period text of GetConfig and the signature and time-stamp
// checks with a key made by openssl.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "daemon/factory/factoryconfig.h"
#include "devicerequests.h"
#include "share/security.h"
#include "testutil.h"

using namespace devicerequests;

namespace {

struct LineCase {
    const char *line;
    bool accepted;
};

void expectLines(QStringList (*parse)(const QString &), const std::vector<LineCase> &cases)
{
    QStringList all;
    QStringList expected;
    for (const LineCase &c : cases) {
        all << QString::fromUtf8(c.line);
        if (c.accepted)
            expected << QString::fromUtf8(c.line);
        EXPECT_EQ(parse(QString::fromUtf8(c.line)).size(), c.accepted ? 1 : 0) << c.line;
    }
    // The accepted lines of a whole text keep their order.
    EXPECT_EQ(parse(all.join('\n')), expected);
}

} // namespace

TEST(FactoryConfig, IpWhiteListLines)
{
    expectLines([](const QString &text) { return parseIpWhiteList(text); }, {
        {"tcp,192.168.1.1,22", true},
        {"udp,0,53", true},
        {"icmp,0,0", false},
        {"tcp,1.2.3.4,", false},                 // empty port would mean every port
        {"tcp,1.2.3.4-1.2.3.9,1-1024", true},
        {"tcp,300.1.1.1,22", false},
        {"TCP,1.2.3.4,22", false},
        {"tcp,1.2.3.4", false},
        {"tcp,1.2.3.4,22,ssh", true},             // fields after the third are not read
        {"tcp,010.001.0.1,22", true},             // leading zeros
        {"tcp,10.0.0.0-10.0.127.255,22", true},   // 32,768 addresses (the widest range: below)
        {"tcp,10.0.0.0-10.1.0.0,22", false},      // 65,537 in one range
        {"tcp,0.0.0.0-255.255.255.255,22", false},
        {"tcp,10.0.0.9-10.0.0.1,22", false},      // reversed
        {"tcp,1.2.3.4,70000", false},
        {"tcp,1.2.3.4,90-80", false},
        {"tcp,1.2.3.4,1-2-3", false},
        {"tcp,1.1.1.1-1.1.1.2-1.1.1.3,22", false},
        {"tcp,-1.2.3.4,22", false},
        {"tcp, 1.2.3.4,22", false},
    });
    EXPECT_TRUE(parseIpWhiteList(QString()).isEmpty());
    EXPECT_TRUE(parseIpWhiteList("\n\n").isEmpty());
}

// One bound for the whole list: lines that together name more than 65,536
// addresses are refused whole, with the reason; a repeated address counts
// each time it is written, and lines left out for another reason count
// nothing.
TEST(FactoryConfig, IpWhiteListBoundOverAllLines)
{
    const QString wide = QStringLiteral("tcp,10.0.0.0-10.0.255.255,1");
    struct Case {
        const char *what;
        QStringList lines;
        int accepted;      // lines stored; -1: refused whole
        int firstLeftOut;  // named in the refusal
    };
    const Case cases[] = {
        {"one widest range", {wide}, 1, 0},
        {"2,000 widest ranges", QStringList(QVector<QString>(2000, wide).toList()), -1, 2},
        {"the same range twice", {wide, wide}, -1, 2},
        {"one address over", {wide, "udp,0,53"}, -1, 2},
        {"bound reached exactly", {"tcp,10.1.0.0-10.1.127.255,22", "udp,10.1.0.0-10.1.127.254,53", "tcp,0,443"}, 3, 0},
        {"unreadable lines count nothing", {wide, "tcp,1.2.3.4,", "tcp,1.1.1.1-1.1.1.2-1.1.1.3,22", "icmp,0,0"}, 1, 0},
    };
    for (const Case &c : cases) {
        QString refusal = QStringLiteral("stale");
        const QStringList stored = parseIpWhiteList(c.lines.join('\n'), &refusal);
        if (c.accepted < 0) {
            EXPECT_TRUE(stored.isEmpty()) << c.what;
            EXPECT_TRUE(refusal.contains("more than 65536 addresses")) << c.what << ": " << refusal.toStdString();
            EXPECT_TRUE(refusal.endsWith(QStringLiteral("line %1").arg(c.firstLeftOut))) << refusal.toStdString();
        } else {
            EXPECT_EQ(stored.size(), c.accepted) << c.what;
            EXPECT_TRUE(refusal.isEmpty()) << c.what;
        }
    }
}

TEST(FactoryConfig, PortWhiteListLines)
{
    expectLines(parsePortWhiteList, {
        {"22,a", true},
        {"80-90,b", true},
        {",c", false},
        {"x,d", false},
        {"100", false},
        {"70000,a", false},   // not a port
        {"65535,top", true},
        {"0,zero", true},
        {"-5,a", false},
        {"5-,a", false},
        {"90-80,a", false},   // reversed
        {"22,", false},
    });
    // The second field is not examined: a carriage return stays with it.
    EXPECT_EQ(parsePortWhiteList("22,a\r\n,b\r"), QStringList{"22,a\r"});
}

TEST(FactoryConfig, CriticalFileLinesExistAndDirectoriesEndWithSlash)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString file = tmp.filePath("passwd");
    const QString dir = tmp.filePath("conf");
    const QString hostile = tmp.filePath("a;touch x");
    ASSERT_TRUE(testutil::writeFile(file, "x"));
    ASSERT_TRUE(testutil::writeFile(hostile, "x"));
    ASSERT_TRUE(QDir().mkdir(dir));

    QString text = file + "\r\n" + tmp.filePath("missing") + "\r\n" + dir + "/\r\n" + dir + "\r\n" + hostile;
    text.remove('\r');
    EXPECT_EQ(parseCriticalFileList(text), (QStringList{file, dir + "/", hostile}));
    // A NUL would make the name stand for another file.
    EXPECT_TRUE(parseCriticalFileList(file + QChar(0) + "junk").isEmpty());
    EXPECT_TRUE(parseCriticalFileList(QString()).isEmpty());
}

TEST(FactoryConfig, PeriodsReadBackAsSet)
{
    struct Case {
        const char *text;
        bool ok;
        quint64 value;
    };
    const Case cases[] = {
        {"3600", true, 3600}, {"1", true, 1},      {"2147483647", true, 2147483647ull},
        {"0", false, 0},      {"", false, 0},      {"abc", false, 0},
        {"12abc", false, 0},  {"-1", false, 0},    {"2147483648", false, 0},
        {"4294967296", false, 0}, {"18446744073709551616", false, 0},
    };
    for (const Case &c : cases) {
        quint64 v = 0;
        EXPECT_EQ(parseCheckPeriod(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(formatCheckPeriod(v), QString::fromLatin1(c.text));
        }
    }
    // Values stored by other means are shown as GetConfig always showed them.
    EXPECT_EQ(formatCheckPeriod(0), "0");
    EXPECT_EQ(formatCheckPeriod(4294967296ull), "0");
    EXPECT_EQ(formatCheckPeriod(2147483648ull), "-2147483648");
    EXPECT_EQ(formatCheckPeriod(4294967295ull), "-1");
}

TEST(FactoryConfig, ParameterKeys)
{
    EXPECT_EQ(parameterKey(1), "config_ii/secevent_ip_white_list_config");
    EXPECT_EQ(parameterKey(2), "config_ii/secevent_open_disallow_port_config");
    EXPECT_EQ(parameterKey(3), "config_ii/secevent_critical_file_list");
    EXPECT_EQ(parameterKey(4), "config_ii/secevent_cd_check_period");
    EXPECT_EQ(parameterKey(5), "config_ii/argConfig_open_disallow_port_check_period");
    EXPECT_TRUE(parameterKey(0).isEmpty());
    EXPECT_TRUE(parameterKey(6).isEmpty());
}

class RequestChecks : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        keyDir = new QTemporaryDir;
        key = new DeviceKey;
        if (!key->create(keyDir->path()))
            FAIL() << key->error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete keyDir;
        Security::releaseInstance();
    }
    void SetUp() override
    {
        Security::releaseInstance();
        ASSERT_EQ(Security::getInstance()->setCert(key->certPath()), 0);
    }

    static QTemporaryDir *keyDir;
    static DeviceKey *key;
};
QTemporaryDir *RequestChecks::keyDir = nullptr;
DeviceKey *RequestChecks::key = nullptr;

TEST_F(RequestChecks, SignatureThenTimestamp)
{
    const qint64 now = 1700000000;
    const QByteArray good = signedFrame(3, 1, requestId(1), "tcp,0,22", quint32(now), key);
    ASSERT_FALSE(good.isEmpty());
    QByteArray forged = good;
    forged[20] = char(forged[20] ^ 1);  // a content byte: the signature no longer fits

    EXPECT_EQ(checkRequest(good, quint32(now), true, true, now), ResultCode::Success);
    EXPECT_EQ(checkRequest(forged, quint32(now), true, false, now), ResultCode::SignatureRejected);
    EXPECT_EQ(checkRequest(forged, quint32(now), false, false, now), ResultCode::Success);
    // Both wrong: the signature is named.
    EXPECT_EQ(checkRequest(forged, quint32(now - 100), true, true, now), ResultCode::SignatureRejected);

    struct Case {
        qint64 offset;
        ResultCode code;
    };
    for (const Case c : {Case{0, ResultCode::Success}, Case{-30, ResultCode::Success}, Case{30, ResultCode::Success},
                         Case{-31, ResultCode::TimestampRejected}, Case{31, ResultCode::TimestampRejected}}) {
        EXPECT_EQ(checkRequest(good, quint32(now + c.offset), false, true, now), c.code) << c.offset;
    }
}

TEST_F(RequestChecks, ShortFramesAndMissingCertificateFail)
{
    const qint64 now = 1700000000;
    // A CutOff of 66 bytes and less cannot carry a signature.
    const QByteArray shortFrame = frame(5, 0, QByteArray(56, 'x'));
    ASSERT_EQ(shortFrame.size(), 66);
    EXPECT_EQ(checkRequest(shortFrame, quint32(now), true, false, now), ResultCode::SignatureRejected);

    const QByteArray good = signedFrame(5, 0, requestId(2), QByteArray(), quint32(now), key);
    EXPECT_EQ(checkRequest(good, quint32(now), true, false, now), ResultCode::Success);
    Security::releaseInstance();  // no certificate loaded
    EXPECT_EQ(checkRequest(good, quint32(now), true, false, now), ResultCode::SignatureRejected);
}
