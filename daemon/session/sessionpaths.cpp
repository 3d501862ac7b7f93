/*
 * Keeps the procfs root and the logind directory behind one mutex, builds procfs paths from them,
 * lists numeric pid directories, and reads files and lines with byte limits. The getters return a
 * copy taken under the lock, so a reader never sees a half-assigned string.
 */
#include "daemon/session/sessionpaths.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <algorithm>

namespace sessionpaths {

namespace {
const char kDefaultProc[] = "/proc";
const char kDefaultLogind[] = "/run/systemd/sessions";

QMutex &pathMutex()
{
    // A function-local static is initialised on first call in a thread-safe way, which avoids any
    // order problem between static objects.
    static QMutex m;
    return m;
}
QString &procRootRef()
{
    static QString s = QString::fromLatin1(kDefaultProc);
    return s;
}
QString &logindDirRef()
{
    static QString s = QString::fromLatin1(kDefaultLogind);
    return s;
}
} // namespace

QString procRoot()
{
    QMutexLocker l(&pathMutex());
    return procRootRef();
}

void setProcRoot(const QString &root)
{
    QMutexLocker l(&pathMutex());
    procRootRef() = root.isEmpty() ? QString::fromLatin1(kDefaultProc) : root;
}

QString logindDir()
{
    QMutexLocker l(&pathMutex());
    return logindDirRef();
}

void setLogindDir(const QString &dir)
{
    QMutexLocker l(&pathMutex());
    logindDirRef() = dir.isEmpty() ? QString::fromLatin1(kDefaultLogind) : dir;
}

QString procPath(const QString &pid, const QString &entry)
{
    // For example, an empty pid and "net/tcp" give "/proc/net/tcp"; pid "42" and "comm" give
    // "/proc/42/comm".
    if (pid.isEmpty())
        return procRoot() + QLatin1Char('/') + entry;
    return procRoot() + QLatin1Char('/') + pid + QLatin1Char('/') + entry;
}

bool isDecimal(const QString &text)
{
    if (text.isEmpty())
        return false;
    // Rejects signs, spaces and anything outside ASCII 0-9, e.g. "+12", " 12" or "1a".
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

QList<int> listPids()
{
    QList<int> pids;
    const QStringList names = QDir(procRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &n : names) {
        bool ok = false;
        // toInt alone tolerates a leading '+' and surrounding whitespace and fails on overflow;
        // isDecimal and pid > 0 also drop "+12" and "0".
        const int pid = n.toInt(&ok, 10);
        if (ok && pid > 0 && isDecimal(n))
            pids.append(pid);
    }
    // NoSort returns directory order, so the pids are sorted here to make the listing ascending.
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool readBounded(const QString &path, qint64 maxBytes, QByteArray *out, bool *truncated)
{
    // out is cleared first, so it is empty when the open fails.
    out->clear();
    if (truncated)
        *truncated = false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // procfs files report size 0 and may hand out data in pieces: read until
    // the end or the limit, whichever comes first.
    while (out->size() < maxBytes) {
        // Each read asks only for the room left, so out never exceeds maxBytes: with a limit of 64
        // and a first chunk of 40 bytes, the next read asks for 24.
        const QByteArray chunk = f.read(maxBytes - out->size());
        if (chunk.isEmpty())
            break;
        out->append(chunk);
    }
    // Only when the limit was reached is one more byte probed; a file of exactly maxBytes bytes
    // reports no truncation.
    if (truncated && out->size() >= maxBytes) {
        char c;
        *truncated = f.read(&c, 1) == 1;
    }
    return true;
}

bool readLineBounded(QIODevice &dev, int maxLen, QByteArray *line)
{
    line->clear();
    bool any = false;
    char c;
    // Reads byte by byte so the device stops right after the newline, ready for the next line.
    while (dev.getChar(&c)) {
        any = true;
        if (c == '\n')
            break;
        if (line->size() < maxLen)
            line->append(c);
    }
    // Drops the carriage return of a CRLF line end.
    if (line->endsWith('\r'))
        line->chop(1);
    // any is false only when no byte at all was read, so an empty line "\n" still returns true
    // with an empty result.
    return any;
}

} // namespace sessionpaths
