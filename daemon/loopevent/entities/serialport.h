#pragma once
// Periodic check of serial ports: reports a port taken into use or released,
// as far as "fuser" can tell whether some process holds its device file.

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

#include "daemon/loopevent/loopevent.h"

class SerialPort : public LoopEvent::Entity
{
public:
    // Lists the names of the available serial ports (ttyS0, ttyUSB0 ...).
    using PortSource = std::function<QStringList()>;

    // Samples every listed port without reporting it. Without a source the
    // platform's list of serial ports is used; devDir is where the device
    // files live ("/dev/").
    explicit SerialPort(quint64 period, PortSource source = PortSource(),
                        const QString &devDir = QStringLiteral("/dev/"));

    bool isPortUsed(const QString &name);
    bool check() override;

    static QStringList availablePortNames();

private:
    QByteArray makeRecord(const QString &name, bool used);
    QStringList ports();

    QMap<QString, bool> portUsed;
    PortSource source;
    QString devDir;
};
