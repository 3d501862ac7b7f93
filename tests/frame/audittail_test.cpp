// AuditManager reading hand-written audit.log excerpts from a temporary file:
// appends, partial lines, rotation, truncation, stop and start, bounded reads.
#include "daemon/frame/auditmanager.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <atomic>
#include <cstdio>
#include <sys/time.h>
#include <gtest/gtest.h>

namespace {

// Keeps a copy of every event it is offered.
class Collector : public Filter
{
public:
    bool filter(void *data) override
    {
        QMutexLocker l(&m);
        got.append(*static_cast<AuditEvent *>(data));
        return true;
    }
    QList<AuditEvent> events() const
    {
        QMutexLocker l(&m);
        return got;
    }
    int size() const { return events().size(); }
    QList<quint64> serials() const
    {
        QList<quint64> s;
        for (const AuditEvent &e : events())
            s << e.serial;
        return s;
    }

private:
    mutable QMutex m;
    QList<AuditEvent> got;
};

// The fixture's lines grouped by serial, in file order.
QMap<quint64, QByteArray> fixtureEvents()
{
    const QByteArray all = testutil::readFile(testutil::dataPath("frame/fixtures/audit-enriched.log"));
    QMap<quint64, QByteArray> out;
    QRegularExpression re(QStringLiteral(R"(msg=audit\(\d+\.\d+:(\d+)\))"));
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        auto m = re.match(QString::fromUtf8(line));
        EXPECT_TRUE(m.hasMatch());
        out[m.captured(1).toULongLong()] += line + '\n';
    }
    return out;
}

// Single-record event with the given time stamp and serial.
QByteArray userLine(const char *type, qint64 sec, quint64 serial, const char *op = "login")
{
    return QStringLiteral("type=%1 msg=audit(%2.000:%3): pid=77 uid=0 auid=1000 ses=3 msg='op=%4 acct=\"alice\" "
                          "exe=\"/usr/sbin/sshd\" hostname=? addr=10.1.1.1 terminal=ssh res=success'\x1dUID=\"root\" "
                          "AUID=\"alice\"\n")
        .arg(QLatin1String(type))
        .arg(sec)
        .arg(serial)
        .arg(QLatin1String(op))
        .toUtf8();
}

bool append(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return f.write(data) == data.size();
}

class AuditTail : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        log = dir.filePath("audit.log");
        am.setLogPath(log);
        am.setAuditctlPath("/bin/true"); // the destructor's rule reset must not touch the host
        am.registerFilter(&col);
        QObject::connect(&am, &AuditManager::event, &am, [this] { ++signals_; }, Qt::DirectConnection);
    }
    void TearDown() override
    {
        am.stop();
        am.wait();
    }
    // Starts the service and waits until it has opened the log.
    void startAndWaitOpen()
    {
        am.start();
        ASSERT_TRUE(testutil::waitUntil([&] { return AuditManager::tailOffset(log) >= 0; }));
    }
    bool waitEvents(int n, int ms = 8000)
    {
        return testutil::waitUntil([&] { return col.size() >= n; }, ms);
    }

    QTemporaryDir dir;
    QString log;
    AuditManager am;
    Collector col;
    std::atomic<int> signals_{0};
    QMap<quint64, QByteArray> fx = fixtureEvents();
};

} // namespace

TEST_F(AuditTail, SkipsHistoryThenParsesEnrichedAppends)
{
    ASSERT_TRUE(testutil::writeFile(log, fx[100] + fx[101]));
    startAndWaitOpen();
    EXPECT_EQ(AuditManager::tailOffset(log), (fx[100] + fx[101]).size());
    ASSERT_TRUE(append(log, fx[102] + fx[103]));
    ASSERT_TRUE(waitEvents(2));
    QThread::msleep(1500); // nothing else, nothing twice
    ASSERT_EQ(col.serials(), (QList<quint64>{102, 103}));
    EXPECT_EQ(signals_.load(), 2);

    const AuditEvent e = col.events().at(0);
    QStringList types;
    for (const AuditRecord &r : e.records)
        types << r.typeName;
    EXPECT_EQ(types, (QStringList{"SYSCALL", "EXECVE", "CWD", "PATH", "PATH", "PROCTITLE"}));
    const AuditRecord &sc = e.records.at(0);
    EXPECT_EQ(sc.type, 1300);
    EXPECT_EQ(sc.sec, 1765540003);
    EXPECT_EQ(sc.milli, 4u);
    EXPECT_EQ(sc.serial, 102u);
    EXPECT_EQ(sc.field("exe").value, "\"/usr/bin/ssh\"");
    EXPECT_EQ(sc.field("exe").interp, "/usr/bin/ssh");
    EXPECT_EQ(sc.field("key").interp, "HOST_CMD_CALL");
    EXPECT_EQ(sc.field("syscall").interp, "execve");
    EXPECT_TRUE(sc.text.startsWith("type=SYSCALL msg=audit(1765540003.004:102):"));
    EXPECT_EQ(e.records.at(1).field("a2").interp, "2222");
    EXPECT_EQ(e.records.at(5).field("proctitle").interp, "ssh -p 2222");
    const AuditRecord &end = col.events().at(1).records.at(0);
    EXPECT_EQ(end.typeName, "USER_END");
    EXPECT_EQ(end.field("res").value, "success");
    EXPECT_EQ(end.field("hostname").value, "10.0.0.9");
}

TEST_F(AuditTail, LineSplitOverTwoWritesWaitsForItsEnd)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    const QByteArray ev = fx[100];
    const int cut = ev.indexOf("type=PATH") + 40; // inside the first PATH line
    ASSERT_TRUE(append(log, ev.left(cut)));
    QThread::msleep(2500); // several passes, idle flushes among them
    EXPECT_EQ(col.size(), 0);
    ASSERT_TRUE(append(log, ev.mid(cut)));
    ASSERT_TRUE(waitEvents(1));
    QThread::msleep(1200);
    ASSERT_EQ(col.size(), 1);
    const AuditEvent e = col.events().at(0);
    ASSERT_EQ(e.records.size(), 5);
    EXPECT_EQ(e.records.at(2).field("name").interp, "/etc/");
    EXPECT_EQ(e.records.at(2).field("inode").value, "393217");
}

TEST_F(AuditTail, RotationReadsOldFileToItsEndThenNewFromStart)
{
    ASSERT_TRUE(testutil::writeFile(log, fx[100]));
    startAndWaitOpen();
    // Written just before the rotation: must still be read from the old file.
    ASSERT_TRUE(append(log, fx[101]));
    ASSERT_TRUE(QFile::rename(log, log + ".1"));
    ASSERT_TRUE(testutil::writeFile(log, fx[102]));
    ASSERT_TRUE(waitEvents(2));
    ASSERT_TRUE(append(log, fx[103]));
    ASSERT_TRUE(waitEvents(3));
    QThread::msleep(1500);
    EXPECT_EQ(col.serials(), (QList<quint64>{101, 102, 103}));
}

TEST_F(AuditTail, RotationWithUnfinishedLastLineInOldFile)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    QByteArray last = userLine("USER_LOGIN", 1765540100, 500);
    last.chop(1); // the old file ends without a line end
    ASSERT_TRUE(append(log, last));
    ASSERT_TRUE(QFile::rename(log, log + ".1"));
    ASSERT_TRUE(testutil::writeFile(log, userLine("USER_END", 1765540101, 501)));
    ASSERT_TRUE(waitEvents(2));
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{500, 501}));
}

TEST_F(AuditTail, TruncatedLogIsReadAgainFromItsStart)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, fx[100] + fx[102]));
    ASSERT_TRUE(waitEvents(2));
    ASSERT_TRUE(testutil::writeFile(log, userLine("USER_LOGIN", 1765540200, 600))); // shorter than before
    ASSERT_TRUE(waitEvents(3));
    ASSERT_TRUE(append(log, userLine("USER_END", 1765540201, 601)));
    ASSERT_TRUE(waitEvents(4));
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{100, 102, 600, 601}));
}

TEST_F(AuditTail, StopAndStartResumesWhereItStopped)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, fx[100]));
    ASSERT_TRUE(waitEvents(1));
    am.stop();
    ASSERT_TRUE(am.wait(5000));
    ASSERT_TRUE(append(log, fx[101])); // written while the service is down
    am.start();
    ASSERT_TRUE(append(log, fx[102]));
    ASSERT_TRUE(waitEvents(3));
    QThread::msleep(1500);
    EXPECT_EQ(col.serials(), (QList<quint64>{100, 101, 102}));
}

TEST_F(AuditTail, BoundedReadsDeliverEveryEventOnce)
{
    am.setMaxReadPerPass(300); // several passes per event, lines cut at read ends
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    QByteArray all;
    for (quint64 s : fx.keys())
        all += fx[s];
    ASSERT_TRUE(append(log, all));
    ASSERT_TRUE(waitEvents(4));
    QThread::msleep(1500);
    ASSERT_EQ(col.serials(), (QList<quint64>{100, 101, 102, 103}));
    const QList<AuditEvent> evs = col.events();
    EXPECT_EQ(evs.at(0).records.size(), 5);
    EXPECT_EQ(evs.at(2).records.size(), 6);
    EXPECT_EQ(AuditManager::tailOffset(log), all.size());
}

TEST_F(AuditTail, EventsOfOnePassInSerialOrderAndSharedSerialsKeptApart)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    // Written at once: one pass. Serial 7 appears twice, at different times
    // (a wrapped serial counter): two events, not one.
    const QByteArray batch = userLine("USER_LOGIN", 1765540300, 9) + userLine("USER_LOGIN", 1765540301, 7) +
                             userLine("USER_END", 1765540302, 8) + userLine("USER_END", 1765549999, 7, "logout");
    ASSERT_TRUE(append(log, batch));
    ASSERT_TRUE(waitEvents(4));
    QThread::msleep(1200);
    const QList<AuditEvent> evs = col.events();
    ASSERT_EQ(col.serials(), (QList<quint64>{7, 7, 8, 9}));
    EXPECT_EQ(evs.at(0).records.size(), 1);
    EXPECT_EQ(evs.at(1).records.size(), 1);
    EXPECT_EQ(evs.at(0).records.at(0).sec, 1765540301);
    EXPECT_EQ(evs.at(1).records.at(0).sec, 1765549999);
    EXPECT_EQ(signals_.load(), 4);
}

TEST_F(AuditTail, LogMissingAtStartIsOpenedAtItsEndOnceCreated)
{
    am.start();
    QThread::msleep(1300); // passes with the log missing
    EXPECT_EQ(AuditManager::tailOffset(log), -1);
    ASSERT_TRUE(testutil::writeFile(log, fx[100]));
    ASSERT_TRUE(testutil::waitUntil([&] { return AuditManager::tailOffset(log) >= 0; }));
    ASSERT_TRUE(append(log, fx[101]));
    ASSERT_TRUE(waitEvents(1));
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{101}));
}

TEST_F(AuditTail, StopEndsTheIdleWaitAndNoFilterMeansNoSignal)
{
    am.unregisterFilter(nullptr);
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, fx[101]));
    QThread::msleep(1500);
    EXPECT_EQ(signals_.load(), 0);
    am.stop();
    EXPECT_TRUE(am.wait(3000));
}

TEST_F(AuditTail, UnfinishedLastLineDoesNotHoldBackEarlierEvents)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    // An event without its end-of-event line, then a line that never ends
    // (auditd stopped in the middle of it): the event still comes out.
    QByteArray ev = fx[100];
    ev.chop(ev.size() - ev.indexOf("type=EOE"));
    ASSERT_TRUE(append(log, ev + userLine("USER_LOGIN", 1765540100, 700).left(50)));
    ASSERT_TRUE(waitEvents(1, 10000));
    EXPECT_EQ(col.serials(), (QList<quint64>{100}));
    EXPECT_EQ(col.events().at(0).records.size(), 5);
}

namespace {

// auditd's rotation: audit.log.<keep-1> to audit.log.<keep> (replacing the
// oldest) ... audit.log.1 to audit.log.2, audit.log to audit.log.1, then a
// new audit.log.
bool rotate(const QString &log, int keep = 4)
{
    for (int i = keep - 1; i >= 1; --i) {
        const QByteArray from = QFile::encodeName(QStringLiteral("%1.%2").arg(log).arg(i));
        const QByteArray to = QFile::encodeName(QStringLiteral("%1.%2").arg(log).arg(i + 1));
        if (QFile::exists(QString::fromLocal8Bit(from)) && ::rename(from.constData(), to.constData()) != 0)
            return false;
    }
    return ::rename(QFile::encodeName(log).constData(), QFile::encodeName(log + ".1").constData()) == 0 &&
           testutil::writeFile(log, QByteArray());
}

// Holds the service's thread inside its first filter call until released.
class Gate : public Filter
{
public:
    bool filter(void *) override
    {
        QMutexLocker l(&m);
        if (!passedOnce) {
            passedOnce = true;
            held = true;
            while (!open)
                cond.wait(&m);
            held = false;
        }
        return false;
    }
    bool isHolding()
    {
        QMutexLocker l(&m);
        return held;
    }
    void release()
    {
        QMutexLocker l(&m);
        open = true;
        cond.wakeAll();
    }

private:
    QMutex m;
    QWaitCondition cond;
    bool passedOnce = false;
    bool held = false;
    bool open = false;
};

} // namespace

TEST_F(AuditTail, TwoRotationsWhileStoppedLoseNothing)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540900, 900)));
    ASSERT_TRUE(waitEvents(1));
    am.stop();
    ASSERT_TRUE(am.wait(5000));

    ASSERT_TRUE(append(log, userLine("USER_END", 1765540901, 901))); // the rest of the file being read
    ASSERT_TRUE(rotate(log));
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540902, 902) + userLine("USER_END", 1765540903, 903)));
    ASSERT_TRUE(rotate(log)); // the file read last is audit.log.2 now
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540904, 904)));

    am.start();
    ASSERT_TRUE(waitEvents(5)) << col.size();
    ASSERT_TRUE(append(log, userLine("USER_END", 1765540905, 905)));
    ASSERT_TRUE(waitEvents(6));
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{900, 901, 902, 903, 904, 905}));
}

TEST_F(AuditTail, TwoRotationsWhileAPassIsHeldLoseNothing)
{
    Gate gate;
    am.unregisterFilter(nullptr);
    am.registerFilter(&gate);
    am.registerFilter(&col);
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540910, 910)));
    ASSERT_TRUE(testutil::waitUntil([&] { return gate.isHolding(); }));

    // The source holds audit.log open while it is rotated twice.
    ASSERT_TRUE(append(log, userLine("USER_END", 1765540911, 911)));
    ASSERT_TRUE(rotate(log));
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540912, 912)));
    ASSERT_TRUE(rotate(log));
    ASSERT_TRUE(append(log, userLine("USER_END", 1765540913, 913)));
    gate.release();

    ASSERT_TRUE(waitEvents(4)) << col.size();
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{910, 911, 912, 913}));
}

// The file last read was rotated out of existence while the source was
// stopped: what it still held is gone, but every file written after it is
// read, in order, and an old leftover beside them is not.
TEST_F(AuditTail, FileLastReadRotatedAwayThenTheFilesWrittenSinceAreRead)
{
    ASSERT_TRUE(testutil::writeFile(log + ".9", userLine("USER_LOGIN", 1700000000, 1)));
    const struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(log + ".9").constData(), old), 0);
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540920, 920)));
    ASSERT_TRUE(waitEvents(1));
    am.stop();
    ASSERT_TRUE(am.wait(5000));

    ASSERT_TRUE(rotate(log, 2));
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540922, 922)));
    ASSERT_TRUE(rotate(log, 2));
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540923, 923)));
    ASSERT_TRUE(rotate(log, 2)); // the file read last is replaced
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540924, 924)));

    am.start();
    ASSERT_TRUE(waitEvents(4)) << col.size();
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{920, 922, 923, 924}));
}

// A corrupted or foreign-written log: lines libauparse half parses (one
// used to crash the thread inside the library), values its decoders read
// past the end of, junk. The source goes on, delivers the good events around
// them, and keeps undecodable values as written.
TEST_F(AuditTail, MalformedLinesNeitherStopTheSourceNorHideTheEventsAroundThem)
{
    ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    startAndWaitOpen();
    const QByteArray proctitle = "006C" + QByteArray(40, 'z');
    const QByteArray bad = QByteArray("E msg=audit(17655400:\n"
                                      "x msg=audit(1765540001.120:100):\n"
                                      "type=PROCTITLE msg=audit(1765540931.001:931): proctitle=") + proctitle + "\n" +
                           "type=SOCKADDR msg=audit(1765540932.001:932): saddr=0300\n"
                           "type=USER_LOGIN msg=audit(1765540933.001:933): acct\n"
                           "type=SYSCALL msg=audit(1765540934.001:934): arch=c000003e key=Z\n" +
                           QByteArray("\0\x01\x02 junk \xff\xfe\n", 12) + "node=\n" + "type= msg=audit(1.1:1):\n";
    ASSERT_TRUE(append(log, userLine("USER_LOGIN", 1765540930, 930) + bad + userLine("USER_END", 1765540935, 935)));
    ASSERT_TRUE(waitEvents(6)) << col.size();
    ASSERT_TRUE(append(log, userLine("USER_END", 1765540936, 936)));
    ASSERT_TRUE(waitEvents(7)) << col.size();
    QThread::msleep(1200);
    EXPECT_EQ(col.serials(), (QList<quint64>{930, 931, 932, 933, 934, 935, 936}));

    const QList<AuditEvent> evs = col.events();
    const AuditField pt = evs.at(1).records.at(0).field("proctitle");
    EXPECT_EQ(pt.value, QString::fromLatin1(proctitle));
    EXPECT_EQ(pt.interp, pt.value);
    const AuditField sa = evs.at(2).records.at(0).field("saddr");
    EXPECT_EQ(sa.value, "0300");
    EXPECT_EQ(sa.interp, "0300");
    EXPECT_EQ(evs.at(3).records.at(0).typeName, "USER_LOGIN");
    EXPECT_EQ(evs.at(4).records.at(0).field("arch").interp, "x86_64");
    EXPECT_EQ(evs.at(4).records.at(0).fields.count("key"), 0);
    EXPECT_EQ(evs.at(5).records.at(0).field("res").value, "success");
}
