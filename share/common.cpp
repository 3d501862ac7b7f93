/*
 * Runs external programs and collects their output, and also holds small helpers for bounded
 * memory copies, time formatting, user-name and inode look-ups, IPv4 name resolution with a time
 * limit, string splitting and reading the session id. Every command runner goes through
 * spawnAndCollect. It spawns the program in a process group of its own, feeds optional input over
 * a socket and reads stdout and stderr up to a byte cap per stream. It kills the whole group on a
 * deadline, a cancel or too much output. Timed host look-ups run on detached threads that share a
 * reference-counted Lookup with the waiting caller, and a global counter caps how many run at
 * once.
 */
#include "share/common.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTextCodec>
#include <QWaitCondition>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the child inherits the agent's environment unchanged.
extern char **environ;

namespace {

// Closes a descriptor once, on every path out of the runner.
struct Fd
{
    // -1 marks no descriptor, so reset() can run any number of times and the destructor after an
    // explicit reset closes nothing twice.
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// How often a run that can be cancelled looks at its cancel flag.
const int kCancelSliceMs = 50;

// Spawns argv[0] in a process group of its own and collects its output until
// both pipes are closed and the child has ended, or until the deadline or a
// cancel, when the whole group is killed. With input, the child's standard
// input is a socket that receives those bytes while the output is read and is
// then closed; a socket, not a pipe, so that a child that stops reading
// early costs a failed send, never a SIGPIPE to the agent.
CommandResult spawnAndCollect(const std::vector<QByteArray> &args, bool searchPath, bool captureErr,
                              int timeoutSec, const std::atomic_bool *cancel = nullptr,
                              const QByteArray *input = nullptr)
{
    CommandResult res;
    if (args.empty() || args[0].isEmpty())
        return res;
    // A null cancel pointer means the run can never be cancelled.
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    if (cancelled()) {
        res.cancelled = true;
        return res;
    }

    // The pointers point into the caller's QByteArrays, which must stay alive until the spawn call
    // returns.
    std::vector<char *> argv;
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);

    int outPipe[2];
    // O_CLOEXEC keeps these ends out of the child's exec image; dup2 onto 1 (and 2) gives the
    // child copies without the flag, so the child keeps only its standard descriptors.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return res;
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
    Fd errRead, errWrite;
    // Without captureErr no file action touches descriptor 2, so the child writes to the agent's
    // own stderr.
    if (captureErr) {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0)
            return res;
        errRead.fd = errPipe[0];
        errWrite.fd = errPipe[1];
    }

    Fd inWrite, inRead;
    if (input) {
        int pair[2];
        // Each end is shut down in the direction it does not use, so the pair acts as a one-way
        // channel from agent to child.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return res;
        inWrite.fd = pair[0];
        inRead.fd = pair[1];
        ::shutdown(inWrite.fd, SHUT_RD);
        ::shutdown(inRead.fd, SHUT_WR);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input)
        posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
    if (captureErr)
        posix_spawn_file_actions_adddup2(&fa, errWrite.fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    // Signals 1 to 31 except KILL and STOP go back to their default action, because ignored
    // dispositions of the agent would survive exec; the empty mask unblocks every signal in the
    // child.
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Process group 0 makes the child the leader of a new group whose id equals its pid, so
    // kill(-pid) also reaches its descendants.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = searchPath ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                              : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The agent's copies of the child's ends must be closed, or the read ends would never see end
    // of file and the loop below would not finish.
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    if (rc != 0)
        return res;
    res.started = true;
    int written = 0;
    // Empty input: the socket is closed at once so the child sees end of file on its first read.
    if (input && input->isEmpty())
        inWrite.reset();

    using Clock = std::chrono::steady_clock;
    const bool bounded = timeoutSec > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bounded ? timeoutSec : 0);
    // -1 makes poll wait without limit; a bounded run gets the milliseconds left, clamped at 0.
    auto remainingMs = [&]() -> int {
        if (!bounded)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    char buf[65536];
    bool killGroup = false;  // out of time or too much output
    while (!killGroup && (outRead.fd >= 0 || errRead.fd >= 0 || inWrite.fd >= 0)) {
        pollfd pfds[3];
        int n = 0;
        if (outRead.fd >= 0)
            pfds[n++] = {outRead.fd, POLLIN, 0};
        if (errRead.fd >= 0)
            pfds[n++] = {errRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0)
            pfds[n++] = {inWrite.fd, POLLOUT, 0};
        int wait = remainingMs();
        if (bounded && wait == 0) {
            res.timedOut = killGroup = true;
            break;
        }
        if (cancelled()) {
            res.cancelled = killGroup = true;
            break;
        }
        // With a cancel flag each poll waits at most 50 ms, so a 10 s deadline becomes many short
        // waits with the flag checked between them.
        if (cancel && (wait < 0 || wait > kCancelSliceMs))
            wait = kCancelSliceMs;
        const int pr = ::poll(pfds, n, wait);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pr == 0)
            continue;  // the deadline check above ends the loop
        for (int i = 0; i < n; ++i) {
            if (pfds[i].fd == inWrite.fd) {
                if (!(pfds[i].revents & (POLLOUT | POLLHUP | POLLERR)))
                    continue;
                // MSG_NOSIGNAL turns a closed reader into an error instead of SIGPIPE, and
                // MSG_DONTWAIT avoids blocking; written is the offset, so if 60000 of 100000 bytes
                // go out, the next POLLOUT sends from byte 60000.
                const ssize_t sent = ::send(inWrite.fd, input->constData() + written,
                                            static_cast<size_t>(input->size() - written), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    written += static_cast<int>(sent);
                // Everything sent, or the child no longer reads: end of its input.
                if (written == input->size() || (sent < 0 && errno != EINTR && errno != EAGAIN))
                    inWrite.reset();
                continue;
            }
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // After outRead is reset in this pass its fd is -1, so a later entry can only match
            // errRead.
            Fd &fd = pfds[i].fd == outRead.fd ? outRead : errRead;
            QByteArray &sink = pfds[i].fd == outRead.fd ? res.stdOut : res.stdErr;
            const ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                // sink never grows past kRunnerMaxOutputBytes, so room is never negative; with 10
                // bytes of room and 100 read, 10 are kept and the group is killed.
                const int room = kRunnerMaxOutputBytes - sink.size();
                sink.append(buf, static_cast<int>(qMin<ssize_t>(got, room)));
                if (got > room) {
                    res.outputCut = killGroup = true;
                    break;
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }

    // Both pipes are closed (or the group is to be killed): wait for the child itself.
    int status = 0;
    bool reaped = false;
    while (!killGroup) {
        // A blocking wait is used only when neither a deadline nor a cancel can end the run;
        // otherwise the child is polled every 2 ms.
        const pid_t w = ::waitpid(pid, &status, bounded || cancel ? WNOHANG : 0);
        if (w == pid) {
            reaped = true;
            break;
        }
        if (w < 0 && errno != EINTR)
            break;  // not our child any more (SIGCHLD ignored): nothing to wait for
        if (w == 0) {
            if (bounded && remainingMs() == 0)
                res.timedOut = killGroup = true;
            else if (cancelled())
                res.cancelled = killGroup = true;
            else
                ::usleep(2000);
        }
    }
    if (killGroup) {
        // The group leader is not reaped yet, so its group id cannot have
        // been given to anyone else.
        ::kill(-pid, SIGKILL);
        // The killed leader is reaped so it does not stay a zombie; EINTR repeats the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return res;
    }
    // exitCode is set only for a normal exit; a child ended by a signal leaves it at the
    // CommandResult default.
    if (reaped && WIFEXITED(status))
        res.exitCode = WEXITSTATUS(status);
    return res;
}

// Default source of getSessionId, replaced through setSessionIdPath.
HostPath g_sessionIdPath("/proc/self/sessionid");

} // namespace

QString getTerminalOutput(const QString &command)
{
    return getTerminalOutput(command, kRunnerTimeoutSec, nullptr);
}

QString getTerminalOutput(const QString &command, int timeoutSec, int *exitCode)
{
    // The command goes through /bin/sh -c, so shell syntax works; stderr is not captured and
    // stdout is decoded with the locale codec.
    const CommandResult r =
        spawnAndCollect({QByteArrayLiteral("/bin/sh"), QByteArrayLiteral("-c"), command.toUtf8()}, false,
                        false, timeoutSec);
    if (exitCode)
        *exitCode = r.exitCode;
    return QTextCodec::codecForLocale()->toUnicode(r.stdOut);
}

CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutSec,
                         bool captureStdErr)
{
    return runCommand(program, arguments, timeoutSec, captureStdErr, nullptr);
}

namespace {

std::vector<QByteArray> programArguments(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> args;
    args.reserve(arguments.size() + 1);
    // The program name uses the file-name encoding, the arguments UTF-8.
    args.push_back(QFile::encodeName(program));
    for (const QString &a : arguments)
        args.push_back(a.toUtf8());
    return args;
}

} // namespace

CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutSec,
                         bool captureStdErr, const std::atomic_bool *cancel)
{
    // A name without a slash is searched on PATH (posix_spawnp); one with a slash is used as
    // given.
    return spawnAndCollect(programArguments(program, arguments), !program.contains(QLatin1Char('/')), captureStdErr,
                           timeoutSec, cancel);
}

CommandResult runCommandWithInput(const QString &program, const QStringList &arguments, const QByteArray &input,
                                  int timeoutSec, bool captureStdErr)
{
    return spawnAndCollect(programArguments(program, arguments), !program.contains(QLatin1Char('/')), captureStdErr,
                           timeoutSec, nullptr, &input);
}

QString runProgram(const QString &program, const QStringList &arguments, int timeoutSec, int *exitCode)
{
    const CommandResult r = runCommand(program, arguments, timeoutSec, false);
    if (exitCode)
        *exitCode = r.exitCode;
    return QString::fromUtf8(r.stdOut.constData(), r.stdOut.size());
}

// Returns errno-style codes: 0, EINVAL for null pointers, wrapping ranges or overlapping ranges,
// and ERANGE (after zeroing all destSize bytes) when count does not fit; with dest 0x1000, src
// 0x1008 and count 16 the ranges overlap and the copy is refused.
int safeMemmove(void *dest, size_t destSize, const void *src, size_t count)
{
    if (!dest || !src)
        return EINVAL;
    if (dest == src)
        return 0;
    if (count > destSize) {
        std::memset(dest, 0, destSize);
        return ERANGE;
    }
    if (count == 0)
        return 0;
    const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d + destSize < d || s + count < s)
        return EINVAL;
    if (d < s + count && s < d + count)
        return EINVAL;
    std::memmove(dest, src, count);
    return 0;
}

int datacpy(void *dest, int destSize, const void *src, int count)
{
    // Negative ints become huge sizes: a negative count with a non-negative destSize exceeds it
    // and gives ERANGE, and a negative destSize fails the wrap-around check.
    return safeMemmove(dest, static_cast<size_t>(static_cast<int64_t>(destSize)), src,
                       static_cast<size_t>(static_cast<int64_t>(count)));
}

QString formatTime(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString formatTime(time_t seconds)
{
    // Only the low 32 bits are kept and read as unsigned, so a negative value turns into a large
    // positive number of seconds.
    const quint32 low = static_cast<quint32>(seconds);
    return formatTime(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(low)));
}

QString uid_to_name(uid_t uid)
{
    // Starts from the system's size hint, or 16384, and doubles on ERANGE for up to 8 tries; an
    // unknown uid or any other error yields the uid as a number.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
    for (int tries = 0; tries < 8; ++tries) {
        std::vector<char> buf(size);
        passwd pw;
        passwd *found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        if (rc == 0 && found && found->pw_name)
            return QString::fromUtf8(found->pw_name);
        break;
    }
    return QString::number(uid);
}

// 0 means the path could not be stat'ed.
quint64 get_inode(const QString &path)
{
    struct stat st;
    if (::stat(path.toUtf8().constData(), &st) != 0)
        return 0;
    return static_cast<quint64>(st.st_ino);
}

namespace {

// Returns IPv4 text addresses only, in resolver order, each once; failure gives an empty list.
QStringList resolveIPv4(const QByteArray &name)
{
    QStringList list;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &res) != 0 || !res)
        return list;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr)
            continue;
        char text[128];
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
            const QString addr = QString::fromLatin1(text);
            if (!list.contains(addr))
                list.append(addr);
        }
    }
    ::freeaddrinfo(res);
    return list;
}

// One look-up handed to a thread of its own; whoever ends last (the waiter
// or the thread) frees it.
struct Lookup
{
    QByteArray name;
    QMutex mutex;
    QWaitCondition done;
    bool finished = false;
    QStringList result;
};

// Look-ups with a time limit that run now, those given up on included.
std::atomic<int> g_lookupsRunning{0};
// How often a waiter with a keepGoing asks it.
const int kLookupSliceMs = 100;

void *lookupThread(void *arg)
{
    // The thread gets a heap-allocated shared_ptr, copies it and frees the handle, so the Lookup
    // lives as long as either side still holds it.
    auto *handle = static_cast<std::shared_ptr<Lookup> *>(arg);
    const std::shared_ptr<Lookup> lookup = *handle;
    delete handle;
    const QStringList result = resolveIPv4(lookup->name);
    {
        QMutexLocker lock(&lookup->mutex);
        lookup->result = result;
        lookup->finished = true;
        lookup->done.wakeAll();
    }
    // Lowered only when the resolver returns, so a hanging look-up keeps counting against the cap
    // after its waiter has given up.
    g_lookupsRunning.fetch_sub(1);
    return nullptr;
}

} // namespace

QStringList getHostAddressByName(const QString &name)
{
    if (name.isEmpty())
        return QStringList();
    return resolveIPv4(name.toUtf8());
}

QStringList getHostAddressByName(const QString &name, int timeoutMs, bool *timedOut,
                                 const std::function<bool()> &keepGoing)
{
    if (timedOut)
        *timedOut = false;
    if (name.isEmpty())
        return QStringList();
    // A timeout of 0 or less resolves on the caller's thread with no limit.
    if (timeoutMs <= 0)
        return resolveIPv4(name.toUtf8());
    if (keepGoing && !keepGoing()) {
        if (timedOut)
            *timedOut = true;
        return QStringList();
    }
    // A resolver that hangs keeps its thread; past a few of them nothing
    // more is started, so a hanging resolver never piles up threads.
    if (g_lookupsRunning.fetch_add(1) >= kMaxHostLookupsRunning) {
        g_lookupsRunning.fetch_sub(1);
        if (timedOut)
            *timedOut = true;
        return QStringList();
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name.toUtf8();
    // The shared_ptr goes on the heap because a thread argument is a void pointer; if
    // pthread_create fails, it is freed here.
    auto *handle = new std::shared_ptr<Lookup>(lookup);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, so a waiter that gives up never has to join a resolver that hangs.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, lookupThread, handle);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handle;
        g_lookupsRunning.fetch_sub(1);
        if (timedOut)
            *timedOut = true;
        return QStringList();
    }
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&lookup->mutex);
    while (!lookup->finished) {
        bool giveUp = deadline.hasExpired();
        if (!giveUp && keepGoing) {
            // Asked without the look-up's lock: it is the caller's own code.
            lock.unlock();
            giveUp = !keepGoing();
            lock.relock();
            // The thread may have finished while the lock was released; its result wins over the
            // give-up.
            if (lookup->finished)
                break;
        }
        if (giveUp) {
            if (timedOut)
                *timedOut = true;
            return QStringList();
        }
        const QDeadlineTimer slice(kLookupSliceMs);
        // With keepGoing the wait lasts at most one 100 ms slice, so a 5000 ms deadline is spent
        // in slices with keepGoing asked between them; without it the wait runs to the deadline.
        lookup->done.wait(&lookup->mutex, keepGoing && slice < deadline ? slice : deadline);
    }
    return lookup->result;
}

int hostLookupsRunning() { return g_lookupsRunning.load(); }

QStringList LookupBudget::resolve(const QString &name, bool *timedOut, const std::function<bool()> &keepGoing,
                                  qint64 *allowedMs)
{
    // Each call gets what is left of the budget but never less than floorMs: with a limit of 3000,
    // 2900 spent and a floor of 500, it gets 500.
    const qint64 left = qMax<qint64>(limitMs - spentMs, floorMs);
    if (allowedMs)
        *allowedMs = left;
    QElapsedTimer spent;
    spent.start();
    const QStringList addresses = getHostAddressByName(name, int(left), timedOut, keepGoing);
    // The elapsed time counts even when the look-up timed out, so later calls fall toward the
    // floor.
    spentMs += spent.elapsed();
    return addresses;
}

// Empty pieces are dropped: "a,,b," split on "," gives "a" and "b"; an empty separator returns the
// whole text as one piece, or nothing when the text is empty.
QStringList qstringSplit(QString text, QString separator)
{
    QStringList pieces;
    if (separator.isEmpty()) {
        if (!text.isEmpty())
            pieces.append(text);
        return pieces;
    }
    int p;
    while ((p = text.indexOf(separator, 0, Qt::CaseSensitive)) >= 0) {
        if (p > 0)
            pieces.append(text.left(p));
        text.remove(0, p + separator.size());
    }
    if (!text.isEmpty())
        pieces.append(text);
    return pieces;
}

void setSessionIdPath(const QString &path) { g_sessionIdPath.set(path); }

QString sessionIdPath() { return g_sessionIdPath.get(); }

int getSessionId()
{
    // The file of our own process gives the same id as a child would inherit.
    QFile f(sessionIdPath());
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    // Reads at most 64 bytes as trimmed decimal text; an unreadable file or text that does not
    // parse gives 0.
    const int id = QString::fromLatin1(f.read(64)).trimmed().toInt(&ok, 10);
    return ok ? id : 0;
}
