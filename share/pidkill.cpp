#include "share/pidkill.h"

#include "share/log.h"

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The same numbers on every architecture since Linux 5.3.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

const pid_t kLargestPid = 4194304; // PID_MAX_LIMIT

// A thread of the agent: its id names a task of our own process.
bool isOwnThread(pid_t pid)
{
    const QByteArray path = "/proc/self/task/" + QByteArray::number(pid);
    struct stat st;
    return ::stat(path.constData(), &st) == 0;
}

// Closes the process handle on every way out.
struct PidFd
{
    int fd = -1;
    ~PidFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

const char *killResultText(KillResult result)
{
    switch (result) {
    case KillResult::Killed:
        return "killed";
    case KillResult::BadPid:
        return "not a process number";
    case KillResult::Protected:
        return "the agent, its parent or pid 1";
    case KillResult::NotOurs:
        return "no longer the process meant";
    case KillResult::Gone:
        return "already gone";
    case KillResult::Failed:
        return "signal failed";
    }
    return "unknown";
}

pid_t parsePidText(const QString &text)
{
    if (text.isEmpty() || text.size() > 7)
        return 0;
    qint64 v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        v = v * 10 + (c.unicode() - '0');
    }
    if (v <= 0 || v > kLargestPid)
        return 0;
    return static_cast<pid_t>(v);
}

bool isAgentPid(pid_t pid) { return pid > 0 && (pid == ::getpid() || isOwnThread(pid)); }

bool isProtectedPid(pid_t pid) { return pid <= 1 || pid == ::getppid() || isAgentPid(pid); }

KillResult killIfStillOurs(pid_t pid, int signal, const PidCheck &stillOurs, const QString &what)
{
    const QByteArray name = what.toLocal8Bit();
    if (pid <= 0) {
        LOG_I("not signalled (%s): pid %d is %s\n", name.constData(), static_cast<int>(pid),
              killResultText(KillResult::BadPid));
        return KillResult::BadPid;
    }
    if (isProtectedPid(pid)) {
        LOG_E("not signalled (%s): pid %d is %s\n", name.constData(), static_cast<int>(pid),
              killResultText(KillResult::Protected));
        return KillResult::Protected;
    }

    // Pin the process first: whatever the test below sees belongs to the
    // process this handle names, and the signal reaches that process or
    // none (it fails with ESRCH once it has ended, even if its number has
    // been reused since).
    PidFd handle;
    handle.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool pinned = handle.fd >= 0;
    if (!pinned) {
        const int err = errno;
        if (err == ESRCH)
            return KillResult::Gone;
        if (err == EINVAL) {
            // A thread id, not a process: a signal to it would reach its
            // whole process, which is not what the caller named.
            LOG_E("not signalled (%s): pid %d names a thread, not a process\n", name.constData(),
                  static_cast<int>(pid));
            return KillResult::NotOurs;
        }
        if (err != ENOSYS) {
            LOG_E("not signalled (%s): pid %d cannot be pinned: %s\n", name.constData(), static_cast<int>(pid),
                  std::strerror(err));
            return KillResult::Failed;
        }
        // Kernels before 5.3: test and signal by number, as close together
        // as possible.
    }

    if (stillOurs && !stillOurs(pid)) {
        LOG_I("not signalled (%s): pid %d is %s\n", name.constData(), static_cast<int>(pid),
              killResultText(KillResult::NotOurs));
        return KillResult::NotOurs;
    }

    const long rc = pinned ? ::syscall(SYS_pidfd_send_signal, handle.fd, signal, nullptr, 0)
                           : ::kill(pid, signal);
    if (rc == 0)
        return KillResult::Killed;
    const int err = errno;
    if (err == ESRCH)
        return KillResult::Gone;
    LOG_E("signal %d to pid %d (%s) failed: %s\n", signal, static_cast<int>(pid), name.constData(),
          std::strerror(err));
    return KillResult::Failed;
}

KillResult killIfStillOurs(const QString &pidText, int signal, const PidCheck &stillOurs, const QString &what)
{
    const pid_t pid = parsePidText(pidText);
    if (pid == 0) {
        const QByteArray name = what.toLocal8Bit();
        const QByteArray text = pidText.left(32).toLocal8Bit();
        LOG_I("not signalled (%s): pid text '%s' is %s\n", name.constData(), text.constData(),
              killResultText(KillResult::BadPid));
        return KillResult::BadPid;
    }
    return killIfStillOurs(pid, signal, stillOurs, what);
}
