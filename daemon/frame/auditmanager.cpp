#include "daemon/frame/auditmanager.h"

#include "share/common.h"
#include "share/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const AuditManager::kDefaultLogPath = "/var/log/audit/audit.log";
const char *const AuditManager::kDefaultAuditctlPath = "/usr/sbin/auditctl";

// Where the tail of each log file stands, kept for the whole process so that
// a service restarted within the process resumes where it stopped.
struct AuditTailState
{
    AuditFileId id;     // the file being read: the log itself or, while it
                        // catches up after a rotation, one of its rotated files
    qint64 offset = 0;  // first byte of it not yet fed
    qint64 mtimeNs = 0; // its modification time when last looked at
};

namespace {

// What stat tells of one file.
struct FileFacts
{
    AuditFileId id;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool regular = false;
};

// statx of a path (fd < 0) or of an open file; false with errno set.
bool factsOf(const char *path, int fd, FileFacts &f)
{
    struct statx sx;
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    const int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, mask, &sx) : ::statx(AT_FDCWD, path, 0, mask, &sx);
    if (rc != 0)
        return false;
    f.id.ino = sx.stx_ino;
    f.id.dev = (quint64(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    // Without a birth time (a file system that keeps none) the inode alone
    // names the file.
    f.id.bornNs = (sx.stx_mask & STATX_BTIME) ? qint64(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0;
    f.size = qint64(sx.stx_size);
    f.mtimeNs = qint64(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    f.regular = S_ISREG(sx.stx_mode);
    return true;
}

// One rotated file beside the log: "<log>.<n>", n from 1; a larger n is older.
struct RotatedFile
{
    int number;
    QString path;
    FileFacts facts;
};

// The rotated files of the log as they are now, newest (n = 1) first.
QList<RotatedFile> rotatedFiles(const QString &log)
{
    const QFileInfo info(log);
    const QString prefix = info.fileName() + QLatin1Char('.');
    QList<RotatedFile> out;
    const QStringList names =
        QDir(info.absolutePath()).entryList(QStringList{prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QStringRef number = name.midRef(prefix.size());
        bool ok = false;
        const int n = number.toInt(&ok);
        if (!ok || n < 1 || !number.at(0).isDigit())
            continue;
        RotatedFile r{n, info.absolutePath() + QLatin1Char('/') + name, FileFacts()};
        if (!factsOf(QFile::encodeName(r.path).constData(), -1, r.facts) || !r.facts.regular)
            continue;
        out.append(r);
    }
    std::sort(out.begin(), out.end(), [](const RotatedFile &x, const RotatedFile &y) { return x.number < y.number; });
    return out;
}

QRecursiveMutex &tailMutex()
{
    static QRecursiveMutex m;
    return m;
}

QHash<QString, AuditTailState> &tailStates()
{
    static QHash<QString, AuditTailState> h;
    return h;
}

} // namespace

AuditManager::AuditManager(QObject *parent)
    : BaseService(QStringLiteral("auditmanager"), parent),
      path(QString::fromLatin1(kDefaultLogPath)),
      ctlPath(QString::fromLatin1(kDefaultAuditctlPath))
{
}

AuditManager::~AuditManager()
{
    removeAllRules();
    closeLog();
}

void AuditManager::setLogPath(const QString &p)
{
    path = p;
}

QString AuditManager::logPath() const
{
    return path;
}

void AuditManager::setAuditctlPath(const QString &p)
{
    ctlPath = p;
}

QString AuditManager::auditctlPath() const
{
    return ctlPath;
}

void AuditManager::setMaxReadPerPass(qint64 bytes)
{
    // The read buffer is a QByteArray: keep it well inside its size limit.
    maxRead = bytes > 0 ? qMin<qint64>(bytes, 64 * 1024 * 1024) : kDefaultMaxReadPerPass;
}

qint64 AuditManager::tailOffset(const QString &p)
{
    QMutexLocker lock(&tailMutex());
    auto it = tailStates().constFind(p);
    return it == tailStates().constEnd() ? -1 : it->offset;
}

void AuditManager::do_reload()
{
    check_and_open();
}

void AuditManager::do_stop()
{
    // Hand over what the parser still holds: nothing read is lost.
    flushParser();
    dispatchEvents();
    closeLog();
}

void AuditManager::closeLog()
{
    if (fd >= 0) {
        saveOffset();
        ::close(fd);
        fd = -1;
        fdId = AuditFileId();
    }
    draining = false;
    skipPartial = false;
}

void AuditManager::saveOffset()
{
    QMutexLocker lock(&tailMutex());
    auto it = tailStates().find(path);
    if (it != tailStates().end() && it->id == fdId)
        it->offset = pos;
}

// Follows the log across rotation without skipping a file. auditd rotates
// by renaming audit.log.N-1 to audit.log.N ... audit.log to audit.log.1 and
// starting a new audit.log; a reader that falls behind (a slow pass, a burst,
// a stopped service) may find several rotations done. The file being read is
// known by its identity (inode and birth time): once it is finished, the
// file written after it is the rotated file with the next smaller number,
// and after audit.log.1 the log itself. So every rotated file is read, in
// order, before the newest.
void AuditManager::check_and_open()
{
    const QByteArray native = QFile::encodeName(path);
    FileFacts logFacts;
    if (!factsOf(native.constData(), -1, logFacts)) {
        const int e = errno;
        LOG_D("stat(%s) %d, %s\n", native.constData(), e, strerror(e));
        return; // the file already open, if any, is read on
    }
    const AuditFileId logId = logFacts.id;

    QMutexLocker lock(&tailMutex());
    auto &states = tailStates();
    auto it = states.find(path);
    if (it == states.end()) {
        // First sight of this log in the process: what it holds already is
        // history, reading starts at its end.
        AuditTailState s;
        s.id = logId;
        s.mtimeNs = logFacts.mtimeNs;
        if (fd < 0) {
            fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                FileFacts f;
                if (factsOf(nullptr, fd, f)) {
                    s.id = f.id;
                    s.offset = f.size;
                    s.mtimeNs = f.mtimeNs;
                    fdId = f.id;
                }
                pos = s.offset;
                if (pos > 0) {
                    char last = '\n';
                    if (::pread(fd, &last, 1, pos - 1) == 1 && last != '\n')
                        skipPartial = true; // auditd is in the middle of a line
                }
            }
        }
        states.insert(path, s);
        return;
    }

    AuditTailState &s = it.value();
    if (fd >= 0) {
        FileFacts f;
        const bool known = factsOf(nullptr, fd, f);
        if (known)
            s.mtimeNs = f.mtimeNs;
        if (fdId == logId) {
            if (known && f.size < pos) {
                // Truncated in place: everything in it now is new.
                LOG_D("audit.log is shorter than the read position %lld, reading it from its start\n",
                      (long long)pos);
                pos = 0;
                skipPartial = false;
                s.offset = 0;
            }
            return;
        }
        if (known && f.size > pos) {
            // Rotated (or replaced) while lines were still unread: finish
            // this file before the next one.
            draining = true;
            return;
        }
        openNextFile(s, logId);
        return;
    }

    if (s.id == logId) {
        // Reopened (after a stop, or a first open that failed): resume
        // where the last reader stopped.
        openAt(path, s, s.offset, false);
        return;
    }
    // The file last read is no longer the log: read on in it, wherever
    // rotation has moved it, then in the files after it.
    for (const RotatedFile &r : rotatedFiles(path)) {
        if (r.facts.id == s.id) {
            LOG_D("audit.log was rotated, reading on in %s\n", QFile::encodeName(r.path).constData());
            openAt(r.path, s, s.offset, true);
            return;
        }
    }
    openNextFile(s, logId);
}

// The file written after the one last read (s.id), which has been read to
// its end: the next newer rotated file, or the log itself (logId).
void AuditManager::openNextFile(AuditTailState &s, const AuditFileId &logId)
{
    const QList<RotatedFile> rotated = rotatedFiles(path);
    const RotatedFile *next = nullptr;
    int at = -1;
    for (int i = 0; i < rotated.size(); ++i) {
        if (rotated.at(i).facts.id == s.id)
            at = i;
    }
    if (at > 0) {
        next = &rotated.at(at - 1);
    } else if (at < 0) {
        // The file last read is gone (rotated away, or deleted): the oldest
        // rotated file written since it was last seen comes next. Older
        // ones were read before, or belong to an earlier log.
        for (int i = rotated.size() - 1; i >= 0 && !next; --i) {
            if (rotated.at(i).facts.mtimeNs >= s.mtimeNs && rotated.at(i).facts.id != logId)
                next = &rotated.at(i);
        }
    }
    closeLog();
    if (next) {
        LOG_D("audit.log was rotated, reading %s\n", QFile::encodeName(next->path).constData());
        s.id = next->facts.id;
        openAt(next->path, s, 0, true);
    } else {
        LOG_D("inode of audit.log is changed, from %lu to %lu\n", (unsigned long)s.id.ino,
              (unsigned long)logId.ino);
        s.id = logId;
        openAt(path, s, 0, false);
    }
}

// Opens file for reading from offset, provided it is still the file s.id
// names (else the next pass looks again). rotated: it no longer grows.
void AuditManager::openAt(const QString &file, AuditTailState &s, qint64 offset, bool rotated)
{
    fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // tried again at the next pass
    FileFacts f;
    if (!factsOf(nullptr, fd, f) || f.id != s.id) {
        // Replaced between the look and the open.
        ::close(fd);
        fd = -1;
        return;
    }
    fdId = f.id;
    s.mtimeNs = f.mtimeNs;
    pos = offset;
    if (f.size < pos) {
        LOG_D("audit.log is shorter than the read position %lld, reading it from its start\n", (long long)pos);
        pos = 0;
    }
    s.offset = pos;
    draining = rotated;
}

qint64 AuditManager::readPass()
{
    moreToRead = false;
    heldBack = false;
    if (fd < 0)
        return 0;
    // A pass reads at most maxRead bytes, more only to finish a line that
    // is longer than that (up to a cap no audit line comes near).
    const qint64 lineCap = qMax<qint64>(maxRead, 256 * 1024);
    qint64 n = 0;
    qint64 want = maxRead;
    bool atEnd = false;
    for (;;) {
        if (buf.size() < want)
            buf.resize(static_cast<int>(want));
        ssize_t r;
        do {
            r = ::pread(fd, buf.data() + n, static_cast<size_t>(want - n), pos + n);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            const int e = errno;
            LOG_E("read(%s) %d, %s\n", QFile::encodeName(path).constData(), e, strerror(e));
            break;
        }
        n += r;
        atEnd = n < want; // a short read of a regular file ends at its end
        if (atEnd || memchr(buf.constData() + (want - r), '\n', static_cast<size_t>(r)) || want >= lineCap)
            break;
        want = qMin(lineCap, want + maxRead);
    }
    if (n == 0)
        return 0;

    const char *d = buf.constData();
    qint64 start = 0;
    if (skipPartial) {
        const void *nl = memchr(d, '\n', static_cast<size_t>(n));
        if (!nl) {
            if (atEnd)
                return 0;
            pos += n;
            saveOffset();
            return n;
        }
        start = static_cast<const char *>(nl) - d + 1;
        skipPartial = false;
    }

    const void *last = memrchr(d + start, '\n', static_cast<size_t>(n - start));
    qint64 end = last ? static_cast<const char *>(last) - d + 1 : start;
    if (end < n && draining && atEnd) {
        // The replaced file will not grow any more: its last line is whole.
        feed(d + start, n - start);
        feed("\n", 1);
        end = n;
    } else if (end == start && !atEnd) {
        // No line end within the cap: not an audit line, handed over as it is.
        feed(d + start, n - start);
        feed("\n", 1);
        end = n;
    } else if (end > start) {
        feed(d + start, end - start);
    }
    // A partial last line stays unread until it is complete.
    heldBack = end < n;
    moreToRead = !atEnd;
    pos += end;
    saveOffset();
    return end;
}

void AuditManager::feed(const char *data, qint64 size)
{
    parser.feed(data, size);
}

void AuditManager::flushParser()
{
    const int rc = parser.flush();
    if (rc != 0)
        LOG_E("auparse_flush_feed(%p) error[%d]\n", static_cast<const void *>(&parser), rc);
}

void AuditManager::do_run()
{
    check_and_open();
    qint64 n = readPass();
    // A finished rotated file: go on to the next one at once (a few at
    // most per pass, should some of them be empty).
    for (int files = 0; n == 0 && draining && files < 8; ++files) {
        check_and_open();
        n = readPass();
    }
    if (n == 0) {
        waitFor(1000);
        // The log has been quiet for a while: hand over the events the
        // parser still holds, unless auditd is in the middle of a line that
        // may belong to the last of them. A line left unfinished for several
        // quiet passes (the writer stopped) no longer holds them back.
        heldIdlePasses = heldBack ? heldIdlePasses + 1 : 0;
        if (!heldBack || heldIdlePasses >= kMaxHeldIdlePasses)
            flushParser();
    } else {
        heldIdlePasses = 0;
        // At the end of what is written: events that have waited long enough
        // for their last record come out; an event cut by the read limit
        // waits for the rest of it in the next pass.
        if (!moreToRead && !heldBack)
            parser.ageEvents();
    }
    dispatchEvents();
}

void AuditManager::dispatchEvents()
{
    parser.dispatch([this](AuditEvent *e) {
        if (FilterManager::filter(e))
            emit event();
    });
}

void AuditManager::addRecord(const AuditRecord &record)
{
    parser.addRecord(record);
}
