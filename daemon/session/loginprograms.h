#pragma once
// Which program may end a log-in session, and which log-in events open one.
//
// A log-in session is opened and closed by one program (sshd, login,
// lightdm). Programs that run inside it (sudo, su, cron jobs started from it)
// open and close PAM sessions of their own under the same audit session id:
// their USER_START, CRED_REFR and USER_END records are no log-in and no
// log-out of that session. The rule kept here: the first program seen to log
// a session in owns it; only that program's log-in events count for it and
// only its USER_END ends it. A session whose log-in was not seen (the agent
// started later) is ended by any program.
//
// Session ids are never used twice while the host runs, so an owner is kept
// until its session's log-out; the owners of sessions whose log-out was never
// seen are dropped oldest first (lowest id) once kMaxSessions are kept. The
// session registry is no guide here: its rebuild from procfs drops sessions
// without an ssh, sshd, lightdm or bash process (a console log-in running
// another shell), and their owners must stay.
//
// Used by every audit consumer that follows log-ins (the platform channel's
// log-in service and the device channel's log-in filter); each keeps one
// object. Safe to use from several threads.
#include <QMap>
#include <QMutex>
#include <QString>

class LoginPrograms
{
public:
    // The audit session id from the raw "ses" value of an audit record; -1
    // when it is missing, not a decimal number, 0, unset (4294967295) or
    // beyond the range of a session id. The interpreted value is not used:
    // it reads "unset" for a process outside any log-in session.
    static qint32 sessionIdOf(const QString &rawSes);

    // True when a log-in event of the program is a log-in of the session:
    // no program owns the session yet, or this one does.
    bool isLogin(qint32 sessionId, const QString &program) const;
    // Makes the program the owner of the session unless one owns it already.
    void loggedIn(qint32 sessionId, const QString &program);
    // True when a USER_END of the program ends the session: the session's
    // owner, or any program when no owner is known.
    bool mayEnd(qint32 sessionId, const QString &program) const;
    // Forgets the session's owner after its log-out.
    void loggedOut(qint32 sessionId);
    // The owner of the session; a null text when none is known.
    QString ownerOf(qint32 sessionId) const;
    int count() const;

    static constexpr int kMaxSessions = 4096;

private:
    mutable QMutex mutex;
    QMap<qint32, QString> owners; // session id -> program that logged it in
};
