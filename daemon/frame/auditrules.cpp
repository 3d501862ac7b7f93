// The audit rules the agent installs, run through auditctl with an argument
// list: paths come from the configuration and never pass through a shell.
#include "daemon/frame/auditmanager.h"

#include "share/common.h"
#include "share/log.h"
#include "share/processwrapper.h"

#include <QFile>
#include <QSet>
#include <QStringList>

void AuditManager::removeAllRules()
{
    runProgram(ctlPath, {QStringLiteral("-D")});
}

void AuditManager::setWatchSsh(bool watch)
{
    runProgram(ctlPath, {watch ? QStringLiteral("-w") : QStringLiteral("-W"), QStringLiteral("/usr/bin/ssh"),
                         QStringLiteral("-p"), QStringLiteral("x")});
}

void AuditManager::setWatch(const QString &paths)
{
    if (paths.isEmpty())
        return;
    QSet<QString> watched;
    const QStringList lines = paths.split(QLatin1Char('\n'));
    for (QString p : lines) {
        // A list written with CRLF line ends names the same files as the
        // critical-file filter sees them: without the "\r".
        if (p.endsWith(QLatin1Char('\r')))
            p.chop(1);
        if (p.isEmpty())
            continue;
        if (p.size() >= 2 && p.endsWith(QLatin1Char('/')))
            p.chop(1);
        if (!QFile::exists(p))
            continue;
        if (watched.contains(p))
            continue;
        watched.insert(p);
        runProgram(ctlPath, {QStringLiteral("-w"), p, QStringLiteral("-p"), QStringLiteral("wa")});
    }
}

bool AuditManager::addWatch(const QString &path, const QString &key)
{
    QProcessWrapper w(ctlPath, {QStringLiteral("-w"), path, QStringLiteral("-p"), QStringLiteral("x"),
                                QStringLiteral("-k"), key});
    return w.getResult().exitCode == 0;
}

void AuditManager::addWatchHostCmdCall(const QString &paths)
{
    const QStringList parts = paths.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &p : parts) {
        if (addWatch(p, QStringLiteral("HOST_CMD_CALL")))
            LOG_D("Add Watch (%s)\n", p.toUtf8().constData());
        else
            LOG_D("Add Watch (%s) fail\n", p.toUtf8().constData());
    }
}

void AuditManager::addSyscallRule(const QString &syscall)
{
    QProcessWrapper w(ctlPath, {QStringLiteral("-a"), QStringLiteral("always,exit"), QStringLiteral("-S"), syscall});
    if (w.getResult().exitCode != 0)
        LOG_E("audit_add_rule_data(syscall=\"%s\") error.\n", syscall.toUtf8().constData());
}
