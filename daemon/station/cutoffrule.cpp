#include "daemon/station/cutoffrule.h"

#include "daemon/session/sessionpaths.h"
#include "share/common.h"
#include "share/log.h"

#include <QHostAddress>
#include <csignal>

namespace {

const char kIptables[] = "iptables";

int runIptables(const QStringList &args, int timeoutSec, QByteArray *errorText)
{
    const CommandResult r = runCommand(QLatin1String(kIptables), args, timeoutSec, true);
    const QByteArray cmd = (QLatin1String(kIptables) + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toLocal8Bit();
    if (errorText)
        *errorText = r.stdErr.trimmed();
    if (!r.started) {
        LOG_E("%s: cannot run\n", cmd.constData());
        return -1;
    }
    if (r.timedOut || r.outputCut) {
        LOG_E("%s: stopped after %d s\n", cmd.constData(), timeoutSec);
        return -1;
    }
    return r.exitCode;
}

} // namespace

const LinkKind &LinkKind::ssh()
{
    static const LinkKind k{"SSH", "tcp", SIGKILL, 0};
    return k;
}

const LinkKind &LinkKind::x11()
{
    static const LinkKind k{"X11", "udp", SIGTERM, 177};
    return k;
}

bool CutoffRule::forLink(const LinkKind &kind, const QString &sourceIp, quint16 destinationPort, CutoffRule *out)
{
    // Only a plain IPv4 address ever reaches iptables as an address.
    QHostAddress address;
    if (sourceIp.isEmpty() || !address.setAddress(sourceIp) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint16 port = kind.fixedPort ? kind.fixedPort : destinationPort;
    if (port == 0)
        return false;
    if (out) {
        out->source = address.toString();
        out->protocol = QLatin1String(kind.protocol);
        out->port = port;
    }
    return true;
}

QStringList CutoffRule::arguments(const char *action) const
{
    return {QLatin1String(action),     QStringLiteral("INPUT"), QStringLiteral("-s"),
            source,                    QStringLiteral("-p"),    protocol,
            QStringLiteral("--dport"), QString::number(port),   QStringLiteral("-j"),
            QStringLiteral("DROP")};
}

QString CutoffRule::commandText(const char *action) const
{
    return QLatin1String(kIptables) + QLatin1Char(' ') + arguments(action).join(QLatin1Char(' '));
}

CutoffRule::Result CutoffRule::add(int timeoutSec) const
{
    // The same link cut off twice gets one rule: look first.
    const int check = runIptables(arguments("-C"), timeoutSec, nullptr);
    if (check == 0)
        return Result::AlreadyThere;
    if (check != 1) {
        const QByteArray cmd = commandText("-C").toLocal8Bit();
        LOG_E("%s: check failed (exit code %d), rule not added\n", cmd.constData(), check);
        return Result::Failed;
    }
    QByteArray err;
    const int rc = runIptables(arguments("-A"), timeoutSec, &err);
    if (rc != 0) {
        const QByteArray cmd = commandText("-A").toLocal8Bit();
        LOG_E("%s: failed (exit code %d) %s\n", cmd.constData(), rc, err.constData());
        return Result::Failed;
    }
    return Result::Done;
}

CutoffRule::Result CutoffRule::remove(int timeoutSec) const
{
    QByteArray err;
    const int rc = runIptables(arguments("-D"), timeoutSec, &err);
    if (rc == 0)
        return Result::Done;
    // iptables ends with 1 when the rule does not exist.
    return rc == 1 ? Result::Missing : Result::Failed;
}

qint64 TimedCutoff::expiryFor(qint64 now, qint32 minutes)
{
    const qint64 base = now < 0 ? 0 : now;
    if (minutes <= 0)
        return base;
    return base + qint64(minutes) * 60; // at most about 2^37: no overflow
}

bool processInSession(qint32 pid, qint32 sessionId)
{
    // 4294967295 (-1) is "no session": it matches nothing.
    if (pid <= 0 || sessionId == -1)
        return false;
    QByteArray raw;
    if (!sessionpaths::readBounded(sessionpaths::procPath(QString::number(pid), QStringLiteral("sessionid")),
                                   sessionpaths::kSmallFileMax, &raw))
        return false;
    bool ok = false;
    const quint32 sid = raw.trimmed().toUInt(&ok);
    return ok && sid == quint32(sessionId);
}
