/*
 * Builds the host inventory records. Each getter runs fixed shell pipelines, or lsblk directly, or
 * asks Qt for the serial ports, then wraps the trimmed output in an alarmRecord header carrying
 * its item code. The single instance is created lazily under double-checked locking. No state is
 * kept between calls, so every call measures afresh.
 */
#include "daemon/collect/sysinfo.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QStringList>

#include "share/common.h"
#include "share/gbt31992.h"
#include "share/hostinfo.h"

// Published with a release store and read with an acquire load, so a thread that sees the pointer
// also sees the constructed object.
std::atomic<SysInfo *> SysInfo::instance{nullptr};
// Serialises only the first creation; later calls return before taking it.
QMutex SysInfo::instanceMutex;

namespace {

// The record of one item: its header, taken now (after the commands have
// run), one blank and the payload exactly as gathered.
QString record(const AlarmCode &item, const QString &payload)
{
    // The header's time is taken here, after the commands have run.
    return alarmRecord(item, QStringList{payload});
}

// Trimming keeps the tool's trailing newline out of the payload.
QString shell(const char *command)
{
    return getTerminalOutput(QString::fromUtf8(command)).trimmed();
}

// LANG is forced so that the labels "CPU(s):", "L2" and "MHz:" match. A line whose third field is
// "MHz:" sets m to its fourth field divided by 1000, so 2400.000 becomes 2.4. A label that never
// matches leaves its 0.
const char kCpuCommand[] =
    "export LANG=en_US.UTF-8; lscpu | awk 'BEGIN {c = 0; l = 0; m = 0; } $1==\"CPU(s):\" {c=$2} "
    "$1==\"L2\" {l = $3} $3==\"MHz:\" {m = $4/1000} END {print(c, m, l)}'";
const char kMemCommand[] = "free -g | grep Mem | awk -F \":\" '{print $2}' | awk '{print $1}'";
const char kSwapCommand[] = "free -g | grep Swap | awk -F \":\" '{print $2}' | awk '{print $1}'";
// Counts lines whose third column, RM, is 0. The heading's "RM" compares as text and counts in
// neither command.
const char kFixedDisksCommand[] = "lsblk -d | awk 'BEGIN{n = 0} {if($3==0) n += 1} END{print n}'";
const char kRemovableDisksCommand[] = "lsblk -d | awk 'BEGIN{n = 0} {if($3==1) n += 1} END{print n}'";
// Prints ls's exit status, which is "0" only when at least one /dev/parport* exists.
const char kParallelProbe[] = "ls -l /dev/parport* > /dev/null 2>&1;echo $?";
const char kParallelCount[] = "ls -l /dev/parport* | wc -l";
// Takes the text between the double quotes of VERSION_ID. An unquoted value gives an empty field.
const char kOsVersionCommand[] = "cat /etc/os-release | grep VERSION_ID | awk -F'\"' '{print $2}'";
// Keeps the kernel release up to its first '-', so "5.10.0-8-amd64" gives "5.10.0".
const char kKernelCommand[] = "uname -r | awk -F\"-\" '{print $1}'";

} // namespace

SysInfo::SysInfo() = default;
SysInfo::~SysInfo() = default;

// Under the lock a relaxed load is enough, because the mutex orders it against the store of a
// previous creator.
SysInfo *SysInfo::getInstance()
{
    SysInfo *p = instance.load(std::memory_order_acquire);
    if (p)
        return p;
    QMutexLocker lock(&instanceMutex);
    p = instance.load(std::memory_order_relaxed);
    if (!p) {
        p = new SysInfo();
        instance.store(p, std::memory_order_release);
    }
    return p;
}

QString SysInfo::getCpuInfo()
{
    return record(AlarmCodes::InventoryCpu, shell(kCpuCommand));
}

QString SysInfo::getMemInfo()
{
    const QString memory = shell(kMemCommand);
    const QString swap = shell(kSwapCommand);
    return record(AlarmCodes::InventoryMemory, memory + QLatin1Char(' ') + swap);
}

QString SysInfo::fixedDiskGiB(const QString &output)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    bool anyLine = false;
    quint64 bytes = 0;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QStringList f = line.split(blanks, Qt::SkipEmptyParts);
        if (f.isEmpty())
            continue;
        // Any non-blank line, the heading included, makes the result a number: heading-only output
        // gives "0", not empty.
        anyLine = true;
        if (f.size() < 4)
            continue;
        // The removable column compares as a number (the heading "RM" does
        // not); a size that is no number counts as 0.
        bool numeric = false;
        // With lsblk -db the fields are NAME, MAJ:MIN, RM, SIZE, so index 2 is RM and index 3 is
        // SIZE in bytes.
        const double removable = f.at(2).toDouble(&numeric);
        if (!numeric || removable != 0)
            continue;
        bool ok = false;
        const quint64 size = f.at(3).toULongLong(&ok);
        if (ok)
            bytes += size;
    }
    if (!anyLine)
        return QString();
    // Integer division floors. For example, 512110190592 bytes gives 476, since 477 GiB would be
    // 512174850048.
    return QString::number(bytes / (quint64(1) << 30));
}

QString SysInfo::getDiskCapInfo()
{
    // Summed here: a shell pipeline of awk and bc loses sums past awk's
    // integer print range (mawk prints 2.74878e+11, which bc refuses).
    int exitCode = -1;
    const QString output =
        runProgram(QStringLiteral("lsblk"), {QStringLiteral("-db")}, kToolTimeoutSec, &exitCode);
    // Any exit code other than 0 still yields a record, with an empty payload.
    const QString payload = exitCode == 0 ? fixedDiskGiB(output) : QString();
    return record(AlarmCodes::InventoryDiskCapacity, payload);
}

QString SysInfo::getNetworkCardInfo()
{
    return record(AlarmCodes::InventoryNetCards, getInfoOfNetworkCard());
}

QString SysInfo::getDiskConfigInfo()
{
    const QString fixed = shell(kFixedDisksCommand);
    const QString removable = shell(kRemovableDisksCommand);
    return record(AlarmCodes::InventoryDiskConfig, fixed + QLatin1Char(' ') + removable);
}

QString SysInfo::getRemovableMediaInfo()
{
    return record(AlarmCodes::InventoryRemovableMedia, getInfoOfRemovableMedia());
}

QString SysInfo::getNumberOfSerialPorts()
{
    return record(AlarmCodes::InventorySerialPorts, QString::number(QSerialPortInfo::availablePorts().size()));
}

QString SysInfo::getNumberOfParallelPorts()
{
    int count = 0;
    if (shell(kParallelProbe) == QLatin1String("0")) {
        // A count that is not a decimal number is reported as 0.
        bool ok = false;
        count = shell(kParallelCount).toInt(&ok, 10);
        if (!ok)
            count = 0;
    }
    return record(AlarmCodes::InventoryParallelPorts, QString::number(count));
}

QString SysInfo::getOSVersionInfo()
{
    const QString type = getTypeOfOs();
    const QString version = shell(kOsVersionCommand);
    const QString kernel = shell(kKernelCommand);
    // Fields are joined by single blanks even when one is empty, so each keeps its position.
    return record(AlarmCodes::InventoryOsVersion, type + QLatin1Char(' ') + version + QLatin1Char(' ') + kernel);
}
