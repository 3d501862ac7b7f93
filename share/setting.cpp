/*
 * Keeps the program's configuration in an INI file, either plain or SM4-encrypted, behind one
 * `Setting` object per process. `reload` must run first: until it creates the `QSettings` object,
 * every read returns its default and every write returns false. In plain mode `QSettings` works on
 * the file itself. Before each read or write, `stat` decides whether the file must be examined
 * again, and a file that is missing, unreadable or not INI text never reaches `QSettings`. In
 * encrypted mode `QSettings` works on a decrypted plain copy, and each change is encrypted back
 * into the configuration file. Every public method takes `lock`. The typed readers parse values by
 * fixed rules and log each bad value once.
 */
#include "share/setting.h"

#include "share/log.h"
#include "share/smcrypto.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutexLocker>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "%1_%2/%3_%4": kind, channel, group, item.
QString composeKey(const char *kind, const char *channel, const char *group, const char *item)
{
    // Because `QSettings` treats "/" as a group separator, the key lands in an INI section. For
    // example, `composeKey("mode", "ii", "comm", "comm0_ip")` gives "mode_ii/comm_comm0_ip", which
    // is key `comm_comm0_ip` in section `[mode_ii]`.
    return QStringLiteral("%1_%2/%3_%4")
        .arg(QLatin1String(kind), QLatin1String(channel), QLatin1String(group), QLatin1String(item));
}

} // namespace

// Key constants, built once before anything reads the configuration.
const QString MODE = QStringLiteral("mode");
// These constants are initialized in declaration order before any function of this file runs, so
// the key table below can take their addresses safely.
const QString WORKING = QStringLiteral("WORKING");
const QString CHECK_CERT = QStringLiteral("check_cert");
const QString CHECK_TIMESTAMP = QStringLiteral("check_timestamp");
const QString TIME_ZONE = QStringLiteral("time_zone");
const QString LOCAL_ADDR = QStringLiteral("local_addr");
const QString CHECK_BASELINE_SCRIPT = QStringLiteral("check_baseline_script");
// Keys for each kind, channel and group come from `composeKey`. Renaming a part here moves the key
// to another INI section, and values already stored under the old name are no longer read.
const QString MODE_II_COMM_DUAL_NET_MODE = composeKey("mode", "ii", "comm", "dual_net_mode");
const QString MODE_II_COMM_COMM0_IP = composeKey("mode", "ii", "comm", "comm0_ip");
const QString MODE_II_COMM_COMM0_PORT = composeKey("mode", "ii", "comm", "comm0_port");
const QString MODE_II_COMM_COMM1_IP = composeKey("mode", "ii", "comm", "comm1_ip");
const QString MODE_II_COMM_COMM1_PORT = composeKey("mode", "ii", "comm", "comm1_port");
const QString EVENT_II_MANAGEVENT_LOGIN_EVENT = composeKey("event", "ii", "managevent", "login_event");
const QString EVENT_II_MANAGEVENT_LOGOUT_EVENT = composeKey("event", "ii", "managevent", "logout_event");
const QString EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT = composeKey("event", "ii", "managevent", "login_fail_event");
const QString EVENT_II_MANAGEVENT_TTY_ECHO_EVENT = composeKey("event", "ii", "managevent", "tty_echo_event");
const QString CONFIG_II_MANAGEVENT_TTY_ECHO_LEN = composeKey("config", "ii", "managevent", "tty_echo_len");
const QString EVENT_II_SECEVENT_USB_EVENT = composeKey("event", "ii", "secevent", "usb_event");
const QString EVENT_II_SECEVENT_SERIALPORT_EVENT = composeKey("event", "ii", "secevent", "serialport_event");
const QString EVENT_II_SECEVENT_PARALLELPORT_EVENT = composeKey("event", "ii", "secevent", "parallelport_event");
const QString EVENT_II_SECEVENT_CD_EVENT = composeKey("event", "ii", "secevent", "cd_event");
const QString EVENT_II_SECEVENT_HAS_CD_EVENT = composeKey("event", "ii", "secevent", "has_cd_event");
const QString CONFIG_II_SECEVENT_CD_CHECK_PERIOD = composeKey("config", "ii", "secevent", "cd_check_period");
const QString EVENT_II_SECEVENT_NET_INTERFACE_EVENT = composeKey("event", "ii", "secevent", "net_interface_event");
const QString EVENT_II_SECEVENT_USER_EVENT = composeKey("event", "ii", "secevent", "user_event");
const QString EVENT_II_SECEVENT_IP_WHITE_LIST_EVENT = composeKey("event", "ii", "secevent", "ip_white_list_event");
const QString CONFIG_II_SECEVENT_IP_WHITE_LIST_CUTOFF = composeKey("config", "ii", "secevent", "ip_white_list_cutoff");
const QString CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG = composeKey("config", "ii", "secevent", "ip_white_list_config");
const QString EVENT_II_SECEVENT_CRITICAL_FILE_EVENT = composeKey("event", "ii", "secevent", "critical_file_event");
const QString CONFIG_II_SECEVENT_CRITICAL_FILE_LIST = composeKey("config", "ii", "secevent", "critical_file_list");
const QString EVENT_II_SECEVENT_OPEN_DISALLOW_PORT_EVENT = composeKey("event", "ii", "secevent", "open_disallow_port_event");
const QString CONFIG_II_SECEVENT_OPEN_DISALLOW_PORT_CONFIG = composeKey("config", "ii", "secevent", "open_disallow_port_config");
const QString EVENT_II_WARNING_HOST_SYSTEM_COMMAND_EVENT = composeKey("event", "ii", "warning", "host_system_command_event");
const QString EVENT_II_WARNING_HOST_SYSTEM_SERVICE_EVENT = composeKey("event", "ii", "warning", "host_system_service_event");
const QString CONFIG_II_WARNING_HOST_SYSTEM_COMMAND_LIST = composeKey("config", "ii", "warning", "host_system_command_list");
const QString CONFIG_II_WARNING_HOST_SYSTEM_SERVICE_LIST = composeKey("config", "ii", "warning", "host_system_service_list");
const QString CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD = composeKey("config", "ii", "argConfig", "open_disallow_port_check_period");
const QString MODE_I_COMM_BROKER = composeKey("mode", "i", "comm", "broker");
const QString MODE_I_COMM_PLATFORM_OPER_TOPIC = composeKey("mode", "i", "comm", "platform_oper_topic");
const QString MODE_I_COMM_PLATFORM_MONITOR_TOPIC = composeKey("mode", "i", "comm", "platform_monitor_topic");
const QString MODE_I_COMM_PLATFORM_WARNING_TOPIC = composeKey("mode", "i", "comm", "platform_warning_topic");
const QString MODE_I_COMM_PLATFORM_BASE_TOPIC = composeKey("mode", "i", "comm", "platform_base_topic");
const QString MODE_I_COMM_SYSTEM_OPER_TOPIC = composeKey("mode", "i", "comm", "system_oper_topic");
const QString MODE_I_COMM_SYSTEM_BASE_TOPIC = composeKey("mode", "i", "comm", "system_base_topic");
const QString EVENT_I_LOGIN_SSH_LOGIN_EVENT = composeKey("event", "i", "login", "ssh_login_event");
const QString EVENT_I_LOGIN_X11_LOGIN_EVENT = composeKey("event", "i", "login", "x11_login_event");
const QString EVENT_I_LOGIN_LOCAL_LOGIN_EVENT = composeKey("event", "i", "login", "local_login_event");
const QString EVENT_I_LOGIN_TTY_ECHO_EVENT = composeKey("event", "i", "login", "tty_echo_event");
const QString CONFIG_I_LOGIN_TTY_ECHO_LEN = composeKey("config", "i", "login", "tty_echo_len");
const QString EVENT_I_LOGIN_LINK_ACTIVITY_EVENT = composeKey("event", "i", "login", "link_activity_event");
const QString CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD = composeKey("config", "i", "login", "link_activity_period");
const QString EVENT_I_CONFIG_CPU_EVENT = composeKey("event", "i", "config", "cpu_event");
const QString EVENT_I_CONFIG_DISK_CAPACITY_EVENT = composeKey("event", "i", "config", "disk_capacity_event");
const QString EVENT_I_CONFIG_DISK_CFG_EVENT = composeKey("event", "i", "config", "disk_cfg_event");
const QString EVENT_I_CONFIG_MEMORY_EVENT = composeKey("event", "i", "config", "memory_event");
const QString EVENT_I_CONFIG_SERIAL_COUNT_EVENT = composeKey("event", "i", "config", "serial_count_event");
const QString EVENT_I_CONFIG_NETCARD_CFG_EVENT = composeKey("event", "i", "config", "netcard_cfg_event");
const QString EVENT_I_CONFIG_REMOVABLE_MEDIA_CNT_EVENT = composeKey("event", "i", "config", "removable_media_cnt_event");
const QString EVENT_I_CONFIG_OS_VERSION_EVENT = composeKey("event", "i", "config", "os_version_event");
const QString CONFIG_I_STATUS_CHECK_PERIOD = composeKey("config", "i", "status", "check_period");
const QString EVENT_I_STATUS_CPU_USAGE_EVENT = composeKey("event", "i", "status", "cpu_usage_event");
const QString EVENT_I_STATUS_DISK_USAGE_EVENT = composeKey("event", "i", "status", "disk_usage_event");
const QString EVENT_I_STATUS_MODEM_USAGE_EVENT = composeKey("event", "i", "status", "modem_usage_event");
const QString EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT = composeKey("event", "i", "status", "board_temperature_event");
const QString EVENT_I_STATUS_MEMORY_USAGE_EVENT = composeKey("event", "i", "status", "memory_usage_event");
const QString EVENT_I_STATUS_NETCARD_USAGE_EVENT = composeKey("event", "i", "status", "netcard_usage_event");
const QString EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT = composeKey("event", "i", "status", "zombie_proc_cnt_event");
const QString EVENT_I_STATUS_USB_USAGE_EVENT = composeKey("event", "i", "status", "usb_usage_event");
const QString EVENT_I_STATUS_CDROM_USAGE_EVENT = composeKey("event", "i", "status", "cdrom_usage_event");
const QString EVENT_I_STATUS_FAN_SPEED_EVENT = composeKey("event", "i", "status", "fan_speed_event");
const QString EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT = composeKey("event", "i", "status", "tcp_close_wait_event");
const QString EVENT_I_STATUS_NETWORK_PORT_EVENT = composeKey("event", "i", "status", "network_port_event");
const QString EVENT_I_WARNING_USB_EVENT = composeKey("event", "i", "warning", "usb_event");
const QString EVENT_I_WARNING_SERIALPORT_EVENT = composeKey("event", "i", "warning", "serialport_event");
const QString EVENT_I_WARNING_CD_EVENT = composeKey("event", "i", "warning", "cd_event");
const QString EVENT_I_WARNING_POWER_FAULT_EVENT = composeKey("event", "i", "warning", "power_fault_event");
const QString EVENT_I_WARNING_USER_EVENT = composeKey("event", "i", "warning", "user_event");
const QString EVENT_I_WARNING_NET_INTERFACE_EVENT = composeKey("event", "i", "warning", "net_interface_event");
const QString EVENT_I_WARNING_FAN_FAULT_EVENT = composeKey("event", "i", "warning", "fan_fault_event");
const QString CONFIG_I_WARNING_FAN_SPEED_THRESHOLD = composeKey("config", "i", "warning", "fan_speed_threshold");
const QString EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT = composeKey("event", "i", "warning", "board_temperature_event");
const QString CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD = composeKey("config", "i", "warning", "board_temperature_threshold");
const QString EVENT_I_WARNING_IP_WHITE_LIST_EVENT = composeKey("event", "i", "warning", "ip_white_list_event");
const QString CONFIG_I_WARNING_IP_WHITE_LIST_CONFIG = composeKey("config", "i", "warning", "ip_white_list_config");
const QString CONFIG_I_WARNING_IP_WHITE_LIST_CUTOFF = composeKey("config", "i", "warning", "ip_white_list_cutoff");
const QString EVENT_I_WARNING_CRITICAL_FILE_EVENT = composeKey("event", "i", "warning", "critical_file_event");
const QString EVENT_I_WARNING_HOST_SYSTEM_COMMAND_EVENT = composeKey("event", "i", "warning", "host_system_command_event");
const QString EVENT_I_WARNING_HOST_SYSTEM_SERVICE_EVENT = composeKey("event", "i", "warning", "host_system_service_event");
const QString CONFIG_I_WARNING_CRITICAL_FILE_LIST = composeKey("config", "i", "warning", "critical_file_list");
const QString CONFIG_I_WARNING_HOST_SYSTEM_COMMAND_LIST = composeKey("config", "i", "warning", "host_system_command_list");
const QString CONFIG_I_WARNING_HOST_SYSTEM_SERVICE_LIST = composeKey("config", "i", "warning", "host_system_service_list");

// Instance guard and default paths come right after the keys.
std::atomic<Setting *> Setting::instance{nullptr};
// Serializes creation and deletion of the single instance. The atomic pointer above is also read
// without this mutex, as the fast path of `getInstance`.
QMutex Setting::instanceMutex;

namespace {

// A relative path, resolved against the process's current working directory. The defaults are
// therefore "../OvakCfg.ini" and "../OvakCfg.bin" seen from wherever the program was started.
const QString kCfgDir = QStringLiteral("..");
const QString kDefaultCfgFile = QStringLiteral("%1/%2").arg(kCfgDir, QStringLiteral("OvakCfg.ini"));
const QString kDefaultBinFile = QStringLiteral("%1/%2").arg(kCfgDir, QStringLiteral("OvakCfg.bin"));

// Accepts any decimal integer after trimming and does no range check: " 1 " gives `NetType(1)` and
// "7" gives `NetType(7)`. Text that is not a number, such as "abc", gives `NetType_I` and sets
// `*ok` false.
NetType netTypeFromText(const QString &text, bool *ok)
{
    bool good = false;
    const int v = text.trimmed().toInt(&good);
    if (ok)
        *ok = good;
    return good ? NetType(v) : NetType_I;
}

// Lets QVariant::value<NetType>() work on what the INI file yields (text)
// and on numbers stored in this process.
void registerNetType()
{
    // A function-local static is initialized once, and that initialization is thread-safe. The two
    // constructors and the namespace-scope call below can therefore all call this function, and
    // the converters are registered only once. The `uint` and 64-bit converters first cast to
    // `qint32`, so large values wrap rather than fail.
    static const bool done = [] {
        qRegisterMetaType<NetType>("NetType");
        QMetaType::registerConverter<QString, NetType>([](const QString &s) { return netTypeFromText(s, nullptr); });
        QMetaType::registerConverter<int, NetType>([](int v) { return NetType(v); });
        QMetaType::registerConverter<uint, NetType>([](uint v) { return NetType(qint32(v)); });
        QMetaType::registerConverter<qlonglong, NetType>([](qlonglong v) { return NetType(qint32(v)); });
        QMetaType::registerConverter<qulonglong, NetType>([](qulonglong v) { return NetType(qint32(v)); });
        QMetaType::registerConverter<NetType, int>([](NetType v) { return int(v); });
        return true;
    }();
    (void)done;
}
// Runs the registration during static initialization of this file, so conversions to `NetType`
// work even before a `Setting` object exists.
const bool netTypeRegistered = (registerNetType(), true);

// Pairs the address of one key constant above with the type its value is parsed as.
struct KeyInfo {
    const QString *key;
    Setting::KeyType type;
};

// The one list of known keys: `allKeys` and `keyTypes` are both built from it. A new key needs a
// constant and an entry here. A key left out of this table reads as `String` in `keyType`, so the
// `Bool` normalization of `getWhich` would not apply to it.
const QVector<KeyInfo> &keyInfos()
{
    static const QVector<KeyInfo> table = {
        {&MODE, Setting::Mode},
        {&WORKING, Setting::Bool},
        {&CHECK_CERT, Setting::Bool},
        {&CHECK_TIMESTAMP, Setting::Bool},
        {&TIME_ZONE, Setting::String},
        {&LOCAL_ADDR, Setting::String},
        {&CHECK_BASELINE_SCRIPT, Setting::String},
        {&MODE_II_COMM_DUAL_NET_MODE, Setting::Bool},
        {&MODE_II_COMM_COMM0_IP, Setting::String},
        {&MODE_II_COMM_COMM0_PORT, Setting::UInt16},
        {&MODE_II_COMM_COMM1_IP, Setting::String},
        {&MODE_II_COMM_COMM1_PORT, Setting::UInt16},
        {&EVENT_II_MANAGEVENT_LOGIN_EVENT, Setting::Bool},
        {&EVENT_II_MANAGEVENT_LOGOUT_EVENT, Setting::Bool},
        {&EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT, Setting::Bool},
        {&EVENT_II_MANAGEVENT_TTY_ECHO_EVENT, Setting::Bool},
        {&CONFIG_II_MANAGEVENT_TTY_ECHO_LEN, Setting::UInt64},
        {&EVENT_II_SECEVENT_USB_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_SERIALPORT_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_PARALLELPORT_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_CD_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_HAS_CD_EVENT, Setting::Bool},
        {&CONFIG_II_SECEVENT_CD_CHECK_PERIOD, Setting::UInt64},
        {&EVENT_II_SECEVENT_NET_INTERFACE_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_USER_EVENT, Setting::Bool},
        {&EVENT_II_SECEVENT_IP_WHITE_LIST_EVENT, Setting::Bool},
        {&CONFIG_II_SECEVENT_IP_WHITE_LIST_CUTOFF, Setting::Bool},
        {&CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG, Setting::String},
        {&EVENT_II_SECEVENT_CRITICAL_FILE_EVENT, Setting::Bool},
        {&CONFIG_II_SECEVENT_CRITICAL_FILE_LIST, Setting::String},
        {&EVENT_II_SECEVENT_OPEN_DISALLOW_PORT_EVENT, Setting::Bool},
        {&CONFIG_II_SECEVENT_OPEN_DISALLOW_PORT_CONFIG, Setting::String},
        {&EVENT_II_WARNING_HOST_SYSTEM_COMMAND_EVENT, Setting::Bool},
        {&EVENT_II_WARNING_HOST_SYSTEM_SERVICE_EVENT, Setting::Bool},
        {&CONFIG_II_WARNING_HOST_SYSTEM_COMMAND_LIST, Setting::String},
        {&CONFIG_II_WARNING_HOST_SYSTEM_SERVICE_LIST, Setting::String},
        {&CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD, Setting::UInt64},
        {&MODE_I_COMM_BROKER, Setting::String},
        {&MODE_I_COMM_PLATFORM_OPER_TOPIC, Setting::String},
        {&MODE_I_COMM_PLATFORM_MONITOR_TOPIC, Setting::String},
        {&MODE_I_COMM_PLATFORM_WARNING_TOPIC, Setting::String},
        {&MODE_I_COMM_PLATFORM_BASE_TOPIC, Setting::String},
        {&MODE_I_COMM_SYSTEM_OPER_TOPIC, Setting::String},
        {&MODE_I_COMM_SYSTEM_BASE_TOPIC, Setting::String},
        {&EVENT_I_LOGIN_SSH_LOGIN_EVENT, Setting::Bool},
        {&EVENT_I_LOGIN_X11_LOGIN_EVENT, Setting::Bool},
        {&EVENT_I_LOGIN_LOCAL_LOGIN_EVENT, Setting::Bool},
        {&EVENT_I_LOGIN_TTY_ECHO_EVENT, Setting::Bool},
        {&CONFIG_I_LOGIN_TTY_ECHO_LEN, Setting::UInt64},
        {&EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, Setting::Bool},
        {&CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD, Setting::UInt64},
        {&EVENT_I_CONFIG_CPU_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_DISK_CAPACITY_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_DISK_CFG_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_MEMORY_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_SERIAL_COUNT_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_NETCARD_CFG_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_REMOVABLE_MEDIA_CNT_EVENT, Setting::Bool},
        {&EVENT_I_CONFIG_OS_VERSION_EVENT, Setting::Bool},
        {&CONFIG_I_STATUS_CHECK_PERIOD, Setting::UInt64},
        {&EVENT_I_STATUS_CPU_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_DISK_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_MODEM_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_MEMORY_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_NETCARD_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_USB_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_CDROM_USAGE_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_FAN_SPEED_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT, Setting::Bool},
        {&EVENT_I_STATUS_NETWORK_PORT_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_USB_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_SERIALPORT_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_CD_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_POWER_FAULT_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_USER_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_NET_INTERFACE_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_FAN_FAULT_EVENT, Setting::Bool},
        {&CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, Setting::UInt64},
        {&EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, Setting::Bool},
        {&CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, Setting::Double},
        {&EVENT_I_WARNING_IP_WHITE_LIST_EVENT, Setting::Bool},
        {&CONFIG_I_WARNING_IP_WHITE_LIST_CONFIG, Setting::String},
        {&CONFIG_I_WARNING_IP_WHITE_LIST_CUTOFF, Setting::Bool},
        {&EVENT_I_WARNING_CRITICAL_FILE_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_HOST_SYSTEM_COMMAND_EVENT, Setting::Bool},
        {&EVENT_I_WARNING_HOST_SYSTEM_SERVICE_EVENT, Setting::Bool},
        {&CONFIG_I_WARNING_CRITICAL_FILE_LIST, Setting::String},
        {&CONFIG_I_WARNING_HOST_SYSTEM_COMMAND_LIST, Setting::String},
        {&CONFIG_I_WARNING_HOST_SYSTEM_SERVICE_LIST, Setting::String},
    };
    return table;
}

// Built once on first use. If a key appeared twice in the table, `insert` would keep the last type
// given for it.
const QHash<QString, Setting::KeyType> &keyTypes()
{
    static const QHash<QString, Setting::KeyType> map = [] {
        QHash<QString, Setting::KeyType> m;
        for (const KeyInfo &k : keyInfos())
            m.insert(*k.key, k.type);
        return m;
    }();
    return map;
}

// A value that QSettings split at unquoted commas comes back as a list:
// join it so the text reads whole.
QVariant joinList(const QVariant &v)
{
    // For example, an unquoted "a,b" in the file is read back as the list ["a","b"]. This step
    // makes it "a,b" again before parsing or returning it.
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v;
}

enum class Parsed { Ok, Empty, Bad };

// Switch rule: true/1/yes/on read true, false/0/no/off and "" read false
// (any case); everything else is unreadable and reads false.
Parsed parseSwitch(const QVariant &raw, bool &out)
{
    // `out` is reset first, so every path that is not `Ok` leaves false. `Empty` is kept apart
    // from `Bad` so that a missing or blank value reads as false without a log line, while "maybe"
    // is logged.
    out = false;
    if (!raw.isValid() || raw.isNull())
        return Parsed::Empty;
    const QVariant v = joinList(raw);
    switch (v.userType()) {
    case QMetaType::Bool:
        out = v.toBool();
        return Parsed::Ok;
    // Numeric types come only from values set in this process, because the INI file yields text.
    // Only 0 and 1 count as switches; 2 is `Bad`.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        const qlonglong n = v.toLongLong();
        if (n == 0 || n == 1) {
            out = n == 1;
            return Parsed::Ok;
        }
        return Parsed::Bad;
    }
    default:
        break;
    }
    if (!v.canConvert<QString>())
        return Parsed::Bad;
    const QString s = v.toString().trimmed().toLower();
    if (s.isEmpty())
        return Parsed::Empty;
    if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") || s == QLatin1String("on")) {
        out = true;
        return Parsed::Ok;
    }
    if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no") || s == QLatin1String("off"))
        return Parsed::Ok;
    return Parsed::Bad;
}

// `out` is reset to 0 first. A negative signed number is `Bad`. A `double` falls through to the
// text path, so 3.0 (text "3") reads as 3 and 3.5 is `Bad`.
Parsed parseUnsigned(const QVariant &raw, quint64 &out)
{
    out = 0;
    if (!raw.isValid() || raw.isNull())
        return Parsed::Empty;
    const QVariant v = joinList(raw);
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (v.toLongLong() < 0)
            return Parsed::Bad;
        out = quint64(v.toLongLong());
        return Parsed::Ok;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        out = v.toULongLong();
        return Parsed::Ok;
    default:
        break;
    }
    if (!v.canConvert<QString>())
        return Parsed::Bad;
    const QString s = v.toString().trimmed();
    if (s.isEmpty())
        return Parsed::Empty;
    bool ok = false;
    // Only base 10 is accepted, so "0x1F" is `Bad`.
    const quint64 n = s.toULongLong(&ok, 10);
    // A leading sign is refused even when the conversion accepts it. "+8080" and "-1" are both
    // `Bad`, while " 8080 " reads as 8080 after trimming.
    if (!ok || s.startsWith(QLatin1Char('+')) || s.startsWith(QLatin1Char('-')))
        return Parsed::Bad;
    out = n;
    return Parsed::Ok;
}

// Numbers stored in this process are taken as they are. Text must be a finite number: "45.5" reads
// as 45.5, while "45,5", "inf" and "nan" are `Bad`.
Parsed parseDouble(const QVariant &raw, double &out)
{
    out = 0.0;
    if (!raw.isValid() || raw.isNull())
        return Parsed::Empty;
    const QVariant v = joinList(raw);
    if (v.userType() == QMetaType::Double || v.userType() == QMetaType::Float || v.userType() == QMetaType::Int
        || v.userType() == QMetaType::UInt || v.userType() == QMetaType::LongLong
        || v.userType() == QMetaType::ULongLong) {
        out = v.toDouble();
        return Parsed::Ok;
    }
    if (!v.canConvert<QString>())
        return Parsed::Bad;
    const QString s = v.toString().trimmed();
    if (s.isEmpty())
        return Parsed::Empty;
    bool ok = false;
    const double d = s.toDouble(&ok); // C locale: "." is the decimal point
    if (!ok || !qIsFinite(d))
        return Parsed::Bad;
    out = d;
    return Parsed::Ok;
}

// fsync of a file that exists; a missing file is left missing. The folder is
// synced too so that a file replaced by rename survives a crash.
bool fsyncExisting(const QString &path)
{
    // An open that fails with `ENOENT` counts as success, because there is nothing to flush. Any
    // other open error counts as failure.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    // The folder sync records a rename into it. `EINVAL` from `fsync` on a directory is not
    // counted as an error, and a folder that cannot be opened is skipped without failing.
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        if (::fsync(dfd) != 0 && errno != EINVAL)
            ok = false;
        ::close(dfd);
    }
    return ok;
}

// NUL and control characters other than tab and line ends never occur in
// INI text; binary data or random bytes contain them almost surely. The text
// encoding is not judged: a hand-made file may be in a legacy encoding.
bool hasBinaryBytes(const QByteArray &text)
{
    // Bytes 0x80 and above pass, so UTF-8 or legacy multi-byte text is accepted. A single escape
    // byte (0x1B) or DEL (0x7F) marks the data as binary.
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            return true;
    }
    return false;
}

// What a successful decryption of an INI file looks like: the padding of
// the last block was valid (so it was removed) and the text is no binary
// data. A wrong key or a damaged file gives random bytes, which fail this
// almost surely.
bool looksLikeIniText(const QByteArray &plain, int cipherSize)
{
    // A decrypted result as long as the cipher text means no padding was stripped, and it is
    // refused. For example, 48 cipher bytes may give at most 47 plain bytes here.
    return !plain.isEmpty() && plain.size() < cipherSize && !hasBinaryBytes(plain);
}

// Why the bytes are no configuration, in words for the operator; empty when
// they are INI text with at least one key. Comment, section and blank lines
// alone configure nothing.
QString iniTextProblem(const QByteArray &data)
{
    // Lines are split at '\n', and `trimmed` removes a trailing '\r', so CRLF files count the
    // same. A line counts as a key only when '=' follows at least one character: "port=1" counts,
    // "=1" does not.
    if (data.isEmpty())
        return QStringLiteral("文件为空");
    if (hasBinaryBytes(data))
        return QStringLiteral("不是INI文本(含二进制数据)");
    int keys = 0;
    for (const QByteArray &raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#') || line.startsWith('['))
            continue;
        if (line.indexOf('=') > 0)
            ++keys;
    }
    if (keys == 0)
        return QStringLiteral("不是INI文本(没有任何配置项)");
    return QString();
}

// Called only after `S_ISREG` has failed. `stat` follows symbolic links, so a link to a regular
// file never gets here.
QString describeFileType(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("是目录, 不是普通文件");
    if (S_ISFIFO(mode))
        return QStringLiteral("是命名管道, 不是普通文件");
    if (S_ISSOCK(mode))
        return QStringLiteral("是套接字, 不是普通文件");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("是设备文件, 不是普通文件");
    return QStringLiteral("不是普通文件");
}

QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

// The largest configuration file read; a real one is a few kilobytes.
constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;

// `Missing` also covers a path component that is not a folder (`ENOTDIR`). `Unusable` covers a
// wrong file type, denied access, a read error, a file over the size limit and content that is not
// INI text.
enum class FileState { Usable, Missing, Empty, Unusable };

// What stat tells of a file: when it differs, the file changed.
struct FileStamp
{
    // A default stamp has `exists` false, so two failed `stat` calls compare equal. A missing file
    // therefore stays `Missing` without being examined again. The `ctime` field also catches a
    // permission change or a rename onto the path when the size and `mtime` stay the same.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    static FileStamp of(const struct stat &st)
    {
        FileStamp s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mode = st.st_mode;
        // For example, 10 seconds and 5 nanoseconds give 10000000005.
        s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return s;
    }
    bool operator==(const FileStamp &o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
               mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};

struct FileVerdict
{
    FileState state = FileState::Missing;
    QString reason; // empty when usable
    FileStamp stamp;
};

// Looks at the file as the configuration: only a regular file is opened,
// without blocking, so a FIFO or a device never stalls the caller. iniText:
// its content must also be INI text (the plain form).
FileVerdict examineFile(const QString &path, bool iniText, QByteArray *content = nullptr)
{
    // `stat` comes before `open` so that a FIFO or device is never opened; `O_NONBLOCK` and
    // `O_NOCTTY` cover a file swapped in between. The stamp is taken again from `fstat` of the
    // open descriptor, so it describes the bytes actually read. `content` is filled only when the
    // verdict is `Usable`.
    FileVerdict v;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        const int e = errno;
        // Only `ENOENT` gets the "does not exist" text. `ENOTDIR` is still treated as missing, but
        // it reports the system error text.
        v.state = (e == ENOENT || e == ENOTDIR) ? FileState::Missing : FileState::Unusable;
        v.reason = e == ENOENT ? QStringLiteral("文件不存在") : QStringLiteral("无法访问: %1").arg(errnoText(e));
        return v;
    }
    v.stamp = FileStamp::of(st);
    v.state = FileState::Unusable;
    if (!S_ISREG(st.st_mode)) {
        v.reason = describeFileType(st.st_mode);
        return v;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        v.reason = QStringLiteral("无法读取: %1").arg(errnoText(errno));
        return v;
    }
    QByteArray data;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Replaced between the look and the open.
        v.reason = describeFileType(st.st_mode);
    } else {
        v.stamp = FileStamp::of(st);
        char chunk[16384];
        for (;;) {
            const ssize_t r = ::read(fd, chunk, sizeof chunk);
            // A read interrupted by a signal is retried, not reported as a failure.
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                v.reason = QStringLiteral("读取失败: %1").arg(errnoText(errno));
                break;
            }
            if (r == 0)
                break;
            data.append(chunk, int(r));
            // The check runs after each chunk, so at most 16 MiB plus one 16 KiB chunk is held
            // before reading stops.
            if (data.size() > kMaxConfigBytes) {
                v.reason = QStringLiteral("文件过大(超过%1字节)").arg(kMaxConfigBytes);
                break;
            }
        }
    }
    ::close(fd);
    if (!v.reason.isEmpty())
        return v;
    // Empty is decided before the INI check, so an empty file gets the `Empty` state, which
    // `reload` and `syncLocked` treat like a missing file, instead of `Unusable`.
    if (data.isEmpty()) {
        v.state = FileState::Empty;
        v.reason = QStringLiteral("文件为空");
        return v;
    }
    if (iniText) {
        v.reason = iniTextProblem(data);
        if (!v.reason.isEmpty())
            return v;
    }
    v.state = FileState::Usable;
    if (content)
        *content = data;
    return v;
}

// QSettings posts itself an update event after a change and syncs when the
// event loop of its thread delivers it, outside the lock that guards every
// other use. Every change here is synced explicitly under that lock, so the
// deferred sync is dropped.
class LockedSettings : public QSettings
{
public:
    // Values are read and written as UTF-8, whatever the system locale.
    LockedSettings(const QString &path) : QSettings(path, QSettings::IniFormat) { setIniCodec("UTF-8"); }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(e);
    }
};

} // namespace

// ---------------------------------------------------------------------------

// What the plain configuration file looked like when it was last examined.
struct Setting::FileCheck
{
    // `valid` stays false until the first examination, so the first `checkPlainFile` always reads
    // the file. `reported` is cleared once the file is usable again, so a problem that comes back
    // is logged again.
    FileVerdict verdict;
    bool valid = false;
    QString reported; // the reason last said, so that it is said once
};

// The default instance uses the default configuration file and check-code file.
Setting::Setting(QObject *parent)
    : QObject(parent), cfgFile(kDefaultCfgFile), binFile(kDefaultBinFile), fileCheck(new FileCheck)
{
    registerNetType();
}

// This constructor leaves `binFile` empty, so `saveCheckCode` and `verifyCheckCode` return false
// until `setCheckCodeFile` gives a path.
Setting::Setting(const QString &path)
    : QObject(nullptr), cfgFile(path), fileCheck(new FileCheck)
{
    registerNetType();
}

Setting::~Setting()
{
    // Only the encrypted mode needs a final sync here. In plain mode `QSettings` writes to the
    // configuration file itself.
    QMutexLocker l(&lock);
    // A value set here but not yet encrypted into the configuration file
    // would be lost with the plain copy.
    if (settings && encrypted && changed)
        syncLocked();
    delete settings;
    settings = nullptr;
}

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees a
// non-null pointer also sees a fully constructed object. The mutex ensures that only one thread
// constructs it.
Setting *Setting::getInstance()
{
    Setting *p = instance.load(std::memory_order_acquire);
    if (p)
        return p;
    QMutexLocker l(&instanceMutex);
    p = instance.load(std::memory_order_relaxed);
    if (!p) {
        p = new Setting();
        instance.store(p, std::memory_order_release);
    }
    return p;
}

void Setting::releaseInstance()
{
    if (!instance.load(std::memory_order_acquire))
        return;
    QMutexLocker l(&instanceMutex);
    Setting *p = instance.load(std::memory_order_relaxed);
    if (p) {
        instance.store(nullptr, std::memory_order_release);
        delete p;
    }
}

// The first call that finds no `QSettings` object fixes the mode: `enc` picks encrypted or plain.
// Later calls refresh or check the file in that mode. If the plain file was unusable, no object
// was created, so the next call takes the first branch again and may still choose either mode. The
// return value says whether the file could be read; in every outcome the log says which case
// applied.
bool Setting::reload(bool enc)
{
    QMutexLocker l(&lock);
    const bool wasLoaded = settings != nullptr;
    bool ok = true;
    bool absent = false; // no file to read: an empty configuration
    QString reason;
    if (!settings) {
        encrypted = enc;
        if (enc) {
            if (!tmpFile.open())
                LOG_E("配置管理 创建临时配置文件 失败: %s\n", qUtf8Printable(tmpFile.errorString()));
            // In encrypted mode the `QSettings` object is created on the copy even when decryption
            // fails. Values can still be set then, but `writeBackBlocked` keeps them out of the
            // configuration file.
            ok = decryptIntoCopy(reason, absent);
            settings = new LockedSettings(tmpFile.fileName());
        } else {
            FileVerdict &v = fileCheck->verdict;
            v = examineFile(cfgFile, true);
            fileCheck->valid = true;
            ok = v.state == FileState::Usable;
            reason = v.reason;
            if (!ok)
                fileCheck->reported = reason; // said below, not again at the next read
            // A missing or empty file holds nothing that could be misread:
            // the settings object may start on it, and a change made here
            // creates it. Anything else never reaches QSettings, which would
            // block on a FIFO or take binary junk for keys.
            if (v.state != FileState::Unusable)
                settings = new LockedSettings(cfgFile);
        }
    } else if (enc != encrypted) {
        // The settings object stays on the file it was created on. Encrypting
        // a plain configuration in place would destroy it, and leaving an
        // encrypted one would lose every later change with the plain copy:
        // the first mode stays in force.
        if (enc) {
            // A plain load cannot turn into an encrypted one. The object stays on the plain file,
            // and the call reports failure.
            ok = false;
            reason = QStringLiteral("已按明文加载, 不能改为加密模式");
        } else {
            LOG_D("配置管理 配置文件(%s)保持加密模式\n", qUtf8Printable(cfgFile));
            // A request for plain mode on an encrypted load keeps the encrypted mode. It succeeds
            // only if the plain copy has a file name.
            ok = plainCopyReadable(reason);
        }
    } else if (enc) {
        // The copy is replaced with a fresh decryption of the file. `QSettings` takes in the new
        // content at its next sync.
        ok = decryptIntoCopy(reason, absent);
    } else {
        // The settings object reads the file at its next sync; here only
        // whether it can be read is decided, and said.
        const FileVerdict &v = checkPlainFile(false).verdict;
        ok = v.state == FileState::Usable;
        reason = v.reason;
    }

    if (settings && settings->fallbacksEnabled())
        settings->setFallbacksEnabled(false);
    if (ok && !absent)
        LOG_D("加载配置文件INI_FILE : %s 成功\n", qUtf8Printable(cfgFile));
    else if (ok)
        LOG_I("加载配置文件INI_FILE : %s 不存在或为空, 以空配置开始\n", qUtf8Printable(cfgFile));
    else if (wasLoaded)
        LOG_E("加载配置文件INI_FILE : %s 失败: %s, 继续使用当前配置\n", qUtf8Printable(cfgFile),
              qUtf8Printable(reason));
    else
        LOG_E("加载配置文件INI_FILE : %s 失败: %s\n", qUtf8Printable(cfgFile), qUtf8Printable(reason));
    return ok;
}

QString Setting::fileProblem(const QString &path, bool iniText)
{
    return examineFile(path, iniText).reason;
}

// The plain copy of an encrypted configuration is ours; it only has to exist.
bool Setting::plainCopyReadable(QString &reason) const
{
    if (!tmpFile.fileName().isEmpty())
        return true;
    reason = QStringLiteral("临时配置文件不存在");
    return false;
}

// Looks at the plain configuration file again when stat shows a change.
// A file that cannot be read is said once per reason (report: here; a
// reload says it itself).
const Setting::FileCheck &Setting::checkPlainFile(bool report)
{
    FileCheck &c = *fileCheck;
    const QString file = settings ? settings->fileName() : cfgFile;
    struct stat st;
    FileStamp now;
    if (::stat(QFile::encodeName(file).constData(), &st) == 0)
        now = FileStamp::of(st);
    if (!c.valid || now != c.verdict.stamp) {
        c.verdict = examineFile(file, true);
        c.valid = true;
    }
    if (c.verdict.state == FileState::Usable) {
        c.reported.clear();
    } else if (c.reported != c.verdict.reason) {
        c.reported = c.verdict.reason;
        if (report)
            LOG_E("配置管理 配置文件(%s)无法读取: %s, 保留已加载的配置\n", qUtf8Printable(file),
                  qUtf8Printable(c.verdict.reason));
    }
    return c;
}

// QSettings' own sync re-reads a changed file and forgets every key it
// cannot read there: it runs only on a file that reads as configuration, so
// that a file that went missing, empty, unreadable or foreign leaves the
// loaded configuration in force (and a FIFO never blocks a reader).
bool Setting::mayReadFile()
{
    // The encrypted mode works on its own decrypted copy, so only a plain file is checked before
    // `QSettings` may read it.
    return encrypted || checkPlainFile(true).verdict.state == FileState::Usable;
}

void Setting::refreshFromFile()
{
    // `sync` both writes pending changes and re-reads the file. `pendingWrite` is cleared only
    // when that worked. A file that may not be read is left alone, and the loaded values stay in
    // force.
    if (mayReadFile() && (settings->sync(), settings->status() == QSettings::NoError))
        pendingWrite = false;
}

// Refreshes the plain copy from the encrypted configuration file. A file
// that does not decrypt blocks every later write-back, so the operator's
// file is never replaced by the few keys set since. absent: there was no
// file or an empty one, which starts (or keeps) the configuration held.
bool Setting::decryptIntoCopy(QString &reason, bool &absent)
{
    // Every failure sets `writeBackBlocked`, and only a successful decryption or a missing or
    // empty file clears it. The SM4 key is checked before anything is read.
    absent = false;
    const QString copy = tmpFile.fileName();
    if (!smcrypto::sm4KeyAvailable()) {
        reason = QStringLiteral("SM4密钥加载失败, 未解密");
        writeBackBlocked = true;
        return false;
    }
    if (copy.isEmpty()) {
        reason = QStringLiteral("临时配置文件不存在");
        writeBackBlocked = true;
        return false;
    }
    QByteArray cipher;
    const FileVerdict v = examineFile(cfgFile, false, &cipher);
    if (v.state == FileState::Missing || v.state == FileState::Empty) {
        // No configuration yet: values set here may create it.
        absent = true;
        writeBackBlocked = false;
        return true;
    }
    if (v.state != FileState::Usable) {
        reason = v.reason;
        writeBackBlocked = true;
        return false;
    }
    QByteArray plain;
    // SM4 works on 16-byte blocks, so a length that is not a multiple of 16 is refused without
    // decrypting. For example, a 100-byte file gives `n` = 0, which is taken as failure.
    const int n = (cipher.size() % 16 == 0)
                      ? smcrypto::decrypt(reinterpret_cast<const unsigned char *>(cipher.constData()),
                                          cipher.size(), plain)
                      : 0;
    if (n <= 0 || !looksLikeIniText(plain, cipher.size())) {
        reason = QStringLiteral("解密失败(不是用本机密钥加密的配置文件)");
        writeBackBlocked = true;
        return false;
    }
    // The copy is replaced through `writeFileAtomic`, so a failed write leaves the previous copy
    // rather than a partly written one.
    if (!smcrypto::writeFileAtomic(copy, plain)) {
        reason = QStringLiteral("写临时配置文件失败");
        writeBackBlocked = true;
        return false;
    }
    writeBackBlocked = false;
    return true;
}

// Encrypts the whole plain copy into the configuration file. On failure the file keeps its
// previous content, and the `smcrypto` result code is logged as a number.
bool Setting::writeBackEncrypted()
{
    if (writeBackBlocked) {
        LOG_E("配置管理 配置文件(%s)未能解密, 不回写\n", qUtf8Printable(cfgFile));
        return false;
    }
    if (!smcrypto::sm4KeyAvailable()) {
        LOG_E("配置管理 SM4密钥 加载失败: 配置文件(%s)未加密\n", qUtf8Printable(cfgFile));
        return false;
    }
    const int rc = smcrypto::encryptFile(settings->fileName(), cfgFile);
    if (rc != smcrypto::FILE_OK) {
        LOG_E("配置管理 加密配置文件(%s) 失败: %d\n", qUtf8Printable(cfgFile), rc);
        return false;
    }
    return true;
}

// Writes pending changes, flushes them to disk and, in encrypted mode, re-encrypts the file.
// Returns false when any of these steps fails; in plain mode, an unusable file with nothing
// pending returns true. The caller must hold `lock`.
bool Setting::syncLocked()
{
    if (!settings)
        return false;
    if (!encrypted) {
        const FileVerdict &v = checkPlainFile(true).verdict;
        if (v.state == FileState::Unusable) {
            // Whatever stands in the file's place is neither read nor
            // written over.
            if (pendingWrite)
                LOG_E("配置管理 写配置文件(%s) 失败: %s\n", qUtf8Printable(settings->fileName()),
                      qUtf8Printable(v.reason));
            // With nothing pending this counts as success. With a pending change the change stays
            // in memory, `pendingWrite` stays set, and the next sync tries again.
            return !pendingWrite;
        }
        if (v.state != FileState::Usable) {
            if (!pendingWrite)
                return true; // nothing to write; the keys held stay in force
            // Missing or emptied: written whole from what is held, so that a
            // change does not leave a file that holds the changed keys only.
            const QStringList keys = settings->allKeys();
            // Setting each key to its own value marks every key as changed, so the sync below
            // writes the full configuration into the new file, not only the changed keys.
            for (const QString &k : keys)
                settings->setValue(k, settings->value(k));
        }
    }
    if (settings->status() != QSettings::NoError) {
        // QSettings keeps its first error for good. A fresh object on the
        // same file takes over the unwritten changes (Qt shares them per
        // file) and reports the outcome of this sync on its own.
        const QString file = settings->fileName();
        delete settings;
        settings = new LockedSettings(file);
        settings->setFallbacksEnabled(false);
    }
    settings->sync();
    bool ok = settings->status() == QSettings::NoError;
    if (!ok)
        LOG_E("配置管理 写配置文件(%s) 失败\n", qUtf8Printable(settings->fileName()));
    else
        pendingWrite = false;
    // The file is flushed even when the write failed. A flush failure makes the result false, but
    // `pendingWrite` has already been cleared.
    if (!fsyncExisting(settings->fileName()))
        ok = false;
    // `changed` stays true when writing or encrypting fails, so the next sync tries the write-back
    // again.
    if (encrypted && changed) {
        if (ok && writeBackEncrypted())
            changed = false;
        else
            ok = false;
    }
    return ok;
}

// The public, locked form of `syncLocked`, for callers that want every pending change on disk.
bool Setting::sync()
{
    QMutexLocker l(&lock);
    return syncLocked();
}

// Unlike the typed readers, this runs the full `syncLocked`, including `fsync` and a possible
// re-encryption, before reading. `Bool` keys come back as a `QVariant` holding a `bool`, with an
// unreadable value as false (and logged). Other keys come back as text joined from any list.
QVariant Setting::getWhich(const QString &key)
{
    QMutexLocker l(&lock);
    if (!settings)
        return QVariant();
    syncLocked();
    const QVariant v = settings->value(key, QVariant());
    if (!v.isValid())
        return v;
    if (keyType(key) == Bool) {
        bool b = false;
        if (parseSwitch(v, b) == Parsed::Bad)
            reportBadValue(key, v, "bool");
        return QVariant(b);
    }
    return joinList(v);
}

bool Setting::setValue(const QString &key, const QVariant &value)
{
    QMutexLocker l(&lock);
    if (!settings)
        return false;
    // The value stays in `QSettings` even if the sync below fails. `pendingWrite` then stays set,
    // so a later sync writes it.
    settings->setValue(key, value);
    changed = true;
    pendingWrite = true;
    return syncLocked();
}

bool Setting::setValues(const QList<QPair<QString, QVariant>> &values)
{
    QMutexLocker l(&lock);
    if (!settings)
        return false;
    // One sync covers all the values. Even an empty list marks the configuration as changed and
    // triggers a sync.
    for (const auto &kv : values)
        settings->setValue(kv.first, kv.second);
    changed = true;
    pendingWrite = true;
    return syncLocked();
}

// Same rule as the other switch getters: true/1/yes/on read true, and anything unreadable reads
// false.
bool Setting::getSwitch(const QString &key)
{
    return readBool(key);
}

bool Setting::exportTo(const QString &path)
{
    if (path.isEmpty())
        return false;
    QMutexLocker l(&lock);
    if (!settings)
        return false;
    // Refreshes from the file first, so the export matches what is on disk, including changes made
    // by another process.
    refreshFromFile();
    QMap<QString, QVariant> all;
    for (const QString &k : settings->allKeys())
        all.insert(k, settings->value(k, QVariant()));
    // `QSettings` merges into an existing file at `path`: keys already there that the
    // configuration lacks are kept in the export.
    QSettings out(path, QSettings::IniFormat);
    out.setIniCodec("UTF-8");
    for (auto it = all.constBegin(); it != all.constEnd(); ++it)
        out.setValue(it.key(), it.value());
    out.sync();
    if (out.status() != QSettings::NoError || !QFileInfo::exists(path)) {
        LOG_E("配置管理 导出配置到(%s) 失败\n", qUtf8Printable(path));
        return false;
    }
    return fsyncExisting(path);
}

bool Setting::importFrom(const QString &path)
{
    if (path.isEmpty())
        return false;
    QMutexLocker l(&lock);
    if (!settings)
        return false;
    // Opened only to get a readable error message when the file cannot be read.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        LOG_E("配置管理 导入配置(%s) 失败: %s\n", qUtf8Printable(path), qUtf8Printable(probe.errorString()));
        return false;
    }
    probe.close();
    QSettings in(path, QSettings::IniFormat);
    in.setIniCodec("UTF-8");
    QMap<QString, QVariant> all;
    for (const QString &k : in.allKeys())
        all.insert(k, in.value(k, QVariant()));
    if (in.status() != QSettings::NoError) {
        LOG_E("配置管理 导入配置(%s) 失败: 格式错误\n", qUtf8Printable(path));
        return false;
    }
    // Imported keys are merged into the current configuration; keys not in the file are left as
    // they are. Nothing is written here. The changes reach the disk at the next sync, and in
    // encrypted mode only a full sync (`sync`, `setValue` or `getWhich`) encrypts them back.
    for (auto it = all.constBegin(); it != all.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    if (!all.isEmpty()) {
        changed = true;
        pendingWrite = true;
    }
    return true;
}

// After a load, a plain configuration keeps working on the file it was loaded from. In encrypted
// mode, later decryptions and write-backs use the new path. The check-code methods use the new
// path in both modes.
void Setting::setFilename(const QString &path)
{
    QMutexLocker l(&lock);
    cfgFile = path;
}

QString Setting::getCfgFile() const
{
    QMutexLocker l(&lock);
    return cfgFile;
}

QString Setting::getCfgDir() const
{
    return QFileInfo(getCfgFile()).absolutePath();
}

// Checks only that the file exists; the user ID appears only in the log line.
bool Setting::check() const
{
    const uid_t uid = ::getuid();
    const QString path = getCfgFile();
    if (QFile::exists(path))
        return true;
    LOG_E("配置管理 uid(%d) 检查配置 失败: 配置文件(%s)丢失。\n", int(uid), qUtf8Printable(path));
    return false;
}

// The check code of the configuration file as it is on disk, computed without the configuration
// lock.
QByteArray Setting::checkCode() const
{
    return smcrypto::fileCheckCode(getCfgFile());
}

bool Setting::saveCheckCode()
{
    // Hold the configuration lock so the code matches the file on disk, not
    // a write that another thread is making at the same moment.
    QMutexLocker l(&lock);
    if (binFile.isEmpty())
        return false;
    // An empty code means it could not be computed, and nothing is saved then, so an existing code
    // file is not replaced with nothing.
    const QByteArray code = smcrypto::fileCheckCode(cfgFile);
    if (code.isEmpty())
        return false;
    QMutexLocker m(&mutex);
    if (!smcrypto::writeFileAtomic(binFile, code)) {
        LOG_E("配置管理 保存校验码(%s) 失败\n", qUtf8Printable(binFile));
        return false;
    }
    return true;
}

// False when no check-code file is set; otherwise `smcrypto` compares the configuration file with
// the saved code.
bool Setting::verifyCheckCode() const
{
    QMutexLocker l(&lock);
    if (binFile.isEmpty())
        return false;
    return smcrypto::verifyFileCheckCode(cfgFile, binFile);
}

void Setting::setCheckCodeFile(const QString &path)
{
    QMutexLocker l(&lock);
    binFile = path;
}

QString Setting::getCheckCodeFile() const
{
    QMutexLocker l(&lock);
    return binFile;
}

bool Setting::isLoaded() const
{
    QMutexLocker l(&lock);
    return settings != nullptr;
}

bool Setting::isEncrypted() const
{
    QMutexLocker l(&lock);
    return encrypted;
}

// Empty in plain mode, where no copy exists.
QString Setting::plainCopyPath() const
{
    QMutexLocker l(&lock);
    return encrypted ? tmpFile.fileName() : QString();
}

// In the order of the key table, built once.
const QStringList &Setting::allKeys()
{
    static const QStringList keys = [] {
        QStringList l;
        for (const KeyInfo &k : keyInfos())
            l << *k.key;
        return l;
    }();
    return keys;
}

// A key that is not in the table is treated as `String`.
Setting::KeyType Setting::keyType(const QString &key)
{
    return keyTypes().value(key, String);
}

// ---- typed reads --------------------------------------------------------

QVariant Setting::readRaw(const QString &key)
{
    // QSettings' own sync: writes pending changes and re-reads a file that
    // another process changed. No fsync and no re-encryption here.
    refreshFromFile();
    // The caller holds `lock` and has checked that `settings` exists. A missing key gives an
    // invalid `QVariant`, which every parser treats as `Empty`.
    return settings->value(key, QVariant());
}

// The tag holds both the key and its value, so the same bad value is logged once, and a new bad
// value for the same key is logged again. Past 1024 tags nothing more is stored, so each new bad
// value is then logged on every read.
void Setting::reportBadValue(const QString &key, const QVariant &value, const char *type)
{
    const QString text = joinList(value).toString();
    const QString tag = key + QLatin1Char('=') + text;
    if (reportedBad.contains(tag))
        return;
    if (reportedBad.size() < 1024)
        reportedBad.insert(tag);
    LOG_E("配置管理 配置项(%s)的值(%s)不是有效的%s, 按默认值处理\n", qUtf8Printable(key), qUtf8Printable(text), type);
}

// Locked sync and read of one key, parsed by the given rule; the parser's
// default when nothing is loaded, the key is missing or the value is bad.
template <typename T, typename Parser>
T Setting::readParsed(const QString &key, Parser parse, const char *type)
{
    // `T{}` is false, 0 or 0.0. `Empty` returns the parser's reset `out`, which is that same
    // default, without a log line.
    QMutexLocker l(&lock);
    T out{};
    if (!settings)
        return out;
    const QVariant v = readRaw(key);
    if (parse(v, out) == Parsed::Bad) {
        reportBadValue(key, v, type);
        return T{};
    }
    return out;
}

bool Setting::readBool(const QString &key)
{
    return readParsed<bool>(key, parseSwitch, "bool");
}

QString Setting::readString(const QString &key)
{
    QMutexLocker l(&lock);
    if (!settings)
        return QString();
    // A list value comes back as one comma-joined string, e.g. "a,b". Any value that converts to
    // text is accepted.
    const QVariant v = joinList(readRaw(key));
    if (!v.isValid())
        return QString();
    if (v.userType() == QMetaType::QString)
        return v.toString();
    if (v.canConvert<QString>())
        return v.toString();
    reportBadValue(key, v, "text");
    return QString();
}

quint16 Setting::readUInt16(const QString &key)
{
    // A number beyond 16 bits is no port: the default, not a truncation.
    return readParsed<quint16>(key, [](const QVariant &v, quint16 &out) {
        quint64 n = 0;
        const Parsed p = parseUnsigned(v, n);
        if (p == Parsed::Ok && n > 0xffff)
            return Parsed::Bad;
        out = quint16(n);
        return p;
    }, "quint16");
}

quint64 Setting::readUInt64(const QString &key)
{
    return readParsed<quint64>(key, parseUnsigned, "quint64");
}

double Setting::readDouble(const QString &key)
{
    return readParsed<double>(key, parseDouble, "double");
}

NetType Setting::readMode(const QString &key)
{
    QMutexLocker l(&lock);
    if (!settings)
        return NetType_I;
    const QVariant v = joinList(readRaw(key));
    if (!v.isValid())
        return NetType_I;
    // A value already of type `NetType` can only come from a value set in this process, since the
    // file yields text.
    if (v.userType() == qMetaTypeId<NetType>())
        return v.value<NetType>();
    bool ok = false;
    NetType t = NetType_I;
    if (v.userType() == QMetaType::QString) {
        if (v.toString().trimmed().isEmpty())
            return NetType_I;
        // Text is parsed by `netTypeFromText`; a number stored in this process is converted with
        // `toInt`.
        t = netTypeFromText(v.toString(), &ok);
    } else {
        t = NetType(v.toInt(&ok));
    }
    if (!ok) {
        reportBadValue(key, v, "NetType");
        return NetType_I;
    }
    // A number outside the two known modes is returned as it is, but logged once. Text that is not
    // a number is logged as bad and gives `NetType_I`.
    if (t != NetType_I && t != NetType_II)
        reportOtherMode(key, v);
    return t;
}

// Every reader takes a mode other than 0 as NetType_II: a value that picks
// it only by that rule is said, once per value.
void Setting::reportOtherMode(const QString &key, const QVariant &value)
{
    const QString text = joinList(value).toString();
    // The "mode#" prefix keeps these tags apart from the `reportBadValue` tags in the shared set,
    // which both fill toward the same 1024-entry limit.
    const QString tag = QStringLiteral("mode#") + key + QLatin1Char('=') + text;
    if (reportedBad.contains(tag))
        return;
    if (reportedBad.size() < 1024)
        reportedBad.insert(tag);
    LOG_E("配置管理 配置项(%s)的值(%s)不是0或1, 按NetType_II处理\n", qUtf8Printable(key), qUtf8Printable(text));
}

// ---- getters --------------------------------------------------------------

NetType Setting::getMode() { return readMode(MODE); }
// Each getter takes the lock, checks the file and reads one key. Reading many settings therefore
// checks the file once per key, and `stat` decides whether it is read again.
bool Setting::getWorking() { return readBool(WORKING); }
bool Setting::getCheckCert() { return readBool(CHECK_CERT); }
bool Setting::getCheckTimeStamp() { return readBool(CHECK_TIMESTAMP); }
QString Setting::getLocalAddr() { return readString(LOCAL_ADDR); }
bool Setting::getDual() { return readBool(MODE_II_COMM_DUAL_NET_MODE); }
QString Setting::getComm0IP() { return readString(MODE_II_COMM_COMM0_IP); }
// Returns 0 for a missing value or one beyond 16 bits.
quint16 Setting::getComm0Port() { return readUInt16(MODE_II_COMM_COMM0_PORT); }
QString Setting::getComm1IP() { return readString(MODE_II_COMM_COMM1_IP); }
quint16 Setting::getComm1Port() { return readUInt16(MODE_II_COMM_COMM1_PORT); }
bool Setting::get_II_loginEvent() { return readBool(EVENT_II_MANAGEVENT_LOGIN_EVENT); }
bool Setting::get_II_logoutEvent() { return readBool(EVENT_II_MANAGEVENT_LOGOUT_EVENT); }
bool Setting::get_II_logfailEvent() { return readBool(EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT); }
bool Setting::get_II_ttyEcho() { return readBool(EVENT_II_MANAGEVENT_TTY_ECHO_EVENT); }
// Returns 0 for a missing, negative or non-numeric length.
quint64 Setting::get_II_ttyEchoLength() { return readUInt64(CONFIG_II_MANAGEVENT_TTY_ECHO_LEN); }
bool Setting::get_II_usbEvent() { return readBool(EVENT_II_SECEVENT_USB_EVENT); }
bool Setting::get_II_serialportEvent() { return readBool(EVENT_II_SECEVENT_SERIALPORT_EVENT); }
bool Setting::get_II_parallelportEvent() { return readBool(EVENT_II_SECEVENT_PARALLELPORT_EVENT); }
bool Setting::get_II_CDEvent() { return readBool(EVENT_II_SECEVENT_CD_EVENT); }
bool Setting::get_II_HasCd() { return readBool(EVENT_II_SECEVENT_HAS_CD_EVENT); }
quint64 Setting::get_II_CDCheckPeriod() { return readUInt64(CONFIG_II_SECEVENT_CD_CHECK_PERIOD); }
bool Setting::get_II_netInterfaceEvent() { return readBool(EVENT_II_SECEVENT_NET_INTERFACE_EVENT); }
bool Setting::get_II_userEvent() { return readBool(EVENT_II_SECEVENT_USER_EVENT); }
bool Setting::get_II_IPWhite() { return readBool(EVENT_II_SECEVENT_IP_WHITE_LIST_EVENT); }
bool Setting::get_II_cutoff() { return readBool(CONFIG_II_SECEVENT_IP_WHITE_LIST_CUTOFF); }
QString Setting::get_II_IPWhiteList() { return readString(CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG); }
bool Setting::get_II_criticalFileEvent() { return readBool(EVENT_II_SECEVENT_CRITICAL_FILE_EVENT); }
QString Setting::get_II_CriticalFileList() { return readString(CONFIG_II_SECEVENT_CRITICAL_FILE_LIST); }
bool Setting::get_II_portEvent() { return readBool(EVENT_II_SECEVENT_OPEN_DISALLOW_PORT_EVENT); }
QString Setting::get_II_PortWhiteList() { return readString(CONFIG_II_SECEVENT_OPEN_DISALLOW_PORT_CONFIG); }
bool Setting::get_II_HostSystemCmd_Event() { return readBool(EVENT_II_WARNING_HOST_SYSTEM_COMMAND_EVENT); }
bool Setting::get_II_SystemService_Event() { return readBool(EVENT_II_WARNING_HOST_SYSTEM_SERVICE_EVENT); }
QString Setting::get_II_RiskCommandList() { return readString(CONFIG_II_WARNING_HOST_SYSTEM_COMMAND_LIST); }
QString Setting::get_II_SystemService_List() { return readString(CONFIG_II_WARNING_HOST_SYSTEM_SERVICE_LIST); }
quint64 Setting::get_II_IllegalPortCheckPeriod() { return readUInt64(CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD); }
QString Setting::getBroker() { return readString(MODE_I_COMM_BROKER); }
QString Setting::getPlatformOperTopic() { return readString(MODE_I_COMM_PLATFORM_OPER_TOPIC); }
QString Setting::getPlatformMonitorTopic() { return readString(MODE_I_COMM_PLATFORM_MONITOR_TOPIC); }
QString Setting::getPlatformWarningTopic() { return readString(MODE_I_COMM_PLATFORM_WARNING_TOPIC); }
QString Setting::getPlatformBaseTopic() { return readString(MODE_I_COMM_PLATFORM_BASE_TOPIC); }
QString Setting::getSystemOperTopic() { return readString(MODE_I_COMM_SYSTEM_OPER_TOPIC); }
QString Setting::getSystemBaseTopic() { return readString(MODE_I_COMM_SYSTEM_BASE_TOPIC); }
// Reads only the SSH login switch.
bool Setting::get_I_loginEvent() { return readBool(EVENT_I_LOGIN_SSH_LOGIN_EVENT); }
bool Setting::get_I_ttyEcho() { return readBool(EVENT_I_LOGIN_TTY_ECHO_EVENT); }
quint64 Setting::get_I_ttyEchoLength() { return readUInt64(CONFIG_I_LOGIN_TTY_ECHO_LEN); }
bool Setting::get_I_linkActivitityEvent() { return readBool(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT); }
quint64 Setting::get_I_linkActivitityPeriod() { return readUInt64(CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD); }
quint64 Setting::get_I_statusCheckPeriod() { return readUInt64(CONFIG_I_STATUS_CHECK_PERIOD); }
bool Setting::get_I_CdRomUsage() { return readBool(EVENT_I_STATUS_CDROM_USAGE_EVENT); }
bool Setting::get_I_usbEvent() { return readBool(EVENT_I_WARNING_USB_EVENT); }
bool Setting::get_I_serialportEvent() { return readBool(EVENT_I_WARNING_SERIALPORT_EVENT); }
bool Setting::get_I_CDEvent() { return readBool(EVENT_I_WARNING_CD_EVENT); }
bool Setting::get_I_powerFaultEvent() { return readBool(EVENT_I_WARNING_POWER_FAULT_EVENT); }
bool Setting::get_I_userEvent() { return readBool(EVENT_I_WARNING_USER_EVENT); }
bool Setting::get_I_netInterfaceEvent() { return readBool(EVENT_I_WARNING_NET_INTERFACE_EVENT); }
bool Setting::get_I_fanFaultEvent() { return readBool(EVENT_I_WARNING_FAN_FAULT_EVENT); }
// An unsigned integer; a fractional threshold such as "1500.5" is refused and reads as 0.
quint64 Setting::get_I_boardFanspeedThreshold() { return readUInt64(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD); }
bool Setting::get_I_boardTemperatureEvent() { return readBool(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT); }
// Unlike the fan threshold, this takes fractions: "45.5" reads as 45.5.
double Setting::get_I_boardTemperatureThreshold() { return readDouble(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD); }
bool Setting::get_I_IPWhite() { return readBool(EVENT_I_WARNING_IP_WHITE_LIST_EVENT); }
QString Setting::get_I_IPWhiteList() { return readString(CONFIG_I_WARNING_IP_WHITE_LIST_CONFIG); }
bool Setting::get_I_cutoff() { return readBool(CONFIG_I_WARNING_IP_WHITE_LIST_CUTOFF); }
bool Setting::get_I_criticalFileEvent() { return readBool(EVENT_I_WARNING_CRITICAL_FILE_EVENT); }
bool Setting::get_I_HostSystemCmd_Event() { return readBool(EVENT_I_WARNING_HOST_SYSTEM_COMMAND_EVENT); }
bool Setting::get_I_SystemService_Event() { return readBool(EVENT_I_WARNING_HOST_SYSTEM_SERVICE_EVENT); }
QString Setting::get_I_CriticalFileList() { return readString(CONFIG_I_WARNING_CRITICAL_FILE_LIST); }
QString Setting::get_I_RiskCommandList() { return readString(CONFIG_I_WARNING_HOST_SYSTEM_COMMAND_LIST); }
// Returned as one comma-joined string; any splitting into items is left to the caller.
QString Setting::get_I_SystemService_List() { return readString(CONFIG_I_WARNING_HOST_SYSTEM_SERVICE_LIST); }
