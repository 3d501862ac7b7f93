#pragma once
// Host addresses for record headers, and the one builder of the alarm-record
// text that every producer uses:
//
//   [W]<prio> yyyy-MM-dd hh:mm:ss HOST SVR category code[ field]...
//
// HOST is "local_addr#hostname" (address form), "hostname" (name form) or
// "first-IPv4#hostname" (inventory form). The record is filled in one pass,
// so text inside a value (a field holding "%1", a host name with "%2") is
// copied as it is and never substituted again.
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// The "local_addr" configuration value, read afresh; a null string when no
// configuration is loaded or the key is missing.
QString getConfiguredLocalAddr();
// Dotted IPv4 text to a number (first octet in the most significant byte);
// 0 for anything that is not an IPv4 address.
quint32 ipToUint32(const QString &address);
// Every IPv4 address of the host as dotted text, 127.0.0.1 included, in the
// order of the interface address list.
QStringList getLocalIPv4List();
// First IPv4 address other than 127.0.0.1, as a number / as text;
// 127.0.0.1 when there is none.
quint32 getLocalIPv4Addr();
QString getLocalIPv4String();

// Where the interface addresses come from. Production: QNetworkInterface::
// allAddresses. Tests install their own list; an empty function restores the
// default.
using AddressSource = std::function<QList<QHostAddress>()>;
void setAddressSource(AddressSource source);
QList<QHostAddress> localAddresses();

// Where the host name comes from (QHostInfo::localHostName by default).
using HostNameSource = std::function<QString()>;
void setHostNameSource(HostNameSource source);
QString localHostName();

enum class HostForm {
    Address,   // getConfiguredLocalAddr() + "#" + host name
    Name,      // host name alone
    Inventory, // getLocalIPv4String().trimmed() + "#" + host name
    ByMode,    // Name under NetType_II, Address otherwise (and when nothing is loaded); read per record
};

// Resolves HostForm::ByMode against the current "mode"; other forms unchanged.
HostForm resolveHostForm(HostForm form);
// The host field in the given form.
QString hostField(HostForm form);

// "<prio> time host SVR category code" (no marker, no fields).
QString alarmHeader(int priority, HostForm form, int category, int code,
                    const QDateTime &when = QDateTime::currentDateTime());

// Marker "W" when warning is true, then the header, then every field after
// one blank (an empty field still gets its blank).
QString alarmRecord(int priority, HostForm form, int category, int code,
                    const QStringList &fields = QStringList(), bool warning = false,
                    const QDateTime &when = QDateTime::currentDateTime());

// The same record in the local 8-bit encoding, ready for a record queue.
QByteArray alarmRecordBytes(int priority, HostForm form, int category, int code,
                            const QStringList &fields = QStringList(), bool warning = false,
                            const QDateTime &when = QDateTime::currentDateTime());
