/*
 * Keeps, under one mutex, the map from audit session id to the program that first logged the
 * session in. isLogin and mayEnd answer from the same lookup, loggedIn sets an owner only once,
 * and loggedOut drops it.
 */
#include "daemon/session/loginprograms.h"

#include "daemon/session/sessionpaths.h"

#include <QMutexLocker>
#include <climits>

qint32 LoginPrograms::sessionIdOf(const QString &rawSes)
{
    if (!sessionpaths::isDecimal(rawSes))
        return -1;
    bool ok = false;
    const qulonglong id = rawSes.toULongLong(&ok, 10);
    // "4294967295" passes the decimal check but exceeds INT_MAX, so it gives -1 just as "0" does.
    if (!ok || id == 0 || id > qulonglong(INT_MAX))
        return -1;
    return qint32(id);
}

bool LoginPrograms::isLogin(qint32 sessionId, const QString &program) const
{
    QMutexLocker l(&mutex);
    const auto it = owners.constFind(sessionId);
    return it == owners.constEnd() || it.value() == program;
}

void LoginPrograms::loggedIn(qint32 sessionId, const QString &program)
{
    QMutexLocker l(&mutex);
    if (owners.contains(sessionId))
        return;
    // Erasing until the size is below kMaxSessions makes room before the insert, so the map never
    // holds more than 4096 owners.
    while (owners.size() >= kMaxSessions)
        owners.erase(owners.begin());
    owners.insert(sessionId, program);
}

bool LoginPrograms::mayEnd(qint32 sessionId, const QString &program) const
{
    return isLogin(sessionId, program);
}

void LoginPrograms::loggedOut(qint32 sessionId)
{
    QMutexLocker l(&mutex);
    owners.remove(sessionId);
}

int LoginPrograms::count() const
{
    QMutexLocker l(&mutex);
    return owners.size();
}

QString LoginPrograms::ownerOf(qint32 sessionId) const
{
    QMutexLocker l(&mutex);
    return owners.value(sessionId);
}
