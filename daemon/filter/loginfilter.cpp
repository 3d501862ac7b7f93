#include "daemon/filter/loginfilter.h"

#include "daemon/session/sessionmanager.h"
#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

// Results of filter():
//
//  first record       situation                                   result
//  none                                                            false
//  any type           "acct" is "lightdm" or "pcp"                 false
//  log-in types       "res" not "success"                          true
//  log-in types       "ses" unset, 0 or not a number               true
//  log-in types       another program owns the session             false
//  log-in types       no session obtained                          true
//  log-in types       "pid" equals lastPid (duplicate)             false
//  log-in types       otherwise (record when switched on)          true
//  USER_END           session not registered                       true
//  USER_END           sshd, "op" not "PAM:session_close"           false
//  USER_END           not the program that owns the session        false
//  USER_END           otherwise (record when switched on; removed) true
//  USER_AUTH          failure switch off                           false
//  USER_AUTH          otherwise (record on a failed authentication) true
//  any other type                                                  false

namespace {

const QString kUserLogin = QStringLiteral("USER_LOGIN");
const QString kUserStart = QStringLiteral("USER_START");
const QString kCredRefr = QStringLiteral("CRED_REFR");
const QString kUserEnd = QStringLiteral("USER_END");
const QString kUserAuth = QStringLiteral("USER_AUTH");
const QString kLoginProgram = QStringLiteral("/usr/bin/login");
const QString kSshdProgram = QStringLiteral("/usr/sbin/sshd");

QString fieldOf(const AuditRecord &record, const char *name)
{
    return record.field(QString::fromLatin1(name)).interp;
}

qint32 sessionIdOf(const AuditRecord &record)
{
    return LoginPrograms::sessionIdOf(record.field(QStringLiteral("ses")).value);
}

// The user of log-in and failure records: "acct", or "auid" when it is empty.
QString userOf(const AuditRecord &record)
{
    const QString acct = fieldOf(record, "acct");
    return acct.isEmpty() ? fieldOf(record, "auid") : acct;
}

void sleepWait(unsigned long ms)
{
    QThread::msleep(ms);
}

// The last log-in pid, one for the whole process.
QMutex lastPidMutex;
QString &lastPidRef()
{
    static QString pid;
    return pid;
}

} // namespace

LoginFilter::LoginFilter() : loginShellWait(sleepWait)
{
}

LoginFilter::~LoginFilter() = default;

void LoginFilter::setLoginShellWait(Wait wait)
{
    loginShellWait = wait ? std::move(wait) : Wait(sleepWait);
}

QString LoginFilter::lastPid()
{
    QMutexLocker l(&lastPidMutex);
    return lastPidRef();
}

bool LoginFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev || ev->records.isEmpty())
        return false;
    const AuditRecord &record = ev->records.first();
    const QString acct = fieldOf(record, "acct");
    if (acct == QLatin1String("lightdm") || acct == QLatin1String("pcp"))
        return false;

    const QString &type = record.typeName;
    if (type == kUserLogin || type == kUserStart || type == kCredRefr)
        return handleLogin(record);
    if (type == kUserEnd) {
        const qint32 sid = sessionIdOf(record);
        const SessionPtr session = sid < 0 ? SessionPtr() : SessionManager::getInstance()->get(sid, false);
        if (!session) {
            LOG_D("no session %d, %p\n", sid, static_cast<void *>(session.data()));
            return true;
        }
        return handleLogout(record, session, sid);
    }
    if (type == kUserAuth)
        return handleFailure(record);
    return false;
}

bool LoginFilter::handleLogin(const AuditRecord &record)
{
    if (fieldOf(record, "res") != QLatin1String("success"))
        return true;
    const qint32 sid = sessionIdOf(record);
    if (sid < 0) {
        // A process outside any log-in session (ses unset) has nothing to
        // attribute; a session under id -1 would collect all of them.
        LOG_D("log-in without a session id (ses=%s) ignored\n",
              record.field(QStringLiteral("ses")).value.toUtf8().constData());
        return true;
    }
    const QString exe = fieldOf(record, "exe");
    if (!loginPrograms.isLogin(sid, exe)) {
        // sudo, su or cron opening a PAM session inside a session that
        // another program logged in: not a new log-in.
        LOG_D("%s in session %d of %s is no log-in\n", exe.toUtf8().constData(), sid,
              loginPrograms.ownerOf(sid).toUtf8().constData());
        return false;
    }

    SessionManager *registry = SessionManager::getInstance();
    registry->refresh();
    const SessionPtr session = registry->get(sid, true);
    if (!session)
        return true;
    loginPrograms.loggedIn(sid, exe);

    if (session->getMaxPidByName(QStringLiteral("bash")) == -1) {
        loginShellWait(kLoginShellWaitMs);
        session->refresh();
    }
    const TcpLink link = session->getLinkInfo();
    const QString when = record.timeString();
    session->setTimeString(when);

    const QString pid = fieldOf(record, "pid");
    {
        QMutexLocker l(&lastPidMutex);
        if (pid == lastPidRef())
            return false;
        lastPidRef() = pid;
    }

    QString terminal = fieldOf(record, "terminal");
    if (exe == kLoginProgram)
        terminal = QStringLiteral("/dev/%1").arg(terminal);
    session->setTty(terminal);

    if (Setting::getInstance()->get_II_loginEvent())
        store(alarmRecordBytes(AlarmCodes::Login, {link.dstIp, link.srcIp, when, userOf(record)}));
    return true;
}

bool LoginFilter::handleLogout(const AuditRecord &record, const SessionPtr &session, qint32 sessionId)
{
    const QString when = record.timeString();
    const QString loginTime = session->getTimeString();
    const TcpLink link = session->getLinkInfo();

    const QString exe = fieldOf(record, "exe");
    if (exe == kSshdProgram && fieldOf(record, "op") != QLatin1String("PAM:session_close"))
        return false;
    if (!loginPrograms.mayEnd(sessionId, exe))
        return false;

    if (Setting::getInstance()->get_II_logoutEvent())
        store(alarmRecordBytes(AlarmCodes::Logout,
                               {link.dstIp, link.srcIp, loginTime, fieldOf(record, "acct"), when}));
    SessionManager::getInstance()->remove(sessionId);
    loginPrograms.loggedOut(sessionId);
    return true;
}

bool LoginFilter::handleFailure(const AuditRecord &record)
{
    if (!Setting::getInstance()->get_II_logfailEvent())
        return false;
    const QString host = getLocalIPv4String();
    const QString when = record.timeString();
    const QString peer = fieldOf(record, "exe") == kSshdProgram ? fieldOf(record, "addr") : host;
    if (fieldOf(record, "res") == QLatin1String("failed") &&
        fieldOf(record, "op") == QLatin1String("PAM:authentication"))
        store(alarmRecordBytes(AlarmCodes::LoginFailed, {host, peer, when, userOf(record)}));
    return true;
}
