/*
 * Models one log-in session from its systemd-logind file and from procfs. The constructor reads
 * the type, remote flag, leader and user once, and finds the TCP links and remote host of an ssh
 * or remote X11 session. refresh() scans procfs for the session's ssh, sshd, lightdm and bash
 * processes without the lock, then replaces the process map under it. The terminal, time, id and
 * DISPLAY live behind the session mutex, and every accessor copies them out.
 */
#include "daemon/session/session.h"

#include "daemon/session/sessionpaths.h"
#include "share/gbt31992.h"
#include "share/log.h"

#include <QFile>
#include <QMutexLocker>

#include <ctime>

namespace {
const QStringList &sessionProcessNames()
{
    static const QStringList names = {QStringLiteral("ssh"), QStringLiteral("sshd"), QStringLiteral("lightdm"),
                                      QStringLiteral("bash")};
    return names;
}
// Shared by getTimeString and setTimeString, so a time written as text reads back in the same
// form.
const char kTimePattern[] = "yyyy-MM-dd hh:mm:ss";
} // namespace

// The start time is taken when the object is built; setTimeString can replace it later.
Session::Session(qint32 sessionId) : sessionId(sessionId), time(QDateTime::currentDateTime())
{
    type = readSessionKey(sessionId, QStringLiteral("TYPE"));
    remote = readSessionKey(sessionId, QStringLiteral("REMOTE"));
    leader = readSessionKey(sessionId, QStringLiteral("LEADER"));
    user = readSessionKey(sessionId, QStringLiteral("USER"));

    if (isX11()) {
        // A remote X server is reached by the display manager: the links are
        // those of the leader's parent.
        links = TcpParser(getParentPid(leader)).getTcpLinks();
        const QString display = readSessionKey(sessionId, QStringLiteral("DISPLAY"));
        if (!display.isEmpty() && display.contains(QLatin1Char(':'))) {
            const QStringList parts = display.split(QLatin1Char(':'), Qt::KeepEmptyParts);
            if (parts.size() == 2)
                remoteHost = parts.at(0);
        }
    }
    if (isSsh()) {
        // For ssh, the links are those of the session leader itself.
        links = TcpParser(leader).getTcpLinks();
        remoteHost = readSessionKey(sessionId, QStringLiteral("REMOTE_HOST"));
    }
}

qint32 Session::getSessionId() const
{
    QMutexLocker l(&mutex);
    return sessionId;
}

void Session::setSessionId(qint32 id)
{
    QMutexLocker l(&mutex);
    sessionId = id;
}

bool Session::isSsh() const
{
    // logind writes REMOTE=1 for a session opened from another host, so a remote tty session is
    // treated as ssh.
    return type == QLatin1String("tty") && remote == QLatin1String("1");
}

bool Session::isX11() const
{
    if (type != QLatin1String("x11"))
        return false;
    // The display is read anew at each question. Once logind has removed the
    // file (the session is ending) the last display read stands, so a local
    // X11 session is not taken for a remote one at its log-out.
    bool opened = false;
    // The id is read through its own locked getter before this method takes the lock, so the mutex
    // is never taken twice.
    const QString value = readLogindKey(getSessionId(), QStringLiteral("DISPLAY"), &opened);
    QMutexLocker l(&mutex);
    if (opened)
        display = value;
    // A display such as ":0" is local; anything else, such as "host:0", makes this answer true.
    return !display.startsWith(QLatin1Char(':'));
}

bool Session::isRemoteDisplay(qint32 sessionId)
{
    return !readSessionKey(sessionId, QStringLiteral("DISPLAY")).startsWith(QLatin1Char(':'));
}

QString Session::readSessionKey(qint32 sessionId, const QString &key)
{
    return readLogindKey(sessionId, key, nullptr);
}

QString Session::readLogindKey(qint32 sessionId, const QString &key, bool *opened)
{
    QFile f(sessionpaths::logindDir() + QLatin1Char('/') + QString::number(sessionId));
    const bool ok = f.open(QIODevice::ReadOnly | QIODevice::Text);
    if (opened)
        *opened = ok;
    if (!ok)
        return QString();
    // The '=' in the prefix keeps key "REMOTE" from matching a "REMOTE_HOST=" line.
    const QString prefix = key + QLatin1Char('=');
    QByteArray raw;
    while (sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw)) {
        const QString line = QString::fromUtf8(raw);
        if (!line.startsWith(prefix))
            continue;
        const QStringList parts = line.split(QLatin1Char('='), Qt::KeepEmptyParts);
        // Only a line with a single '=' gives its value. For any other line the search goes on to
        // the following lines.
        if (parts.size() == 2)
            return parts.at(1);
    }
    return QString();
}

TcpLink Session::getLinkInfo() const
{
    // A session that is neither ssh nor remote X11 reports the local IPv4 address as both ends of
    // its link.
    if (!isSsh() && !isX11()) {
        TcpLink link;
        link.srcIp = getLocalIPv4String();
        link.dstIp = link.srcIp;
        return link;
    }
    // With no links found, a default TcpLink is returned.
    return links.isEmpty() ? TcpLink() : links.first();
}

bool Session::qualifies(const ProcInfo &info, qint32 sid) const
{
    // The pid test excludes a default-constructed ProcInfo, whose pid is -1.
    return info.isValid() && info.getPid() != -1 && info.getSessionId() == sid;
}

bool Session::refresh()
{
    // Scan without the lock: reading procfs is the slow part, and readers of
    // this session must not wait for it.
    const qint32 sid = getSessionId();
    QList<ProcInfo> found;
    for (int pid : sessionpaths::listPids()) {
        // Each process is built with session id required, so processes outside any session come
        // back invalid.
        const ProcInfo info(pid, sessionProcessNames(), true);
        if (info.isValid() && info.getSessionId() == sid)
            found.append(info);
    }
    // setProcInfos filters again against the id current at that moment. If setSessionId changed
    // the id during the scan, the map is left empty.
    setProcInfos(found);
    return getProcInfoCount() > 0;
}

void Session::setProcInfo(const ProcInfo &info)
{
    QMutexLocker l(&mutex);
    // A process already kept under the same pid is replaced by the new reading.
    if (qualifies(info, sessionId))
        procs.insert(info.getPid(), info);
}

void Session::setProcInfos(const QList<ProcInfo> &infos)
{
    QMutexLocker l(&mutex);
    procs.clear();
    for (const ProcInfo &info : infos)
        if (qualifies(info, sessionId))
            procs.insert(info.getPid(), info);
}

bool Session::hasProcInfo(qint32 pid) const
{
    QMutexLocker l(&mutex);
    return procs.contains(pid);
}

ProcInfo Session::getProcInfo(qint32 pid) const
{
    QMutexLocker l(&mutex);
    // An unknown pid gives an invalid ProcInfo with pid -1.
    return procs.value(pid, ProcInfo());
}

QList<ProcInfo> Session::getProcInfos() const
{
    QMutexLocker l(&mutex);
    return procs.values();
}

QList<ProcInfo> Session::getProcInfosByName(const QString &name) const
{
    QMutexLocker l(&mutex);
    QList<ProcInfo> out;
    for (const ProcInfo &p : procs)
        if (p.getName() == name)
            out.append(p);
    return out;
}

qint32 Session::getMaxPidByName(const QString &name) const
{
    QMutexLocker l(&mutex);
    // Stays -1 when no process of that name is kept.
    qint32 maxPid = -1;
    for (const ProcInfo &p : procs)
        if (p.getName() == name && p.getPid() > maxPid)
            maxPid = p.getPid();
    return maxPid;
}

qint32 Session::getProcInfoCount() const
{
    QMutexLocker l(&mutex);
    return procs.size();
}

QString Session::getTty()
{
    QMutexLocker l(&mutex);
    // Only a non-empty terminal is cached. When no bash is found or its variables are empty, the
    // next call looks again.
    if (!tty.isEmpty())
        return tty;
    const ProcInfo *bash = nullptr;
    for (const ProcInfo &p : procs) {
        if (p.getName() == QLatin1String("bash")) {
            // The pointer is used only while the lock is held and the map is not changed.
            bash = &p; // the map is ordered: the first is the lowest pid
            break;
        }
    }
    if (!bash)
        return tty;
    if (isSsh())
        tty = bash->getEnv(QStringLiteral("SSH_TTY"));
    else
        tty = QStringLiteral("/dev/%1%2")
                  .arg(bash->getEnv(QStringLiteral("XDG_SESSION_TYPE")), bash->getEnv(QStringLiteral("XDG_VTNR")));
    return tty;
}

void Session::setTty(const QString &value)
{
    QMutexLocker l(&mutex);
    tty = value;
}

QString Session::getTimeString() const
{
    QMutexLocker l(&mutex);
    return time.toString(QLatin1String(kTimePattern));
}

void Session::setTimeString(const QString &text)
{
    // An empty text stands for the current time.
    QDateTime t = text.isEmpty() ? QDateTime::currentDateTime()
                                 : QDateTime::fromString(text, QLatin1String(kTimePattern));
    // A text that does not match the pattern gives no usable time; the
    // session keeps the time it had rather than an invalid one.
    if (!t.isValid())
        return;
    // The parsed time is pinned to local time, so getTimestamp adds the local UTC offset.
    t.setTimeSpec(Qt::LocalTime);
    QMutexLocker l(&mutex);
    time = t;
}

qint64 Session::getTimestamp() const
{
    QDateTime t;
    {
        QMutexLocker l(&mutex);
        t = time;
    }
    // Example: at a UTC offset of +8 hours, 28800 seconds times 1000000 adds 28800000000 µs to the
    // UTC microseconds. Whole milliseconds become microseconds by the factor 1000.
    return t.toMSecsSinceEpoch() * 1000 + qint64(t.offsetFromUtc()) * 1000000;
}

qint64 Session::currentTimestamp()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Example: tv_sec 100 and tv_nsec 500000 give 100000500 µs. Dividing by 1000 gives
    // milliseconds for looking up the local offset.
    const qint64 us = qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(us / 1000, Qt::LocalTime);
    return us + qint64(local.offsetFromUtc()) * 1000000;
}

QString Session::toString() const
{
    // The lock is held for the whole walk, so the count and the process lines describe the same
    // map.
    QMutexLocker l(&mutex);
    QString s = QStringLiteral("SessionId: %1, ProcInfo Count: %2\n")
                    .arg(QString::number(sessionId), QString::number(procs.size()));
    for (const ProcInfo &p : procs)
        s += p.toString();
    return s;
}

QString getParentPid(const QString &pid)
{
    const QString path = sessionpaths::procRoot() + QLatin1Char('/') + pid + QStringLiteral("/stat");
    QFile f(path);
    // Only a plain number names a process below the procfs root.
    if (!sessionpaths::isDecimal(pid) || !f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_E("Unable to open file: %s", path.toLocal8Bit().constData());
        return QString();
    }
    QByteArray raw;
    // Only the first line is read, and the stat file has just one.
    sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw);
    f.close();
    const QString line = QString::fromUtf8(raw);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
    // so the fields are counted after the last ')'.
    const int close = line.lastIndexOf(QLatin1Char(')'));
    if (close >= 0) {
        // Example: "123 (my (x) app) S 1 …" splits after the last ')' into "S", "1", …, so the
        // second field, "1", is the parent pid.
        const QStringList fields = line.mid(close + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 2 && sessionpaths::isDecimal(fields.at(1)))
            return fields.at(1);
    }
    LOG_E("Unexpected file format: %s", line.toLocal8Bit().constData());
    return QString();
}
