#include "daemon/singlectrl.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share/log.h"

const char *const SingleCtrl::kDefaultPidFile = "/var/run/ovak-daemon.pid";

namespace {

// Longest content read as a pid: more is not a pid.
const int kMaxPidText = 32;

// A whole-file write lock owned by an open file description: it stays while
// that description is open, whatever else the process opens and closes.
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

// Opens path and takes the lock; -1 when it cannot be opened or some other
// description holds the lock.
int openLocked(const QByteArray &path, int flags)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(path.constData(), flags | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        struct flock fl = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            ::close(fd);
            return -1;
        }
        if (sameFile(fd, path))
            return fd;
        // Removed by the daemon that had it, between our open and our lock.
        ::close(fd);
        if (!(flags & O_CREAT))
            return -1;
    }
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

void SingleCtrl::releaseLock()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    m_lockFd = -1;
}

int SingleCtrl::getPid()
{
    QFile file(m_path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray content = file.read(kMaxPidText + 1);
    file.close();
    if (content.isEmpty())
        return -1;
    bool ok = false;
    int pid = content.size() <= kMaxPidText ? content.toInt(&ok, 10) : 0;
    // 0 and negative numbers would make kill address process groups.
    if (!ok || pid <= 0)
        pid = -1;
    LOG_D("获取监测软件进程ID ： = %d 成功\n", pid);
    return pid;
}

bool SingleCtrl::store()
{
    const QByteArray path = QFile::encodeName(m_path);
    if (m_lockFd < 0)
        m_lockFd = openLocked(path, O_RDWR | O_CREAT);
    if (m_lockFd < 0)
        return false;
    const QByteArray digits = QByteArray::number(qint64(::getpid()));
    if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, digits.constData(), size_t(digits.size()), 0) != digits.size())
        return false;
    return true;
}

void SingleCtrl::clear()
{
    const QByteArray path = QFile::encodeName(m_path);
    if (m_lockFd >= 0) {
        if (sameFile(m_lockFd, path))
            ::unlink(path.constData());
        releaseLock();
        return;
    }
    // Not ours: remove it only while no daemon holds it, under the lock, so
    // that a daemon starting meanwhile keeps its file.
    const int fd = openLocked(path, O_RDWR);
    if (fd < 0)
        return;
    ::unlink(path.constData());
    ::close(fd);
}

bool SingleCtrl::lockedByDaemon() const
{
    const QByteArray path = QFile::encodeName(m_path);
    if (m_lockFd >= 0)
        return sameFile(m_lockFd, path);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl = wholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool SingleCtrl::heldByOther() const { return m_lockFd < 0 && lockedByDaemon(); }

int SingleCtrl::daemonPid()
{
    const int pid = getPid();
    if (pid <= 0 || !lockedByDaemon())
        return -1;
    return ::kill(pid, 0) == 0 ? pid : -1;
}

bool SingleCtrl::isAlreadyRunning() { return daemonPid() > 0; }

int SingleCtrl::reload()
{
    const int pid = daemonPid();
    if (pid <= 0 || ::kill(pid, SIGUSR1) != 0)
        return -1;
    LOG_I("重载服务 成功\n");
    return 0;
}

void SingleCtrl::stop()
{
    const int pid = daemonPid();
    if (pid <= 0)
        return;
    if (::kill(pid, SIGQUIT) == 0)
        LOG_I("停止服务 成功\n");
}
