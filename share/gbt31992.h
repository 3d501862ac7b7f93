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

// ---- Categories and event codes ------------------------------------------

constexpr int kCategoryInventory = 3; // host configuration, sent once after start
constexpr int kCategoryStatus = 4;    // periodic measurements
constexpr int kCategoryEvent = 5;     // events and warnings

// One kind of record: its priority, category, event code, the host form its
// producer writes and whether it carries the warning marker "W". A code means
// something only together with its category; 26 and 27 of category 5 mean
// different things in the two modes.
struct AlarmCode {
    int priority;
    int category;
    int code;
    HostForm form;
    bool warning;
};

namespace AlarmCodes {
// Category 5, events and warnings.
constexpr AlarmCode TtyInput{5, kCategoryEvent, 12, HostForm::Name, false};          // one terminal input datagram
constexpr AlarmCode TtyCommand{5, kCategoryEvent, 13, HostForm::Name, false};        // command line rebuilt from echo
constexpr AlarmCode LoginFailed{5, kCategoryEvent, 14, HostForm::Name, false};
constexpr AlarmCode Login{5, kCategoryEvent, 15, HostForm::Name, false};
constexpr AlarmCode Logout{5, kCategoryEvent, 16, HostForm::Name, false};
constexpr AlarmCode UsbAdded{4, kCategoryEvent, 17, HostForm::ByMode, false};
constexpr AlarmCode UsbRemoved{5, kCategoryEvent, 18, HostForm::ByMode, false};
constexpr AlarmCode SerialPortInUse{4, kCategoryEvent, 19, HostForm::ByMode, false};
constexpr AlarmCode SerialPortFree{5, kCategoryEvent, 20, HostForm::ByMode, false};
constexpr AlarmCode CdMediumPresent{4, kCategoryEvent, 23, HostForm::ByMode, false};
constexpr AlarmCode CdNoMedium{5, kCategoryEvent, 24, HostForm::ByMode, false};
constexpr AlarmCode IpNotWhiteListed{1, kCategoryEvent, 25, HostForm::ByMode, false};
constexpr AlarmCode NetInterfaceDownI{4, kCategoryEvent, 26, HostForm::Address, false}; // platform mode
constexpr AlarmCode CdDrivePresent{4, kCategoryEvent, 26, HostForm::Name, false};       // device mode
constexpr AlarmCode NetInterfaceUpI{4, kCategoryEvent, 27, HostForm::Address, false};   // platform mode
constexpr AlarmCode PortNotAllowed{4, kCategoryEvent, 27, HostForm::Name, false};       // device mode
constexpr AlarmCode NetInterfaceUpII{4, kCategoryEvent, 28, HostForm::Name, false};     // device mode
constexpr AlarmCode NetInterfaceDownII{4, kCategoryEvent, 29, HostForm::Name, false};   // device mode
constexpr AlarmCode BoardTemperatureWarning{2, kCategoryEvent, 30, HostForm::Address, true};
constexpr AlarmCode FanWarning{2, kCategoryEvent, 31, HostForm::Address, true};
constexpr AlarmCode PowerFailure{1, kCategoryEvent, 32, HostForm::Address, true};
constexpr AlarmCode CriticalFile{4, kCategoryEvent, 34, HostForm::ByMode, false};
constexpr AlarmCode UserAccount{2, kCategoryEvent, 35, HostForm::ByMode, false};
constexpr AlarmCode UsbStorageWarning{2, kCategoryEvent, 36, HostForm::Address, true};
constexpr AlarmCode HostCommand{2, kCategoryEvent, 39, HostForm::Address, false};
// Address form for channel number 0, name form for any other: the service
// filter picks the form from its own channel number.
constexpr AlarmCode SystemService{2, kCategoryEvent, 40, HostForm::Address, false};

// Category 4, status: priority 5, address form.
constexpr AlarmCode StatusCpu{5, kCategoryStatus, 1, HostForm::Address, false};
constexpr AlarmCode StatusMemory{5, kCategoryStatus, 2, HostForm::Address, false};
constexpr AlarmCode StatusDisk{5, kCategoryStatus, 3, HostForm::Address, false};
constexpr AlarmCode StatusNetCard{5, kCategoryStatus, 4, HostForm::Address, false};
constexpr AlarmCode StatusModem{5, kCategoryStatus, 5, HostForm::Address, false};
constexpr AlarmCode StatusZombie{5, kCategoryStatus, 11, HostForm::Address, false};
constexpr AlarmCode StatusCloseWait{5, kCategoryStatus, 12, HostForm::Address, false};
constexpr AlarmCode StatusPorts{5, kCategoryStatus, 13, HostForm::Address, false};
constexpr AlarmCode StatusBoardTemperature{5, kCategoryStatus, 15, HostForm::Address, false};
constexpr AlarmCode StatusFanSpeed{5, kCategoryStatus, 16, HostForm::Address, false};
constexpr AlarmCode StatusUsb{5, kCategoryStatus, 17, HostForm::Address, false};
constexpr AlarmCode StatusCdrom{5, kCategoryStatus, 18, HostForm::Address, false};

// Category 3, inventory: priority 5, inventory form; the code is the item
// number (there is no item 9).
constexpr AlarmCode InventoryCpu{5, kCategoryInventory, 1, HostForm::Inventory, false};
constexpr AlarmCode InventoryMemory{5, kCategoryInventory, 2, HostForm::Inventory, false};
constexpr AlarmCode InventoryDiskCapacity{5, kCategoryInventory, 3, HostForm::Inventory, false};
constexpr AlarmCode InventoryNetCards{5, kCategoryInventory, 4, HostForm::Inventory, false};
constexpr AlarmCode InventoryDiskConfig{5, kCategoryInventory, 5, HostForm::Inventory, false};
constexpr AlarmCode InventoryRemovableMedia{5, kCategoryInventory, 6, HostForm::Inventory, false};
constexpr AlarmCode InventorySerialPorts{5, kCategoryInventory, 7, HostForm::Inventory, false};
constexpr AlarmCode InventoryParallelPorts{5, kCategoryInventory, 8, HostForm::Inventory, false};
constexpr AlarmCode InventoryOsVersion{5, kCategoryInventory, 10, HostForm::Inventory, false};
} // namespace AlarmCodes

// The record of one kind, with its own priority, category, code, host form
// and marker.
QString alarmRecord(const AlarmCode &kind, const QStringList &fields = QStringList(),
                    const QDateTime &when = QDateTime::currentDateTime());
QByteArray alarmRecordBytes(const AlarmCode &kind, const QStringList &fields = QStringList(),
                            const QDateTime &when = QDateTime::currentDateTime());

// An inventory record: the header of the item in the inventory form, one
// blank, and the payload with surrounding white space removed (the blank
// stays when the payload is empty).
QString inventoryRecord(const AlarmCode &item, const QString &payload,
                        const QDateTime &when = QDateTime::currentDateTime());
