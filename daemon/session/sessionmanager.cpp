/*
 * Keeps one process-wide map from session id to shared session pointers, guarded by two mutexes:
 * the registry mutex serialises every operation that adds, removes or rebuilds sessions, and the
 * map lock is held only around single reads or changes of the map. The lock order is always
 * registry mutex first, then map lock. Lookups that need no creation take only the map lock.
 * refresh scans procfs with no lock held, builds a new map that reuses surviving session objects,
 * and swaps it in. Multi-step readers walk a snapshot copy, so session methods run without the map
 * lock.
 */
#include "daemon/session/sessionmanager.h"

#include "daemon/session/sessionpaths.h"

#include <QMutexLocker>
#include <QStringList>

std::atomic<SessionManager *> SessionManager::instance{nullptr};
QMutex SessionManager::instanceMutex;

SessionManager *SessionManager::getInstance()
{
    // Acquire pairs with the release store below, so a thread that sees a non-null pointer also
    // sees a fully built manager; this fast path takes no lock.
    SessionManager *p = instance.load(std::memory_order_acquire);
    if (p)
        return p;
    QMutexLocker l(&instanceMutex);
    // Relaxed is enough here because instanceMutex orders this load with the store made under it.
    p = instance.load(std::memory_order_relaxed);
    if (!p) {
        p = new SessionManager;
        instance.store(p, std::memory_order_release);
    }
    return p;
}

void SessionManager::releaseInstance()
{
    QMutexLocker l(&instanceMutex);
    // The pointer is cleared before the delete, so a later getInstance builds a fresh manager.
    delete instance.exchange(nullptr);
}

SessionPtr SessionManager::create(qint32 sessionId)
{
    QMutexLocker l(&mutex);
    // Built before the map lock is taken, so the allocation stays outside the short inner section.
    SessionPtr s(new Session(sessionId));
    SessionPtr old;
    {
        QMutexLocker m(&mapMutex);
        // The replaced session is kept in a local so that, if this was its last reference, it is
        // destroyed after mapMutex is released.
        old = sessions.value(sessionId);
        sessions.insert(sessionId, s);
    }
    return s; // `old` is freed here unless a caller still holds it
}

SessionPtr SessionManager::get(qint32 sessionId, bool createIfAbsent)
{
    {
        QMutexLocker m(&mapMutex);
        const auto it = sessions.constFind(sessionId);
        if (it != sessions.constEnd())
            return it.value();
    }
    if (!createIfAbsent)
        return SessionPtr();
    // Look again under the registry mutex so that two threads asking for the
    // same new id get the same session.
    QMutexLocker l(&mutex);
    {
        QMutexLocker m(&mapMutex);
        const auto it = sessions.constFind(sessionId);
        if (it != sessions.constEnd())
            return it.value();
    }
    // No recheck is needed between the two map locks: every insert into the map happens under the
    // registry mutex, which this thread holds.
    SessionPtr s(new Session(sessionId));
    QMutexLocker m(&mapMutex);
    sessions.insert(sessionId, s);
    return s;
}

void SessionManager::remove(qint32 sessionId)
{
    QMutexLocker l(&mutex);
    SessionPtr gone; // freed after the map lock, unless a caller still holds it
    {
        QMutexLocker m(&mapMutex);
        // take returns a null pointer for an unknown id, so removing an absent id changes nothing.
        gone = sessions.take(sessionId);
    }
}

SessionPtr SessionManager::getSessionByPid(qint32 pid)
{
    QMutexLocker l(&mutex);
    // Walks a copy so hasProcInfo runs without the map lock; QMap iterates by ascending key, so
    // the lowest id containing the pid wins.
    const QMap<qint32, SessionPtr> map = snapshot();
    for (const SessionPtr &s : map)
        if (s->hasProcInfo(pid))
            return s;
    return SessionPtr();
}

int SessionManager::count() const
{
    QMutexLocker m(&mapMutex);
    return sessions.size();
}

QList<qint32> SessionManager::all() const
{
    QMutexLocker m(&mapMutex);
    return sessions.keys();
}

QString SessionManager::sessionIdsString() const
{
    QStringList ids;
    // all() takes the map lock itself and yields ascending ids, e.g. 3, 7 and 12 give "3 7 12"; no
    // sessions give an empty string.
    for (qint32 id : all())
        ids.append(QString::number(id));
    return ids.join(QLatin1Char(' '));
}

QString SessionManager::toString()
{
    // count() needs only the map lock, so it is read before the registry mutex is taken.
    QString s = QStringLiteral("Session Count: %1\n").arg(count());
    QMutexLocker l(&mutex);
    const QMap<qint32, SessionPtr> map = snapshot();
    for (const SessionPtr &session : map)
        s += session->toString();
    return s;
}

void SessionManager::refresh()
{
    static const QStringList names = {QStringLiteral("ssh"), QStringLiteral("sshd"), QStringLiteral("lightdm"),
                                      QStringLiteral("bash")};
    // Scan first, with no lock held: the map is only touched at the end.
    QMap<qint32, QList<ProcInfo>> bySession;
    for (int pid : sessionpaths::listPids()) {
        const ProcInfo info(pid, names, true);
        // Processes with no session id (-1) or that ProcInfo marks invalid are left out of the
        // scan.
        if (info.isValid() && info.getSessionId() != -1)
            bySession[info.getSessionId()].append(info);
    }

    QMutexLocker l(&mutex);
    const QMap<qint32, SessionPtr> old = snapshot();
    QMap<qint32, SessionPtr> rebuilt;
    for (auto it = bySession.constBegin(); it != bySession.constEnd(); ++it) {
        // A surviving id keeps its existing object; value() returns a null pointer for a new id,
        // which gets a fresh session.
        SessionPtr s = old.value(it.key());
        if (!s)
            s.reset(new Session(it.key()));
        s->setProcInfos(it.value());
        // Sessions of the old map with no process in this scan are not copied, so they drop out of
        // the registry.
        rebuilt.insert(it.key(), s);
    }
    {
        QMutexLocker m(&mapMutex);
        // swap exchanges the maps in constant time, keeping the map lock short.
        sessions.swap(rebuilt);
    }
    // `rebuilt` now holds the previous map; sessions that ended are freed
    // with it unless a caller still holds them.
}

void SessionManager::lock()
{
    mutex.lock();
}

void SessionManager::unlock()
{
    mutex.unlock();
}

QMap<qint32, SessionPtr> SessionManager::snapshot() const
{
    QMutexLocker m(&mapMutex);
    // Returns a copy of the map; QMap is implicitly shared, so the copy is cheap until one side
    // changes.
    return sessions;
}
