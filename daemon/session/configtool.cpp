#include "daemon/session/configtool.h"

#include "daemon/session/sessionpaths.h"

#include <QString>

namespace configtool {

const char kProgramName[] = "ovak-cli";

namespace {

// Most of cmdline that is read: a first argument longer than this is no
// path to the tool.
constexpr qint64 kCmdlineMax = 4096;

} // namespace

bool isConfigTool(const QByteArray &comm, const QByteArray &cmdline)
{
    QByteArray name = comm;
    if (name.endsWith('\n'))
        name.chop(1);
    if (name == kProgramName)
        return true;
    const int end = cmdline.indexOf('\0');
    const QByteArray first = end < 0 ? cmdline : cmdline.left(end);
    const int slash = first.lastIndexOf('/');
    return first.mid(slash + 1) == kProgramName;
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
        if (cut && !cmdline.contains('\0'))
            cmdline.clear();
        if (isConfigTool(comm, cmdline))
            ++count;
    }
    return count;
}

} // namespace configtool
