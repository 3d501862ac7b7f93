#include "daemon/loopevent/entities/netinterface.h"

#include "share/gbt31992.h"

NetInterface::NetInterface(quint64 period) : LoopEvent::Entity(period)
{
}

void NetInterface::setInterfaceSource(InterfaceSource src)
{
    source = std::move(src);
}

QList<NetInterface::Iface> NetInterface::hostInterfaces()
{
    QList<Iface> result;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &ni : all) {
        Iface i;
        i.name = ni.name();
        i.valid = ni.isValid();
        i.flags = ni.flags();
        result.append(i);
    }
    return result;
}

bool NetInterface::check()
{
    const QList<Iface> list = source ? source() : hostInterfaces();
    bool reported = false;
    for (const Iface &i : list) {
        if (!i.valid)
            continue;
        const bool up = i.flags.testFlag(QNetworkInterface::IsUp) && i.flags.testFlag(QNetworkInterface::IsRunning);
        auto it = interfaceUp.constFind(i.name);
        if (it != interfaceUp.constEnd() && it.value() == up)
            continue;
        QByteArray record;
        store(makeRecord(i.name, up, record));
        interfaceUp.insert(i.name, up);
        reported = true;
    }
    return reported;
}

QByteArray &NetInterface::makeRecord(const QString &name, bool up, QByteArray &record)
{
    // The mode is read once per record: it picks the host form and, with it,
    // the codes and the body of the record.
    const HostForm form = resolveHostForm(HostForm::ByMode);
    if (form == HostForm::Name)
        record = alarmRecordBytes(4, form, 5, up ? 28 : 29, QStringList{name});
    else
        record = alarmRecordBytes(4, form, 5, up ? 27 : 26,
                                  QStringList{name, up ? QStringLiteral("up") : QStringLiteral("down")});
    return record;
}
