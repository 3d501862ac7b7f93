// Socket table: parsing of the printed table, the exact netstat|awk pipeline
// against a recorded table, a real loopback listener, and the service pass.
#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <cstdlib>
#include <unistd.h>

#include "daemon/frame/filter.h"
#include "daemon/frame/netmanager.h"
#include "testutil.h"

namespace {

// Expected values of one parsed LinkInfo. The text fields are compared as Latin-1, a port of "*"
// or a non-numeric port is expected as 0, and UDP rows expect an empty state.
struct Row
{
    const char *pid;
    const char *program;
    const char *proto;
    const char *localAddr;
    quint16 localPort;
    const char *foreignAddr;
    quint16 foreignPort;
    const char *state;
};

// Each field is checked with its own EXPECT, so a wrong row reports every differing field at once
// rather than stopping at the first.
void expectRow(const LinkInfo &l, const Row &r)
{
    EXPECT_EQ(l.pid, QLatin1String(r.pid));
    EXPECT_EQ(l.program, QLatin1String(r.program));
    EXPECT_EQ(l.proto, QLatin1String(r.proto));
    EXPECT_EQ(l.localAddr, QLatin1String(r.localAddr));
    EXPECT_EQ(l.localPort, r.localPort);
    EXPECT_EQ(l.foreignAddr, QLatin1String(r.foreignAddr));
    EXPECT_EQ(l.foreignPort, r.foreignPort);
    EXPECT_EQ(l.state, QLatin1String(r.state));
}

// Each case: one line as the awk step prints it, and the row it gives (or
// none when the line is dropped).
struct LineCase
{
    const char *what;
    const char *line;
    // When false, the line must give no row at all, and row is left value-initialized and never
    // read.
    bool kept;
    Row row;
};

// The cases pin these parser rules: only a first field of exactly "tcp" or "udp" is kept; a
// process of "-" drops the line; a program split by a blank is joined again; a local or foreign
// part without exactly one colon drops the line; UDP rows never carry a state; and a UDP program
// containing MerovCmdE is dropped while TCP keeps it.
const LineCase kLines[] = {
    {"tcp listener", "tcp 0.0.0.0:22 0.0.0.0:* LISTEN 812/sshd", true,
     {"812", "sshd", "tcp", "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN"}},
    {"tcp established", "tcp 10.0.0.1:22 10.0.0.9:51234 ESTABLISHED 4321/sshd", true,
     {"4321", "sshd", "tcp", "10.0.0.1", 22, "10.0.0.9", 51234, "ESTABLISHED"}},
    {"tcp two-word program glued", "tcp 127.0.0.1:631 0.0.0.0:* LISTEN 900/WebContent", true,
     {"900", "WebContent", "tcp", "127.0.0.1", 631, "0.0.0.0", 0, "LISTEN"}},
    {"tcp program split by a blank", "tcp 127.0.0.1:631 0.0.0.0:* LISTEN 900/Web Content", true,
     {"900", "WebContent", "tcp", "127.0.0.1", 631, "0.0.0.0", 0, "LISTEN"}},
    {"tcp keeps MerovCmdE", "tcp 127.0.0.1:7000 0.0.0.0:* LISTEN 901/MerovCmdE", true,
     {"901", "MerovCmdE", "tcp", "127.0.0.1", 7000, "0.0.0.0", 0, "LISTEN"}},
    {"tcp unknown process", "tcp 0.0.0.0:2024 0.0.0.0:* LISTEN -", false, {}},
    {"tcp with four parts", "tcp 0.0.0.0:22 0.0.0.0:* LISTEN", false, {}},
    {"tcp local without colon", "tcp 0.0.0.0 0.0.0.0:* LISTEN 812/sshd", false, {}},
    {"tcp foreign with two colons", "tcp 0.0.0.0:22 ::1:* LISTEN 812/sshd", false, {}},
    {"tcp port not a number", "tcp 0.0.0.0:ssh 0.0.0.0:* LISTEN 812/sshd", true,
     {"812", "sshd", "tcp", "0.0.0.0", 0, "0.0.0.0", 0, "LISTEN"}},
    {"udp with trailing blank", "udp 0.0.0.0:68 0.0.0.0:* 655/dhclient ", true,
     {"655", "dhclient", "udp", "0.0.0.0", 68, "0.0.0.0", 0, ""}},
    {"udp without trailing blank", "udp 0.0.0.0:68 0.0.0.0:* 655/dhclient", true,
     {"655", "dhclient", "udp", "0.0.0.0", 68, "0.0.0.0", 0, ""}},
    {"udp two-word program", "udp 0.0.0.0:5353 0.0.0.0:* 1234/Web Content", true,
     {"1234", "WebContent", "udp", "0.0.0.0", 5353, "0.0.0.0", 0, ""}},
    {"connected udp", "udp 127.0.0.1:45310 127.0.0.1:53 ESTABLISHED 15904/python3", true,
     {"15904", "python3", "udp", "127.0.0.1", 45310, "127.0.0.1", 53, ""}},
    {"connected udp two-word program", "udp 127.0.0.1:45310 127.0.0.1:53 ESTABLISHED 1234/WebContent", true,
     {"1234", "WebContent", "udp", "127.0.0.1", 45310, "127.0.0.1", 53, ""}},
    {"connected udp unknown process", "udp 127.0.0.1:45310 127.0.0.1:53 ESTABLISHED -", false, {}},
    {"udp MerovCmdE dropped", "udp 0.0.0.0:6000 0.0.0.0:* 77/MerovCmdEngine ", false, {}},
    {"connected udp MerovCmdE dropped", "udp 127.0.0.1:6000 127.0.0.1:53 ESTABLISHED 77/xMerovCmdE", false, {}},
    {"udp unknown process", "udp 0.0.0.0:123 0.0.0.0:* - ", false, {}},
    {"udp with three parts", "udp 0.0.0.0:68 0.0.0.0:*", false, {}},
    {"tcp6 line", "tcp6 :::22 :::* LISTEN 812/sshd", false, {}},
    {"udp6 line", "udp6 :::546 :::* 655/dhclient ", false, {}},
    {"upper-case protocol", "TCP 0.0.0.0:22 0.0.0.0:* LISTEN 812/sshd", false, {}},
    {"empty line", "", false, {}},
};

} // namespace

TEST(NetManagerParse, EachLineOfTheTable)
{
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(c.what);
        // The newline is appended because every line the awk step prints ends with one.
        const QList<LinkInfo> rows = NetManager::parseConnections(QString::fromLatin1(c.line) + QLatin1Char('\n'));
        if (!c.kept) {
            EXPECT_TRUE(rows.isEmpty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1);
        expectRow(rows.first(), c.row);
    }
}

// All lines are parsed as one table to check that dropped lines neither stop the parse nor shift
// the order of the kept rows.
TEST(NetManagerParse, WholeOutputKeepsOrderAndEmptyGivesNothing)
{
    QString all;
    int kept = 0;
    for (const LineCase &c : kLines) {
        all += QString::fromLatin1(c.line) + QLatin1Char('\n');
        kept += c.kept ? 1 : 0;
    }
    const QList<LinkInfo> rows = NetManager::parseConnections(all);
    ASSERT_EQ(rows.size(), kept);
    // i advances only over kept cases, so rows[i] is compared with the i-th case whose kept flag
    // is true.
    int i = 0;
    for (const LineCase &c : kLines) {
        if (!c.kept)
            continue;
        SCOPED_TRACE(c.what);
        expectRow(rows.at(i++), c.row);
    }
    EXPECT_TRUE(NetManager::parseConnections(QString()).isEmpty());
}

TEST(NetManagerPipeline, DefaultCommandIsTheNetstatAwkLine)
{
    NetManager nm;
    // The awk step prints $7 $8 without a comma between them, so a program name that netstat
    // splits at a blank comes out joined (900/Web and Content give 900/WebContent). For UDP, which
    // has no state column, $6 holds pid/program and $7 $8 is empty, which leaves the trailing
    // blank.
    EXPECT_EQ(nm.command(),
              QStringLiteral("netstat -natulp | awk '$1==\"tcp\" || $1==\"udp\" {print $1,$4,$5,$6,$7 $8}'"));
}

// The real awk step over a recorded netstat table (a fake netstat first on PATH).
TEST(NetManagerPipeline, RecordedTableThroughTheRealAwkStep)
{
    // The fixture folder goes first on PATH so the pipeline's netstat is resolved there. PATH is
    // restored right after the poll so the tests that follow see the real netstat.
    const QByteArray oldPath = qgetenv("PATH");
    const QByteArray fakeDir = testutil::dataPath(QStringLiteral("devices/fixtures/netstat-bin")).toLocal8Bit();
    qputenv("PATH", fakeDir + ":" + oldPath);
    NetManager nm;
    const QList<LinkInfo> rows = nm.pollConnections();
    qputenv("PATH", oldPath);

    const Row expected[] = {
        {"812", "sshd", "tcp", "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN"},
        {"4321", "sshd:root@pts", "tcp", "10.0.0.1", 22, "10.0.0.9", 51234, "ESTABLISHED"},
        {"900", "WebContent", "tcp", "127.0.0.1", 631, "0.0.0.0", 0, "LISTEN"},
        {"901", "MerovCmdE", "tcp", "127.0.0.1", 7000, "0.0.0.0", 0, "LISTEN"},
        {"655", "dhclient", "udp", "0.0.0.0", 68, "0.0.0.0", 0, ""},
        {"15904", "python3", "udp", "127.0.0.1", 45310, "127.0.0.1", 53, ""},
        {"1234", "WebContent", "udp", "0.0.0.0", 5353, "0.0.0.0", 0, ""},
    };
    // The sizes must match before the indexed loop runs, or it would read past the expected array.
    ASSERT_EQ(rows.size(), int(sizeof(expected) / sizeof(expected[0])));
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        expectRow(rows.at(i), expected[i]);
    }
}

// A real listener and a real connected UDP socket on loopback show up in the
// rows of the real netstat, with this process as their owner.
TEST(NetManagerPipeline, RealLoopbackSocketsAreListed)
{
    QTcpServer server;
    // Port 0 lets the kernel choose a free port, and the row is then looked up by serverPort().
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QUdpSocket udp;
    ASSERT_TRUE(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // Connecting the UDP socket gives it a foreign address, so its row should show the peer's port
    // rather than "*".
    udp.connectToHost(QHostAddress::LocalHost, peer.localPort());
    ASSERT_TRUE(udp.waitForConnected(2000));

    NetManager nm;
    const QList<LinkInfo> rows = nm.pollConnections();
    // LinkInfo keeps the pid as text, so this process's pid is turned into a string for the
    // comparison.
    const QString me = QString::number(getpid());
    bool listener = false, connectedUdp = false;
    for (const LinkInfo &l : rows) {
        if (l.proto == QLatin1String("tcp") && l.localPort == server.serverPort()) {
            listener = true;
            EXPECT_EQ(l.localAddr, QLatin1String("127.0.0.1"));
            EXPECT_EQ(l.state, QLatin1String("LISTEN"));
            EXPECT_EQ(l.pid, me);
            EXPECT_FALSE(l.program.isEmpty());
        }
        if (l.proto == QLatin1String("udp") && l.localPort == udp.localPort()) {
            connectedUdp = true;
            EXPECT_EQ(l.foreignAddr, QLatin1String("127.0.0.1"));
            EXPECT_EQ(l.foreignPort, peer.localPort());
            EXPECT_TRUE(l.state.isEmpty());
            EXPECT_EQ(l.pid, me);
        }
    }
    EXPECT_TRUE(listener) << "listener on port " << server.serverPort() << " not among " << rows.size() << " rows";
    EXPECT_TRUE(connectedUdp) << "connected UDP socket not among the rows";
}

namespace {
// Records how often the service pass called it and how many rows it was last given. The fields are
// atomics because filter() runs on the NetManager thread while the test thread reads them.
class CountingFilter : public Filter
{
public:
    bool filter(void *data) override
    {
        // The pass hands over its table as a QList<LinkInfo> behind the void pointer.
        const auto *list = static_cast<QList<LinkInfo> *>(data);
        lastSize.storeRelaxed(list->size());
        calls.fetchAndAddRelaxed(1);
        // The value returned to NetManager is set by the test.
        return answer;
    }
    bool answer = true;
    QAtomicInt calls;
    QAtomicInt lastSize;
};

// An ASSERT inside a void helper returns only from the helper, so a failed wait is reported but
// the test goes on.
void stopAndWait(NetManager &nm)
{
    nm.stop();
    ASSERT_TRUE(nm.wait(10000));
}
} // namespace

TEST(NetManagerService, FiltersGetTheTableAndEventFollows)
{
    NetManager nm;
    // printf prints two lines in the awk step's format, so every pass yields a table of two rows.
    nm.setCommand(QStringLiteral("printf 'tcp 0.0.0.0:22 0.0.0.0:* LISTEN 812/sshd\\nudp 0.0.0.0:68 0.0.0.0:* 655/dhclient \\n'"));
    CountingFilter f;
    nm.registerFilter(&f);
    QAtomicInt events;
    // With a direct connection the lambda runs on the emitting thread, so counting needs no event
    // loop on the test thread.
    QObject::connect(&nm, &NetManager::event, &nm, [&events] { events.fetchAndAddRelaxed(1); }, Qt::DirectConnection);
    nm.start();
    // Waiting for two events means at least two full passes have run.
    EXPECT_TRUE(testutil::waitUntil([&] { return events.loadRelaxed() >= 2; }, 10000));
    stopAndWait(nm);
    EXPECT_EQ(f.lastSize.loadRelaxed(), 2);
    // Every event follows at least one filter call, so the filter count can't be lower.
    EXPECT_GE(f.calls.loadRelaxed(), events.loadRelaxed());
}

TEST(NetManagerService, EmptyTableCallsNoFilter)
{
    NetManager nm;
    // true prints nothing, so every pass reads an empty table.
    nm.setCommand(QStringLiteral("true"));
    CountingFilter f;
    nm.registerFilter(&f);
    QAtomicInt events;
    QObject::connect(&nm, &NetManager::event, &nm, [&events] { events.fetchAndAddRelaxed(1); }, Qt::DirectConnection);
    nm.start();
    QThread::msleep(1500); // at least one pass over the empty table
    stopAndWait(nm);
    EXPECT_EQ(f.calls.loadRelaxed(), 0);
    // A pass over an empty table counts no visit, calls no filter and emits no event.
    EXPECT_EQ(nm.visitCount(), 0u);
    EXPECT_EQ(events.loadRelaxed(), 0);
}

// Without filters the table is not read at all: the idle daemon does not run
// netstat once a second for nobody.
TEST(NetManagerService, NoFilterNoTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("runs"));
    NetManager nm;
    // Each run of the command appends to the file, so its existence shows whether the command ever
    // ran.
    nm.setCommand(QStringLiteral("echo run >> '%1'").arg(log));
    nm.start();
    QThread::msleep(1500); // at least one pass
    // With no filter registered, a pass does not run the command.
    EXPECT_FALSE(QFile::exists(log));
    CountingFilter f;
    nm.registerFilter(&f);
    // Registering a filter on the running service makes a later pass run the command without a
    // restart.
    EXPECT_TRUE(testutil::waitUntil([&] { return QFile::exists(log); }, 5000));
    stopAndWait(nm);
}
