// Session: kinds, links, processes, terminal and clocks over the fixture
// procfs tree and logind folder.
#include "daemon/session/session.h"
#include "sessionfixture.h"
#include "share/gbt31992.h"

#include <QHostAddress>

#include <ctime>

namespace {

const QStringList kSessionNames = {"ssh", "sshd", "lightdm", "bash"};

// Installs a fixed host address list for the local-session link.
struct HostAddress
{
    HostAddress()
    {
        setAddressSource([] { return QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("10.1.2.3")}; });
    }
    ~HostAddress() { setAddressSource(nullptr); }
};

// Sets TZ for the life of the object.
struct TimeZone
{
    explicit TimeZone(const char *tz) : saved(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~TimeZone()
    {
        if (had)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
    }
    QByteArray saved;
    bool had;
};

qint64 utcMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

QList<qint32> pidsOf(const QList<ProcInfo> &l)
{
    QList<qint32> out;
    for (const ProcInfo &p : l)
        out.append(p.getPid());
    return out;
}

} // namespace

struct KindCase
{
    qint32 sid;
    bool ssh, x11;
    QString user;
    QString srcIp;
    quint16 srcPort;
    QString dstIp;
    quint16 dstPort;
    QString tty;
    QList<qint32> pids;
};

TEST(Session, KindsLinksAndTerminals)
{
    SessionTree tree;
    HostAddress host;
    const QList<KindCase> cases = {
        // SSH: links of the leader sshd, terminal from the lowest-pid bash
        {10, true, false, "alice", "192.168.0.100", 50000, "10.0.0.15", 22, "/dev/pts/3", {1000, 1005, 1100, 6000}},
        // remote X11: links of the leader's parent (lightdm), found through a
        // stat line whose process name holds blanks and parentheses
        {20, false, true, "bob", "192.168.1.5", 6000, "10.0.0.15", 40000, "/dev/x117", {2002}},
        // local console and local display: the host address at both ends
        {30, false, false, "carol", "10.1.2.3", 0, "10.1.2.3", 0, "/dev/tty2", {3001}},
        {40, false, false, "dave", "10.1.2.3", 0, "10.1.2.3", 0, "/dev/", {4001}},
        // no logind file: local, no user
        {50, false, false, "", "10.1.2.3", 0, "10.1.2.3", 0, "/dev/", {5003}},
        // nothing at all
        {60, false, false, "", "10.1.2.3", 0, "10.1.2.3", 0, "", {}},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.sid);
        Session s(c.sid);
        EXPECT_EQ(s.getSessionId(), c.sid);
        EXPECT_EQ(s.isSsh(), c.ssh);
        EXPECT_EQ(s.isX11(), c.x11);
        EXPECT_EQ(s.getUser(), c.user);
        const TcpLink l = s.getLinkInfo();
        EXPECT_EQ(l.srcIp, c.srcIp);
        EXPECT_EQ(l.srcPort, c.srcPort);
        EXPECT_EQ(l.dstIp, c.dstIp);
        EXPECT_EQ(l.dstPort, c.dstPort);
        EXPECT_EQ(s.getTty(), QString()); // no processes known yet
        EXPECT_EQ(s.refresh(), !c.pids.isEmpty());
        EXPECT_EQ(pidsOf(s.getProcInfos()), c.pids);
        EXPECT_EQ(s.getProcInfoCount(), c.pids.size());
        EXPECT_EQ(s.getTty(), c.tty);
    }
}

struct LogindCase
{
    const char *what;
    QByteArray content; // null: no file
    bool ssh, x11;
};

TEST(Session, LogindFileRules)
{
    SessionTree tree;
    const QList<LogindCase> cases = {
        {"tty, remote", "TYPE=tty\nREMOTE=1\nLEADER=424242\n", true, false},
        {"tty, not remote", "TYPE=tty\nREMOTE=0\n", false, false},
        {"x11, no DISPLAY", "TYPE=x11\n", false, true},
        {"x11, empty DISPLAY", "TYPE=x11\nDISPLAY=\n", false, true},
        {"x11, local DISPLAY", "TYPE=x11\nDISPLAY=:1\n", false, false},
        {"x11, remote DISPLAY", "TYPE=x11\nDISPLAY=10.9.9.9:0\n", false, true},
        {"other type", "TYPE=wayland\nREMOTE=1\n", false, false},
        {"value with '='", "TYPE=x11=y\nREMOTE=1\n", false, false},
        {"REMOTE_HOST is not REMOTE", "TYPE=tty\nREMOTE_HOST=1\n", false, false},
        {"no file", QByteArray(), false, false},
    };
    int sid = 800;
    for (const LogindCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.content.isNull())
            tree.logind(sid, c.content);
        Session s(sid);
        EXPECT_EQ(s.isSsh(), c.ssh);
        EXPECT_EQ(s.isX11(), c.x11);
        if (c.ssh || c.x11) {
            // A remote session whose link is unknown gives an empty link.
            const TcpLink l = s.getLinkInfo();
            EXPECT_EQ(l.srcIp, QString());
            EXPECT_EQ(l.dstIp, QString());
            EXPECT_EQ(l.srcPort, 0);
            EXPECT_EQ(l.dstPort, 0);
        }
        ++sid;
    }

    tree.logind(900, "TYPE=x11=y\nREMOTE_HOST=\nREMOTE=1\nKEY=a\nKEY=b\n");
    EXPECT_TRUE(Session::readSessionKey(900, "TYPE").isNull());
    EXPECT_TRUE(Session::readSessionKey(900, "REMOTE_HOST").isEmpty());
    EXPECT_EQ(Session::readSessionKey(900, "REMOTE"), QString("1"));
    EXPECT_EQ(Session::readSessionKey(900, "KEY"), QString("a"));
    EXPECT_TRUE(Session::readSessionKey(900, "MISSING").isNull());
    EXPECT_TRUE(Session::readSessionKey(901, "TYPE").isNull());
    EXPECT_TRUE(Session::isRemoteDisplay(900));
    EXPECT_FALSE(Session::isRemoteDisplay(40));

    // The display is read at every question while the logind file exists.
    // Once logind has removed it (the session ends) the last display read
    // stands: a local X11 session stays local, a remote one remote.
    Session local(40);
    Session remote(20);
    EXPECT_FALSE(local.isX11());
    EXPECT_TRUE(remote.isX11());
    tree.logind(40, "TYPE=x11\nDISPLAY=10.9.9.9:0\n");
    EXPECT_TRUE(local.isX11());
    tree.logind(40, "TYPE=x11\nDISPLAY=:0\n");
    EXPECT_FALSE(local.isX11());
    QFile::remove(tree.sessions() + "/40");
    QFile::remove(tree.sessions() + "/20");
    EXPECT_FALSE(local.isX11());
    EXPECT_TRUE(Session::isRemoteDisplay(40)) << "the static question has no memory: no file reads as remote";
    EXPECT_TRUE(remote.isX11());
    const TcpLink l = local.getLinkInfo();
    EXPECT_EQ(l.srcPort, 0);
    EXPECT_EQ(l.srcIp, l.dstIp) << "a local session's link is the host at both ends";
}

TEST(Session, Processes)
{
    SessionTree tree;
    Session s(10);
    ASSERT_TRUE(s.refresh());
    // ssh-agent, Bash, a process without audit session and a non-numeric
    // directory are not session processes.
    EXPECT_EQ(pidsOf(s.getProcInfos()), QList<qint32>({1000, 1005, 1100, 6000}));
    EXPECT_EQ(pidsOf(s.getProcInfosByName("bash")), QList<qint32>({1005, 1100}));
    EXPECT_EQ(s.getMaxPidByName("bash"), 1100);
    EXPECT_EQ(s.getMaxPidByName("lightdm"), -1);
    EXPECT_TRUE(s.hasProcInfo(6000));
    EXPECT_FALSE(s.hasProcInfo(5001));
    EXPECT_EQ(s.getProcInfo(6000).getName(), QString("ssh"));
    const ProcInfo none = s.getProcInfo(5001);
    EXPECT_EQ(none.getPid(), -1);
    EXPECT_FALSE(none.isValid());

    // Only a valid process of this session is taken.
    s.setProcInfo(ProcInfo());                          // pid -1
    s.setProcInfo(ProcInfo(5001, kSessionNames, true)); // not allowed name
    s.setProcInfo(ProcInfo(3001, kSessionNames, true)); // session 30
    EXPECT_EQ(s.getProcInfoCount(), 4);
    tree.process(1200, "bash\n", "10", QByteArray("SSH_TTY=/dev/pts/9\0", 19));
    s.setProcInfo(ProcInfo(1200, kSessionNames, true));
    EXPECT_EQ(s.getMaxPidByName("bash"), 1200);
    EXPECT_EQ(s.getProcInfoCount(), 5);

    EXPECT_TRUE(s.toString().startsWith("SessionId: 10, ProcInfo Count: 5\n\tsshd(1000), sid(10) isValid(1)\n"));
    EXPECT_TRUE(s.toString().endsWith(ProcInfo(6000, kSessionNames, true).toString()));

    // A refresh renews the list: processes that ended leave it.
    tree.removeProcess(1200);
    tree.removeProcess(6000);
    ASSERT_TRUE(s.refresh());
    EXPECT_EQ(pidsOf(s.getProcInfos()), QList<qint32>({1000, 1005, 1100}));
}

TEST(Session, TerminalIsKeptOnceKnown)
{
    SessionTree tree;
    Session s(10);
    s.refresh();
    EXPECT_EQ(s.getTty(), QString("/dev/pts/3"));
    tree.removeProcess(1005);
    s.refresh();
    EXPECT_EQ(s.getTty(), QString("/dev/pts/3"));
    EXPECT_EQ(Session(10).getTty(), QString()); // a fresh object knows no process yet
    s.setTty("/dev/pts/7");
    EXPECT_EQ(s.getTty(), QString("/dev/pts/7"));

    // An SSH shell without SSH_TTY leaves the terminal empty: asked again later.
    tree.logind(810, "TYPE=tty\nREMOTE=1\n");
    tree.process(8100, "bash\n", "810", QByteArray("A=1\0", 4));
    Session t(810);
    t.refresh();
    EXPECT_EQ(t.getTty(), QString());
    tree.process(8099, "bash\n", "810", QByteArray("SSH_TTY=/dev/pts/5\0", 19));
    t.refresh();
    EXPECT_EQ(t.getTty(), QString("/dev/pts/5"));
}

TEST(Session, ParentPid)
{
    SessionTree tree;
    for (const char *d : {"/9001", "/9002", "/9003", "/9004"})
        QDir().mkpath(tree.proc() + d);
    testutil::writeFile(tree.proc() + "/9001/stat", "9001 (a b) S 77 1 1\n");
    testutil::writeFile(tree.proc() + "/9002/stat", "hello\n");
    testutil::writeFile(tree.proc() + "/9003/stat", "9003 (x) S\n");
    testutil::writeFile(tree.proc() + "/9004/stat", "9004 (x) S) S 55 1\n");
    struct Case
    {
        QString pid, parent, message;
    };
    const QList<Case> cases = {
        {"1000", "900", ""},
        {"2001", "2000", ""}, // "2001 (Xs (a) b)) S 2000 ..."
        {"9001", "77", ""},
        {"9004", "55", ""}, // the last ')' counts
        {"424242", "", "Unable to open file: " + tree.proc() + "/424242/stat"},
        {"1000/../1000", "", "Unable to open file: "},
        {"9002", "", "Unexpected file format: hello"},
        {"9003", "", "Unexpected file format: 9003 (x) S"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid.toStdString());
        testing::internal::CaptureStdout();
        const QString parent = getParentPid(c.pid);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parent, c.parent);
        if (c.message.isEmpty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.rfind("[E][", 0), 0u) << out;
            EXPECT_NE(out.find(c.message.toStdString()), std::string::npos) << out;
        }
    }
}

TEST(Session, TimeText)
{
    SessionTree tree;
    Session s(60);
    s.setTimeString("2024-01-02 03:04:05");
    EXPECT_EQ(s.getTimeString(), QString("2024-01-02 03:04:05"));
    // A text that is not a time leaves the time as it was.
    s.setTimeString("yesterday");
    EXPECT_EQ(s.getTimeString(), QString("2024-01-02 03:04:05"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    s.setTimeString(QString());
    const QDateTime t = QDateTime::fromString(s.getTimeString(), "yyyy-MM-dd hh:mm:ss");
    EXPECT_GE(t.addSecs(1), before);
    EXPECT_LE(t, QDateTime::currentDateTime());
}

TEST(Session, LocalTimeClocks)
{
    SessionTree tree;
    struct Case
    {
        const char *tz;
        qint64 offsetSeconds;
    };
    for (const Case &c : {Case{"UTC0", 0}, Case{"XXX-8", 8 * 3600}, Case{"YYY+5", -5 * 3600}}) {
        SCOPED_TRACE(c.tz);
        TimeZone zone(c.tz);
        Session s(60);
        EXPECT_EQ(s.getTimestamp() % 1000, 0);
        s.setTimeString("2024-01-02 03:04:05");
        // Local-time microseconds are the wall-clock reading taken as if it were UTC.
        EXPECT_EQ(s.getTimestamp(), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC).toMSecsSinceEpoch() * 1000);
        const qint64 before = utcMicros();
        const qint64 now = Session::currentTimestamp();
        const qint64 after = utcMicros();
        EXPECT_GE(now, before + c.offsetSeconds * 1000000);
        EXPECT_LE(now, after + c.offsetSeconds * 1000000);
    }
}
