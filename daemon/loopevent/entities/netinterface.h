#pragma once
// Periodic check of network interfaces: reports every interface seen for the
// first time and every change between up and down.

#include <QList>
#include <QMap>
#include <QNetworkInterface>
#include <QString>
#include <functional>

#include "daemon/loopevent/loopevent.h"

class NetInterface : public LoopEvent::Entity
{
public:
    // One interface as the host lists it.
    struct Iface
    {
        QString name;
        bool valid = true;
        QNetworkInterface::InterfaceFlags flags;
    };
    using InterfaceSource = std::function<QList<Iface>()>;

    explicit NetInterface(quint64 period);

    bool check() override;
    QByteArray &makeRecord(const QString &name, bool up, QByteArray &record);

    // Where the interface list comes from; the host's interfaces
    // (QNetworkInterface::allInterfaces) when none is set. Set it before the
    // entity is added to a running LoopEvent.
    void setInterfaceSource(InterfaceSource source);

    // The host's interfaces, as the calling thread's network namespace sees them.
    static QList<Iface> hostInterfaces();

private:
    QMap<QString, bool> interfaceUp;
    InterfaceSource source;
};
