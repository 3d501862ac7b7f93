// Shell and argument-list runners and QProcessWrapper against real programs.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "share/common.h"
#include "share/processwrapper.h"
#include "testutil.h"

namespace {

// A process counts as gone when /proc has no entry for it or it is a zombie.
bool processAlive(qint64 pid)
{
    // An empty read means /proc has no entry for the pid: the process was reaped or never existed.
    const QByteArray stat = testutil::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    // The stat line reads "pid (comm) state ...", and comm may itself hold ')' or spaces, so the
    // last ')' is searched and the state letter sits two bytes after it. For "123 (sleep) Z",
    // close is 10 and mid(12, 1) is "Z". With no ')' found the process is counted alive.
    const int close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

qint64 readPid(const QString &path)
{
    // trimmed() drops the newline that echo wrote. A missing or non-numeric file yields 0, which
    // the callers reject with ASSERT_GT.
    return testutil::readFile(path).trimmed().toLongLong();
}

} // namespace

TEST(TerminalOutput, ShellLinesAsTheShellReadsThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("f.txt");
    struct Case
    {
        QString command;
        QString expected;
    } cases[] = {
        {"echo one", "one\n"},
        {"true", ""},
        {"echo only-err >&2", ""},
        {"echo out; echo err >&2", "out\n"},
        {"printf '%s\\n' 'a b' \"c d\" | tr a-z A-Z", "A B\nC D\n"},
        {QStringLiteral("echo written > '%1'; cat < '%1'").arg(file), "written\n"},
        {"echo partial; exit 1", "partial\n"},
        {"printf 'no newline'", "no newline"},
        {"/nonexistent/program 2>/dev/null", ""},
        {"printf '\\303\\251t\\303\\251\\n'", QString::fromUtf8("\xc3\xa9t\xc3\xa9\n")},
    };
    // The command text goes into the failure message, so a failing case names itself.
    for (const Case &c : cases)
        EXPECT_EQ(getTerminalOutput(c.command), c.expected) << c.command.toStdString();
}

TEST(TerminalOutput, ReportsExitCodes)
{
    struct Case
    {
        QString command;
        int code;
    } cases[] = {{"true", 0}, {"exit 3", 3}, {"false | true", 0}, {"true | false", 1},
                 {"/nonexistent/program 2>/dev/null", 127}, {"kill -9 $$", -1}};
    for (const Case &c : cases) {
        // 1000 is no exit code any case expects, so a runner that never writes through the pointer
        // fails the check.
        int code = 1000;
        getTerminalOutput(c.command, 10, &code);
        EXPECT_EQ(code, c.code) << c.command.toStdString();
    }
}

TEST(TerminalOutput, LargeOutputAndStandardInputAtEnd)
{
    // Three million bytes are many pipe buffers' worth, so the runner must keep reading while the
    // shell runs. The count of 'x' shows no byte was lost or changed.
    const QString big = getTerminalOutput("head -c 3000000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big.size(), 3000000);
    EXPECT_EQ(big.count('x'), 3000000);
    // Standard input is at its end: cat returns at once instead of waiting.
    QElapsedTimer t;
    t.start();
    // The 10 s bound stays far above a normal run but below a cat left waiting on an open input.
    EXPECT_EQ(getTerminalOutput("cat; echo done"), "done\n");
    EXPECT_LT(t.elapsed(), 10000);
}

TEST(TerminalOutput, TimeLimitKillsTheWholeProcessGroup)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath("child.pid");
    QElapsedTimer t;
    t.start();
    int code = 0;
    // The background child keeps the output pipe open: without the group
    // kill the runner would wait for it as well.
    const QString out = getTerminalOutput(
        QStringLiteral("echo started; sleep 30 & echo $! > '%1'; sleep 30").arg(pidFile), 1, &code);
    EXPECT_LT(t.elapsed(), 10000);
    // The time limit is 1 s. The text read before the kill is still returned, and the killed run
    // reports -1.
    EXPECT_EQ(out, "started\n");  // what was read before the limit
    EXPECT_EQ(code, -1);
    const qint64 child = readPid(pidFile);
    ASSERT_GT(child, 0);
    // The sleep in the background was in the killed group. Polling for up to 5 s leaves time for
    // it to be reaped, and a zombie already counts as gone.
    EXPECT_TRUE(testutil::waitUntil([&] { return !processAlive(child); }, 5000));
}

TEST(TerminalOutput, ShellThatClosesItsOutputEarlyIsStillBounded)
{
    QElapsedTimer t;
    t.start();
    int code = 0;
    // "exec >&-" closes the shell's output, so an end of output cannot mark the run as over. Only
    // the 1 s limit ends the remaining sleep.
    EXPECT_EQ(getTerminalOutput("echo x; exec >&-; sleep 30", 1, &code), "x\n");
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(code, -1);
}

TEST(TerminalOutput, ManyThreadsAtOnce)
{
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Eight threads of ten runs each, 80 in all. Each output carries its own thread and run
    // numbers, so a mixed-up result would not be counted.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &good] {
            for (int k = 0; k < 10; ++k)
                if (getTerminalOutput(QStringLiteral("echo %1-%2").arg(i).arg(k)) ==
                    QStringLiteral("%1-%2\n").arg(i).arg(k))
                    ++good;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 80);
}

TEST(RunProgram, ArgumentsReachTheProgramUntouched)
{
    const QStringList args = {"%s|", "a b", "$(id)", ";echo injected", "'quote\"", "*"};
    int code = -5;
    // printf reuses its "%s|" format for each remaining argument, so every argument comes back
    // followed by "|". The $(id), ';' and '*' arrive unexpanded, so no shell read them.
    EXPECT_EQ(runProgram("printf", args, 10, &code), "a b|$(id)|;echo injected|'quote\"|*|");
    EXPECT_EQ(code, 0);
}

TEST(RunProgram, ExitCodesMissingProgramsAndStreams)
{
    int code = 0;
    runProgram("sh", {"-c", "exit 7"}, 10, &code);
    EXPECT_EQ(code, 7);
    runProgram("/bin/sh", {"-c", "exit 0"}, 10, &code);
    EXPECT_EQ(code, 0);

    // A program that cannot be found reports started false, timedOut false and exit code -1.
    const CommandResult missing = runCommand("no-such-program-ovak", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.timedOut);
    EXPECT_EQ(missing.exitCode, -1);
    const CommandResult missingPath = runCommand("/nonexistent/dir/prog", {});
    EXPECT_FALSE(missingPath.started);

    // The embedded zero bytes check that neither stream is cut at a NUL. With the fourth argument
    // true, standard error is returned in stdErr.
    const CommandResult both = runCommand("sh", {"-c", "printf 'a\\000b'; printf 'e\\000r' >&2"}, 10, true);
    EXPECT_EQ(both.stdOut, QByteArray("a\0b", 3));
    EXPECT_EQ(both.stdErr, QByteArray("e\0r", 3));
    EXPECT_EQ(both.exitCode, 0);

    const CommandResult big = runCommand("head", {"-c", "2000000", "/dev/zero"});
    EXPECT_EQ(big.stdOut.size(), 2000000);
}

TEST(RunProgram, TimeLimitKillsChildren)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath("child.pid");
    QElapsedTimer t;
    t.start();
    const CommandResult r =
        runCommand("sh", {"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pidFile}, 1);
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    const qint64 child = readPid(pidFile);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return !processAlive(child); }, 5000));
}

// Another thread ends a run without a time limit, also one whose output is
// closed early; a flag set before the run starts nothing.
TEST(RunProgram, CancelKillsTheGroupFromAnotherThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *script :
         {"sleep 300 & echo $! > \"$1\"; wait", "exec >/dev/null; sleep 300 & echo $! > \"$1\"; wait"}) {
        const QString pidFile = dir.filePath("child.pid");
        // Removing the pid file from the previous case makes the canceller wait for the new
        // child's pid.
        QFile::remove(pidFile);
        std::atomic_bool cancel{false};
        std::thread canceller([&] {
            // Setting the flag only once the pid is written makes the cancel land while the run is
            // underway.
            testutil::waitUntil([&] { return readPid(pidFile) > 0; }, 10000);
            cancel = true;
        });
        QElapsedTimer t;
        t.start();
        // A time limit of 0 is a run without a time limit here, so only the flag can end it.
        const CommandResult r = runCommand("sh", {"-c", script, "sh", pidFile}, 0, false, &cancel);
        canceller.join();
        EXPECT_LT(t.elapsed(), 10000) << script;
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, -1);
        const qint64 child = readPid(pidFile);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(testutil::waitUntil([&] { return !processAlive(child); }, 5000)) << script;
    }

    std::atomic_bool already{true};
    // The flag is already set before the call, so nothing starts and no "ran" file appears.
    const CommandResult none =
        runCommand("sh", {"-c", "echo ran > \"$1\"", "sh", dir.filePath("ran")}, 0, false, &already);
    EXPECT_FALSE(none.started);
    EXPECT_TRUE(none.cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("ran")));

    // An unset flag changes nothing.
    std::atomic_bool never{false};
    const CommandResult plain = runCommand("sh", {"-c", "echo out; exit 3"}, 0, false, &never);
    EXPECT_EQ(plain.exitCode, 3);
    EXPECT_EQ(plain.stdOut, "out\n");
    EXPECT_FALSE(plain.cancelled);
}

TEST(RunProgram, EndlessOutputIsCutAndTheProgramKilled)
{
    // Without a limit on the bytes kept, "yes" would fill the memory until
    // the time limit.
    const CommandResult r = runCommand("yes", {}, 50, true);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.outputCut);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.stdOut.size(), kRunnerMaxOutputBytes);
    EXPECT_TRUE(r.stdOut.startsWith("y\ny\n"));

    int code = 0;
    const QString text = getTerminalOutput("echo start; yes", 50, &code);
    EXPECT_EQ(code, -1);
    // The output is ASCII, so its length in characters equals the byte limit.
    EXPECT_EQ(text.size(), kRunnerMaxOutputBytes);
    EXPECT_TRUE(text.startsWith("start\ny\n"));

    // Exactly the limit is kept whole.
    const CommandResult exact =
        runCommand("head", {"-c", QString::number(kRunnerMaxOutputBytes), "/dev/zero"}, 50);
    EXPECT_FALSE(exact.outputCut);
    EXPECT_EQ(exact.exitCode, 0);
    EXPECT_EQ(exact.stdOut.size(), kRunnerMaxOutputBytes);

    // The wrapper keeps the same limit: the killed program shows as a crash, not as the Timedout
    // error, and the raw output holds exactly the limit.
    QProcessWrapper w;
    w.setTimeout(50);
    w.run("yes", {});
    EXPECT_EQ(w.getState(), QProcess::NotRunning);
    EXPECT_EQ(w.getResult().exitStatus, int(QProcess::CrashExit));
    EXPECT_NE(w.getResult().error, int(QProcess::Timedout));
    EXPECT_EQ(w.rawStdOutput().size(), kRunnerMaxOutputBytes);
}

// Bytes for the program's standard input: all of them arrive, also more
// than a pipe holds while the program writes as much back; its input then
// ends. A program that never reads, or reads nothing at all, neither hangs
// the run nor kills the agent with SIGPIPE; one that keeps its input open
// without reading ends at the time limit.
TEST(RunProgram, StandardInputFromBytes)
{
    QByteArray big(3 * 1024 * 1024, 'x');
    for (int i = 0; i < big.size(); i += 97)
        big[i] = char('a' + i % 26);
    const CommandResult echoed = runCommandWithInput("cat", {}, big, 30);
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_TRUE(echoed.stdOut == big);

    const CommandResult counted = runCommandWithInput("wc", {"-l"}, "a\nb\nc\n", 10);
    EXPECT_EQ(counted.stdOut.trimmed(), "3");
    EXPECT_EQ(runCommandWithInput("wc", {"-c"}, QByteArray(), 10).stdOut.trimmed(), "0");

    // The shell closes its input before anything is read. Writing the rest must neither block nor
    // end the test process with SIGPIPE, and the exit code 3 still comes through.
    const CommandResult deaf = runCommandWithInput("sh", {"-c", "exec <&-; echo done; exit 3"}, big, 10);
    EXPECT_EQ(deaf.exitCode, 3);
    EXPECT_EQ(deaf.stdOut, "done\n");
    EXPECT_FALSE(deaf.timedOut);

    QElapsedTimer t;
    t.start();
    // sleep never reads, so the pipe fills with 3 MiB still to write. The 1 s limit must end the
    // run anyway.
    const CommandResult stuck = runCommandWithInput("sleep", {"30"}, big, 1);
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_TRUE(stuck.timedOut);
    EXPECT_EQ(stuck.exitCode, -1);

    const CommandResult missing = runCommandWithInput("no-such-program-ovak", {}, big, 10);
    EXPECT_FALSE(missing.started);
}

TEST(ProcessWrapper, CollectsOutputsAndExitCode)
{
    // Constructing the wrapper with a program runs it to completion, so the result is read
    // straight away.
    QProcessWrapper w("sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 4"});
    const ProcessResult r = w.getResult();
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.exitStatus, int(QProcess::NormalExit));
    EXPECT_EQ(r.stdOutput, "out\n");
    EXPECT_EQ(r.stdError, "err\n");
    // UnknownError is the value QProcess reports when no error occurred.
    EXPECT_EQ(r.error, int(QProcess::UnknownError));
    EXPECT_EQ(w.getState(), QProcess::NotRunning);
}

TEST(ProcessWrapper, NoBytesLostAtZeroBytesOrChunkBoundaries)
{
    // 300000 two-byte characters cross many read chunks; zero bytes in between.
    QProcessWrapper w("sh", {"-c", "printf 'a\\000b\\000'; head -c 300000 /dev/zero | tr '\\0' '\\n' | "
                                   "sed 's/^/\\xc3\\xa9/' | tr -d '\\n'"});
    const ProcessResult r = w.getResult();
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.stdOutput.size(), 4 + 300000);
    EXPECT_EQ(r.stdOutput.left(4), QString::fromLatin1("a\0b\0", 4));
    EXPECT_EQ(r.stdOutput.count(QChar(0xe9)), 300000);
    EXPECT_EQ(w.rawStdOutput().size(), 4 + 600000);
}

TEST(ProcessWrapper, StandardInputIsClosed)
{
    QElapsedTimer t;
    t.start();
    // cat ends at once only because the wrapper gives it an input that is already at its end.
    QProcessWrapper w("cat", {});
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(w.getResult().exitCode, 0);
    EXPECT_EQ(w.getResult().error, int(QProcess::UnknownError));
}

TEST(ProcessWrapper, MissingProgramIsAStartFailureNotATimeout)
{
    // A missing program must fail fast both with a 15 s limit and with none, report FailedToStart
    // rather than Timedout, and emit finished exactly once.
    for (int timeout : {15, 0}) {
        QProcessWrapper w;
        w.setTimeout(timeout);
        int emitted = 0;
        QObject::connect(&w, &QProcessWrapper::finished, [&emitted](ProcessResult) { ++emitted; });
        QElapsedTimer t;
        t.start();
        w.run("/nonexistent/program", {"x"});
        EXPECT_LT(t.elapsed(), 5000);
        const ProcessResult r = w.getResult();
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_EQ(r.error, int(QProcess::FailedToStart)) << timeout;
        EXPECT_TRUE(r.stdOutput.isEmpty());
        EXPECT_TRUE(r.stdError.isEmpty());
        EXPECT_EQ(emitted, 1);
    }
}

TEST(ProcessWrapper, TimeoutKillsTheProgramAndItsChildren)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath("child.pid");
    QProcessWrapper w;
    w.setTimeout(1);
    EXPECT_EQ(w.getTimeout(), 1);
    QElapsedTimer t;
    t.start();
    w.run("sh", {"-c", "echo before; sleep 30 & echo $! > \"$1\"; wait", "sh", pidFile});
    // This bound is wider than in the runner tests because the wrapper's 1 s timeout is followed
    // by the kill and the reaping of the group.
    EXPECT_LT(t.elapsed(), 15000);
    const ProcessResult r = w.getResult();
    EXPECT_EQ(r.error, int(QProcess::Timedout));
    EXPECT_EQ(r.exitStatus, int(QProcess::CrashExit));
    EXPECT_EQ(r.stdOutput, "before\n");
    const qint64 child = readPid(pidFile);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return !processAlive(child); }, 5000));
}

TEST(ProcessWrapper, SecondRunAppendsAndSetTimeoutAppliesLater)
{
    QProcessWrapper w("echo", {"first"});
    w.setTimeout(3);
    EXPECT_EQ(w.getTimeout(), 3);
    EXPECT_EQ(w.getResult().stdOutput, "first\n");
    // The second run appends its output to the first run's output. The exit code is the latest
    // run's, and the 3 s timeout set after the first run applies to it.
    w.run("sh", {"-c", "echo second; exit 2"});
    EXPECT_EQ(w.getResult().stdOutput, "first\nsecond\n");
    EXPECT_EQ(w.getResult().exitCode, 2);
}

TEST(ProcessWrapper, RunsOnAServiceThreadWithoutEventLoop)
{
    ProcessResult result;
    QString shell;
    // QThread::create runs the lambda with no event loop in that thread, so the wrapper and
    // getTerminalOutput must finish without one. The thread is deleted only after wait() confirms
    // it ended.
    QThread *thread = QThread::create([&] {
        QProcessWrapper w("sh", {"-c", "echo from-thread; exit 5"});
        result = w.getResult();
        shell = getTerminalOutput("echo shell");
    });
    thread->start();
    ASSERT_TRUE(thread->wait(30000));
    delete thread;
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.stdOutput, "from-thread\n");
    EXPECT_EQ(shell, "shell\n");
}
