// The terminal datagram service over real UDP on loopback: input and echo
// records byte for byte in both modes, repeats, the sender check, malformed
// datagrams, and a port that cannot be bound.
#include "daemon/frame/ttyecho.h"
#include "daemon/session/sessionmanager.h"
#include "daemon/session/sessionpaths.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

constexpr qint32 kSsh = 101;
constexpr qint32 kX11 = 102;
constexpr qint32 kLocal = 103;
constexpr qint32 kUnknown = 999;
const char *const kSessionTime = "2024-01-02 03:04:05";

quint32 ip(int a, int b, int c, int d) { return quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | quint32(d); }

// Expected record, appended field after field (host byte order).
struct Rec {
    QByteArray b;
    template <typename T>
    Rec &num(T v)
    {
        b.append(reinterpret_cast<const char *>(&v), sizeof(v));
        return *this;
    }
    Rec &slot(const QByteArray &text, int width)
    {
        QByteArray f = text.left(width - 2);
        f.append(QByteArray(width - f.size(), '\0'));
        b.append(f);
        return *this;
    }
    Rec &tail(const QByteArray &text)
    {
        num<qint32>(text.size());
        b.append(text);
        return *this;
    }
};

qint64 i64At(const QByteArray &rec, int offset)
{
    qint64 v = 0;
    if (offset + 8 <= rec.size())
        std::memcpy(&v, rec.constData() + offset, 8);
    return v;
}

QByteArray inputDatagram(qint32 sid, const QByteArray &user, const QByteArray &field4, const QByteArray &input,
                         const QByteArray &tty)
{
    const QByteArray sep = "<*>|<*>";
    return "EB09EB90" + sep + QByteArray::number(sid) + sep + user + sep + "x" + sep + field4 + sep + input + sep +
           tty + sep + "EB09EB90";
}

QByteArray be32(qint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian<qint32>(v, reinterpret_cast<uchar *>(b.data()));
    return b;
}

// Kind other than 0: five integers, then the two byte strings as they are.
QByteArray echoDatagram(qint32 sid, qint32 kind, const QByteArray &usr, qint32 pid, const QByteArray &data)
{
    return be32(sid) + be32(kind) + be32(usr.size()) + be32(pid) + be32(data.size()) + usr + data;
}

// Kind 0: the byte strings in data-stream form.
QByteArray echoDatagram0(qint32 sid, const QByteArray &usr, qint32 pid, const QByteArray &data)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << sid << qint32(0) << qint32(usr.size()) << pid << qint32(data.size()) << usr << data;
    return out;
}

// Everything the process prints on standard output while it exists.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        file.open();
        std::fflush(stdout);
        saved = dup(1);
        dup2(file.handle(), 1);
    }
    ~StdoutCapture() { restore(); }
    QByteArray text()
    {
        std::fflush(stdout);
        return testutil::readFile(file.fileName());
    }
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }

private:
    QTemporaryFile file;
    int saved = -1;
};

// Fake procfs and logind tree with three sessions, the configuration file,
// the host's addresses and name: set up once for the whole binary.
struct World {
    QTemporaryDir dir;
    QString config;

    World()
    {
        const QString proc = dir.path() + "/proc";
        const QString logind = dir.path() + "/sessions";
        QDir().mkpath(proc + "/net");
        QDir().mkpath(logind);
        // SSH: leader 4100 holds socket 555, 10.0.0.15:22 <- 192.168.7.20:54321.
        QDir().mkpath(proc + "/4100/fd");
        QFile::link("socket:[555]", proc + "/4100/fd/3");
        // Remote X11: leader 4200, whose parent 4199 holds socket 556,
        // 10.0.0.15:40000 -> 192.168.7.30:6000.
        QDir().mkpath(proc + "/4200");
        testutil::writeFile(proc + "/4200/stat", "4200 (Xsession) S 4199 1 1 0 -1\n");
        QDir().mkpath(proc + "/4199/fd");
        QFile::link("socket:[556]", proc + "/4199/fd/3");
        testutil::writeFile(
            proc + "/net/tcp",
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 0F00000A:0016 1407A8C0:D431 01 00000000:00000000 00:00000000 00000000     0        0 555 1 "
            "0000000000000000 20 4 0 10 -1\n"
            "   1: 0F00000A:9C40 1E07A8C0:1770 01 00000000:00000000 00:00000000 00000000     0        0 556 1 "
            "0000000000000000 20 4 0 10 -1\n");
        testutil::writeFile(logind + "/101", "TYPE=tty\nREMOTE=1\nLEADER=4100\nUSER=root\nREMOTE_HOST=192.168.7.20\n");
        testutil::writeFile(logind + "/102", "TYPE=x11\nREMOTE=0\nLEADER=4200\nUSER=alice\nDISPLAY=192.168.7.30:0\n");
        testutil::writeFile(logind + "/103", "TYPE=tty\nREMOTE=0\nLEADER=4300\nUSER=bob\n");
        sessionpaths::setProcRoot(proc);
        sessionpaths::setLogindDir(logind);

        config = dir.path() + "/OvakCfg.ini";
        testutil::writeFile(config, "[General]\nmode=0\n"
                                    "[config_i]\nlogin_tty_echo_len=1000\n"
                                    "[config_ii]\nmanagevent_tty_echo_len=1000\n");
        Setting::getInstance()->setFilename(config);
        EXPECT_TRUE(Setting::getInstance()->reload());

        setAddressSource([] {
            return QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("::1"), QHostAddress("10.9.8.7")};
        });
        setHostNameSource([] { return QStringLiteral("ttyhost"); });

        for (qint32 sid : {kSsh, kX11, kLocal}) {
            SessionPtr s = SessionManager::getInstance()->create(sid);
            s->setTimeString(QString::fromLatin1(kSessionTime));
        }
    }
};

World &world()
{
    static World w;
    return w;
}

void setMode(int mode) { ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("mode"), mode)); }

// Unique input texts: the repeat memory spans the whole process.
QByteArray uniqueInput(const char *base)
{
    static int n = 0;
    return QByteArray(base) + " #" + QByteArray::number(++n);
}

class TtyService : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world(); }

    void SetUp() override
    {
        setMode(0);
        home.reset(new QTemporaryDir);
        svc.reset(new TTYEcho);
        svc->setPorts(0, 0);
        svc->setHomeDir(home->path());
        svc->setHostNames(QStringLiteral("srv"), QStringLiteral("srv"));
        svc->start();
        ASSERT_TRUE(testutil::waitUntil([&] { return svc->boundEchoPort() && svc->boundInputPort(); }));
        ASSERT_TRUE(sender.bind(QHostAddress(QHostAddress::LocalHost), 0));
    }

    void TearDown() override
    {
        svc->stop();
        EXPECT_TRUE(svc->wait(5000));
        svc.reset();
        setMode(0);
    }

    void sendInput(const QByteArray &d) { send(d, svc->boundInputPort()); }
    void sendEcho(const QByteArray &d) { send(d, svc->boundEchoPort()); }
    void send(const QByteArray &d, quint16 port)
    {
        ASSERT_EQ(sender.writeDatagram(d, QHostAddress(QHostAddress::LocalHost), port), d.size());
    }

    // Waits until n records in all have been stored, then returns them.
    QList<QByteArray> records(int n)
    {
        QList<QByteArray> got;
        testutil::waitUntil([&] {
            got += svc->fetch();
            return got.size() >= n;
        });
        return got;
    }

    // One valid input datagram of the SSH session; once its record is there,
    // every datagram sent before it on the same port has been handled.
    void inputSentinel()
    {
        sendInput(inputDatagram(kSsh, "root", "/root", uniqueInput("sentinel"), "pts/0"));
    }
    void echoSentinel() { sendEcho(echoDatagram(kSsh, 1, "root", 1, QByteArray("sentinel") + '\0')); }

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<TTYEcho> svc;
    QUdpSocket sender;
};

// ---- Input records --------------------------------------------------------------

TEST_F(TtyService, InputRecordsOfEveryKindUnderNetTypeI)
{
    const qint64 before = Session::currentTimestamp();
    const QByteArray in1 = uniqueInput("ls -l");
    const QByteArray in2 = uniqueInput("xclock");
    const QByteArray in3 = uniqueInput("\xe4\xbd\xa0\xe5\xa5\xbd"); // two characters, six bytes
    const QByteArray longUser(31, 'u');
    const QByteArray longField4(300, 'f');
    sendInput(inputDatagram(kSsh, "root", "/root", in1, "pts/0"));
    sendInput(inputDatagram(kX11, longUser, longField4, in2, "pts/7"));
    sendInput(inputDatagram(kLocal, "bob", "/home/bob", in3, "tty3"));
    const QList<QByteArray> recs = records(3);
    const qint64 after = Session::currentTimestamp();
    ASSERT_EQ(recs.size(), 3);

    const SessionPtr ssh = SessionManager::getInstance()->get(kSsh);
    const qint64 created = ssh->getTimestamp();
    EXPECT_EQ(created % 1000, 0);

    const qint64 now6 = i64At(recs[0], 19);
    EXPECT_GE(now6, before);
    EXPECT_LE(now6, after);
    Rec r6;
    r6.num<quint8>(6).num<quint32>(ip(192, 168, 7, 20)).num<quint16>(54321).num<quint32>(ip(10, 0, 0, 15));
    r6.num<qint64>(created).num<qint64>(now6).slot("/root", 256).tail(in1);
    EXPECT_EQ(recs[0].size(), 287 + in1.size());
    EXPECT_EQ(recs[0], r6.b);

    const qint64 now7 = i64At(recs[1], 51);
    EXPECT_GE(now7, before);
    EXPECT_LE(now7, after);
    Rec r7;
    r7.num<quint8>(7).num<quint32>(ip(10, 0, 0, 15)).num<quint16>(40000).num<quint32>(ip(192, 168, 7, 30));
    r7.num<qint64>(created).slot("pts/7", 32).num<qint64>(now7).slot(longUser, 32).slot(longField4, 256).tail(in2);
    EXPECT_EQ(recs[1], r7.b);
    EXPECT_EQ(recs[1].mid(59, 32), QByteArray(30, 'u') + QByteArray(2, '\0'));

    const qint64 now13 = i64At(recs[2], 45);
    Rec r13;
    r13.num<quint8>(13).num<quint32>(ip(10, 9, 8, 7)).num<qint64>(created).slot("tty3", 32).num<qint64>(now13);
    r13.slot("bob", 32).slot("/home/bob", 256).tail(in3);
    EXPECT_EQ(recs[2], r13.b);
    EXPECT_EQ(recs[2].size(), 345 + in3.size());

    EXPECT_EQ(svc->lastTerminal(kX11), QStringLiteral("pts/7"));
    EXPECT_EQ(svc->lastTerminal(kLocal), QStringLiteral("tty3"));
    EXPECT_EQ(svc->lastTerminal(kSsh), QString());
}

// Splits "<5> yyyy-MM-dd hh:mm:ss rest" and checks the time is now.
QString alarmRest(const QByteArray &rec, QString *time)
{
    const QString s = QString::fromLocal8Bit(rec);
    if (!s.startsWith(QLatin1String("<5> ")) || s.size() < 24)
        return QStringLiteral("(no alarm header) ") + s;
    *time = s.mid(4, 19);
    const QDateTime t = QDateTime::fromString(*time, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (!t.isValid() || qAbs(t.secsTo(QDateTime::currentDateTime())) > 60)
        return QStringLiteral("(bad time) ") + s;
    return s.mid(23);
}

TEST_F(TtyService, InputAlarmRecordsUnderNetTypeII)
{
    setMode(1);
    const QByteArray in1 = uniqueInput("cat /etc/passwd");
    const QByteArray in2 = uniqueInput("\xe4\xbd\xa0\xe5\xa5\xbd");
    sendInput(inputDatagram(kSsh, "root", "/root", in1, "pts/0"));
    sendInput(inputDatagram(kLocal, "bob", "", in2, "tty3"));
    const QList<QByteArray> recs = records(2);
    ASSERT_EQ(recs.size(), 2);

    QString t;
    QString rest = alarmRest(recs[0], &t);
    EXPECT_EQ(rest, QStringLiteral(" ttyhost SVR 5 12 10.0.0.15 192.168.7.20 %1 %2 root 101 5 /root %3 %4")
                        .arg(kSessionTime, t, QString::number(in1.size()), QString::fromUtf8(in1)));
    rest = alarmRest(recs[1], &t);
    EXPECT_EQ(rest, QStringLiteral(" ttyhost SVR 5 12 10.9.8.7 10.9.8.7 %1 %2 bob 103 0  %3 %4")
                        .arg(kSessionTime, t, QString::number(QString::fromUtf8(in2).size()), QString::fromUtf8(in2)));
    // Under this mode the terminal of a local session is not remembered.
    EXPECT_EQ(svc->lastTerminal(kLocal), QString());
}

TEST_F(TtyService, RepeatedInputIsDroppedOnce)
{
    const QByteArray in = uniqueInput("top");
    sendInput(inputDatagram(kSsh, "root", "/root", in, "pts/0"));
    sendInput(inputDatagram(kLocal, "bob", "/home/bob", in, "pts/0")); // other session, same text: repeat
    sendInput("EB09EB90<*>|<*>broken");                                   // rejected: does not break the repeat
    sendInput(inputDatagram(kSsh, "root", "/root", in, "pts/0"));      // still a repeat
    sendInput(inputDatagram(kSsh, "root", "/root", in, "pts/1"));      // other terminal: a record
    sendInput(inputDatagram(kSsh, "root", "/root", in, "pts/0"));      // after a different one: a record
    inputSentinel();
    const QList<QByteArray> recs = records(4);
    ASSERT_EQ(recs.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(recs[i].endsWith(in)) << i;
    EXPECT_TRUE(recs[3].contains("sentinel"));
}

TEST_F(TtyService, DatagramsFromAnotherSenderAreIgnored)
{
    QUdpSocket other;
    if (!other.bind(QHostAddress("127.0.0.2"), 0))
        GTEST_SKIP() << "cannot bind 127.0.0.2 on this host";
    const QByteArray in = uniqueInput("rm -rf /tmp/x");
    const QByteArray dg = inputDatagram(kSsh, "root", "/root", in, "pts/0");
    ASSERT_EQ(other.writeDatagram(dg, QHostAddress(QHostAddress::LocalHost), svc->boundInputPort()), dg.size());
    const QByteArray echo = echoDatagram(kSsh, 1, "root", 1, QByteArray("reboot") + '\0');
    ASSERT_EQ(other.writeDatagram(echo, QHostAddress(QHostAddress::LocalHost), svc->boundEchoPort()), echo.size());
    inputSentinel();
    echoSentinel();
    const QList<QByteArray> recs = records(2);
    ASSERT_EQ(recs.size(), 2);
    for (const QByteArray &r : recs) {
        EXPECT_TRUE(r.contains("sentinel"));
        EXPECT_FALSE(r.contains("rm -rf") || r.contains("reboot"));
    }
    // The same input from 127.0.0.1 is not a repeat: the ignored one was never parsed.
    sendInput(dg);
    EXPECT_EQ(records(1).size(), 1);
}

TEST_F(TtyService, DisabledServiceDropsAndDoesNotReplay)
{
    svc->setEnabled(false);
    const quint64 read = svc->datagramsRead();
    const QByteArray in = uniqueInput("passwd");
    sendInput(inputDatagram(kSsh, "root", "/root", in, "pts/0"));
    sendEcho(echoDatagram(kSsh, 1, "root", 1, QByteArray("passwd") + '\0'));
    // Both are read and dropped while disabled; enabling does not bring them back.
    ASSERT_TRUE(testutil::waitUntil([&] { return svc->datagramsRead() >= read + 2; }));
    svc->setEnabled(true);
    inputSentinel();
    const QList<QByteArray> recs = records(1);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].contains("sentinel"));
    EXPECT_TRUE(svc->fetch().isEmpty());
}

struct Malformed {
    const char *name;
    QByteArray datagram;
    const char *log;
};

TEST_F(TtyService, MalformedInputIsLoggedAndDropped)
{
    const QByteArray sep = "<*>|<*>";
    const Malformed cases[] = {
        {"empty", QByteArray(), "parse_input split error."},
        {"six fields", "EB09EB90" + sep + "101" + sep + "root" + sep + "x" + sep + "y" + sep + "EB09EB90",
         "parse_input split error."},
        {"no separators", "EB09EB90 101 root x y ls pts/0 EB09EB90", "parse_input split error."},
        {"newline after the end marker", inputDatagram(kSsh, "root", "/", "ls", "pts/0") + "\n",
         "parse_input check error."},
        {"wrong start marker", "EB09EB91" + inputDatagram(kSsh, "root", "/", "ls", "pts/0").mid(8),
         "parse_input check error."},
        {"NUL cuts the fields", inputDatagram(kSsh, "root", "/", "ls", "pts/0").replace("/", QByteArray(1, '\0')),
         "parse_input split error."},
        {"letter in the session id", inputDatagram(kSsh, "root", "/", "ls", "pts/0").replace("101", "101a"),
         "parse_input nSessionID error."},
        {"huge session id", inputDatagram(kSsh, "root", "/", "ls", "pts/0").replace("101", "99999999999"),
         "parse_input nSessionID error."},
        {"unknown session", inputDatagram(kUnknown, "root", "/", "ls", "pts/0"), "parse_input pSession error."},
        {"format text", inputDatagram(kUnknown, "%s%s%n%n", "%x", "%s", "pts/0"), "%s%s%n%n"},
    };
    StdoutCapture cap;
    for (const Malformed &m : cases)
        sendInput(m.datagram);
    inputSentinel();
    const QList<QByteArray> recs = records(1);
    const QByteArray log = cap.text();
    cap.restore();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].contains("sentinel"));
    for (const Malformed &m : cases)
        EXPECT_TRUE(log.contains(m.log)) << m.name;
    EXPECT_TRUE(log.contains("parse_input pSession error.EB09EB90<*>|<*>999<*>|<*>%s%s%n%n"));
    EXPECT_EQ(SessionManager::getInstance()->get(kUnknown), nullptr);

    // An oversized datagram is shown in the log only in part.
    StdoutCapture cap2;
    sendInput(inputDatagram(kUnknown, QByteArray(20000, 'A'), "", "", "pts/0"));
    inputSentinel();
    records(1);
    const QByteArray log2 = cap2.text();
    cap2.restore();
    EXPECT_TRUE(log2.contains("parse_input pSession error."));
    EXPECT_FALSE(log2.contains(QByteArray(1000, 'A')));
}

TEST_F(TtyService, SevenFieldInputNamesTheEndMarkerAsTerminal)
{
    const QByteArray sep = "<*>|<*>";
    const QByteArray in = uniqueInput("date");
    sendInput("EB09EB90" + sep + "103" + sep + "bob" + sep + "x" + sep + "/home/bob" + sep + in + sep + "EB09EB90");
    const QList<QByteArray> recs = records(1);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].size(), 345 + in.size());
    EXPECT_EQ(recs[0].at(0), char(13));
    EXPECT_EQ(recs[0].mid(13, 32), QByteArray("EB09EB90") + QByteArray(24, '\0'));
    EXPECT_TRUE(recs[0].endsWith(in));
    EXPECT_EQ(svc->lastTerminal(kLocal), QStringLiteral("EB09EB90"));
}

// ---- Echo records ------------------------------------------------------------------

TEST_F(TtyService, EchoRecordsOfEveryKindUnderNetTypeI)
{
    // The X11 and local sessions name their terminals through their input.
    sendInput(inputDatagram(kX11, "alice", "/home/alice", uniqueInput("x"), "pts/7"));
    sendInput(inputDatagram(kLocal, "bob", "/home/bob", uniqueInput("y"), "tty3"));
    ASSERT_EQ(records(2).size(), 2);

    const qint64 before = Session::currentTimestamp();
    sendEcho(echoDatagram(kSsh, 1, "root", 4100, QByteArray("whoami") + '\0'));
    // X11 session: its own terminal pts/7, not tty3 that was named last.
    sendEcho(echoDatagram0(kX11, QByteArray("ali\0ce", 6), 4201,
                           QByteArray("\x1b[01;32mls\x1b[0m\r\r\na.txt\r\n\x1b]0;alice@srv:~\x07[root@srv ~]# ") + '\0'));
    const QByteArray longUser(40, 'b');
    sendEcho(echoDatagram(kLocal, 2, longUser + QByteArray(1, '\0') + "x", 4301,
                          QByteArray("pwd\r\n/root\r\n[root@srv ~]# ") + '\0'));
    const QList<QByteArray> recs = records(3);
    const qint64 after = Session::currentTimestamp();
    ASSERT_EQ(recs.size(), 3);
    const qint64 created = SessionManager::getInstance()->get(kSsh)->getTimestamp();

    const qint64 now3 = i64At(recs[0], 19);
    EXPECT_GE(now3, before);
    EXPECT_LE(now3, after);
    Rec r3;
    r3.num<quint8>(3).num<quint32>(ip(192, 168, 7, 20)).num<quint16>(54321).num<quint32>(ip(10, 0, 0, 15));
    r3.num<qint64>(created).num<qint64>(now3).tail("whoami");
    EXPECT_EQ(recs[0].size(), 37);
    EXPECT_EQ(recs[0], r3.b);

    const qint64 now10 = i64At(recs[1], 51);
    EXPECT_GE(now10, before);
    EXPECT_LE(now10, after);
    Rec r10;
    r10.num<quint8>(10).num<quint32>(ip(10, 0, 0, 15)).num<quint16>(40000).num<quint32>(ip(192, 168, 7, 30));
    r10.num<qint64>(created).slot("pts/7", 32).num<qint64>(now10).slot("alice", 32).tail("[root@srv ~]# ls\r\na.txt");
    EXPECT_EQ(recs[1], r10.b);

    const qint64 now14 = i64At(recs[2], 45);
    Rec r14;
    r14.num<quint8>(14).num<quint32>(ip(10, 9, 8, 7)).num<qint64>(created).slot("tty3", 32).num<qint64>(now14);
    r14.slot(longUser, 32).tail("[root@srv ~]# pwd\r\n/root");
    EXPECT_EQ(recs[2], r14.b);
}

TEST_F(TtyService, EchoAlarmRecordsUnderNetTypeII)
{
    setMode(1);
    sendEcho(echoDatagram(kSsh, 1, "root", 4100, QByteArray("whoami") + '\0'));
    sendEcho(echoDatagram0(kLocal, "bob", 4301, QByteArray("echo \xe4\xbd\xa0\r\n[root@srv ~]# ") + '\0'));
    const QList<QByteArray> recs = records(2);
    ASSERT_EQ(recs.size(), 2);
    QString t;
    EXPECT_EQ(alarmRest(recs[0], &t),
              QStringLiteral(" ttyhost SVR 5 13 10.0.0.15 192.168.7.20 %1 root 101 6 whoami").arg(kSessionTime));
    const QString cmd = QString::fromUtf8("[root@srv ~]# echo \xe4\xbd\xa0");
    EXPECT_EQ(alarmRest(recs[1], &t), QStringLiteral(" ttyhost SVR 5 13 10.9.8.7 10.9.8.7 %1 bob 103 %2 %3")
                                          .arg(kSessionTime, QString::number(cmd.size()), cmd));
}

TEST_F(TtyService, EchoSplitOverDatagramsAndTerminals)
{
    // Two shells of the SSH session and the local session, interleaved.
    sendEcho(echoDatagram0(kSsh, "root", 500, QByteArray("cat /etc/hos") + '\0'));
    sendEcho(echoDatagram(kLocal, 2, "bob", 600, QByteArray("uptime") + '\0'));
    sendEcho(echoDatagram0(kSsh, "root", 501, QByteArray("id") + '\0'));
    sendEcho(echoDatagram0(kSsh, "root", 500, QByteArray("tname\r\nsrv\r\n[root@srv ~]# ") + '\0'));
    sendEcho(echoDatagram(kLocal, 2, "bob", 600, QByteArray("\r\nup 1 day\r\n[root@srv ~]# ") + '\0'));
    sendEcho(echoDatagram0(kSsh, "root", 501, QByteArray("\r\nuid=0\r\n[root@srv ~]# ") + '\0'));
    const QList<QByteArray> recs = records(3);
    ASSERT_EQ(recs.size(), 3);
    EXPECT_TRUE(recs[0].endsWith("[root@srv ~]# cat /etc/hostname\r\nsrv")) << recs[0].mid(31).constData();
    EXPECT_TRUE(recs[1].endsWith("[root@srv ~]# uptime\r\nup 1 day")) << recs[1].mid(89).constData();
    EXPECT_TRUE(recs[2].endsWith("[root@srv ~]# id\r\nuid=0")) << recs[2].mid(31).constData();
}

TEST_F(TtyService, MalformedEchoIsLoggedAndDropped)
{
    const QByteArray ok = echoDatagram(kSsh, 1, "root", 1, QByteArray("ls") + '\0');
    QByteArray negUser = ok;
    negUser.replace(8, 4, be32(-1));
    QByteArray negData = ok;
    negData.replace(16, 4, be32(-5));
    QByteArray hugeUser = ok;
    hugeUser.replace(8, 4, be32(0x7FFFFFFF));
    QByteArray hugeData = ok;
    hugeData.replace(16, 4, be32(0x7FFFFFF0));
    QByteArray longData = ok;
    longData.replace(16, 4, be32(4)); // one byte more than there is
    QByteArray kind0Over = be32(kSsh) + be32(0) + be32(0) + be32(1) + be32(0) + be32(0x10000) + "ab";
    QByteArray kind0NoData = be32(kSsh) + be32(0) + be32(0) + be32(1) + be32(0) + be32(2) + "ab";
    QByteArray kind0HugeData = kind0NoData + be32(-2) + "xy";

    const Malformed cases[] = {
        {"empty", QByteArray(), "parse_echo short header error"},
        {"short header", ok.left(19), "parse_echo short header error"},
        {"negative user length", negUser, "parse_echo user length error"},
        {"negative data length", negData, "parse_echo data length error"},
        {"huge user length", hugeUser, "parse_echo user length error"},
        {"huge data length", hugeData, "parse_echo data length error"},
        {"data length past the end", longData, "parse_echo data length error"},
        {"kind 0 user count past the end", kind0Over, "parse_echo user length error"},
        {"kind 0 data count missing", kind0NoData, "parse_echo data length error"},
        {"kind 0 huge data count", kind0HugeData, "parse_echo data length error"},
        {"unknown session", echoDatagram(kUnknown, 1, "%n%s", 1, QByteArray("%s%n") + '\0'),
         "sid = 999, usr = %n%s, pid = 1, data: %s%n"},
    };
    StdoutCapture cap;
    for (const Malformed &m : cases)
        sendEcho(m.datagram);
    echoSentinel();
    const QList<QByteArray> recs = records(1);
    const QByteArray log = cap.text();
    cap.restore();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].endsWith("sentinel"));
    for (const Malformed &m : cases)
        EXPECT_TRUE(log.contains(m.log)) << m.name;
}

TEST_F(TtyService, BytesAfterTheEchoFieldsAreIgnored)
{
    // The fields are complete; what follows them is not part of any field.
    sendEcho(echoDatagram(kSsh, 1, "root", 1, QByteArray("uname") + '\0') + "junk");
    sendEcho(echoDatagram0(kSsh, "root", 900, QByteArray("id\r\n[root@srv ~]# ") + '\0') + "more");
    const QList<QByteArray> recs = records(2);
    ASSERT_EQ(recs.size(), 2);
    EXPECT_TRUE(recs[0].endsWith("uname")) << recs[0].mid(31).constData();
    EXPECT_TRUE(recs[1].endsWith("[root@srv ~]# id")) << recs[1].mid(31).constData();
}

TEST_F(TtyService, EmptyEchoKeepsTheCarry)
{
    sendEcho(echoDatagram0(kSsh, "root", 700, QByteArray("hostn") + '\0'));
    sendEcho(echoDatagram0(kSsh, "root", 700, QByteArray("\x1b[K")));   // cleans to nothing
    sendEcho(echoDatagram0(kSsh, "root", 700, QByteArray("ame\r\nsrv\r\n[root@srv ~]# ") + '\0'));
    const QList<QByteArray> recs = records(1);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].endsWith("[root@srv ~]# hostname\r\nsrv"));
}

TEST_F(TtyService, PromptsFollowTheHomeFolder)
{
    // A folder made after the start counts from the next echo datagram on.
    ASSERT_TRUE(QDir(home->path()).mkpath(QStringLiteral("alice")));
    sendEcho(echoDatagram(kSsh, 2, "alice", 800, QByteArray("id\r\nuid=1000\r\n[alice@srv ~]$ ") + '\0'));
    const QList<QByteArray> recs = records(1);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].endsWith("[alice@srv ~]$ id\r\nuid=1000"));
    EXPECT_EQ(svc->getPrompts(), (QStringList{QStringLiteral("\\[root@srv .*\\][#$]"),
                                              QStringLiteral("\\[alice@srv .*\\][#$]"),
                                              QStringLiteral("\\[root@localhost .*\\][#$]"),
                                              QStringLiteral("srv:/.*> ")}));
}

// ---- Sockets and reload ----------------------------------------------------------------

TEST_F(TtyService, ReloadKeepsSocketsAndRereadsTheLength)
{
    const quint16 echo = svc->boundEchoPort();
    const quint16 input = svc->boundInputPort();
    EXPECT_EQ(svc->getTtyEchoLen(), 1000);
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("config_i/login_tty_echo_len"), QStringLiteral("4294967296")));
    svc->reload();
    EXPECT_TRUE(testutil::waitUntil([&] { return svc->getTtyEchoLen() == 0; }));
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("config_i/login_tty_echo_len"), 1000));
    svc->reload();
    EXPECT_TRUE(testutil::waitUntil([&] { return svc->getTtyEchoLen() == 1000; }));
    EXPECT_EQ(svc->boundEchoPort(), echo);
    EXPECT_EQ(svc->boundInputPort(), input);
    inputSentinel();
    EXPECT_EQ(records(1).size(), 1);
}

TEST(TtyServiceBind, BusyPortIsRetriedWithPauseAndTheOtherPortIsServed)
{
    world();
    QUdpSocket blocker;
    ASSERT_TRUE(blocker.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 busy = blocker.localPort();

    StdoutCapture cap;
    TTYEcho svc;
    struct Stopper {
        TTYEcho &s;
        ~Stopper()
        {
            s.stop();
            s.wait(5000);
        }
    } stopper{svc};
    svc.setPorts(busy, 0);
    svc.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return svc.boundInputPort() != 0; }));
    QUdpSocket sender;
    const QByteArray in = uniqueInput("served while the echo port is busy");
    const QByteArray dg = inputDatagram(kSsh, "root", "/root", in, "pts/0");
    ASSERT_EQ(sender.writeDatagram(dg, QHostAddress(QHostAddress::LocalHost), svc.boundInputPort()), dg.size());
    QList<QByteArray> recs;
    EXPECT_TRUE(testutil::waitUntil([&] {
        recs += svc.fetch();
        return !recs.isEmpty();
    }));
    ASSERT_EQ(recs.size(), 1);
    EXPECT_TRUE(recs[0].endsWith(in));
    EXPECT_EQ(svc.boundEchoPort(), 0);

    // Free the port: a later attempt binds it.
    blocker.close();
    EXPECT_TRUE(testutil::waitUntil([&] { return svc.boundEchoPort() == busy; }, 10000));
    const QByteArray log = cap.text();
    cap.restore();
    const QByteArray msg = "QUdpSocket::bind(" + QByteArray::number(busy) + ") error.";
    EXPECT_GE(log.count(msg), 1);
    // Paced retries, not one per pass (an unpaced loop prints thousands).
    EXPECT_LE(log.count(msg), 20);

    svc.stop();
    EXPECT_TRUE(svc.wait(5000));
    EXPECT_EQ(svc.boundEchoPort(), 0);
    EXPECT_EQ(svc.boundInputPort(), 0);
}

TEST(TtyServiceBind, FetchReturnsEachRecordOnce)
{
    TTYEcho svc;
    EXPECT_TRUE(svc.fetch().isEmpty());
    int events = 0;
    QObject::connect(&svc, &TTYEcho::event, [&] { ++events; });
    svc.store("a");
    svc.store("b");
    EXPECT_EQ(svc.fetch(), (QList<QByteArray>{"a", "b"}));
    EXPECT_TRUE(svc.fetch().isEmpty());
    EXPECT_EQ(events, 2);
}

} // namespace
