// Configuration object: key table, INI layout, conversions, sync and files.
#include "share/setting.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Tests Setting's plain INI handling. A hand-kept table of all 91 keys and the type each is read
// in is checked against Setting::allKeys and keyType. A table of 68 typed getters is checked key
// by key against a file holding a distinct value per key. The SettingFile fixture gives each test
// a temporary directory and helpers to write and read the configuration there. The other tests
// cover text-to-value conversion, defaults, list and UTF-8 values, writes reaching disk at once,
// changes made by other writers, failure reporting, export and import, file switching, logging,
// the singleton and the shipped sample file.
struct KeyRow {
    // Key in QSettings form: a bare entry for [General], otherwise section/entry.
    const char *key;
    Setting::KeyType type;
};

// Every key of the configuration vocabulary with the type it is read in,
// in declaration order.
const KeyRow kKeys[] = {
    {"mode", Setting::Mode},
    {"WORKING", Setting::Bool},
    {"check_cert", Setting::Bool},
    {"check_timestamp", Setting::Bool},
    {"time_zone", Setting::String},
    {"local_addr", Setting::String},
    {"check_baseline_script", Setting::String},
    {"mode_ii/comm_dual_net_mode", Setting::Bool},
    {"mode_ii/comm_comm0_ip", Setting::String},
    {"mode_ii/comm_comm0_port", Setting::UInt16},
    {"mode_ii/comm_comm1_ip", Setting::String},
    {"mode_ii/comm_comm1_port", Setting::UInt16},
    {"event_ii/managevent_login_event", Setting::Bool},
    {"event_ii/managevent_logout_event", Setting::Bool},
    {"event_ii/managevent_login_fail_event", Setting::Bool},
    {"event_ii/managevent_tty_echo_event", Setting::Bool},
    {"config_ii/managevent_tty_echo_len", Setting::UInt64},
    {"event_ii/secevent_usb_event", Setting::Bool},
    {"event_ii/secevent_serialport_event", Setting::Bool},
    {"event_ii/secevent_parallelport_event", Setting::Bool},
    {"event_ii/secevent_cd_event", Setting::Bool},
    {"event_ii/secevent_has_cd_event", Setting::Bool},
    {"config_ii/secevent_cd_check_period", Setting::UInt64},
    {"event_ii/secevent_net_interface_event", Setting::Bool},
    {"event_ii/secevent_user_event", Setting::Bool},
    {"event_ii/secevent_ip_white_list_event", Setting::Bool},
    {"config_ii/secevent_ip_white_list_cutoff", Setting::Bool},
    {"config_ii/secevent_ip_white_list_config", Setting::String},
    {"event_ii/secevent_critical_file_event", Setting::Bool},
    {"config_ii/secevent_critical_file_list", Setting::String},
    {"event_ii/secevent_open_disallow_port_event", Setting::Bool},
    {"config_ii/secevent_open_disallow_port_config", Setting::String},
    {"event_ii/warning_host_system_command_event", Setting::Bool},
    {"event_ii/warning_host_system_service_event", Setting::Bool},
    {"config_ii/warning_host_system_command_list", Setting::String},
    {"config_ii/warning_host_system_service_list", Setting::String},
    {"config_ii/argConfig_open_disallow_port_check_period", Setting::UInt64},
    {"mode_i/comm_broker", Setting::String},
    {"mode_i/comm_platform_oper_topic", Setting::String},
    {"mode_i/comm_platform_monitor_topic", Setting::String},
    {"mode_i/comm_platform_warning_topic", Setting::String},
    {"mode_i/comm_platform_base_topic", Setting::String},
    {"mode_i/comm_system_oper_topic", Setting::String},
    {"mode_i/comm_system_base_topic", Setting::String},
    {"event_i/login_ssh_login_event", Setting::Bool},
    {"event_i/login_x11_login_event", Setting::Bool},
    {"event_i/login_local_login_event", Setting::Bool},
    {"event_i/login_tty_echo_event", Setting::Bool},
    {"config_i/login_tty_echo_len", Setting::UInt64},
    {"event_i/login_link_activity_event", Setting::Bool},
    {"config_i/login_link_activity_period", Setting::UInt64},
    {"event_i/config_cpu_event", Setting::Bool},
    {"event_i/config_disk_capacity_event", Setting::Bool},
    {"event_i/config_disk_cfg_event", Setting::Bool},
    {"event_i/config_memory_event", Setting::Bool},
    {"event_i/config_serial_count_event", Setting::Bool},
    {"event_i/config_netcard_cfg_event", Setting::Bool},
    {"event_i/config_removable_media_cnt_event", Setting::Bool},
    {"event_i/config_os_version_event", Setting::Bool},
    {"config_i/status_check_period", Setting::UInt64},
    {"event_i/status_cpu_usage_event", Setting::Bool},
    {"event_i/status_disk_usage_event", Setting::Bool},
    {"event_i/status_modem_usage_event", Setting::Bool},
    {"event_i/status_board_temperature_event", Setting::Bool},
    {"event_i/status_memory_usage_event", Setting::Bool},
    {"event_i/status_netcard_usage_event", Setting::Bool},
    {"event_i/status_zombie_proc_cnt_event", Setting::Bool},
    {"event_i/status_usb_usage_event", Setting::Bool},
    {"event_i/status_cdrom_usage_event", Setting::Bool},
    {"event_i/status_fan_speed_event", Setting::Bool},
    {"event_i/status_tcp_close_wait_event", Setting::Bool},
    {"event_i/status_network_port_event", Setting::Bool},
    {"event_i/warning_usb_event", Setting::Bool},
    {"event_i/warning_serialport_event", Setting::Bool},
    {"event_i/warning_cd_event", Setting::Bool},
    {"event_i/warning_power_fault_event", Setting::Bool},
    {"event_i/warning_user_event", Setting::Bool},
    {"event_i/warning_net_interface_event", Setting::Bool},
    {"event_i/warning_fan_fault_event", Setting::Bool},
    {"config_i/warning_fan_speed_threshold", Setting::UInt64},
    {"event_i/warning_board_temperature_event", Setting::Bool},
    {"config_i/warning_board_temperature_threshold", Setting::Double},
    {"event_i/warning_ip_white_list_event", Setting::Bool},
    {"config_i/warning_ip_white_list_config", Setting::String},
    {"config_i/warning_ip_white_list_cutoff", Setting::Bool},
    {"event_i/warning_critical_file_event", Setting::Bool},
    {"event_i/warning_host_system_command_event", Setting::Bool},
    {"event_i/warning_host_system_service_event", Setting::Bool},
    {"config_i/warning_critical_file_list", Setting::String},
    {"config_i/warning_host_system_command_list", Setting::String},
    {"config_i/warning_host_system_service_list", Setting::String},
};

// Pairs a getter with its key, so the test can look up the key's row in kKeys and its expected
// value.
struct GetterRow {
    const char *name;
    const char *key;
    // Wrapping each return in a QVariant lets getters of different return types share one table
    // and one comparison.
    std::function<QVariant(Setting &)> get;
};

// #fn supplies the getter's name for failure messages. QVariant::fromValue keeps the exact return
// type, so getMode yields a NetType variant that the test converts to int before comparing.
#define G(fn, key) GetterRow{#fn, key, [](Setting &s) { return QVariant::fromValue(s.fn()); }}
// Fewer rows than keys: entries such as time_zone, check_baseline_script and login_x11_login_event
// have no typed getter and are reached only through getWhich.
const GetterRow kGetters[] = {
    G(getMode, "mode"),
    G(getWorking, "WORKING"),
    G(getCheckCert, "check_cert"),
    G(getCheckTimeStamp, "check_timestamp"),
    G(getLocalAddr, "local_addr"),
    G(getDual, "mode_ii/comm_dual_net_mode"),
    G(getComm0IP, "mode_ii/comm_comm0_ip"),
    G(getComm0Port, "mode_ii/comm_comm0_port"),
    G(getComm1IP, "mode_ii/comm_comm1_ip"),
    G(getComm1Port, "mode_ii/comm_comm1_port"),
    G(get_II_loginEvent, "event_ii/managevent_login_event"),
    G(get_II_logoutEvent, "event_ii/managevent_logout_event"),
    G(get_II_logfailEvent, "event_ii/managevent_login_fail_event"),
    G(get_II_ttyEcho, "event_ii/managevent_tty_echo_event"),
    G(get_II_ttyEchoLength, "config_ii/managevent_tty_echo_len"),
    G(get_II_usbEvent, "event_ii/secevent_usb_event"),
    G(get_II_serialportEvent, "event_ii/secevent_serialport_event"),
    G(get_II_parallelportEvent, "event_ii/secevent_parallelport_event"),
    G(get_II_CDEvent, "event_ii/secevent_cd_event"),
    G(get_II_HasCd, "event_ii/secevent_has_cd_event"),
    G(get_II_CDCheckPeriod, "config_ii/secevent_cd_check_period"),
    G(get_II_netInterfaceEvent, "event_ii/secevent_net_interface_event"),
    G(get_II_userEvent, "event_ii/secevent_user_event"),
    G(get_II_IPWhite, "event_ii/secevent_ip_white_list_event"),
    G(get_II_cutoff, "config_ii/secevent_ip_white_list_cutoff"),
    G(get_II_IPWhiteList, "config_ii/secevent_ip_white_list_config"),
    G(get_II_criticalFileEvent, "event_ii/secevent_critical_file_event"),
    G(get_II_CriticalFileList, "config_ii/secevent_critical_file_list"),
    G(get_II_portEvent, "event_ii/secevent_open_disallow_port_event"),
    G(get_II_PortWhiteList, "config_ii/secevent_open_disallow_port_config"),
    G(get_II_HostSystemCmd_Event, "event_ii/warning_host_system_command_event"),
    G(get_II_SystemService_Event, "event_ii/warning_host_system_service_event"),
    G(get_II_RiskCommandList, "config_ii/warning_host_system_command_list"),
    G(get_II_SystemService_List, "config_ii/warning_host_system_service_list"),
    G(get_II_IllegalPortCheckPeriod, "config_ii/argConfig_open_disallow_port_check_period"),
    G(getBroker, "mode_i/comm_broker"),
    G(getPlatformOperTopic, "mode_i/comm_platform_oper_topic"),
    G(getPlatformMonitorTopic, "mode_i/comm_platform_monitor_topic"),
    G(getPlatformWarningTopic, "mode_i/comm_platform_warning_topic"),
    G(getPlatformBaseTopic, "mode_i/comm_platform_base_topic"),
    G(getSystemOperTopic, "mode_i/comm_system_oper_topic"),
    G(getSystemBaseTopic, "mode_i/comm_system_base_topic"),
    G(get_I_loginEvent, "event_i/login_ssh_login_event"),
    G(get_I_ttyEcho, "event_i/login_tty_echo_event"),
    G(get_I_ttyEchoLength, "config_i/login_tty_echo_len"),
    G(get_I_linkActivitityEvent, "event_i/login_link_activity_event"),
    G(get_I_linkActivitityPeriod, "config_i/login_link_activity_period"),
    G(get_I_statusCheckPeriod, "config_i/status_check_period"),
    G(get_I_CdRomUsage, "event_i/status_cdrom_usage_event"),
    G(get_I_usbEvent, "event_i/warning_usb_event"),
    G(get_I_serialportEvent, "event_i/warning_serialport_event"),
    G(get_I_CDEvent, "event_i/warning_cd_event"),
    G(get_I_powerFaultEvent, "event_i/warning_power_fault_event"),
    G(get_I_userEvent, "event_i/warning_user_event"),
    G(get_I_netInterfaceEvent, "event_i/warning_net_interface_event"),
    G(get_I_fanFaultEvent, "event_i/warning_fan_fault_event"),
    G(get_I_boardFanspeedThreshold, "config_i/warning_fan_speed_threshold"),
    G(get_I_boardTemperatureEvent, "event_i/warning_board_temperature_event"),
    G(get_I_boardTemperatureThreshold, "config_i/warning_board_temperature_threshold"),
    G(get_I_IPWhite, "event_i/warning_ip_white_list_event"),
    G(get_I_IPWhiteList, "config_i/warning_ip_white_list_config"),
    G(get_I_cutoff, "config_i/warning_ip_white_list_cutoff"),
    G(get_I_criticalFileEvent, "event_i/warning_critical_file_event"),
    G(get_I_HostSystemCmd_Event, "event_i/warning_host_system_command_event"),
    G(get_I_SystemService_Event, "event_i/warning_host_system_service_event"),
    G(get_I_CriticalFileList, "config_i/warning_critical_file_list"),
    G(get_I_RiskCommandList, "config_i/warning_host_system_command_list"),
    G(get_I_SystemService_List, "config_i/warning_host_system_service_list"),
};
#undef G

class SettingFile : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("OvakCfg.ini")); }
    void write(const QByteArray &ini) { writeTo(path(), ini); }
    // A fatal assertion here leaves only this helper; the calling test carries on.
    void writeTo(const QString &file, const QByteArray &ini) { ASSERT_TRUE(testutil::writeFile(file, ini)); }
    QByteArray onDisk() const { return testutil::readFile(path()); }
};

// Value a getter must return for the key at index i of an INI file written
// by iniWithDistinctValues(): distinct per key so a mis-wired getter shows.
QVariant expectedFor(int i, Setting::KeyType t)
{
    switch (t) {
    case Setting::Bool: return QVariant(i % 2 == 0);
    case Setting::UInt16: return QVariant::fromValue(quint16(100 + i));
    case Setting::UInt64: return QVariant::fromValue(quint64(1000 + i));
    case Setting::Double: return QVariant(double(i) + 0.5);
    // Mode cannot vary per key, because only one mode key exists and it is written as 1. An int is
    // returned because the getter test converts the NetType result to int.
    case Setting::Mode: return QVariant::fromValue(int(NetType_II));
    case Setting::String: default: return QVariant(QStringLiteral("v%1").arg(i));
    }
}

// Must stay in step with expectedFor. For example, index 81 (warning_board_temperature_threshold,
// Double) is written as "81.5" and index 22 (secevent_cd_check_period, UInt64) as "1022".
QByteArray rawFor(int i, Setting::KeyType t)
{
    switch (t) {
    case Setting::Bool: return i % 2 == 0 ? "true" : "false";
    case Setting::UInt16: return QByteArray::number(100 + i);
    case Setting::UInt64: return QByteArray::number(1000 + i);
    case Setting::Double: return QByteArray::number(double(i) + 0.5);
    case Setting::Mode: return "1";
    case Setting::String: default: return "v" + QByteArray::number(i);
    }
}

// The file laid out by hand: plain keys under [General], composed keys as
// entry group_item of section kind_channel.
QByteArray iniWithDistinctValues()
{
    // QMap keeps sections sorted, which QSettings does not care about. Within a section, entries
    // keep the table's order.
    QMap<QByteArray, QByteArray> sections;
    int i = 0;
    for (const KeyRow &k : kKeys) {
        const QByteArray key(k.key);
        // A key without a slash belongs to [General]. Otherwise the text before the slash names
        // the section, so "mode_ii/comm_comm0_port" becomes "comm_comm0_port=109" under [mode_ii].
        const int slash = key.indexOf('/');
        const QByteArray section = slash < 0 ? QByteArray("General") : key.left(slash);
        const QByteArray entry = slash < 0 ? key : key.mid(slash + 1);
        sections[section] += entry + "=" + rawFor(i, k.type) + "\n";
        ++i;
    }
    QByteArray out;
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        out += "[" + it.key() + "]\n" + it.value() + "\n";
    return out;
}

// A linear search by exact string; -1 means the getter table names a key that kKeys lacks, and the
// getter test asserts against that.
int indexOfKey(const char *key)
{
    int i = 0;
    for (const KeyRow &k : kKeys) {
        if (qstrcmp(k.key, key) == 0)
            return i;
        ++i;
    }
    return -1;
}

} // namespace

// allKeys must match the table entry for entry and in order, with no duplicates. The spot checks
// pin the exact spelling of a few key constants, including the mixed case of argConfig and
// WORKING.
TEST(SettingKeys, VocabularyMatchesTheTable)
{
    const QStringList &all = Setting::allKeys();
    ASSERT_EQ(all.size(), 91);
    ASSERT_EQ(int(sizeof kKeys / sizeof kKeys[0]), 91);
    int i = 0;
    for (const KeyRow &k : kKeys) {
        EXPECT_EQ(all.at(i), QString::fromLatin1(k.key)) << i;
        EXPECT_EQ(Setting::keyType(QString::fromLatin1(k.key)), k.type) << k.key;
        ++i;
    }
    QStringList copy = all;
    EXPECT_EQ(copy.removeDuplicates(), 0);
    EXPECT_EQ(MODE, QStringLiteral("mode"));
    EXPECT_EQ(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, QStringLiteral("config_ii/secevent_cd_check_period"));
    EXPECT_EQ(CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD,
              QStringLiteral("config_ii/argConfig_open_disallow_port_check_period"));
    EXPECT_EQ(WORKING, QStringLiteral("WORKING"));
    // Pinning 68 makes any getter row added to or dropped from the table show up here.
    EXPECT_EQ(int(sizeof kGetters / sizeof kGetters[0]), 68);
}

TEST_F(SettingFile, EveryGetterReadsItsOwnKeyFromTheIniLayout)
{
    write(iniWithDistinctValues());
    Setting s(path());
    ASSERT_TRUE(s.reload(false));
    for (const GetterRow &g : kGetters) {
        const int i = indexOfKey(g.key);
        ASSERT_GE(i, 0) << g.key;
        const QVariant want = expectedFor(i, kKeys[i].type);
        QVariant got = g.get(s);
        // The getter returns a NetType variant, while expectedFor gives an int.
        if (kKeys[i].type == Setting::Mode)
            got = QVariant(int(got.value<NetType>()));
        EXPECT_EQ(got, want) << g.name << " " << g.key;
    }
    // Keys without a typed getter are reachable through getWhich.
    for (const KeyRow &k : kKeys)
        EXPECT_TRUE(s.getWhich(QString::fromLatin1(k.key)).isValid()) << k.key;
}

// Before any reload, getters give defaults, getWhich is invalid, and every write or export is
// refused without creating a file.
TEST_F(SettingFile, DefaultsBeforeLoadingTouchNoFile)
{
    Setting s(path());
    EXPECT_FALSE(s.isLoaded());
    EXPECT_EQ(s.getMode(), NetType_I);
    EXPECT_EQ(s.getComm0Port(), 0);
    EXPECT_EQ(s.get_II_CDCheckPeriod(), 0u);
    EXPECT_EQ(s.get_I_boardTemperatureThreshold(), 0.0);
    EXPECT_TRUE(s.getBroker().isEmpty());
    EXPECT_FALSE(s.getCheckCert());
    EXPECT_FALSE(s.getWhich(MODE).isValid());
    EXPECT_FALSE(s.setValue(MODE, 1));
    EXPECT_FALSE(s.sync());
    EXPECT_FALSE(s.exportTo(dir.filePath("export.ini")));
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(QFile::exists(dir.filePath("export.ini")));
    EXPECT_FALSE(s.check());
}

// Each raw text is written to four keys of different types, so one row pins all four rules.
// Switches accept true, True, 1, yes and ON, and anything else is false, including "2" and "abc".
// The unsigned period takes only plain decimal in range, so "75.5", "-1" and a 20-digit overflow
// read as 0 while 2^64-1 is kept. Mode takes any int, including -1 and 256, and gives 0 beyond
// int. The threshold parses every numeric form.
TEST_F(SettingFile, ConversionsOfStoredText)
{
    struct Case {
        const char *raw;
        bool sw;
        quint64 u64;
        int mode;
        double dbl;
    };
    // raw text -> switch, period, mode, threshold
    const Case cases[] = {
        {"true", true, 0, 0, 0.0},       {"True", true, 0, 0, 0.0},     {"1", true, 1, 1, 1.0},
        {"yes", true, 0, 0, 0.0},        {"ON", true, 0, 0, 0.0},       {"off", false, 0, 0, 0.0},
        {"no", false, 0, 0, 0.0},        {"false", false, 0, 0, 0.0},   {"False", false, 0, 0, 0.0},
        {"0", false, 0, 0, 0.0},         {"", false, 0, 0, 0.0},        {"2", false, 2, 2, 2.0},
        {"abc", false, 0, 0, 0.0},       {"256", false, 256, 256, 256.0}, {"75.5", false, 0, 0, 75.5},
        {"-1", false, 0, -1, -1.0},      {"18446744073709551615", false, 18446744073709551615ull, 0, 1.8446744073709552e19},
        {"99999999999999999999", false, 0, 0, 1e20},
    };
    // Numbers the per-case file names.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // One file per case: QSettings caches content per path and would not
        // notice a same-size rewrite within one millisecond.
        const QString file = dir.filePath(QStringLiteral("case%1.ini").arg(n++));
        writeTo(file, QByteArray("[General]\nmode=") + c.raw + "\ncheck_cert=" + c.raw + "\n[config_ii]\nsecevent_cd_check_period="
              + c.raw + "\n[config_i]\nwarning_board_temperature_threshold=" + c.raw + "\n");
        Setting s(file);
        s.reload(false);
        EXPECT_EQ(s.getCheckCert(), c.sw);
        // getWhich has to give the same switch value as the typed getter.
        EXPECT_EQ(s.getWhich(CHECK_CERT).toBool(), c.sw); // the callers of getWhich see the same rule
        EXPECT_EQ(s.get_II_CDCheckPeriod(), c.u64);
        EXPECT_EQ(int(s.getMode()), c.mode);
        EXPECT_EQ(int(s.getWhich(MODE).value<NetType>()), c.mode);
        EXPECT_DOUBLE_EQ(s.get_I_boardTemperatureThreshold(), c.dbl);
    }
}

// Present keys read as written, and absent or unusable ones give type defaults.
TEST_F(SettingFile, MissingKeysReadAsDefaultsAndPortsStayInRange)
{
    write("[mode_ii]\ncomm_comm0_ip=192.168.122.1\ncomm_comm0_port=8800\ncomm_comm1_port=70000\n"
          "[config_ii]\nargconfig_open_disallow_port_check_period=30\n");
    Setting s(path());
    s.reload(false);
    EXPECT_EQ(s.getComm0IP(), QStringLiteral("192.168.122.1"));
    EXPECT_EQ(s.getComm0Port(), 8800);
    // 70000 exceeds 65535 and must read as 0, not wrap to a smaller port.
    EXPECT_EQ(s.getComm1Port(), 0); // out of range for a port: default, not truncated
    EXPECT_EQ(s.get_II_IllegalPortCheckPeriod(), 0u); // the entry is case-sensitive
    EXPECT_FALSE(s.get_II_usbEvent());
    EXPECT_TRUE(s.getComm1IP().isEmpty());
    EXPECT_EQ(s.getMode(), NetType_I);
    // A missing key gives an invalid variant, whose toBool is false.
    EXPECT_FALSE(s.getWhich(QStringLiteral("event_i/status_cpu_usage_event")).isValid());
    EXPECT_FALSE(s.getWhich(QStringLiteral("event_i/status_cpu_usage_event")).toBool());
}

// QSettings parses an unquoted value with commas as a string list. The getters are expected to
// rejoin it with bare commas, which is why "sshd, nginx" reads as "sshd,nginx", while the quoted
// value stays one string.
TEST_F(SettingFile, ListValues)
{
    write("[mode_i]\ncomm_broker=10.0.0.1:9092,10.0.0.2:9092\n"
          "[config_i]\nwarning_host_system_command_list=\"/usr/bin/wget,/usr/bin/curl\"\n"
          "warning_host_system_service_list=sshd, nginx\n");
    Setting s(path());
    s.reload(false);
    // Unquoted: QSettings splits at the commas; the value still reads whole.
    EXPECT_EQ(s.getBroker(), QStringLiteral("10.0.0.1:9092,10.0.0.2:9092"));
    EXPECT_EQ(s.getWhich(MODE_I_COMM_BROKER).toString(), QStringLiteral("10.0.0.1:9092,10.0.0.2:9092"));
    EXPECT_EQ(s.get_I_RiskCommandList(), QStringLiteral("/usr/bin/wget,/usr/bin/curl"));
    EXPECT_EQ(s.get_I_SystemService_List(), QStringLiteral("sshd,nginx"));

    // A multi-line list written through the object reads back with its line breaks,
    // from this object and from a fresh one.
    const QString files = QStringLiteral("/etc/passwd\n/etc/shadow\n/etc/group,x=y;z");
    ASSERT_TRUE(s.setValue(CONFIG_II_SECEVENT_CRITICAL_FILE_LIST, files));
    EXPECT_EQ(s.get_II_CriticalFileList(), files);
    // A second object shows the value came from the file, not the first object's cache.
    Setting t(path());
    t.reload(false);
    EXPECT_EQ(t.get_II_CriticalFileList(), files);
    EXPECT_EQ(t.getBroker(), QStringLiteral("10.0.0.1:9092,10.0.0.2:9092"));
}

TEST_F(SettingFile, HandEditedUtf8TextReadsAsWritten)
{
    // Inside the quotes the literal backslash-n is an escape that QSettings turns into a line
    // break.
    write(QStringLiteral("[config_ii]\nsecevent_critical_file_list=\"/etc/passwd\\n/home/用户/机密.txt\"\n").toUtf8());
    Setting s(path());
    s.reload(false);
    EXPECT_EQ(s.get_II_CriticalFileList(), QStringLiteral("/etc/passwd\n/home/用户/机密.txt"));
    ASSERT_TRUE(s.setValue(CONFIG_I_WARNING_CRITICAL_FILE_LIST, QStringLiteral("/srv/数据")));
    Setting t(path());
    t.reload(false);
    EXPECT_EQ(t.get_I_CriticalFileList(), QStringLiteral("/srv/数据"));
    // Writing one key must leave the hand-edited neighbour intact.
    EXPECT_EQ(t.get_II_CriticalFileList(), QStringLiteral("/etc/passwd\n/home/用户/机密.txt"));
}

// A value given in process reads back through the same conversion as text from the file, and
// reaches disk before setValue returns.
TEST_F(SettingFile, ValuesSetInProcessConvertTheSameWay)
{
    write("[General]\nmode=1\n");
    Setting s(path());
    s.reload(false);
    ASSERT_TRUE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, QVariant::fromValue(quint64(42))));
    EXPECT_EQ(s.get_II_CDCheckPeriod(), 42u);
    ASSERT_TRUE(s.setValue(MODE, 0));
    EXPECT_EQ(s.getMode(), NetType_I);
    EXPECT_EQ(s.getWhich(MODE).toInt(), 0);
    // On disk as soon as setValue returns.
    EXPECT_TRUE(onDisk().contains("mode=0"));
    EXPECT_TRUE(onDisk().contains("secevent_cd_check_period=42"));
    // setValues applies several keys in one call, with the same write-through.
    ASSERT_TRUE(s.setValues({{CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG, QStringLiteral("10.0.0.1,10.0.0.9")},
                             {EVENT_II_SECEVENT_USB_EVENT, true}}));
    EXPECT_EQ(s.get_II_IPWhiteList(), QStringLiteral("10.0.0.1,10.0.0.9"));
    EXPECT_TRUE(s.get_II_usbEvent());
    EXPECT_TRUE(onDisk().contains("secevent_usb_event=true"));
}

// Changes by other writers must show without a reload. The test covers a whole-file rewrite, a
// write through another QSettings, and an in-place copy by another process.
TEST_F(SettingFile, ChangeWrittenByAnotherWriterIsSeenWithoutReload)
{
    write("[General]\nmode=0\nlocal_addr=10.1.1.1\n");
    Setting s(path());
    s.reload(false);
    EXPECT_EQ(s.getMode(), NetType_I);
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("10.1.1.1"));
    // An operator's editor rewrites the file.
    write("[General]\nmode=1\nlocal_addr=192.168.100.200\n[event_ii]\nsecevent_usb_event=on\n");
    EXPECT_EQ(s.getMode(), NetType_II);
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("192.168.100.200"));
    EXPECT_TRUE(s.get_II_usbEvent());

    // Another QSettings (as the configuration tool would use) writes a key.
    {
        // The scope ends the other QSettings before the Setting reads again.
        QSettings other(path(), QSettings::IniFormat);
        other.setValue(QStringLiteral("mode_ii/comm_comm0_port"), 8801);
        other.sync();
        ASSERT_EQ(other.status(), QSettings::NoError);
    }
    EXPECT_EQ(s.getComm0Port(), 8801);
    // Another process rewrites the file in place.
    const QString next = dir.filePath("next.ini");
    writeTo(next, "[General]\nmode=0\nlocal_addr=172.16.0.1\n[mode_ii]\ncomm_comm0_port=8801\n");
    // cp overwrites the existing file in place instead of replacing it by rename.
    QProcess cp;
    cp.start(QStringLiteral("cp"), {next, path()});
    ASSERT_TRUE(cp.waitForFinished(10000));
    ASSERT_EQ(cp.exitCode(), 0);
    EXPECT_EQ(s.getMode(), NetType_I);
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("172.16.0.1"));
    // A value set here does not undo the operator's edit of another key.
    ASSERT_TRUE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, 7));
    EXPECT_TRUE(onDisk().contains("local_addr=172.16.0.1"));
    EXPECT_TRUE(onDisk().contains("comm_comm0_port=8801"));
}

// With nothing loaded and nothing changed, sync reports success and creates no file; check fails
// until a value is set.
TEST_F(SettingFile, SyncNeverCreatesAMissingConfiguration)
{
    Setting s(path());
    s.reload(false);
    EXPECT_FALSE(s.getWhich(MODE).isValid());
    EXPECT_TRUE(s.sync()); // nothing to write is not a failure
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(s.check());
    // A value set here does create it.
    ASSERT_TRUE(s.setValue(MODE, 1));
    EXPECT_TRUE(s.check());
    // A temporary object loads the newly created file.
    EXPECT_EQ(Setting(path()).reload(false), true);
}

TEST_F(SettingFile, FailuresAreReported)
{
    // Under a regular file no folder can be made, even by root.
    ASSERT_TRUE(testutil::writeFile(dir.filePath("plain-file"), "x"));
    // The parent path is a regular file, so no directory can ever be made there.
    const QString bad = dir.filePath("plain-file/OvakCfg.ini");
    Setting s(bad);
    s.reload(false);
    EXPECT_FALSE(s.setValue(MODE, 1));
    EXPECT_FALSE(s.sync());
    EXPECT_FALSE(QFile::exists(bad));

    write("[General]\nmode=1\n");
    Setting t(path());
    t.reload(false);
    EXPECT_FALSE(t.exportTo(QString()));
    EXPECT_FALSE(t.exportTo(dir.filePath("plain-file/out.ini")));
    EXPECT_FALSE(t.importFrom(QString()));
    EXPECT_FALSE(t.importFrom(dir.filePath("missing.ini")));
    // Failed exports and imports leave the loaded values alone.
    EXPECT_EQ(t.getMode(), NetType_II);
}

// After a failed write the value stays pending. The next successful write must carry it along with
// the new value and keep what was already on disk.
TEST_F(SettingFile, SyncRecoversAfterATransientFailure)
{
    const QString sub = dir.filePath("conf");
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString cfg = sub + "/OvakCfg.ini";
    ASSERT_TRUE(testutil::writeFile(cfg, "[General]\nmode=1\n"));
    Setting s(cfg);
    s.reload(false);
    ASSERT_EQ(s.getMode(), NetType_II);
    // The folder disappears behind a regular file: nothing can be written.
    ASSERT_TRUE(QDir().rename(sub, dir.filePath("away")));
    // A regular file now sits where the directory was, so every write fails.
    ASSERT_TRUE(testutil::writeFile(sub, "x"));
    EXPECT_FALSE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, 5));
    // Back again: the next write succeeds and reports it, pending value included.
    ASSERT_TRUE(QFile::remove(sub));
    ASSERT_TRUE(QDir().rename(dir.filePath("away"), sub));
    EXPECT_TRUE(s.setValue(CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD, 6));
    const QByteArray disk = testutil::readFile(cfg);
    EXPECT_TRUE(disk.contains("secevent_cd_check_period=5")) << disk.constData();
    EXPECT_TRUE(disk.contains("argConfig_open_disallow_port_check_period=6")) << disk.constData();
    EXPECT_TRUE(disk.contains("mode=1")) << disk.constData();
}

// Export merges into the target: this file's keys overwrite matching ones (mode 0 becomes 1), and
// keys only the target has, such as extra, stay. Import changes only the in-memory values until
// the next sync.
TEST_F(SettingFile, ExportMergesAndImportWaitsForTheNextSync)
{
    write("[General]\nmode=1\nlocal_addr=10.0.0.5\n[mode_ii]\ncomm_comm0_port=8800\n");
    const QString other = dir.filePath("other.ini");
    ASSERT_TRUE(testutil::writeFile(other, "[General]\nmode=0\nextra=keep\n"));
    Setting s(path());
    s.reload(false);
    ASSERT_TRUE(s.exportTo(other));
    {
        Setting e(other);
        e.reload(false);
        EXPECT_EQ(e.getMode(), NetType_II);
        EXPECT_EQ(e.getWhich(QStringLiteral("extra")).toString(), QStringLiteral("keep"));
        EXPECT_EQ(e.getComm0Port(), 8800);
    }

    const QString in = dir.filePath("in.ini");
    ASSERT_TRUE(testutil::writeFile(in, "[mode_ii]\ncomm_comm0_port=9900\n"));
    ASSERT_TRUE(s.importFrom(in));
    // Right after importFrom the disk still holds the old port.
    EXPECT_TRUE(onDisk().contains("comm_comm0_port=8800"));
    // The getter triggers the sync that writes the imported value.
    EXPECT_EQ(s.getComm0Port(), 9900);  // a getter's sync writes it out
    EXPECT_TRUE(onDisk().contains("comm_comm0_port=9900"));
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("10.0.0.5")); // other keys unchanged
}

// setFilename before the first reload chooses the file. After that, reloads keep reading the first
// file while getCfgFile reports the new name. check prints nothing on success and an error line
// with uid and path on failure.
TEST_F(SettingFile, ReloadPathsAndCheck)
{
    write("[General]\nmode=1\n");
    const QString second = dir.filePath("second.ini");
    ASSERT_TRUE(testutil::writeFile(second, "[General]\nmode=0\n"));
    Setting s(path());
    EXPECT_TRUE(s.getCheckCodeFile().isEmpty());
    s.setFilename(second); // before the first reload: chooses the file
    ASSERT_TRUE(s.reload(false));
    EXPECT_EQ(s.getMode(), NetType_I);
    // From here the values still come from second.ini, although getCfgFile below reports path().
    s.setFilename(path()); // afterwards: values still come from the first file
    EXPECT_TRUE(s.reload(false));
    EXPECT_EQ(s.getMode(), NetType_I);
    EXPECT_EQ(s.getCfgFile(), path());
    EXPECT_EQ(s.getCfgDir(), QFileInfo(path()).absolutePath());

    testing::internal::CaptureStdout();
    EXPECT_TRUE(s.check());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string());
    s.setFilename(dir.filePath("gone.ini"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.check());
    const std::string out = testing::internal::GetCapturedStdout();
    // The error line carries an "[E][" tag, the caller's uid and the missing path.
    EXPECT_NE(out.find("[E]["), std::string::npos) << out;
    EXPECT_NE(out.find("uid(" + std::to_string(::getuid()) + ")"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.filePath("gone.ini").toStdString()), std::string::npos) << out;
}

// An unreadable switch is logged on the first read only, so the key name appears once in the
// output.
TEST_F(SettingFile, UnreadableSwitchIsLoggedOnce)
{
    write("[General]\ncheck_cert=maybe\n");
    Setting s(path());
    s.reload(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.getCheckCert());
    EXPECT_FALSE(s.getCheckCert());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("check_cert"), std::string::npos);
    // One occurrence means find and rfind land on the same position.
    EXPECT_EQ(out.find("check_cert"), out.rfind("check_cert")) << out;
}

// getInstance returns one object with relative default paths. releaseInstance discards it,
// including a changed filename, so the next instance starts fresh and unloaded, and a second
// release does nothing.
TEST(SettingInstance, DefaultPathsAndRelease)
{
    Setting *a = Setting::getInstance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Setting::getInstance(), a);
    EXPECT_EQ(a->getCfgFile(), QStringLiteral("../OvakCfg.ini"));
    EXPECT_EQ(a->getCheckCodeFile(), QStringLiteral("../OvakCfg.bin"));
    // getCfgDir resolves the relative default against the current directory into a clean absolute
    // path.
    EXPECT_EQ(a->getCfgDir(), QDir::cleanPath(QDir::currentPath() + QStringLiteral("/..")));
    a->setFilename(QStringLiteral("/nonexistent/x.ini"));
    Setting::releaseInstance();
    Setting *b = Setting::getInstance();
    EXPECT_EQ(b->getCfgFile(), QStringLiteral("../OvakCfg.ini"));
    EXPECT_FALSE(b->isLoaded());
    Setting::releaseInstance();
    Setting::releaseInstance(); // twice is harmless
}

// The shipped sample must hold exactly every key. Each typed getter and getWhich must read it
// without error logs, spot values must match, and reading must leave the copy byte-identical to
// the original.
TEST(SettingSample, SampleFileHoldsEveryKeyWithReadableValues)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath("OvakCfg.ini");
    ASSERT_TRUE(QFile::copy(testutil::dataPath("../sample/OvakCfg.ini"), copy));
    {
        // A raw QSettings lists the keys actually present; sorting both lists ignores order.
        QSettings raw(copy, QSettings::IniFormat);
        QStringList have = raw.allKeys();
        QStringList want = Setting::allKeys();
        have.sort();
        want.sort();
        EXPECT_EQ(have, want);
    }
    Setting s(copy);
    ASSERT_TRUE(s.reload(false));
    // Output is captured so that any "[E]" line written while reading the values fails the test.
    testing::internal::CaptureStdout();
    for (const GetterRow &g : kGetters)
        (void)g.get(s);
    for (const QString &k : Setting::allKeys())
        EXPECT_TRUE(s.getWhich(k).isValid()) << k.toStdString();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[E]"), std::string::npos) << out;

    EXPECT_EQ(s.getMode(), NetType_II);
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.getComm0IP(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.getComm0Port(), 8800);
    EXPECT_EQ(s.getComm1Port(), 8801);
    EXPECT_EQ(s.get_II_IPWhiteList(), QStringLiteral("tcp,127.0.0.1,0-65535\nudp,127.0.0.1,0-65535"));
    EXPECT_EQ(s.get_II_CriticalFileList().split('\n').size(), 4);
    EXPECT_EQ(s.get_II_PortWhiteList().split('\n').first(), QStringLiteral("22,ssh"));
    EXPECT_EQ(s.get_I_RiskCommandList(), QStringLiteral("/usr/bin/wget,/usr/bin/curl"));
    EXPECT_EQ(s.get_I_boardTemperatureThreshold(), 75.5);
    EXPECT_FALSE(s.get_II_cutoff());
    // Reading the sample does not rewrite it.
    EXPECT_EQ(testutil::readFile(copy), testutil::readFile(testutil::dataPath("../sample/OvakCfg.ini")));
}
