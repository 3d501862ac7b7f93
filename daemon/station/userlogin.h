#pragma once
// Log-in service of the platform channel. As a filter of the audit source it
// turns USER_LOGIN, USER_END and USER_AUTH events into binary session records
// (log-in, log-out, failed log-in; SSH, remote X11 or local), attributed
// through the session registry. As a thread it reports the link activity of
// every registered session at the configured period. All records go to the
// queue of the Filter base; event() is emitted after records were queued.
#include "daemon/frame/auditevent.h"
#include "daemon/frame/baseservice.h"
#include "daemon/frame/filter.h"
#include "daemon/session/loginprograms.h"
#include "daemon/session/session.h"

#include <QHash>
#include <QString>
#include <functional>

class Userlogin : public BaseService, public Filter
{
    Q_OBJECT
public:
    explicit Userlogin(QObject *parent = nullptr);
    ~Userlogin() override;

    // Takes an AuditEvent*. True when the first record is a USER_LOGIN,
    // USER_END or USER_AUTH record, whether or not records were made.
    bool filter(void *data) override;

    // True when the text holds a dotted IPv4 address, a colon and a number.
    static bool isIpPort(const QString &text);

    // Pause between two looks for the log-in shell of a new session. The
    // default sleeps the audit thread; tests install their own.
    using PidSearchWait = std::function<void(unsigned long ms)>;
    void setPidSearchWait(PidSearchWait wait);

    // Attempts and pause of the log-in shell search.
    static constexpr int kPidSearchAttempts = 5;
    static constexpr unsigned long kPidSearchPauseMs = 100;
    // Period used when the configured link-activity period is 0 (or missing).
    static constexpr quint64 kMinActivityPeriodSec = 1;

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    void handleUserLoginSuccessEvent(const AuditRecord &record);
    void handleUserEndEvent(const AuditRecord &record);
    void handleUserLoginFailureEvent(const AuditRecord &record);

    // Largest pid of a bash process of the session, looked for a few times;
    // the record's "pid" field when none shows up.
    qint32 findLoginShellPid(const SessionPtr &session, const AuditRecord &record);
    // Period of the link-activity pass in milliseconds, never 0.
    unsigned long activityPeriodMs();

    PidSearchWait pidSearchWait; // used on the audit thread only
    // The program that logged each session in ("exe" of its USER_LOGIN):
    // only that one ends the session.
    LoginPrograms loginPrograms;
    bool zeroPeriodLogged = false; // used on the service thread only
};
