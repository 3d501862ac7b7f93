#pragma once
// Taking the host off the network: every Ethernet and Wi-Fi interface whose
// administrative state is up goes down with "ip link set <name> down".
//
// The state is the kernel's IFF_UP flag, not "running": an interface without
// a carrier (an unplugged cable) is up all the same and would bring the host
// back on the network when the cable returns.
#include <QList>
#include <QString>

struct InterfaceDownResult
{
    QString name;     // interface name as the kernel lists it
    QString command;  // the command line as run, for the log
    int exitCode = -1;  // exit code of ip; -1 when it could not run or timed out
};

// Runs "ip" with an argument list (never through a shell) and a time limit
// for each interface, in the order the kernel lists them (by name). A failure
// does not stop the next interface.
QList<InterfaceDownResult> takeInterfacesDown();

// Names of the interfaces takeInterfacesDown would take down, without running anything.
QStringList upEthernetInterfaces();

// Folder of the interface list, "/sys/class/net"; settable for tests.
void setSysClassNetPath(const QString &path);
QString sysClassNetPath();
