#include "share/netdown.h"

#include <QDir>
#include <QFile>
#include <net/if.h>
#include <net/if_arp.h>

#include "share/common.h"

namespace {
HostPath g_sysClassNet("/sys/class/net");
constexpr int kIpTimeoutSec = 10;

QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(64).trimmed();
}

// Ethernet and Wi-Fi both present the Ethernet link type to the kernel; Wi-Fi
// is told apart only by its "wireless" folder, and both are taken down.
bool isEthernetOrWifi(const QString &dir)
{
    bool ok = false;
    const uint type = readSmallFile(dir + "/type").toUInt(&ok);
    return ok && type == ARPHRD_ETHER;
}

bool isAdministrativelyUp(const QString &dir)
{
    bool ok = false;
    const uint flags = readSmallFile(dir + "/flags").toUInt(&ok, 0);
    return ok && (flags & IFF_UP);
}
}  // namespace

void setSysClassNetPath(const QString &path) { g_sysClassNet.set(path); }
QString sysClassNetPath() { return g_sysClassNet.get(); }

QStringList upEthernetInterfaces()
{
    QStringList names;
    const QString root = sysClassNetPath();
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &name : entries) {
        const QString dir = root + "/" + name;
        if (isEthernetOrWifi(dir) && isAdministrativelyUp(dir))
            names << name;
    }
    return names;
}

QList<InterfaceDownResult> takeInterfacesDown()
{
    QList<InterfaceDownResult> results;
    for (const QString &name : upEthernetInterfaces()) {
        // "dev" keeps a name that starts with "-" from being read as an option.
        const QStringList args = name.startsWith('-') ? QStringList{"link", "set", "dev", name, "down"}
                                                      : QStringList{"link", "set", name, "down"};
        const CommandResult r = runCommand("ip", args, kIpTimeoutSec, true);
        InterfaceDownResult one;
        one.name = name;
        one.command = "ip " + args.join(' ');
        one.exitCode = r.exitCode;
        results << one;
    }
    return results;
}
