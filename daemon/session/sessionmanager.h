#pragma once
// The process-wide registry of log-in sessions by audit session id.
//
// Sessions are handed out as shared pointers: a session a thread holds stays
// valid while it uses it, even when another thread removes it or rebuilds the
// registry, and it is freed when the last holder lets it go.
//
// Two locks:
//  - the registry mutex (lock()/unlock()) serialises creation, removal,
//    rebuilding, getSessionByPid and toString, and lets a caller walk the
//    sessions while none is added or removed. While holding it a caller may
//    use only get() without creation, all(), count() and sessionIdsString().
//  - an inner map lock, held only for the moment a lookup or a change of the
//    map takes, so that every access to the map is safe.
#include "daemon/session/session.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <atomic>

class SessionManager
{
public:
    static SessionManager *getInstance();
    static void releaseInstance();

    SessionManager() = default;
    SessionManager(const SessionManager &) = delete;
    SessionManager &operator=(const SessionManager &) = delete;

    // Builds the session for the id and registers it, replacing any earlier one.
    SessionPtr create(qint32 sessionId);
    // The registered session; when absent, a new one if create is set, else null.
    SessionPtr get(qint32 sessionId, bool createIfAbsent = false);
    void remove(qint32 sessionId);
    // The first session (ascending id) whose processes include the pid.
    SessionPtr getSessionByPid(qint32 pid);
    int count() const;
    QList<qint32> all() const;
    QString sessionIdsString() const;
    QString toString();
    // Rebuilds the registry from procfs; a session that still exists keeps its
    // object (terminal, time), its processes are renewed.
    void refresh();
    void lock();
    void unlock();

private:
    QMap<qint32, SessionPtr> snapshot() const;

    QMap<qint32, SessionPtr> sessions;
    QMutex mutex;          // the registry mutex, see above
    mutable QMutex mapMutex; // guards `sessions`; never held while waiting for `mutex`

    static std::atomic<SessionManager *> instance;
    static QMutex instanceMutex;
};
