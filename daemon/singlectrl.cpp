#include "daemon/singlectrl.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share/log.h"
#include "share/pidkill.h"

const char *const SingleCtrl::kDefaultPidFile = "/var/run/ovak-daemon.pid";

namespace {

// Longest content read as a pid: more is not a pid.
const int kMaxPidText = 32;
// Tries at taking the file while others remove or replace it meanwhile.
const int kTakeAttempts = 5;
// The daemon's program name, as installed and as built.
const char kDaemonName[] = "ovak-daemon";

struct flock wholeFile(short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    return fl;
}

// fd still names the file at path (not one removed or replaced meanwhile).
bool sameFile(int fd, const QByteArray &path)
{
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Pid files this process holds -------------------------------------------------
// A record lock is the process's: closing any descriptor of the file would
// release it. Every object of the process looks here first and uses the
// holder's descriptor; heldMutex() is held across every open and close of
// a pid file, so no object closes one while another takes its lock.

struct HeldFile {
    int fd;
    dev_t dev;
    ino_t ino;
};

QMutex &heldMutex()
{
    static QMutex m;
    return m;
}

QList<HeldFile> &heldFiles()
{
    static QList<HeldFile> files;
    return files;
}

// The descriptor through which this process holds the file now at path; -1
// when it holds none there. heldMutex() is held.
int heldDescriptor(const QByteArray &path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return -1;
    for (const HeldFile &h : heldFiles()) {
        if (h.dev == st.st_dev && h.ino == st.st_ino)
            return h.fd;
    }
    return -1;
}

void addHeld(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0)
        heldFiles().append(HeldFile{fd, st.st_dev, st.st_ino});
}

// Releases the lock of a descriptor this process holds. heldMutex() is held.
void dropHeld(int &fd)
{
    if (fd < 0)
        return;
    for (int i = 0; i < heldFiles().size(); ++i) {
        if (heldFiles().at(i).fd == fd) {
            heldFiles().removeAt(i);
            break;
        }
    }
    ::close(fd);
    fd = -1;
}

// ---- What the file shows ---------------------------------------------------------------

QByteArray readContent(int fd)
{
    QByteArray content(kMaxPidText + 1, '\0');
    const ssize_t n = ::pread(fd, content.data(), size_t(content.size()), 0);
    content.resize(n > 0 ? int(n) : 0);
    return content;
}

// The holder of a write lock on the file open as fd, as another process
// sees it: its pid; -1 for an open file description lock, whose holder
// cannot be told (daemons of earlier builds hold one); 0 when there is no
// write lock (a read lock, no lock).
int writeLockerOf(int fd)
{
    struct flock fl = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_WRLCK)
        return 0;
    return fl.l_pid > 0 ? int(fl.l_pid) : -1;
}

struct FileView {
    bool exists = false;
    QByteArray content;   // at most kMaxPidText + 1 bytes
    int writeLocker = 0;  // see writeLockerOf; this process when it holds the file
};

FileView viewFile(const QByteArray &path)
{
    FileView view;
    QMutexLocker lock(&heldMutex());
    const int held = heldDescriptor(path);
    if (held >= 0) {
        view.exists = true;
        view.content = readContent(held);
        view.writeLocker = int(::getpid());
        return view;
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return view;
    view.exists = true;
    view.content = readContent(fd);
    view.writeLocker = writeLockerOf(fd);
    ::close(fd);
    return view;
}

// The pid the content names; -1 for anything else, 0 and negative numbers
// included (kill would address process groups).
int storedPid(const QByteArray &content)
{
    if (content.isEmpty() || content.size() > kMaxPidText)
        return -1;
    bool ok = false;
    const int pid = content.toInt(&ok, 10);
    return ok && pid > 0 ? pid : -1;
}

// The program a process runs, as its exe link names it (an updated or
// removed binary is still the same program); empty when it cannot be read.
QString programOf(int pid)
{
    char target[PATH_MAX + 1];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0)
        return QString();
    QByteArray path(target, int(n));
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFile::decodeName(path);
}

// Puts a new file, locked by this process, in the place of the stale one
// open as staleFd. The new file is made beside it and exchanged with it in
// one step; when the name turns out to have held another daemon's new file
// by then (two daemons replacing the same stale file), that file goes back
// and this start gives way. The new descriptor, or -1.
int replaceStale(const QByteArray &path, int staleFd)
{
    QByteArray temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock fl = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) != 0 || ::fchmod(fd, 0644) != 0) {
        ::unlink(temp.constData());
        ::close(fd);
        return -1;
    }
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE) == 0) {
        if (sameFile(staleFd, temp)) {
            ::unlink(temp.constData());
            return fd;
        }
        ::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE);
    } else if ((errno == EINVAL || errno == ENOSYS) && sameFile(staleFd, path)) {
        // A file system without the exchange: a plain replacement.
        if (::rename(temp.constData(), path.constData()) == 0)
            return fd;
    }
    ::unlink(temp.constData());
    ::close(fd);
    return -1;
}

} // namespace

SingleCtrl::SingleCtrl() : m_path(QString::fromLatin1(kDefaultPidFile)) {}

SingleCtrl::SingleCtrl(const QString &pidFile)
    : m_path(pidFile.isEmpty() ? QString::fromLatin1(kDefaultPidFile) : pidFile)
{
}

SingleCtrl::~SingleCtrl() { releaseLock(); }

void SingleCtrl::setPidFile(const QString &path)
{
    releaseLock();
    m_path = path.isEmpty() ? QString::fromLatin1(kDefaultPidFile) : path;
}

void SingleCtrl::setDaemonProgram(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    m_program = canonical.isEmpty() ? path : canonical;
}

QString SingleCtrl::daemonProgram() const
{
    if (!m_program.isEmpty())
        return m_program;
    const QString own = programOf(int(::getpid()));
    return QFileInfo(own).fileName() == QLatin1String(kDaemonName) ? own : QString();
}

void SingleCtrl::releaseLock()
{
    QMutexLocker lock(&heldMutex());
    dropHeld(m_lockFd);
}

bool SingleCtrl::isDaemonLock(int locker) const
{
    // Only a writer of the root-owned file can take a write lock on it: one
    // whose holder cannot be told, or whose holder runs a daemon program
    // (this one or another build of it, at any path), is a running daemon,
    // and a second one must not start beside it.
    if (locker == -1)
        return true;
    return locker > 0 && (isDaemonProcess(locker) ||
                          QFileInfo(programOf(locker)).fileName() == QLatin1String(kDaemonName));
}

bool SingleCtrl::isDaemonProcess(int pid) const
{
    if (pid <= 0)
        return false;
    const QString program = programOf(pid);
    if (program.isEmpty())
        return false;
    const QString daemon = daemonProgram();
    // Only the daemon can hold a write lock on its root-owned file; the
    // name check keeps a reused pid of another program out.
    return daemon.isEmpty() ? QFileInfo(program).fileName() == QLatin1String(kDaemonName) : program == daemon;
}

int SingleCtrl::getPid()
{
    const FileView view = viewFile(QFile::encodeName(m_path));
    if (view.content.isEmpty())
        return -1;
    const int pid = storedPid(view.content);
    LOG_D("获取监测软件进程ID ： = %d 成功\n", pid);
    return pid;
}

int SingleCtrl::lockingDaemon() const
{
    const FileView view = viewFile(QFile::encodeName(m_path));
    return isDaemonLock(view.writeLocker) ? view.writeLocker : 0;
}

int SingleCtrl::daemonPid() const
{
    const FileView view = viewFile(QFile::encodeName(m_path));
    const int pid = storedPid(view.content);
    if (pid <= 0 || pid != view.writeLocker || !isDaemonProcess(pid))
        return -1;
    return pid;
}

bool SingleCtrl::heldByOther() const { return m_lockFd < 0 && lockingDaemon() != 0; }

bool SingleCtrl::store()
{
    const QByteArray path = QFile::encodeName(m_path);
    QMutexLocker lock(&heldMutex());
    if (m_lockFd < 0) {
        // Another object of this process holds it: that one is the daemon.
        if (heldDescriptor(path) >= 0)
            return false;
        for (int attempt = 0; attempt < kTakeAttempts && m_lockFd < 0; ++attempt) {
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            struct flock fl = wholeFile(F_WRLCK);
            if (::fcntl(fd, F_SETLK, &fl) == 0) {
                if (sameFile(fd, path))
                    m_lockFd = fd;
                else
                    ::close(fd); // removed or replaced between the open and the lock
                continue;
            }
            const int err = errno;
            const int locker = err == EAGAIN || err == EACCES ? writeLockerOf(fd) : 0;
            if ((err != EAGAIN && err != EACCES) || isDaemonLock(locker)) {
                ::close(fd);
                return false;
            }
            // Pinned by a lock that is not a running daemon's (a reader's, or
            // a program that is not the daemon): stale, and replaced.
            LOG_I("进程ID文件 %s 被其他进程锁定(非监测软件), 替换为新文件\n", path.constData());
            m_lockFd = replaceStale(path, fd);
            ::close(fd);
        }
        if (m_lockFd < 0)
            return false;
        addHeld(m_lockFd);
    }
    const QByteArray digits = QByteArray::number(qint64(::getpid()));
    return ::ftruncate(m_lockFd, 0) == 0 &&
           ::pwrite(m_lockFd, digits.constData(), size_t(digits.size()), 0) == digits.size();
}

void SingleCtrl::clear()
{
    const QByteArray path = QFile::encodeName(m_path);
    QMutexLocker lock(&heldMutex());
    if (m_lockFd >= 0) {
        if (sameFile(m_lockFd, path))
            ::unlink(path.constData());
        dropHeld(m_lockFd);
        return;
    }
    // Not ours: a file that another object of this process holds stays; any
    // other is removed only while nobody holds it, under our own lock, so
    // that a daemon starting meanwhile keeps its file.
    if (heldDescriptor(path) >= 0)
        return;
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    struct flock fl = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) == 0 && sameFile(fd, path))
        ::unlink(path.constData());
    ::close(fd);
}

bool SingleCtrl::isAlreadyRunning()
{
    const int pid = daemonPid();
    return pid > 0 && (pid == int(::getpid()) || ::kill(pid, 0) == 0);
}

int SingleCtrl::reload()
{
    const int pid = daemonPid();
    if (pid <= 0)
        return -1;
    // Through the kill helper: the daemon is pinned, checked once more, then signalled.
    const KillResult result =
        killIfStillOurs(pid_t(pid), SIGUSR1, [this](pid_t p) { return daemonPid() == int(p); },
                        QStringLiteral("ovak-daemon"));
    if (result != KillResult::Killed)
        return -1;
    LOG_I("重载服务 成功\n");
    return 0;
}

void SingleCtrl::stop()
{
    const int pid = daemonPid();
    if (pid <= 0)
        return;
    const KillResult result =
        killIfStillOurs(pid_t(pid), SIGQUIT, [this](pid_t p) { return daemonPid() == int(p); },
                        QStringLiteral("ovak-daemon"));
    if (result == KillResult::Killed)
        LOG_I("停止服务 成功\n");
}
