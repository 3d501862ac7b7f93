/*
 * Reads one process's command name, environment and audit session id from procfs. The object is
 * marked valid only when every step passes. load() runs the reads in order and stops at the first
 * failure, so an invalid object may hold a name without an environment. Files are read with
 * bounded sizes, and text after an embedded NUL is ignored.
 */
#include "daemon/session/procinfo.h"

#include "daemon/session/sessionpaths.h"

namespace {
QString beforeNul(const QByteArray &bytes)
{
    // Text after a NUL byte is dropped, so bytes such as "sshd\0junk" give "sshd".
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}
} // namespace

ProcInfo::ProcInfo(qint32 pid, const QStringList &allowedNames, bool requireSession)
    : pid(pid), requireSession(requireSession), allowedNames(allowedNames)
{
    load();
}

void ProcInfo::load()
{
    // Cleared first, so a reload that fails at any step leaves the object invalid.
    valid = false;
    // The name is checked first: for most processes of a scan that is the
    // only file read.
    if (!readComm())
        return;
    if (!readEnviron())
        return;
    sessionId = readSessionId();
    // A process outside any log-in session is rejected here when the caller asked for one.
    if (requireSession && sessionId == -1)
        return;
    valid = true;
}

bool ProcInfo::readComm()
{
    QByteArray bytes;
    if (!sessionpaths::readBounded(sessionpaths::procPath(QString::number(pid), QStringLiteral("comm")),
                                   sessionpaths::kCommMax, &bytes))
        return false;
    name = beforeNul(bytes);
    if (name.isEmpty())
        return false;
    // comm ends in a newline, and it must go before the name is matched against the allowed list.
    if (name.endsWith(QLatin1Char('\n')))
        name.chop(1);
    return allowedNames.contains(name);
}

bool ProcInfo::readEnviron()
{
    // Cleared before the read, so a failed reload leaves no stale variables behind.
    environ.clear();
    QByteArray buf;
    // A truncated environment simply loses its last, unterminated entry.
    if (!sessionpaths::readBounded(sessionpaths::procPath(QString::number(pid), QStringLiteral("environ")),
                                   sessionpaths::kEnvironMax, &buf))
        return false;
    int start = 0;
    for (;;) {
        const int nul = buf.indexOf('\0', start);
        // An index of -1 means the buffer has no further terminated entry. An index equal to start
        // means an empty entry. Either way the parse ends.
        if (nul <= start) // no further NUL, or an empty entry ends the list
            break;
        const QString entry = QString::fromUtf8(buf.constData() + start, nul - start);
        const QStringList parts = entry.split(QLatin1Char('='), Qt::KeepEmptyParts);
        // An entry is kept only when it splits into exactly a name and a value and the name is not
        // empty.
        if (parts.size() == 2 && !parts.at(0).isEmpty())
            environ.insert(parts.at(0), parts.at(1));
        start = nul + 1;
    }
    return true;
}

qint32 ProcInfo::readSessionId() const
{
    QByteArray bytes;
    if (!sessionpaths::readBounded(sessionpaths::procPath(QString::number(pid), QStringLiteral("sessionid")),
                                   sessionpaths::kSmallFileMax, &bytes))
        return -1;
    bool ok = false;
    // The unset id "4294967295" overflows qint32, so toInt reports failure and the result is -1. A
    // session-requiring load then rejects the process.
    const qint32 id = beforeNul(bytes).trimmed().toInt(&ok, 10);
    return ok ? id : -1;
}

QString ProcInfo::toString() const
{
    // One multi-argument arg() so that a '%' in the name is never expanded.
    QString s = QStringLiteral("\t%1(%2), sid(%3) isValid(%4)\n")
                    .arg(name, QString::number(pid), QString::number(sessionId),
                         valid ? QStringLiteral("1") : QStringLiteral("0"));
    // Each environment entry goes on its own indented line, in key order.
    for (auto it = environ.constBegin(); it != environ.constEnd(); ++it)
        s += QStringLiteral("\t\t%1 -> %2\n").arg(it.key(), it.value());
    return s;
}
