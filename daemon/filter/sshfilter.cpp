/*
 * Builds one session record for each execve of /usr/bin/ssh in an audit event whose process still
 * runs as ssh inside a session known to the session manager. The record carries the parent
 * session's link block (X11 or SSH, as the session says), a block for the ssh process's first TCP
 * link stamped with the current time, the pid and the session's user.
 */
#include "daemon/filter/sshfilter.h"

#include "daemon/frame/auditevent.h"
#include "daemon/session/procinfo.h"
#include "daemon/session/sessionmanager.h"
#include "daemon/session/sessionpaths.h"
#include "daemon/session/tcpparser.h"
#include "daemon/station/userloginrecords.h"
#include "share/gbt31992.h"
#include "share/log.h"

namespace {

using namespace loginrecord;

LinkAddr addrOf(const TcpLink &link)
{
    LinkAddr a;
    a.srcIp = ipToUint32(link.srcIp);
    a.srcPort = link.srcPort;
    a.dstIp = ipToUint32(link.dstIp);
    return a;
}

// A process id from an event: a plain positive decimal number, else 0.
qint32 pidOf(const QString &text)
{
    // At most ten decimal digits keeps toLongLong() from overflowing; the range test then drops
    // values such as "4294967296".
    if (!sessionpaths::isDecimal(text) || text.size() > 10)
        return 0;
    const qint64 v = text.toLongLong();
    return v > 0 && v <= 0x7fffffff ? qint32(v) : 0;
}

} // namespace

SSHFilter::SSHFilter() = default;

bool SSHFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev)
        return false;
    static const QStringList sshName = {QStringLiteral("ssh")};
    for (const AuditRecord &r : ev->records) {
        if (r.typeName != QLatin1String("SYSCALL") ||
            r.field(QStringLiteral("syscall")).interp != QLatin1String("execve") ||
            r.field(QStringLiteral("exe")).interp != QLatin1String("/usr/bin/ssh"))
            continue;
        const QString pidText = r.field(QStringLiteral("pid")).interp;
        const qint32 pid = pidOf(pidText);
        if (pid == 0)
            continue;
        // The process must still run as "ssh" inside an audit session.
        const ProcInfo proc(pid, sshName, true);
        if (!proc.isValid() || proc.getSessionId() == -1)
            continue;
        const SessionPtr session = SessionManager::getInstance()->get(proc.getSessionId(), false);
        if (!session)
            continue;

        SshLoginInfo rec{};
        rec.type = SshConnection;
        const TcpLink sessionLink = session->getLinkInfo();
        // A session that is neither X11 nor SSH leaves both blocks zero, since rec was
        // value-initialised.
        if (session->isX11())
            rec.x11Session = linkBlock(addrOf(sessionLink), session->getTimestamp());
        else if (session->isSsh())
            rec.sshSession = linkBlock(addrOf(sessionLink), session->getTimestamp());

        TcpParser parser(QString::number(pid));
        const QList<TcpLink> links = parser.getTcpLinks();
        // With no TCP link the connection block carries an empty address, and the record is still
        // stored.
        rec.connection = linkBlock(links.isEmpty() ? LinkAddr() : addrOf(links.first()), Session::currentTimestamp());
        rec.pid = pid;
        const QString user = session->getUser();
        // A user name that does not fit leaves the field empty, and the record is still stored.
        if (!putName(rec.user, user))
            LOG_E("user name of session %d does not fit the record: left empty\n", proc.getSessionId());
        store(toBytes(rec));
    }
    // Returns false whether or not records were stored.
    return false;
}
