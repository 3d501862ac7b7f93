// ProcInfo and TcpParser against a fixture procfs tree, and TcpParser against
// a real loopback connection of this process through the real /proc.
#include "daemon/session/procinfo.h"
#include "daemon/session/tcpparser.h"
#include "sessionfixture.h"

#include <QHostAddress>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

namespace {

// These are the comm names accepted as session processes in most cases. They are compared exactly,
// after the line end is dropped.
const QStringList kSessionNames = {"ssh", "sshd", "lightdm", "bash"};

// Collects Qt warnings while alive.
struct WarningCatcher
{
    // A function-local static lets the plain function handler, which cannot capture anything,
    // reach the list. Each catcher clears the list when it is built, so nested catchers would
    // share and wipe one another's messages.
    static QStringList &seen()
    {
        static QStringList s;
        return s;
    }
    // Only warnings are recorded. No message of any type is passed on to the previous handler
    // while a catcher is installed.
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        if (type == QtWarningMsg)
            seen().append(msg);
    }
    // The handler that was installed before is kept so the destructor can put it back when the
    // catcher goes out of scope.
    WarningCatcher() : previous(qInstallMessageHandler(handler)) { seen().clear(); }
    ~WarningCatcher() { qInstallMessageHandler(previous); }
    // Counts the messages that contain the given text, each message at most once, so one warning
    // that repeats the text is still counted as 1.
    int count(const QString &part) const
    {
        int n = 0;
        for (const QString &s : seen())
            n += s.contains(part) ? 1 : 0;
        return n;
    }
    QtMessageHandler previous;
};

// Builds the layout of a procfs environ or cmdline file: {"A=1", "B"} becomes "A=1\0B\0", 6 bytes.
QByteArray nulJoined(std::initializer_list<const char *> entries)
{
    QByteArray b;
    for (const char *e : entries) {
        b.append(e);
        b.append('\0');
    }
    return b;
}

} // namespace

TEST(ProcInfo, DefaultObject)
{
    ProcInfo p;
    EXPECT_FALSE(p.isValid());
    EXPECT_EQ(p.getPid(), -1);
    EXPECT_EQ(p.getSessionId(), -1);
    EXPECT_EQ(p.toString(), QString("\t(-1), sid(-1) isValid(0)\n"));
}

// A null comm, sid or environ means that file is not there for the case, which is different from a
// file that exists but is empty.
struct ProcCase
{
    const char *what;
    QByteArray comm;     // null: no file
    QByteArray sid;      // null: no file
    QByteArray environ;  // null: no file
    QStringList allowed;
    bool requireSession;
    bool valid;
    QString name;
    int sessionId;
    QMap<QString, QString> env;
};

// The expectations show the order of checks. The name must appear in the allowed list. Then
// environ must be readable, and only after that is the session id taken. When requireSession is
// set, the audit value 4294967295 makes the process invalid. So "no environ file" leaves the id at
// -1 even though its sid file holds 5. Environ entries without '=', with an empty key or with a
// second '=' are dropped, and an empty entry ends the list.
TEST(ProcInfo, ReadsProcfsFiles)
{
    // This is 3 + 1 + 2 + 2097152 + 1 bytes. Only "A" survives, so the read stops before the
    // over-long second entry is complete.
    const QByteArray big = "A=1" + QByteArray(1, '\0') + "B=" + QByteArray(2 * 1024 * 1024, 'x') + QByteArray(1, '\0');
    const QList<ProcCase> cases = {
        {"no such process", QByteArray(), QByteArray(), QByteArray(), kSessionNames, true, false, "", -1, {}},
        {"empty allowed list", "bash\n", "5", "A=1", {}, true, false, "bash", -1, {}},
        {"bash with line end", "bash\n", "5", nulJoined({"A=1"}), kSessionNames, true, true, "bash", 5, {{"A", "1"}}},
        {"names are case-sensitive", "Bash\n", "5", nulJoined({"A=1"}), kSessionNames, true, false, "Bash", -1, {}},
        {"empty comm", "", "5", nulJoined({"A=1"}), kSessionNames, false, false, "", -1, {}},
        {"comm cut at NUL", QByteArray("bash\0xx", 7), "5", nulJoined({"A=1"}), kSessionNames, false, true, "bash", 5, {{"A", "1"}}},
        {"no audit session, required", "bash\n", "4294967295", nulJoined({"A=1"}), kSessionNames, true, false, "bash", -1, {{"A", "1"}}},
        {"no audit session, not required", "bash\n", "4294967295", nulJoined({"A=1"}), kSessionNames, false, true, "bash", -1, {{"A", "1"}}},
        {"session id not a number", "bash\n", "abc", nulJoined({"A=1"}), kSessionNames, false, true, "bash", -1, {{"A", "1"}}},
        {"no session id file", "bash\n", QByteArray(), nulJoined({"A=1"}), kSessionNames, false, true, "bash", -1, {{"A", "1"}}},
        {"no environ file", "bash\n", "5", QByteArray(), kSessionNames, false, false, "bash", -1, {}},
        {"environ entry shapes", "sshd\n", "7", nulJoined({"X=1", "Y=a=b", "Z", "=v", "W="}), kSessionNames, true, true, "sshd", 7, {{"X", "1"}, {"W", ""}}},
        {"empty entry ends the list", "ssh\n", "7", QByteArray("A=1\0\0B=2\0", 9), kSessionNames, true, true, "ssh", 7, {{"A", "1"}}},
        {"unterminated last entry", "ssh\n", "7", QByteArray("A=1\0B=2", 7), kSessionNames, true, true, "ssh", 7, {{"A", "1"}}},
        {"later value wins", "ssh\n", "7", nulJoined({"A=1", "A=2"}), kSessionNames, true, true, "ssh", 7, {{"A", "2"}}},
        {"oversized environment is cut", "bash\n", "8", big, kSessionNames, true, true, "bash", 8, {{"A", "1"}}},
    };
    SessionTree tree;
    // Each case gets a fresh pid from 900001 up, so files written for an earlier case cannot leak
    // into a later one.
    int pid = 900000;
    for (const ProcCase &c : cases) {
        SCOPED_TRACE(c.what);
        ++pid;
        // The "no such process" case writes nothing, so no directory exists for its pid.
        if (!c.comm.isNull() || !c.sid.isNull() || !c.environ.isNull())
            tree.process(pid, c.comm, c.sid, c.environ);
        // The comm file is deleted after writing so a case with a null comm really has none,
        // whatever the tree wrote for it.
        if (c.comm.isNull())
            QFile::remove(tree.proc() + QStringLiteral("/%1/comm").arg(pid));
        ProcInfo p(pid, c.allowed, c.requireSession);
        EXPECT_EQ(p.isValid(), c.valid);
        EXPECT_EQ(p.getPid(), pid);
        EXPECT_EQ(p.getName(), c.name);
        EXPECT_EQ(p.getSessionId(), c.sessionId);
        QMap<QString, QString> env;
        for (const QString &k : p.envKeys())
            env.insert(k, p.getEnv(k));
        EXPECT_EQ(env, c.env);
    }
}

// A reload that fails at the name check stops before environ and sid are read again. The object
// then holds the new name next to the old environment and session id.
TEST(ProcInfo, ReloadKeepsLaterFieldsOfEarlierLoad)
{
    SessionTree tree;
    tree.process(900101, "bash\n", "5", nulJoined({"A=1"}));
    ProcInfo p(900101, kSessionNames, true);
    ASSERT_TRUE(p.isValid());
    // The process turns into something else: the name check fails first and
    // the environment and session id of the previous load stay.
    testutil::writeFile(tree.proc() + "/900101/comm", "python3\n");
    p.load();
    EXPECT_FALSE(p.isValid());
    EXPECT_EQ(p.getName(), QString("python3"));
    EXPECT_EQ(p.getEnv("A"), QString("1"));
    EXPECT_EQ(p.getSessionId(), 5);
}

// envKeys comes back sorted. toString prints one tab-indented "key -> value" line per entry, and a
// value holding "%2 %1" appears verbatim.
TEST(ProcInfo, Accessors)
{
    SessionTree tree;
    tree.process(900002, "bash\n", "5", nulJoined({"DISPLAY=", "PCT=%2 %1", "B=2"}));
    ProcInfo p(900002, kSessionNames, true);
    ASSERT_TRUE(p.isValid());
    EXPECT_EQ(p.getEnv("NOPE"), QString());
    // hasDisplay needs a non-empty DISPLAY value. Both an empty value and a missing key give
    // false.
    EXPECT_FALSE(p.hasDisplay()); // present but empty
    EXPECT_EQ(p.envKeys(), QStringList({"B", "DISPLAY", "PCT"}));
    EXPECT_EQ(p.toString(), QString("\tbash(900002), sid(5) isValid(1)\n\t\tB -> 2\n\t\tDISPLAY -> \n\t\tPCT -> %2 %1\n"));

    tree.process(900003, "bash\n", "5", nulJoined({"DISPLAY=:0"}));
    EXPECT_TRUE(ProcInfo(900003, kSessionNames, true).hasDisplay());
    tree.process(900004, "bash\n", "5", nulJoined({"A=1"}));
    EXPECT_FALSE(ProcInfo(900004, kSessionNames, true).hasDisplay()); // missing

    // A name holding '%' placeholders is printed as it is.
    tree.process(900005, "a%2b%3\n", "5", nulJoined({"A=1"}));
    EXPECT_EQ(ProcInfo(900005, {"a%2b%3"}, true).toString(), QString("\ta%2b%3(900005), sid(5) isValid(1)\n\t\tA -> 1\n"));

    // Only comm "sshd" or "ssh" counts as ssh, compared case-sensitively, so "ssh-agent" and
    // "SSHD" do not. Each name is also its own allowed list, so every process stays valid.
    const QList<QPair<QByteArray, bool>> ssh = {
        {"sshd", true}, {"ssh", true}, {"ssh-agent", false}, {"SSHD", false}, {"bash", false}};
    int pid = 900010;
    for (const auto &c : ssh) {
        tree.process(pid, c.first + "\n", "5", nulJoined({"A=1"}));
        EXPECT_EQ(ProcInfo(pid, {QString(c.first)}, true).isSshProcess(), c.second) << c.first.constData();
        ++pid;
    }
}

// /proc/net/tcp gives an IPv4 address as 8 hex digits in little-endian byte order. "0100007F" read
// backwards is 7F.00.00.01, which is 127.0.0.1. Ports are plain big-endian hex, so "C350" is
// 50000. Bad hex, empty input, more than 8 address digits or a port over 65535 gives an empty
// string. States need two hex digits in either case, and anything unknown becomes UNKNOWN.
TEST(TcpParser, Conversions)
{
    const QList<QPair<QString, QString>> ips = {
        {"0100007F", "127.0.0.1"}, {"0F00000A", "10.0.0.15"}, {"00000000", "0.0.0.0"},
        {"6400A8C0", "192.168.0.100"}, {"FFFFFFFF", "255.255.255.255"},
        {"XYZ", ""}, {"", ""}, {"100000000", ""}};
    for (const auto &c : ips)
        EXPECT_EQ(TcpParser::hexToIp(c.first), c.second) << c.first.toStdString();

    const QList<QPair<QString, QString>> ports = {
        {"0016", "22"}, {"C350", "50000"}, {"FFFF", "65535"}, {"10000", ""}, {"G1", ""}, {"", ""}};
    for (const auto &c : ports)
        EXPECT_EQ(TcpParser::hexToPort(c.first), c.second) << c.first.toStdString();

    const QList<QPair<QString, QString>> states = {
        {"01", "ESTABLISHED"}, {"02", "SYN_SENT"}, {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
        {"05", "FIN_WAIT2"}, {"06", "TIME_WAIT"}, {"07", "CLOSE"}, {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"}, {"0A", "LISTEN"}, {"0a", "LISTEN"}, {"0B", "CLOSING"},
        {"0C", "NEW_SYN_RECV"}, {"0D", "UNKNOWN"}, {"1", "UNKNOWN"}, {"", "UNKNOWN"}};
    for (const auto &c : states)
        EXPECT_EQ(TcpParser::stateName(c.first), c.second) << c.first.toStdString();
}

TEST(TcpParser, SocketInodes)
{
    SessionTree tree;
    WarningCatcher warnings;
    // Inodes are collected per descriptor and not made unique, so one socket on two descriptors
    // yields two copies of the same inode.
    EXPECT_EQ(TcpParser("1000").getSocketInodes().size(), 2); // one socket on two descriptors
    for (const QString &i : TcpParser("1000").getSocketInodes())
        EXPECT_EQ(i, QString("31337"));
    QStringList six = TcpParser("6000").getSocketInodes();
    six.sort();
    EXPECT_EQ(six, QStringList({"50001", "50002"}));
    EXPECT_TRUE(TcpParser("1005").getSocketInodes().isEmpty());
    // Existing pids, including 1005 with no sockets, produce no "does not exist." warning.
    EXPECT_EQ(warnings.count("does not exist."), 0);
}

TEST(TcpParser, LinksAndDirection)
{
    SessionTree tree;
    WarningCatcher warnings;

    // sshd accepted a connection on port 22: the remote client is the source.
    // The lines without exactly one ':' per end and the short line are
    // skipped although they carry the same inode.
    QList<TcpLink> l = TcpParser("1000").getTcpLinks();
    // The rows below show that the end with the higher port is the source. For the sshd row the
    // remote 50000 beats the local 22.
    ASSERT_EQ(l.size(), 1);
    EXPECT_EQ(l[0].srcIp, QString("192.168.0.100"));
    EXPECT_EQ(l[0].srcPort, 50000);
    EXPECT_EQ(l[0].dstIp, QString("10.0.0.15"));
    EXPECT_EQ(l[0].dstPort, 22);
    EXPECT_EQ(l[0].state, QString("ESTABLISHED"));
    EXPECT_EQ(l[0].inode, QString("31337"));
    EXPECT_EQ(l[0].localIp, QString("10.0.0.15"));

    // An ssh client (local 40000 -> 22) and equal ports: the local end is the source.
    l = TcpParser("6000").getTcpLinks();
    ASSERT_EQ(l.size(), 2);
    EXPECT_EQ(l[0].srcIp, QString("10.0.0.15"));
    EXPECT_EQ(l[0].srcPort, 40000);
    EXPECT_EQ(l[0].dstIp, QString("10.0.0.10"));
    EXPECT_EQ(l[0].dstPort, 22);
    EXPECT_EQ(l[1].srcPort, 8080);
    EXPECT_EQ(l[1].srcIp, QString("10.0.0.15"));
    EXPECT_EQ(l[1].dstIp, QString("10.0.0.10"));

    // lightdm: the remote end is always the source, whatever the ports.
    l = TcpParser("2000").getTcpLinks();
    ASSERT_EQ(l.size(), 1);
    EXPECT_EQ(l[0].srcIp, QString("192.168.1.5"));
    EXPECT_EQ(l[0].srcPort, 6000);
    EXPECT_EQ(l[0].dstIp, QString("10.0.0.15"));
    EXPECT_EQ(l[0].dstPort, 40000);
    EXPECT_EQ(l[0].localIp, QString("10.0.0.15"));

    // A process without sockets has no links, and that is not reported as an error.
    EXPECT_TRUE(TcpParser("1005").getTcpLinks().isEmpty());
    EXPECT_EQ(warnings.count("does not exist."), 0);
    // readComm drops the line end and returns an empty string for a pid that has no directory.
    EXPECT_EQ(TcpParser::readComm("2000"), QString("lightdm"));
    EXPECT_EQ(TcpParser::readComm("424242"), QString());
}

TEST(TcpParser, MissingProcessAndTable)
{
    SessionTree tree;
    {
        WarningCatcher warnings;
        EXPECT_TRUE(TcpParser("424242").getTcpLinks().isEmpty());
        EXPECT_TRUE(TcpParser("").getTcpLinks().isEmpty());
        // Only a number names a process: no path outside the pid directories.
        EXPECT_TRUE(TcpParser("1000/../1000").getTcpLinks().isEmpty());
        // Each of the three names that is not an existing numeric pid directory logs exactly one
        // "does not exist." warning, including the one that contains "..".
        EXPECT_EQ(warnings.count("does not exist."), 3);
    }
    {
        // With the table gone, one open warning is logged and the list is empty even though the
        // pid has sockets.
        QFile::remove(tree.proc() + "/net/tcp");
        WarningCatcher warnings;
        EXPECT_TRUE(TcpParser("1000").getTcpLinks().isEmpty());
        EXPECT_EQ(warnings.count("Unable to open file:"), 1);
    }
}

TEST(TcpParser, OverlongLineDoesNotHideTheNext)
{
    SessionTree tree;
    QByteArray table = testutil::readFile(tree.proc() + "/net/tcp");
    // This points just past the header line, so the long line becomes the first data row, ahead of
    // the real row for inode 31337.
    const int firstLineEnd = table.indexOf('\n') + 1;
    // The over-long row ends with the wanted inode. The real row after it must still be read,
    // giving one link whose source port is 50000.
    table.insert(firstLineEnd, "  99: " + QByteArray(100000, 'A') + " 31337\n");
    ASSERT_TRUE(testutil::writeFile(tree.proc() + "/net/tcp", table));
    const QList<TcpLink> l = TcpParser("1000").getTcpLinks();
    ASSERT_EQ(l.size(), 1);
    EXPECT_EQ(l[0].srcPort, 50000);
}

// The test process's own loopback connection, read through the real /proc.
TEST(TcpParser, RealLoopbackConnection)
{
    sessionpaths::setProcRoot(QString());
    QTcpServer server;
    // Port 0 lets the system pick a free port, which is then read back through serverPort.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)) << server.errorString().toStdString();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    // The test waits until the connection is queued, so the accepted socket exists and its line is
    // in the table before it is read.
    ASSERT_TRUE(testutil::waitUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket *accepted = server.nextPendingConnection();
    ASSERT_NE(accepted, nullptr);

    const quint16 serverPort = server.serverPort();
    const quint16 clientPort = client.localPort();
    const QList<TcpLink> links = TcpParser(QString::number(getpid())).getTcpLinks();

    // The listening socket shows up as LISTEN with remote port 0. Any other states and foreign
    // lines are skipped.
    int established = 0, listening = 0;
    for (const TcpLink &l : links) {
        EXPECT_EQ(l.localIp, QString("127.0.0.1"));
        EXPECT_FALSE(l.inode.isEmpty());
        if (l.state == QLatin1String("LISTEN") && l.srcPort == serverPort && l.dstPort == 0) {
            ++listening; // local port > remote port 0: the local end is the source
            continue;
        }
        if (l.state != QLatin1String("ESTABLISHED"))
            continue;
        const bool ours = (l.srcPort == serverPort && l.dstPort == clientPort) ||
                          (l.srcPort == clientPort && l.dstPort == serverPort);
        if (!ours)
            continue;
        ++established;
        // Both ends are seen, once from each socket; the lower port is the
        // serving end whichever socket the line belongs to.
        EXPECT_EQ(l.srcPort, qMax(serverPort, clientPort));
        EXPECT_EQ(l.dstPort, qMin(serverPort, clientPort));
        EXPECT_EQ(l.srcIp, QString("127.0.0.1"));
        EXPECT_EQ(l.dstIp, QString("127.0.0.1"));
    }
    EXPECT_EQ(listening, 1);
    // Both sockets belong to this process, so the one connection appears twice: once from the
    // client socket and once from the accepted socket.
    EXPECT_EQ(established, 2);
    delete accepted;
}
