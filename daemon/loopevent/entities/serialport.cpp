#include "daemon/loopevent/entities/serialport.h"

#include <QSerialPortInfo>

#include "share/gbt31992.h"
#include "share/common.h"

namespace {
// fuser walks /proc once; a run that takes this long is stuck and counts as free.
const int kFuserTimeoutSec = 15;
}

SerialPort::SerialPort(quint64 period, PortSource src, const QString &dir)
    : LoopEvent::Entity(period), source(std::move(src)), devDir(dir)
{
    const QStringList names = ports();
    for (const QString &name : names)
        portUsed.insert(name, isPortUsed(name));
}

QStringList SerialPort::availablePortNames()
{
    QStringList names;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        names.append(info.portName());
    return names;
}

QStringList SerialPort::ports()
{
    return source ? source() : availablePortNames();
}

bool SerialPort::isPortUsed(const QString &name)
{
    if (name.isEmpty())
        return false;
    // The port name goes to fuser as an argument of its own, never through a
    // shell. fuser prints the holders' pids on standard output and nothing
    // when the file is free; its other chatter goes to standard error.
    const CommandResult r = runCommand(QStringLiteral("fuser"), QStringList{devDir + name}, kFuserTimeoutSec, true);
    return !r.stdOut.isEmpty();
}

QByteArray SerialPort::makeRecord(const QString &name, bool used)
{
    if (used)
        return alarmRecordBytes(4, HostForm::ByMode, 5, 19, QStringList{QStringLiteral("1"), name});
    return alarmRecordBytes(5, HostForm::ByMode, 5, 20, QStringList{QStringLiteral("0"), name});
}

bool SerialPort::check()
{
    const QStringList names = ports();
    if (names.isEmpty())
        return false;
    bool reported = false;
    for (const QString &name : names) {
        const bool used = isPortUsed(name);
        auto it = portUsed.constFind(name);
        if (it != portUsed.constEnd() && it.value() == used)
            continue;
        store(makeRecord(name, used));
        portUsed.insert(name, used);
        reported = true;
    }
    return reported;
}
