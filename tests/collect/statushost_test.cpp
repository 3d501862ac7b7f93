// The status service on this machine's real tools and procfs: a real
// listener with a known command line, a real defunct child, and one whole
// pass with every switch on.
#include "daemon/collect/powerfailure.h"
#include "statusfixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <climits>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace statusfixture;

namespace {

// Resolves /proc/self/exe to this test binary's path, which the zombie entry below is expected to
// end with. readlink adds no terminating NUL, so only the n bytes it reports are kept; on failure
// the result is empty.
QByteArray selfExe()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// State letter of a process from /proc/<pid>/stat (after the name in brackets).
char stateOf(pid_t pid)
{
    // The state letter sits two bytes after the last ')', as in "1234 (a) b) Z ...". The last one
    // is searched because the name may itself hold ')' or spaces. A vanished process reads as
    // empty and gives '?'.
    const QByteArray stat = testutil::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

} // namespace

TEST_F(StatusTest, ListenerIsReportedWithItsCommandLine)
{
    QProcess listener;
    // The helper prints "tcp-port udp-port" and keeps both sockets until its standard input
    // closes. "two words" checks that a space inside one argument survives in the reported command
    // line.
    listener.start(QStringLiteral(STATUS_LISTENER), {QStringLiteral("--marker"), QStringLiteral("two words")});
    ASSERT_TRUE(listener.waitForStarted(10000));
    ASSERT_TRUE(listener.waitForReadyRead(10000));
    const QList<QByteArray> ports = listener.readLine().trimmed().split(' ');
    ASSERT_EQ(ports.size(), 2);
    const QByteArray pid = QByteArray::number(listener.processId());
    // /proc/<pid>/cmdline separates the arguments with NUL bytes and ends with one, so the
    // expected text is built the same way.
    const QByteArray cmdline = QByteArray(STATUS_LISTENER) + '\0' + "--marker" + '\0' + "two words" + '\0';

    // An established connection to it is not a listening socket.
    QTcpSocket client;
    // Creates an established socket whose ephemeral local port must not appear as a record.
    client.connectToHost(QStringLiteral("127.0.0.1"), ports.at(0).toUShort());
    ASSERT_TRUE(client.waitForConnected(10000));
    const QByteArray clientPort = QByteArray::number(client.localPort());

    EXPECT_TRUE(status.getNetworkPortMonitor());
    const QList<QByteArray> records = status.fetch();
    const QByteArray h = header(AlarmCodes::StatusPorts);
    EXPECT_TRUE(records.contains(h + " tcp 127.0.0.1 " + ports.at(0) + " 0.0.0.0 * LISTEN " + pid + " " + cmdline))
        << show(records);
    EXPECT_TRUE(records.contains(h + " udp 127.0.0.1 " + ports.at(1) + " 0.0.0.0 * none " + pid + " " + cmdline))
        << show(records);
    for (const QByteArray &r : records) {
        EXPECT_TRUE(r.startsWith(h + " tcp ") || r.startsWith(h + " udp ")) << r.constData();
        EXPECT_FALSE(r.contains(" 127.0.0.1 " + clientPort + " ")) << r.constData();
    }

    // Closing stdin ends the helper's read loop, so it exits and frees both ports.
    listener.closeWriteChannel();
    EXPECT_TRUE(listener.waitForFinished(10000));
}

TEST_F(StatusTest, RealDefunctChildIsReportedWithItsParent)
{
    // The child exits at once and is not reaped, so it stays a zombie during the pass. waitPid
    // below reaps it only after the records are fetched.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Polls up to 10 s until the kernel shows the child in state Z.
    ASSERT_TRUE(testutil::waitUntil([&] { return stateOf(child) == 'Z'; }, 10000));
    const QByteArray comm = testutil::readFile(QStringLiteral("/proc/%1/comm").arg(child)).trimmed();

    EXPECT_TRUE(status.getDefunctProCount());
    const QList<QByteArray> records = status.fetch();
    waitpid(child, nullptr, 0);

    ASSERT_EQ(records.size(), 1);
    const QByteArray prefix = header(AlarmCodes::StatusZombie) + " ";
    ASSERT_TRUE(records.at(0).startsWith(prefix)) << records.at(0).constData();
    const QByteArray body = records.at(0).mid(prefix.size());
    // The body opens with the zombie count. It is checked as at least 1 because other zombies on
    // the host may be counted too.
    EXPECT_GE(body.left(body.indexOf(' ')).toInt(), 1) << body.constData();
    // Expected entry: '#' and name, the child pid, its parent (this process), the fixed clock's
    // time, the executable path and a trailing space.
    const QByteArray entry = "#" + comm + " " + QByteArray::number(child) + " " + QByteArray::number(getpid()) +
                             " 2024-03-10 12:00:00 " + selfExe() + " ";
    EXPECT_TRUE(body.contains(entry)) << body.constData() << "\nwanted: " << entry.constData();
    EXPECT_TRUE(body.endsWith(' ')) << body.constData();
}

TEST_F(StatusTest, OnePassOnTheRealTools)
{
    // The reboot check is disarmed for the whole process once it warns. Rearming before and after
    // lets this pass run it without affecting other tests.
    rearmRebootCheck();
    allSwitches(true);
    EXPECT_TRUE(status.collect());
    const QList<QByteArray> records = status.fetch();
    rearmRebootCheck();

    // Records must come in this code order, possibly with codes skipped. Any code not listed fails
    // the ASSERT below.
    const QList<int> order{1, 2, 3, 4, 11, 12, 31, 16, 17, 13, 18, 30, 15, 32};
    const QRegularExpression head(QStringLiteral(
        "^(W<[12]>|<5>) 2024-03-10 12:00:00 10\\.1\\.2\\.3#statushost SVR ([45]) (\\d+)( |$)"));
    // What the body of each status record must look like.
    const QMap<int, QRegularExpression> bodies{
        {1, QRegularExpression(QStringLiteral(" \\d+\\.\\d\\d%$"))},
        {2, QRegularExpression(QStringLiteral(" 1 \\d+%$"))},
        {3, QRegularExpression(QStringLiteral(" [0-9.e+]+%$"))},
        {4, QRegularExpression(QStringLiteral(" lo [01] \\d+ \\d+ "))},
        {11, QRegularExpression(QStringLiteral(" \\d+( #.*)?$"))},
        {12, QRegularExpression(QStringLiteral(" \\d+$"))},
        {17, QRegularExpression(QStringLiteral(" \\d+ \\d+ -?\\d+$"))},
        {13, QRegularExpression(QStringLiteral(" (tcp|udp) [0-9.]+ \\d+ [0-9.]+ (\\d+|\\*) \\S+ \\S+ "))},
    };
    int last = 0;
    QSet<int> seen;
    for (const QByteArray &r : records) {
        const QString text = QString::fromLocal8Bit(r);
        const QRegularExpressionMatch m = head.match(text);
        ASSERT_TRUE(m.hasMatch()) << r.constData();
        const int code = m.captured(3).toInt();
        EXPECT_EQ(m.captured(1).startsWith('W'), m.captured(2) == "5") << r.constData();
        const int pos = order.indexOf(code);
        ASSERT_GE(pos, 0) << r.constData();
        EXPECT_GE(pos, last) << r.constData();
        last = pos;
        seen.insert(code);
        if (bodies.contains(code)) {
            EXPECT_TRUE(bodies[code].match(text).hasMatch()) << r.constData();
        }
    }
    // What every Linux host can measure.
    for (int code : {1, 2, 3, 4, 11, 12, 17})
        EXPECT_TRUE(seen.contains(code)) << code;
}
