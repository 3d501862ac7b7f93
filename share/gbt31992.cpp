/*
 * Builds the alarm-record text and supplies the host parts of its header. Interface addresses and
 * the host name come through replaceable sources kept behind one mutex, so tests can swap them
 * while other threads read; an empty source falls back to the Qt system calls. hostField turns a
 * HostForm into host text using the loaded configuration's address and mode, and every record
 * builder ends in alarmRecord.
 */
#include "share/gbt31992.h"

#include "share/setting.h"

#include <QAbstractSocket>
#include <QHostInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkInterface>

namespace {

// Guards both sources; each reader copies the function under the lock and calls the copy after
// unlocking, so a slow source never blocks a setter.
QMutex sourceMutex;
AddressSource addressSource;   // empty: the real interface list
HostNameSource hostNameSource; // empty: the system host name

const quint32 kLoopback = 0x7f000001u; // 127.0.0.1

// The first IPv4 address other than 127.0.0.1, in list order.
bool firstUsableIPv4(QHostAddress &out)
{
    for (const QHostAddress &a : localAddresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (a.toIPv4Address() == kLoopback)
            continue;
        out = a;
        return true;
    }
    return false;
}

} // namespace

void setAddressSource(AddressSource source)
{
    QMutexLocker l(&sourceMutex);
    addressSource = std::move(source);
}

QList<QHostAddress> localAddresses()
{
    AddressSource src;
    {
        QMutexLocker l(&sourceMutex);
        src = addressSource;
    }
    return src ? src() : QNetworkInterface::allAddresses();
}

void setHostNameSource(HostNameSource source)
{
    QMutexLocker l(&sourceMutex);
    hostNameSource = std::move(source);
}

QString localHostName()
{
    HostNameSource src;
    {
        QMutexLocker l(&sourceMutex);
        src = hostNameSource;
    }
    return src ? src() : QHostInfo::localHostName();
}

QString getConfiguredLocalAddr()
{
    Setting *s = Setting::getInstance();
    // Without a loaded configuration the result is a null string, so the address form then begins
    // with "#".
    if (!s->isLoaded())
        return QString();
    return s->getLocalAddr();
}

quint32 ipToUint32(const QString &address)
{
    QHostAddress a;
    if (address.isEmpty() || !a.setAddress(address))
        return 0;
    if (a.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    return a.toIPv4Address();
}

QStringList getLocalIPv4List()
{
    QStringList out;
    for (const QHostAddress &a : localAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            out << a.toString();
    }
    return out;
}

quint32 getLocalIPv4Addr()
{
    QHostAddress a;
    return firstUsableIPv4(a) ? a.toIPv4Address() : kLoopback;
}

QString getLocalIPv4String()
{
    QHostAddress a;
    return firstUsableIPv4(a) ? a.toString() : QStringLiteral("127.0.0.1");
}

HostForm resolveHostForm(HostForm form)
{
    if (form != HostForm::ByMode)
        return form;
    Setting *s = Setting::getInstance();
    if (!s->isLoaded())
        return HostForm::Address;
    // Any mode other than NetType_I picks the name form; with nothing loaded the address form is
    // used.
    return s->getMode() != NetType_I ? HostForm::Name : HostForm::Address;
}

QString hostField(HostForm form)
{
    switch (resolveHostForm(form)) {
    case HostForm::Name:
        return localHostName();
    case HostForm::Inventory:
        return getLocalIPv4String().trimmed() + QLatin1Char('#') + localHostName();
    case HostForm::Address:
    default:
        return getConfiguredLocalAddr() + QLatin1Char('#') + localHostName();
    }
}

// Built by concatenation, never by "%n" substitution: values are copied as
// they are, whatever they contain.
QString alarmHeader(int priority, HostForm form, int category, int code, const QDateTime &when)
{
    QString h;
    h.reserve(64);
    h += QLatin1Char('<');
    h += QString::number(priority);
    h += QLatin1String("> ");
    h += when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    h += QLatin1Char(' ');
    h += hostField(form);
    h += QLatin1String(" SVR ");
    h += QString::number(category);
    h += QLatin1Char(' ');
    h += QString::number(code);
    return h;
}

QString alarmRecord(int priority, HostForm form, int category, int code, const QStringList &fields,
                    bool warning, const QDateTime &when)
{
    QString r;
    if (warning)
        r += QLatin1Char('W');
    r += alarmHeader(priority, form, category, code, when);
    // Each field gets a leading blank even when empty: fields {"a", ""} end the record with " a "
    // and a trailing blank.
    for (const QString &f : fields) {
        r += QLatin1Char(' ');
        r += f;
    }
    return r;
}

QByteArray alarmRecordBytes(int priority, HostForm form, int category, int code, const QStringList &fields,
                            bool warning, const QDateTime &when)
{
    return alarmRecord(priority, form, category, code, fields, warning, when).toLocal8Bit();
}

QString alarmRecord(const AlarmCode &kind, const QStringList &fields, const QDateTime &when)
{
    return alarmRecord(kind.priority, kind.form, kind.category, kind.code, fields, kind.warning, when);
}

QByteArray alarmRecordBytes(const AlarmCode &kind, const QStringList &fields, const QDateTime &when)
{
    return alarmRecord(kind, fields, when).toLocal8Bit();
}

QString inventoryRecord(const AlarmCode &item, const QString &payload, const QDateTime &when)
{
    return alarmRecord(item, QStringList{payload.trimmed()}, when);
}
