#pragma once
// Log-in filter of the monitoring-device channel. Turns the log-in, log-out
// and failed-authentication records of the audit log into alarm records
// (codes 15, 16 and 14, each behind its own switch) and keeps the session
// registry in step with them, whether the records are switched on or not.
// Only the first record of an event is looked at.
//
// Programs running inside a log-in session (sudo, su, ...) write log-in and
// log-out records of their own under its session id; the shared
// LoginPrograms rule keeps them from starting or ending the session.
#include "daemon/frame/auditevent.h"
#include "daemon/frame/filter.h"
#include "daemon/session/loginprograms.h"
#include "daemon/session/session.h"

#include <QString>
#include <functional>

class LoginFilter : public Filter
{
public:
    LoginFilter();
    ~LoginFilter();

    // Takes an AuditEvent* (or null). Stores at most one record; the result
    // tells the audit source to emit event() (see the table in the .cpp).
    bool filter(void *data) override;

    // How long a new log-in waits once for its shell to show up in procfs.
    static constexpr unsigned long kLoginShellWaitMs = 200;
    // The wait itself. The default sleeps the audit thread; tests install
    // their own. An empty function restores the default.
    using Wait = std::function<void(unsigned long ms)>;
    void setLoginShellWait(Wait wait);

    // The "pid" field of the last log-in event that passed the duplicate
    // test; shared by every LoginFilter of the process, never cleared.
    static QString lastPid();

private:
    bool handleLogin(const AuditRecord &record);
    bool handleLogout(const AuditRecord &record, const SessionPtr &session, qint32 sessionId);
    bool handleFailure(const AuditRecord &record);

    Wait loginShellWait; // used on the audit thread only
    LoginPrograms loginPrograms;
};
