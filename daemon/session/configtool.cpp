/*
 * Counts running processes that are the configuration tool and run as root. It reads comm, cmdline
 * and status for each pid under the procfs root. isConfigTool judges a process by its name,
 * effectiveUid finds the user, and countRunning drives both. A process whose comm or status cannot
 * be read is skipped.
 */
#include "daemon/session/configtool.h"

#include "daemon/session/sessionpaths.h"

#include <QString>

namespace configtool {

const char kProgramName[] = "ovak-cli";

namespace {

// Most of cmdline that is read: a first argument longer than this is no
// path to the tool.
constexpr qint64 kCmdlineMax = 4096;
// A status file is about 1.5 KiB; the "Uid:" line comes early in it.
constexpr qint64 kStatusMax = 8192;

} // namespace

bool isConfigTool(const QByteArray &comm, const QByteArray &cmdline)
{
    // comm ends in a newline, so a copy is trimmed before it is compared with the program name.
    QByteArray name = comm;
    if (name.endsWith('\n'))
        name.chop(1);
    if (name == kProgramName)
        return true;
    const int end = cmdline.indexOf('\0');
    const QByteArray first = end < 0 ? cmdline : cmdline.left(end);
    const int slash = first.lastIndexOf('/');
    // Example: "/usr/bin/ovak-cli\0--x\0" gives the first argument "/usr/bin/ovak-cli", its last
    // slash is at 8, and mid(9) is "ovak-cli". With no slash, lastIndexOf is -1 and mid(0) is the
    // whole argument. An empty cmdline never matches.
    return first.mid(slash + 1) == kProgramName;
}

bool effectiveUid(const QByteArray &status, uint *uid)
{
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // Example: "Uid:\t1000\t0\t0\t0" simplifies to "1000 0 0 0". The second entry, "0", is the
        // effective uid. Only the first "Uid:" line is looked at.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        if (ids.size() < 2)
            return false;
        bool ok = false;
        const uint value = ids.at(1).toUInt(&ok, 10);
        if (!ok)
            return false;
        *uid = value;
        return true;
    }
    return false;
}

int countRunning()
{
    int count = 0;
    for (int pid : sessionpaths::listPids()) {
        const QString id = QString::number(pid);
        QByteArray comm, cmdline;
        if (!sessionpaths::readBounded(sessionpaths::procPath(id, QStringLiteral("comm")), sessionpaths::kCommMax,
                                       &comm))
            continue; // ended meanwhile
        bool cut = false;
        if (!sessionpaths::readBounded(sessionpaths::procPath(id, QStringLiteral("cmdline")), kCmdlineMax, &cmdline,
                                       &cut))
            cmdline.clear();
        // Cut with no NUL means the first argument alone filled the buffer, so its base name
        // cannot be judged. Only comm decides then.
        if (cut && !cmdline.contains('\0'))
            cmdline.clear();
        if (!isConfigTool(comm, cmdline))
            continue;
        QByteArray status;
        uint uid = 0;
        if (!sessionpaths::readBounded(sessionpaths::procPath(id, QStringLiteral("status")), kStatusMax, &status) ||
            !effectiveUid(status, &uid) || uid != 0)
            continue; // not root, or ended meanwhile
        ++count;
    }
    return count;
}

} // namespace configtool
