/*
 * Reports programs launched by a shell. filter takes an audit event and finds its first SYSCALL
 * record. It keeps only records with the key HOST_CMD_CALL. It then reads the parent's argv[0]
 * through parentName and stores an alarm only when that name is bash or csh.
 */
#include "daemon/filter/hostcmdcall.h"

#include "daemon/frame/auditevent.h"
#include "daemon/session/sessionpaths.h"
#include "share/gbt31992.h"

namespace {
// argv[0] of any shell fits; the rest of a long command line is not needed.
constexpr qint64 kCmdlineMax = 4096;
} // namespace

HostCmdCall::HostCmdCall(int channel) : channel(channel) {}

HostCmdCall::~HostCmdCall() = default;

void HostCmdCall::setRiskCommandList(const QString &text)
{
    commands.clear();
    if (text.isEmpty())
        return;
    // Empty items are skipped, so "a,,b," keeps a and b.
    for (const QString &part : text.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
        if (!part.isEmpty())
            commands.append(part);
    }
}

QString HostCmdCall::parentName(const QString &ppid)
{
    // The id comes from the event: only a plain number may name a directory
    // below the procfs root.
    if (!sessionpaths::isDecimal(ppid))
        return QString();
    QByteArray bytes;
    if (!sessionpaths::readBounded(sessionpaths::procPath(ppid, QStringLiteral("cmdline")), kCmdlineMax, &bytes))
        return QString();
    QString name = QString::fromUtf8(bytes.constData(), bytes.size()).trimmed();
    // cmdline separates arguments with NUL bytes and trimmed leaves them, so cutting at the first
    // NUL keeps argv[0]: "bash\0-c\0ls" gives "bash".
    const int nul = name.indexOf(QChar(0));
    if (nul >= 0)
        name.truncate(nul);
    // Only csh paths are shortened: "/bin/csh" becomes "csh", while "/bin/bash" stays whole and is
    // not reported.
    if (name.contains(QLatin1Char('/')) && name.contains(QLatin1String("csh")))
        name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    return name;
}

bool HostCmdCall::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev)
        return false;
    const AuditRecord *syscall = nullptr;
    // Only the first SYSCALL record is looked at.
    for (const AuditRecord &r : ev->records) {
        if (r.typeName == QLatin1String("SYSCALL")) {
            syscall = &r;
            break;
        }
    }
    if (!syscall || syscall->field(QStringLiteral("key")).interp != QLatin1String("HOST_CMD_CALL"))
        return false;
    const QString ppid = syscall->field(QStringLiteral("ppid")).interp;
    const QString exe = syscall->field(QStringLiteral("exe")).interp;
    const QString parent = parentName(ppid);
    if (parent != QLatin1String("bash") && parent != QLatin1String("csh"))
        return false;
    // The last path part: "/usr/bin/ls" gives "ls". An exe without "/" stays whole, since
    // lastIndexOf gives -1.
    const QString program = exe.mid(exe.lastIndexOf(QLatin1Char('/')) + 1);
    store(alarmRecordBytes(AlarmCodes::HostCommand, {ppid, exe, program}));
    return true;
}
