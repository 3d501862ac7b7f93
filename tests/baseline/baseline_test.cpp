// Baseline runner with real bash scripts in a temporary folder, a fake
// python2 first on PATH, result files in a folder of the test's own.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/baseline/baseline.h"
#include "testutil.h"

namespace {

// Qt's messages of the runner (the missing-script line), kept for checks.
QStringList g_messages;
QMutex g_messagesLock;
void keepMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&g_messagesLock);
    g_messages << text;
}

class BaselineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(QDir().mkpath(work.filePath("bin")));
        ASSERT_TRUE(QDir().mkpath(work.filePath("results")));
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(work.filePath("bin")) + ":" + savedPath);
        // python2 does not exist here: the fake notes its call and runs the
        // script with bash.
        executable(work.filePath("bin/python2"),
                   "#!/bin/sh\necho \"python2 $*\" >> '" + enc(work.filePath("calls")) + "'\nexec bash \"$@\"\n");
        runner.setResultDir(work.filePath("results"));
        QObject::connect(&runner, &Baseline::done, &receiver, [this] { ++dones; });
        previousHandler = qInstallMessageHandler(keepMessage);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previousHandler);
        qputenv("PATH", savedPath);
    }

    static QByteArray enc(const QString &path) { return QFile::encodeName(path); }
    static void executable(const QString &path, const QByteArray &text)
    {
        ASSERT_TRUE(testutil::writeFile(path, text));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A bash script in the work folder; $R is the result folder, $LOG a log.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = work.filePath(name);
        EXPECT_TRUE(testutil::writeFile(path, "R='" + enc(work.filePath("results")) + "'\nLOG='" +
                                                  enc(work.filePath("log")) + "'\n" + body + "\n"));
        return path;
    }
    QString result(const QString &name) const { return work.filePath("results/" + name + ".xml"); }
    QStringList lines(const QString &file) const
    {
        return QString::fromUtf8(testutil::readFile(work.filePath(file))).split('\n', Qt::SkipEmptyParts);
    }
    // Waits for n tasks (and n done signals, delivered to this thread).
    QList<BaselineTask> finish(int n, int ms = 30000)
    {
        QList<BaselineTask> got;
        EXPECT_TRUE(testutil::waitUntil([&] {
            got += runner.get();
            return got.size() >= n && dones >= n;
        }, ms)) << "finished " << got.size() << ", done() " << dones;
        QThread::msleep(20);
        QCoreApplication::processEvents();
        got += runner.get();
        EXPECT_EQ(got.size(), n);
        EXPECT_EQ(dones, n);
        return got;
    }

    QTemporaryDir work;
    QByteArray savedPath;
    QObject receiver;
    int dones = 0;
    Baseline runner;
    QtMessageHandler previousHandler = nullptr;
};

bool alive(pid_t pid)
{
    // Gone, or a zombie that only waits to be reaped.
    const QByteArray stat = testutil::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    const int close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

} // namespace

TEST_F(BaselineTest, Defaults)
{
    Baseline fresh;
    EXPECT_EQ(fresh.resultDir(), "/tmp");
    EXPECT_EQ(fresh.resultPath("baseline"), "/tmp/baseline.xml");
    EXPECT_EQ(fresh.timeLimit(), 30 * 60);
    EXPECT_STREQ(fresh.metaObject()->className(), "Baseline");
    EXPECT_TRUE(fresh.get().isEmpty());
    const BaselineTask empty;
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.type, 1);
    const BaselineTask t("s", "1.2.3.4", "p", "n", 0);
    EXPECT_EQ(t.script, "s");
    EXPECT_EQ(t.type, 0);
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(t.result.isEmpty());
}

// Three queued tasks run one at a time, in order, and come back in order.
TEST_F(BaselineTest, ThreeTasksInOrder)
{
    const QString s = script("check.sh", "echo \"start $3\" >> \"$LOG\"\n"
                                         "sleep 0.2\n"
                                         "printf '<result name=\"%s\" addr=\"%s\" param=\"%s\"/>' \"$3\" \"$1\" \"$2\" "
                                         "> \"$R/$3.xml\"\n"
                                         "echo \"end $3\" >> \"$LOG\"\n"
                                         "exit $([ \"$3\" = second ] && echo 4 || echo 0)");
    EXPECT_TRUE(runner.get().isEmpty());
    runner.check(s, "127.0.0.1", "0", "first", 1);
    runner.check(s, "10.0.0.2", "x", "second", 1);
    runner.check(s, "192.168.1.3", "y", "third", 1);
    const QList<BaselineTask> done = finish(3);
    ASSERT_EQ(done.size(), 3);
    EXPECT_EQ(done[0].name, "first");
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].result, "<result name=\"first\" addr=\"127.0.0.1\" param=\"0\"/>");
    EXPECT_EQ(done[1].name, "second");
    EXPECT_EQ(done[1].status, -2); // wrote its file but exited 4: not read
    EXPECT_TRUE(done[1].result.isEmpty());
    EXPECT_EQ(done[2].name, "third");
    EXPECT_EQ(done[2].status, 0);
    EXPECT_EQ(done[2].address, "192.168.1.3");
    EXPECT_EQ(lines("log"), (QStringList{"start first", "end first", "start second", "end second", "start third",
                                         "end third"}));
    EXPECT_TRUE(runner.get().isEmpty());
    EXPECT_TRUE(QFile::exists(result("first"))); // left in place
}

TEST_F(BaselineTest, Outcomes)
{
    const QString ok = script("ok.sh", "printf 'A<x/>\\0hidden' > \"$R/$3.xml\"");
    const QString empty = script("empty.sh", ": > \"$R/$3.xml\"");
    const QString silent = script("silent.sh", "exit 0");
    const QString crash = script("crash.sh", "kill -SEGV $$");
    const QString missing = work.filePath("no-such-script.sh");

    // A stale result of an earlier run does not pass for this run's.
    ASSERT_TRUE(testutil::writeFile(result("stale"), "<old/>"));

    runner.check(missing, "127.0.0.1", "0", "gone", 1);
    runner.check(ok, "127.0.0.1", "0", "nul", 1);
    runner.check(empty, "127.0.0.1", "0", "empty", 1);
    runner.check(silent, "127.0.0.1", "0", "stale", 1);
    runner.check(crash, "127.0.0.1", "0", "crash", 1);
    const QList<BaselineTask> done = finish(5);
    ASSERT_EQ(done.size(), 5);
    EXPECT_EQ(done[0].status, -1);
    EXPECT_TRUE(done[0].result.isEmpty());
    EXPECT_EQ(done[1].status, 0);
    EXPECT_EQ(done[1].result, "A<x/>"); // up to the first NUL
    EXPECT_EQ(done[2].status, 0);
    EXPECT_EQ(done[2].result, "");
    EXPECT_EQ(done[3].status, -3);
    EXPECT_TRUE(done[3].result.isEmpty());
    EXPECT_FALSE(QFile::exists(result("stale")));
    EXPECT_EQ(done[4].status, -2);

    QMutexLocker lock(&g_messagesLock);
    EXPECT_TRUE(g_messages.contains("script :  \"" + missing + "\"")) << g_messages.join('|').toStdString();
}

// Any type but 1 runs python2 (here the fake first on PATH).
TEST_F(BaselineTest, InterpreterByType)
{
    const QString s = script("py.sh", "echo \"ran $*\" >> \"$LOG\"\necho '<py/>' > \"$R/$3.xml\"");
    runner.check(s, "127.0.0.1", "0", "zero", 0);
    runner.check(s, "127.0.0.1", "0", "seven", 7);
    runner.check(s, "127.0.0.1", "0", "one", 1);
    const QList<BaselineTask> done = finish(3);
    for (const BaselineTask &t : done) {
        EXPECT_EQ(t.status, 0) << t.name.toStdString();
        EXPECT_EQ(t.result, "<py/>\n");
    }
    EXPECT_EQ(lines("calls"), (QStringList{"python2 " + s + " 127.0.0.1 0 zero", "python2 " + s + " 127.0.0.1 0 seven"}));
    EXPECT_EQ(lines("log").size(), 3);

    // Without any python2 the run fails like a crash.
    QFile::remove(work.filePath("bin/python2"));
    qputenv("PATH", QFile::encodeName(work.filePath("bin")));
    runner.check(s, "127.0.0.1", "0", "nopython", 0);
    dones = 0;
    const QList<BaselineTask> failed = finish(1);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].status, -2);
}

// Each value is exactly one argument in its place: blanks, quotes and shell
// text in the parameter stay inside it, an empty parameter keeps its place.
TEST_F(BaselineTest, ArgumentsNeverGoThroughAShell)
{
    const QString s = script("args.sh", "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$R/$3.xml\"");
    runner.check(s, "10.1.2.3", "a b \"c\" $(touch pwned); `id`", "args", 1);
    runner.check(s, "10.1.2.3", "", "args2", 1);
    const QList<BaselineTask> done = finish(2);
    ASSERT_EQ(done.size(), 2);
    EXPECT_EQ(done[0].result, "3\n[10.1.2.3]\n[a b \"c\" $(touch pwned); `id`]\n[args]\n");
    EXPECT_EQ(done[1].result, "3\n[10.1.2.3]\n[]\n[args2]\n");
    EXPECT_FALSE(QFile::exists("pwned"));
    EXPECT_FALSE(QFile::exists(work.filePath("pwned")));
}

// Names and addresses that are not plain are refused: one result with -2,
// one done(), nothing runs.
TEST_F(BaselineTest, HostileNamesAndAddressesAreRefused)
{
    const QString s = script("ran.sh", "echo \"ran $3\" >> \"$LOG\"\necho x > \"$R/$3.xml\"");
    const QStringList names{"two words", "quo\"te", "it's", "../escape", "a/b", "..", "x..y", "", "semi;colon",
                            "$(id)", "tab\tname", QString(201, 'n'), QString::fromUtf8("n\xc3\xa4me")};
    const QStringList addresses{"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4; id", " 1.2.3.4", "01.2.3.4",
                                "::1", "localhost", "1.2.3.-4", "0x7f.0.0.1"};
    for (const QString &n : names)
        runner.check(s, "127.0.0.1", "0", n, 1);
    for (const QString &a : addresses)
        runner.check(s, a, "0", "fine", 1);
    const int total = names.size() + addresses.size();
    const QList<BaselineTask> done = finish(total);
    ASSERT_EQ(done.size(), total);
    for (const BaselineTask &t : done) {
        EXPECT_EQ(t.status, -2) << t.name.toStdString() << " " << t.address.toStdString();
        EXPECT_TRUE(t.result.isEmpty());
    }
    EXPECT_TRUE(lines("log").isEmpty()) << lines("log").join('|').toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath("escape.xml")));

    // The plain forms pass.
    for (const QString &n : QStringList{"baseline", "a-b_c.9", "v1.2", QString(200, 'n')})
        EXPECT_TRUE(Baseline::isValidName(n)) << n.toStdString();
    for (const QString &a : QStringList{"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40"})
        EXPECT_TRUE(Baseline::isValidAddress(a)) << a.toStdString();
}

// A result path that is a symbolic link is never followed: a planted link is
// removed before the run; one the script leaves is refused. FIFOs and
// oversized files are refused without hanging.
TEST_F(BaselineTest, ResultFileOpenedSafely)
{
    const QString secret = work.filePath("secret");
    ASSERT_TRUE(testutil::writeFile(secret, "root:secret"));
    ASSERT_TRUE(QFile::link(secret, result("planted")));
    const QString silent = script("silent.sh", "exit 0");
    const QString linker = script("linker.sh", "ln -sf '" + enc(secret) + "' \"$R/$3.xml\"");
    const QString fifo = script("fifo.sh", "mkfifo \"$R/$3.xml\"");
    const QString big = script("big.sh", "truncate -s 17M \"$R/$3.xml\"");
    const QString fine = script("fine.sh", "head -c 1000000 /dev/zero | tr '\\0' 'x' > \"$R/$3.xml\"");
    runner.check(silent, "127.0.0.1", "0", "planted", 1);
    runner.check(linker, "127.0.0.1", "0", "linked", 1);
    runner.check(fifo, "127.0.0.1", "0", "fifo", 1);
    runner.check(big, "127.0.0.1", "0", "big", 1);
    runner.check(fine, "127.0.0.1", "0", "fine", 1);
    const QList<BaselineTask> done = finish(5);
    ASSERT_EQ(done.size(), 5);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(done[i].status, -3) << done[i].name.toStdString();
        EXPECT_TRUE(done[i].result.isEmpty()) << done[i].name.toStdString();
    }
    EXPECT_EQ(done[4].status, 0);
    EXPECT_EQ(done[4].result.size(), 1000000);
    EXPECT_FALSE(QFileInfo(result("planted")).isSymLink());
    EXPECT_FALSE(QFile::exists(result("planted")));
    EXPECT_EQ(testutil::readFile(secret), "root:secret");
}

// A script that overruns the limit is killed with everything it started and
// gives -2; the next task still runs.
TEST_F(BaselineTest, OverrunningScriptIsKilled)
{
    runner.setTimeLimit(1);
    const QString slow = script("slow.sh", "sleep 60 &\necho $! > \"$R/child\"\necho $$ > \"$R/shell\"\nwait\n"
                                           "echo late > \"$R/$3.xml\"");
    const QString quick = script("quick.sh", "echo '<q/>' > \"$R/$3.xml\"");
    QElapsedTimer t;
    t.start();
    runner.check(slow, "127.0.0.1", "0", "slow", 1);
    runner.check(quick, "127.0.0.1", "0", "quick", 1);
    const QList<BaselineTask> done = finish(2);
    EXPECT_LT(t.elapsed(), 20000);
    ASSERT_EQ(done.size(), 2);
    EXPECT_EQ(done[0].status, -2);
    EXPECT_EQ(done[1].status, 0);
    const pid_t child = testutil::readFile(work.filePath("results/child")).trimmed().toInt();
    const pid_t shell = testutil::readFile(work.filePath("results/shell")).trimmed().toInt();
    ASSERT_GT(child, 0);
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return !alive(child) && !alive(shell); }, 5000));
}

// Tasks queued right when the thread is ending are never lost: each task is
// queued the moment the previous one is handed back, while the thread is
// between its last result and its end.
TEST_F(BaselineTest, NoTaskLostWhileTheThreadEnds)
{
    const QString missing = work.filePath("missing.sh");
    const int rounds = 300;
    QList<BaselineTask> done;
    for (int i = 0; i < rounds; ++i) {
        runner.check(missing, "127.0.0.1", "0", QStringLiteral("t%1").arg(i), 1);
        QElapsedTimer t;
        t.start();
        while (done.size() <= i && t.elapsed() < 5000)
            done += runner.get();
        ASSERT_EQ(done.size(), i + 1) << "task t" << i << " was lost";
    }
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(done[i].name, QStringLiteral("t%1").arg(i));
        EXPECT_EQ(done[i].status, -1);
    }
    EXPECT_TRUE(testutil::waitUntil([&] { return dones == rounds; }, 10000));
}

// Destroying the runner while a script runs kills the script and joins the
// thread at once; queued tasks are dropped.
TEST_F(BaselineTest, DestroyWhileRunning)
{
    auto *b = new Baseline;
    b->setResultDir(work.filePath("results"));
    const QString slow = script("long.sh", "echo $$ > \"$R/pid\"\nsleep 600");
    b->check(slow, "127.0.0.1", "0", "long", 1);
    b->check(slow, "127.0.0.1", "0", "queued", 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return QFile::exists(work.filePath("results/pid")); }, 10000));
    ASSERT_TRUE(testutil::waitUntil(
        [&] { return testutil::readFile(work.filePath("results/pid")).trimmed().toInt() > 0; }, 5000));
    const pid_t pid = testutil::readFile(work.filePath("results/pid")).trimmed().toInt();
    QElapsedTimer t;
    t.start();
    delete b;
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_TRUE(testutil::waitUntil([&] { return !alive(pid); }, 5000));
}
