/*
 * Turns audit records of PAM log-ins, session ends and failed authentications into binary session
 * records and console lines. On its own thread it also reports the link activity of the registered
 * sessions. filter dispatches on the first record's type to three handlers. The success handler
 * records in loginPrograms which program logged a session in, and the end handler consults it, so
 * the two share that state along with the SessionManager registry. Records are built by the
 * loginrecord builders and passed to store, and event() is emitted at the end of each handled
 * event and once per session in the activity pass.
 */
#include "daemon/station/userlogin.h"

#include "daemon/session/sessionmanager.h"
#include "daemon/station/userloginrecords.h"
#include "share/gbt31992.h"
#include "share/log.h"
#include "share/setting.h"

#include <QDateTime>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <climits>

using namespace loginrecord;

namespace {

// Matched against the typeName of an event's first record; filter returns false for every other
// type.
const QString kUserLogin = QStringLiteral("USER_LOGIN");
const QString kUserEnd = QStringLiteral("USER_END");
const QString kUserAuth = QStringLiteral("USER_AUTH");
// Values of the exe field that choose the record kind; they are compared as whole strings, so the
// same program at another path matches none of them.
const QString kLoginProgram = QStringLiteral("/usr/bin/login");
const QString kSshdProgram = QStringLiteral("/usr/sbin/sshd");
const QString kLightdmProgram = QStringLiteral("/usr/sbin/lightdm");

// Audit fields are read by their interpreted value; an absent field is empty.
QString fieldOf(const AuditRecord &record, const char *name)
{
    return record.field(QString::fromLatin1(name)).interp;
}

// "/usr/bin/login" reports the bare terminal name ("tty1"); the session's
// terminal is its device path.
QString terminalOf(const AuditRecord &record)
{
    QString terminal = fieldOf(record, "terminal");
    if (fieldOf(record, "exe") == kLoginProgram)
        terminal = QStringLiteral("/dev/%1").arg(terminal);
    return terminal;
}

qint32 sessionIdOf(const AuditRecord &record)
{
    // Unlike the other fields, the session id is taken from the raw value; both handlers treat a
    // negative result as no session.
    return LoginPrograms::sessionIdOf(record.field(QStringLiteral("ses")).value);
}

// Only source address, source port and destination address are carried into the records.
LinkAddr linkOf(const TcpLink &link)
{
    LinkAddr a;
    a.srcIp = ipToUint32(link.srcIp);
    a.srcPort = link.srcPort;
    a.dstIp = ipToUint32(link.dstIp);
    return a;
}

// Dotted text of an address number, for the console lines.
QByteArray dotted(quint32 ip)
{
    return QHostAddress(ip).toString().toUtf8();
}

// Now as local-time microseconds in whole milliseconds.
qint64 failureTimestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    // offsetFromUtc is in seconds. At +8 h (28800 s) the epoch milliseconds grow by 28,800,000
    // before the final ×1000, giving local wall-clock time counted as if it were UTC, in
    // microseconds whose last three digits are zero.
    return (now.toMSecsSinceEpoch() + qint64(now.offsetFromUtc()) * 1000) * 1000;
}

} // namespace

Userlogin::Userlogin(QObject *parent)
    : BaseService(QStringLiteral("userlogin"), parent),
      pidSearchWait([](unsigned long ms) { QThread::msleep(ms); })
{
}

Userlogin::~Userlogin() = default;

void Userlogin::setPidSearchWait(PidSearchWait wait)
{
    // An empty std::function would throw bad_function_call when findLoginShellPid calls it, so an
    // empty argument restores the sleeping default.
    if (wait)
        pidSearchWait = std::move(wait);
    else
        pidSearchWait = [](unsigned long ms) { QThread::msleep(ms); };
}

bool Userlogin::isIpPort(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("\\b(\\d{1,3}\\.){3}\\d{1,3}:\\d+\\b"));
    return re.match(text).hasMatch();
}

bool Userlogin::filter(void *data)
{
    // The event arrives through a void pointer; a null pointer or an event without records is not
    // claimed.
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev || ev->records.isEmpty())
        return false;
    const AuditRecord &record = ev->records.first();
    // Only the first record decides; a USER_LOGIN whose res is not "success" is still claimed but
    // creates nothing.
    if (record.typeName == kUserLogin) {
        if (fieldOf(record, "res") == QLatin1String("success"))
            handleUserLoginSuccessEvent(record);
        return true;
    }
    if (record.typeName == kUserEnd) {
        handleUserEndEvent(record);
        return true;
    }
    if (record.typeName == kUserAuth) {
        handleUserLoginFailureEvent(record);
        return true;
    }
    return false;
}

qint32 Userlogin::findLoginShellPid(const SessionPtr &session, const AuditRecord &record)
{
    // Each round asks for the session's highest bash pid. On a miss it pauses and refreshes the
    // session before asking again. With 5 attempts of 100 ms, the worst case is five pauses (500
    // ms on the audit thread) before the record's pid field is used.
    for (int attempt = 0; attempt < kPidSearchAttempts; ++attempt) {
        const qint32 pid = session->getMaxPidByName(QStringLiteral("bash"));
        if (pid != -1)
            return pid;
        pidSearchWait(kPidSearchPauseMs);
        session->refresh();
    }
    // Not a number reads as 0.
    return fieldOf(record, "pid").toInt();
}

void Userlogin::handleUserLoginSuccessEvent(const AuditRecord &record)
{
    const qint32 sid = sessionIdOf(record);
    // A negative id cannot be matched to a registry entry, so such log-ins are only logged at
    // debug level.
    if (sid < 0) {
        LOG_D("log-in without a session id (ses=%s) ignored\n",
              record.field(QStringLiteral("ses")).value.toUtf8().constData());
        return;
    }
    const QString program = fieldOf(record, "exe");
    // When isLogin rejects the program for this session, the owner already known for the session
    // is logged and the event is dropped.
    if (!loginPrograms.isLogin(sid, program)) {
        LOG_D("log-in of %s in session %d, logged in by %s, ignored\n", program.toUtf8().constData(), sid,
              loginPrograms.ownerOf(sid).toUtf8().constData());
        return;
    }
    SessionManager *registry = SessionManager::getInstance();
    const SessionPtr session = registry->get(sid, true);
    if (!session)
        return;
    // The owning program is recorded before the loginEvent check, so the matching USER_END can
    // pass mayEnd even while reporting is switched off.
    loginPrograms.loggedIn(sid, program);
    session->refresh();
    // For /usr/bin/login this is the device path, e.g. /dev/tty1 for tty1.
    session->setTty(terminalOf(record));

    if (!Setting::getInstance()->get_I_loginEvent())
        return;

    const QString user = session->getUser();
    // Searched only when reporting is on, because the search may pause the audit thread.
    const qint32 pid = findLoginShellPid(session, record);

    if (session->isSsh()) {
        const TcpLink link = session->getLinkInfo();
        const LinkAddr a = linkOf(link);
        const qint64 t = session->getTimestamp();

        // Each SSH log-in stores two records, type 1 then type 0, sharing link and session time.
        // The user is read back from each stored record, so the console shows what was stored,
        // including an empty name when putName could not fit it.
        QByteArray rec = sshLogin(a, t, user);
        store(rec);
        const char *recUser = reinterpret_cast<const SshLoginRecord *>(rec.constData())->user;
        LOG_I("SSH认证信息: session=%d type=%d src_addr=%u(%s) src_port=%d dst_addr=%u(%s) timestamp=%ld usr=%s\n",
              sid, int(SshLogin), a.srcIp, link.srcIp.toUtf8().constData(), int(a.srcPort), a.dstIp,
              link.dstIp.toUtf8().constData(), long(t), recUser);

        rec = sshConnection(a, t, pid, user);
        store(rec);
        recUser = reinterpret_cast<const SshLoginInfo *>(rec.constData())->user;
        LOG_I("SSH链路信息: session=%d type=%d src_addr=%u(%s) src_port=%d dst_addr=%u(%s) timestamp=%ld usr=%s pid=%d\n",
              sid, int(SshConnection), a.srcIp, link.srcIp.toUtf8().constData(), int(a.srcPort), a.dstIp,
              link.dstIp.toUtf8().constData(), long(t), recUser, pid);
    } else if (session->isX11()) {
        const TcpLink link = session->getLinkInfo();
        const LinkAddr a = linkOf(link);
        const qint64 t = session->getTimestamp();
        const QByteArray rec = x11Login(a, t, pid, user);
        store(rec);
        const char *recUser = reinterpret_cast<const X11LoginRecord *>(rec.constData())->user;
        LOG_I("X11登录信息: session=%d type=%d src_addr=%u(%s) src_port=%d dst_addr=%u(%s) timestamp=%ld usr=%s pid=%d\n",
              sid, int(X11Login), a.srcIp, link.srcIp.toUtf8().constData(), int(a.srcPort), a.dstIp,
              link.dstIp.toUtf8().constData(), long(t), recUser, pid);
    } else {
        // Local log-ins carry the configured host address instead of a link.
        const QString localAddr = getConfiguredLocalAddr();
        const quint32 hostIp = ipToUint32(localAddr);
        const qint64 t = session->getTimestamp();
        const QByteArray rec = localLogin(hostIp, t, user);
        store(rec);
        const char *recUser = reinterpret_cast<const LocalLoginRecord *>(rec.constData())->user;
        LOG_I("本机登录信息: session=%d type=%d addr=%u(%s) timestamp=%lu usr=%s\n", sid, int(LocalLogin),
              hostIp, localAddr.toUtf8().constData(), static_cast<unsigned long>(t), recUser);
    }
    emit event();
}

void Userlogin::handleUserEndEvent(const AuditRecord &record)
{
    const qint32 sid = sessionIdOf(record);
    if (sid < 0)
        return;
    SessionManager *registry = SessionManager::getInstance();
    // A session id the registry does not return ends nothing, and loginPrograms keeps its entry.
    const SessionPtr session = registry->get(sid, false);
    if (!session)
        return;
    // sudo, su and the like open and close PAM sessions of their own inside a
    // log-in session, under its session id: only the program that logged the
    // session in ends it.
    if (!loginPrograms.mayEnd(sid, fieldOf(record, "exe")))
        return;
    // Ownership is dropped whether or not reporting is on, and the registry entry is removed at
    // the end in both cases.
    loginPrograms.loggedOut(sid);

    if (Setting::getInstance()->get_I_loginEvent()) {
        // Each log-out record carries the session's start time; X11 and local log-outs add the
        // current time as the end.
        const qint64 t = session->getTimestamp();
        if (session->isSsh()) {
            const TcpLink link = session->getLinkInfo();
            const LinkAddr a = linkOf(link);
            store(sshLogout(a, t));
            LOG_I("SSH链路退出信息: session=%d type=%d src_addr=%u(%s) dst_addr=%u(%s) timestamp=%ld\n", sid,
                  int(SshLogout), a.srcIp, link.srcIp.toUtf8().constData(), a.dstIp,
                  link.dstIp.toUtf8().constData(), long(t));
        } else if (session->isX11()) {
            const LinkAddr a = linkOf(session->getLinkInfo());
            store(x11Logout(a, t, Session::currentTimestamp()));
            LOG_I("X11退出信息: session=%d type=%d src_addr=%u(%s) dst_addr=%u(%s) timestamp=%ld\n", sid,
                  int(X11Logout), a.srcIp, dotted(a.srcIp).constData(), a.dstIp, dotted(a.dstIp).constData(),
                  long(t));
        } else {
            const QString localAddr = getConfiguredLocalAddr();
            const quint32 hostIp = ipToUint32(localAddr);
            const qint64 end = Session::currentTimestamp();
            store(localLogout(hostIp, t, end, session->getUser()));
            LOG_I("本机退出信息: session=%d type=%d addr=%u(%s) stime=%ld etime=%ld\n", sid, int(LocalLogout),
                  hostIp, localAddr.toUtf8().constData(), long(t), long(end));
        }
        emit event();
    }
    // Removed only after the records are built, since they read the session's link, user and
    // timestamp.
    registry->remove(sid);
}

void Userlogin::handleUserLoginFailureEvent(const AuditRecord &record)
{
    if (!Setting::getInstance()->get_I_loginEvent())
        return;
    // Only failed PAM authentications count; other USER_AUTH outcomes are claimed by filter but
    // produce nothing.
    if (fieldOf(record, "res") != QLatin1String("failed") ||
        fieldOf(record, "op") != QLatin1String("PAM:authentication"))
        return;

    // Failure times come from the clock, because a failed log-in has no registered session.
    const qint64 now = failureTimestamp();
    const QString terminal = terminalOf(record);
    const QString program = fieldOf(record, "exe");
    const QString account = fieldOf(record, "acct");
    const QString addr = fieldOf(record, "addr");
    const QString localAddr = getConfiguredLocalAddr();
    const quint32 hostIp = ipToUint32(localAddr);
    // Separates remote lightdm displays (address:display terminals) from local terminals.
    const bool remoteDisplay = isIpPort(terminal);

    if (program == kSshdProgram) {
        // The peer is taken from the addr field; SSH failure records carry port 0.
        const quint32 peer = ipToUint32(addr);
        const QByteArray rec = sshFailure(peer, hostIp, now, account);
        store(rec);
        LOG_I("SSH登录失败: type=%d src_addr=%u(%s) dst_addr=%u(%s) timestamp=%ld usr=%s\n",
              int(SshLoginFailure), peer, dotted(peer).constData(), hostIp, localAddr.toUtf8().constData(),
              long(now), reinterpret_cast<const SshFailureRecord *>(rec.constData())->account);
    } else if (program == kLightdmProgram && remoteDisplay) {
        const QStringList parts = terminal.split(QLatin1Char(':'));
        const QString display = parts.size() == 2 ? parts.first() : addr;
        const quint32 displayIp = ipToUint32(display);
        const QByteArray rec = x11Failure(displayIp, hostIp, now, account);
        store(rec);
        LOG_I("X11登录失败: type=%d src_addr=%u(%s) src_port=%d dst_addr=%u(%s) timestamp=%ld usr=%s\n",
              int(X11LoginFailure), displayIp, dotted(displayIp).constData(), int(kX11DisplayPort), hostIp,
              localAddr.toUtf8().constData(), long(now),
              reinterpret_cast<const X11FailureRecord *>(rec.constData())->account);
    } else if ((program == kLightdmProgram || program == kLoginProgram) && !remoteDisplay) {
        // When acct is empty, the uid field is recorded as the user name instead.
        const QString user = account.isEmpty() ? fieldOf(record, "uid") : account;
        const QByteArray rec = localFailure(hostIp, now, user);
        store(rec);
        LOG_I("本机登录失败: type=%d addr=%u(%s) timestamp=%lu usr=%s\n", int(LocalLoginFailure), hostIp,
              localAddr.toUtf8().constData(), static_cast<unsigned long>(now),
              reinterpret_cast<const LocalFailureRecord *>(rec.constData())->user);
    }
    emit event();
}

unsigned long Userlogin::activityPeriodMs()
{
    quint64 sec = Setting::getInstance()->get_I_linkActivitityPeriod();
    if (sec == 0) {
        // A missing key reads as 0 too; waiting 0 ms would spin the thread.
        if (!zeroPeriodLogged) {
            LOG_I("链路活跃周期为0, 按%llu秒执行\n", static_cast<unsigned long long>(kMinActivityPeriodSec));
            zeroPeriodLogged = true;
        }
        sec = kMinActivityPeriodSec;
    } else {
        zeroPeriodLogged = false;
    }
    // ULONG_MAX means no time-out; anything longer than that is as good.
    if (sec >= (ULONG_MAX - 1) / 1000)
        return ULONG_MAX - 1;
    // E.g. 30 s gives 30000 ms; with a 32-bit unsigned long, the cap applies from 4294967 s on.
    return static_cast<unsigned long>(sec * 1000);
}

void Userlogin::do_run()
{
    // Read once before the wait loop, so a period changed during the waits is not used in this
    // call.
    const unsigned long periodMs = activityPeriodMs();
    for (;;) {
        waitFor(periodMs);
        // Also while the switch is off: a stop ends the thread.
        if (!isRunningFlag())
            return;
        if (Setting::getInstance()->get_I_linkActivitityEvent())
            break;
    }

    SessionManager *registry = SessionManager::getInstance();
    // The ids are taken before the lock, so a session removed in between is skipped below.
    const QList<qint32> ids = registry->all();
    if (ids.isEmpty())
        return;

    const QString localAddr = getConfiguredLocalAddr();
    const QByteArray localAddrText = localAddr.toUtf8();
    const quint32 hostIp = ipToUint32(localAddr);

    // No session is added or removed while the pass walks them; each session
    // is held through its shared pointer while its record is built.
    registry->lock();
    for (qint32 sid : ids) {
        const SessionPtr session = registry->get(sid, false);
        if (!session)
            continue; // removed since the list was taken
        const qint64 t = session->getTimestamp();
        const bool x11 = session->isX11();
        if (x11 || session->isSsh()) {
            const TcpLink link = session->getLinkInfo();
            const LinkAddr a = linkOf(link);
            // SSH and X11 sessions both produce a LinkRecord, told apart by type 5 or 16.
            const uint8_t type = x11 ? X11Activity : SshActivity;
            store(linkActivity(type, a, t));
            LOG_I("%s: session=%d type=%d src_addr=%u(%s) src_port=%d dst_addr=%u(%s) timestamp=%ld\n",
                  x11 ? "X11活跃信息" : "SSH链路活跃信息", sid, int(type), a.srcIp,
                  link.srcIp.toUtf8().constData(), int(a.srcPort), a.dstIp, link.dstIp.toUtf8().constData(),
                  long(t));
        } else {
            // Local sessions carry the configured host address with the session's start time.
            store(localActivity(hostIp, t));
            LOG_I("本机活跃信息: session=%d type=%d addr=%u(%s) timestamp=%lu\n", sid, int(LocalActivity), hostIp,
                  localAddrText.constData(), static_cast<unsigned long>(t));
        }
        // One event() per reported session.
        emit event();
    }
    registry->unlock();
}

// No reload work: the handlers read their settings from Setting on each event.
void Userlogin::do_reload()
{
}

// No stop work; do_run leaves its wait loop by itself once isRunningFlag is false.
void Userlogin::do_stop()
{
}
