#pragma once
// Runners for outside tools and small helpers shared across the agent.
#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <sys/types.h>

#include "share/userlog.h"

// ---- Runners -------------------------------------------------------------
//
// Both runners start the child in a process group of its own with standard
// input on /dev/null and default signal dispositions. When the time limit
// passes, the whole group (the child and everything it started) is killed
// with SIGKILL and the output read until then is returned. A limit of 0 or
// less waits without bound.

// Default time limit of the runners, in seconds.
constexpr int kRunnerTimeoutSec = 60;
// Most bytes the runners keep of one output stream. A program that writes
// more is killed with its group like one that runs out of time, and what was
// read up to the limit is returned.
constexpr int kRunnerMaxOutputBytes = 64 * 1024 * 1024;

// Runs a fixed command line through /bin/sh and returns its standard output,
// decoded in the locale's encoding, unchanged (line ends kept). Standard error
// goes to the agent's own standard error; the exit status is not looked at.
// Never paste outside text (names from configuration, requests, events, files)
// into the command line: use runProgram for those.
QString getTerminalOutput(const QString &command);
// The same with an explicit limit; *exitCode (when given) receives the shell's
// exit code, or -1 when it could not start, was killed, ran out of time or
// wrote more than kRunnerMaxOutputBytes.
QString getTerminalOutput(const QString &command, int timeoutSec, int *exitCode = nullptr);

// Outcome of one run through runCommand.
struct CommandResult
{
    bool started = false;   // the program could be started
    bool timedOut = false;  // the time limit passed and the process group was killed
    bool outputCut = false; // an output stream passed kRunnerMaxOutputBytes and the group was killed
    bool cancelled = false; // the cancel flag was set and the group was killed (or nothing was started)
    int exitCode = -1;      // exit code; -1 when not started, killed by a signal, timed out or cut
    QByteArray stdOut;      // all bytes of standard output
    QByteArray stdErr;      // all bytes of standard error (when captured)
};

// Runs a program directly (no shell) with an argument list. A program name
// without a "/" is looked up on PATH. Standard error is captured when
// captureStdErr is true and otherwise passes to the agent's standard error.
CommandResult runCommand(const QString &program, const QStringList &arguments,
                         int timeoutSec = kRunnerTimeoutSec, bool captureStdErr = false);
// The same, ended early from another thread: once *cancel is true the
// program's whole group is killed (within about 50 ms) and the result says
// cancelled; with *cancel already true nothing is started.
CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutSec,
                         bool captureStdErr, const std::atomic_bool *cancel);

// runCommand with bytes for the program's standard input: they are written
// while its output is read, and its input ends after the last one. A program
// that ends or stops reading before taking them all is not an error of the
// run (its exit code tells); the time limit covers the writing too.
CommandResult runCommandWithInput(const QString &program, const QStringList &arguments, const QByteArray &input,
                                  int timeoutSec = kRunnerTimeoutSec, bool captureStdErr = false);

// runCommand's standard output decoded as UTF-8; *exitCode as in CommandResult.
QString runProgram(const QString &program, const QStringList &arguments,
                   int timeoutSec = kRunnerTimeoutSec, int *exitCode = nullptr);

// ---- Bounded copies ------------------------------------------------------

// Bounded move of count bytes. Returns 22 (EINVAL) for a null pointer, for a
// range that wraps the address space or for overlapping ranges; 34 (ERANGE)
// after zero-filling the whole target when count exceeds the target size;
// 0 otherwise (also when target and source are the same address).
int safeMemmove(void *dest, size_t destSize, const void *src, size_t count);

// safeMemmove for the fixed fields of binary records: a value longer than its
// field leaves the field all zeros, never cut. Both sizes are widened with
// their sign, so a negative count zero-fills the field.
int datacpy(void *dest, int destSize, const void *src, int count);

// ---- Times, users, files, hosts ------------------------------------------

// "yyyy-MM-dd hh:mm:ss"
QString formatTime(const QDateTime &time);
// Local time of that many seconds after the epoch (low 32 bits, unsigned).
QString formatTime(time_t seconds);

// Login name of the account, or the uid in decimal when there is none.
QString uid_to_name(uid_t uid);

// Inode number of the path (symbolic links followed); 0 when stat fails,
// errno left as stat set it.
quint64 get_inode(const QString &path);

// IPv4 addresses of a host name as dotted text, in the resolver's order.
QStringList getHostAddressByName(const QString &name);
// Most look-ups with a time limit running at once, those given up on
// included; while that many run, a new one fails at once (as timed out).
constexpr int kMaxHostLookupsRunning = 4;
// The same within a time limit (milliseconds; 0 or less: no limit). A
// resolver can hang: the look-up then goes on in a thread of its own, its
// result is dropped, and the caller gets nothing with *timedOut set.
// keepGoing, when given, is asked about ten times a second while the caller
// waits (and once before the look-up starts): false gives up at once, as the
// end of the time limit does, so a stop need not wait for the resolver.
QStringList getHostAddressByName(const QString &name, int timeoutMs, bool *timedOut = nullptr,
                                 const std::function<bool()> &keepGoing = {});
// Look-ups with a time limit that run now, those given up on included.
int hostLookupsRunning();

// Host-name look-ups that share one time limit: a list of names is never
// held up much longer than the limit, whatever the resolver does. Each
// look-up gets what is left of the limit, but at least floorMs (a name of
// the hosts file answers at once).
class LookupBudget
{
public:
    LookupBudget(int limitMs, int floorMs) : limitMs(limitMs), floorMs(floorMs) {}
    void setLimit(int ms) { limitMs = ms; }
    // The whole limit is there again.
    void reset() { spentMs = 0; }
    // getHostAddressByName within what is left; *allowedMs gets the time the
    // look-up was given.
    QStringList resolve(const QString &name, bool *timedOut = nullptr, const std::function<bool()> &keepGoing = {},
                        qint64 *allowedMs = nullptr);

private:
    int limitMs;
    int floorMs;
    qint64 spentMs = 0;
};

// The non-empty pieces of text between occurrences of separator
// (case-sensitive). An empty separator splits nothing: the text itself comes
// back when it is not empty.
QStringList qstringSplit(QString text, QString separator);

// A host path (a file under /proc or /etc) that tests may point elsewhere;
// read and set under a lock, so a service thread may read it at any time.
class HostPath
{
public:
    explicit HostPath(const char *path) : m_path(QString::fromUtf8(path)) {}
    void set(const QString &path)
    {
        QMutexLocker lock(&m_mutex);
        m_path = path;
    }
    QString get() const
    {
        QMutexLocker lock(&m_mutex);
        return m_path;
    }

private:
    mutable QMutex m_mutex;
    QString m_path;
};

// Audit session id of the agent's process; 0 when unset or unreadable.
int getSessionId();
// File read by getSessionId ("/proc/self/sessionid"); for tests.
void setSessionIdPath(const QString &path);
QString sessionIdPath();
