#pragma once
// The agent's configuration: one process-wide object over the INI file
// "../OvakCfg.ini" (optionally kept SM4-encrypted on disk), with its key
// constants and one typed getter per key that the agent reads.
//
// Every getter syncs with the file before it reads, so a value that another
// process writes into the file is seen by the next read without a reload;
// a file that went missing, empty, unreadable or foreign is not re-read, and
// the configuration loaded before stays in force.
// All access to the underlying QSettings object goes through one recursive
// lock, so getters, writes and syncs may come from any thread.
#include <QByteArray>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>
#include <QList>
#include <atomic>
#include <memory>

class QSettings;

// Operating mode, the value of the key "mode". Readers treat 0 as
// NetType_I and every other value as NetType_II.
enum NetType : qint32 {
    NetType_I = 0,  // platform channel (Kafka)
    NetType_II = 1, // monitoring-device channel (TCP frames)
};
Q_DECLARE_METATYPE(NetType)

// ---- Key constants (section/entry in the INI file; plain keys are in [General]) ----
// Built during start-up, before main(); read them at run time, not from the
// static initialisers of other files (their order is not defined).
extern const QString MODE; // "mode"
extern const QString WORKING; // "WORKING"
extern const QString CHECK_CERT; // "check_cert"
extern const QString CHECK_TIMESTAMP; // "check_timestamp"
extern const QString TIME_ZONE; // "time_zone"
extern const QString LOCAL_ADDR; // "local_addr"
extern const QString CHECK_BASELINE_SCRIPT; // "check_baseline_script"
extern const QString MODE_II_COMM_DUAL_NET_MODE; // "mode_ii/comm_dual_net_mode"
extern const QString MODE_II_COMM_COMM0_IP; // "mode_ii/comm_comm0_ip"
extern const QString MODE_II_COMM_COMM0_PORT; // "mode_ii/comm_comm0_port"
extern const QString MODE_II_COMM_COMM1_IP; // "mode_ii/comm_comm1_ip"
extern const QString MODE_II_COMM_COMM1_PORT; // "mode_ii/comm_comm1_port"
extern const QString EVENT_II_MANAGEVENT_LOGIN_EVENT; // "event_ii/managevent_login_event"
extern const QString EVENT_II_MANAGEVENT_LOGOUT_EVENT; // "event_ii/managevent_logout_event"
extern const QString EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT; // "event_ii/managevent_login_fail_event"
extern const QString EVENT_II_MANAGEVENT_TTY_ECHO_EVENT; // "event_ii/managevent_tty_echo_event"
extern const QString CONFIG_II_MANAGEVENT_TTY_ECHO_LEN; // "config_ii/managevent_tty_echo_len"
extern const QString EVENT_II_SECEVENT_USB_EVENT; // "event_ii/secevent_usb_event"
extern const QString EVENT_II_SECEVENT_SERIALPORT_EVENT; // "event_ii/secevent_serialport_event"
extern const QString EVENT_II_SECEVENT_PARALLELPORT_EVENT; // "event_ii/secevent_parallelport_event"
extern const QString EVENT_II_SECEVENT_CD_EVENT; // "event_ii/secevent_cd_event"
extern const QString EVENT_II_SECEVENT_HAS_CD_EVENT; // "event_ii/secevent_has_cd_event"
extern const QString CONFIG_II_SECEVENT_CD_CHECK_PERIOD; // "config_ii/secevent_cd_check_period"
extern const QString EVENT_II_SECEVENT_NET_INTERFACE_EVENT; // "event_ii/secevent_net_interface_event"
extern const QString EVENT_II_SECEVENT_USER_EVENT; // "event_ii/secevent_user_event"
extern const QString EVENT_II_SECEVENT_IP_WHITE_LIST_EVENT; // "event_ii/secevent_ip_white_list_event"
extern const QString CONFIG_II_SECEVENT_IP_WHITE_LIST_CUTOFF; // "config_ii/secevent_ip_white_list_cutoff"
extern const QString CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG; // "config_ii/secevent_ip_white_list_config"
extern const QString EVENT_II_SECEVENT_CRITICAL_FILE_EVENT; // "event_ii/secevent_critical_file_event"
extern const QString CONFIG_II_SECEVENT_CRITICAL_FILE_LIST; // "config_ii/secevent_critical_file_list"
extern const QString EVENT_II_SECEVENT_OPEN_DISALLOW_PORT_EVENT; // "event_ii/secevent_open_disallow_port_event"
extern const QString CONFIG_II_SECEVENT_OPEN_DISALLOW_PORT_CONFIG; // "config_ii/secevent_open_disallow_port_config"
extern const QString EVENT_II_WARNING_HOST_SYSTEM_COMMAND_EVENT; // "event_ii/warning_host_system_command_event"
extern const QString EVENT_II_WARNING_HOST_SYSTEM_SERVICE_EVENT; // "event_ii/warning_host_system_service_event"
extern const QString CONFIG_II_WARNING_HOST_SYSTEM_COMMAND_LIST; // "config_ii/warning_host_system_command_list"
extern const QString CONFIG_II_WARNING_HOST_SYSTEM_SERVICE_LIST; // "config_ii/warning_host_system_service_list"
extern const QString CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD; // "config_ii/argConfig_open_disallow_port_check_period"
extern const QString MODE_I_COMM_BROKER; // "mode_i/comm_broker"
extern const QString MODE_I_COMM_PLATFORM_OPER_TOPIC; // "mode_i/comm_platform_oper_topic"
extern const QString MODE_I_COMM_PLATFORM_MONITOR_TOPIC; // "mode_i/comm_platform_monitor_topic"
extern const QString MODE_I_COMM_PLATFORM_WARNING_TOPIC; // "mode_i/comm_platform_warning_topic"
extern const QString MODE_I_COMM_PLATFORM_BASE_TOPIC; // "mode_i/comm_platform_base_topic"
extern const QString MODE_I_COMM_SYSTEM_OPER_TOPIC; // "mode_i/comm_system_oper_topic"
extern const QString MODE_I_COMM_SYSTEM_BASE_TOPIC; // "mode_i/comm_system_base_topic"
extern const QString EVENT_I_LOGIN_SSH_LOGIN_EVENT; // "event_i/login_ssh_login_event"
extern const QString EVENT_I_LOGIN_X11_LOGIN_EVENT; // "event_i/login_x11_login_event"
extern const QString EVENT_I_LOGIN_LOCAL_LOGIN_EVENT; // "event_i/login_local_login_event"
extern const QString EVENT_I_LOGIN_TTY_ECHO_EVENT; // "event_i/login_tty_echo_event"
extern const QString CONFIG_I_LOGIN_TTY_ECHO_LEN; // "config_i/login_tty_echo_len"
extern const QString EVENT_I_LOGIN_LINK_ACTIVITY_EVENT; // "event_i/login_link_activity_event"
extern const QString CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD; // "config_i/login_link_activity_period"
extern const QString EVENT_I_CONFIG_CPU_EVENT; // "event_i/config_cpu_event"
extern const QString EVENT_I_CONFIG_DISK_CAPACITY_EVENT; // "event_i/config_disk_capacity_event"
extern const QString EVENT_I_CONFIG_DISK_CFG_EVENT; // "event_i/config_disk_cfg_event"
extern const QString EVENT_I_CONFIG_MEMORY_EVENT; // "event_i/config_memory_event"
extern const QString EVENT_I_CONFIG_SERIAL_COUNT_EVENT; // "event_i/config_serial_count_event"
extern const QString EVENT_I_CONFIG_NETCARD_CFG_EVENT; // "event_i/config_netcard_cfg_event"
extern const QString EVENT_I_CONFIG_REMOVABLE_MEDIA_CNT_EVENT; // "event_i/config_removable_media_cnt_event"
extern const QString EVENT_I_CONFIG_OS_VERSION_EVENT; // "event_i/config_os_version_event"
extern const QString CONFIG_I_STATUS_CHECK_PERIOD; // "config_i/status_check_period"
extern const QString EVENT_I_STATUS_CPU_USAGE_EVENT; // "event_i/status_cpu_usage_event"
extern const QString EVENT_I_STATUS_DISK_USAGE_EVENT; // "event_i/status_disk_usage_event"
extern const QString EVENT_I_STATUS_MODEM_USAGE_EVENT; // "event_i/status_modem_usage_event"
extern const QString EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT; // "event_i/status_board_temperature_event"
extern const QString EVENT_I_STATUS_MEMORY_USAGE_EVENT; // "event_i/status_memory_usage_event"
extern const QString EVENT_I_STATUS_NETCARD_USAGE_EVENT; // "event_i/status_netcard_usage_event"
extern const QString EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT; // "event_i/status_zombie_proc_cnt_event"
extern const QString EVENT_I_STATUS_USB_USAGE_EVENT; // "event_i/status_usb_usage_event"
extern const QString EVENT_I_STATUS_CDROM_USAGE_EVENT; // "event_i/status_cdrom_usage_event"
extern const QString EVENT_I_STATUS_FAN_SPEED_EVENT; // "event_i/status_fan_speed_event"
extern const QString EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT; // "event_i/status_tcp_close_wait_event"
extern const QString EVENT_I_STATUS_NETWORK_PORT_EVENT; // "event_i/status_network_port_event"
extern const QString EVENT_I_WARNING_USB_EVENT; // "event_i/warning_usb_event"
extern const QString EVENT_I_WARNING_SERIALPORT_EVENT; // "event_i/warning_serialport_event"
extern const QString EVENT_I_WARNING_CD_EVENT; // "event_i/warning_cd_event"
extern const QString EVENT_I_WARNING_POWER_FAULT_EVENT; // "event_i/warning_power_fault_event"
extern const QString EVENT_I_WARNING_USER_EVENT; // "event_i/warning_user_event"
extern const QString EVENT_I_WARNING_NET_INTERFACE_EVENT; // "event_i/warning_net_interface_event"
extern const QString EVENT_I_WARNING_FAN_FAULT_EVENT; // "event_i/warning_fan_fault_event"
extern const QString CONFIG_I_WARNING_FAN_SPEED_THRESHOLD; // "config_i/warning_fan_speed_threshold"
extern const QString EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT; // "event_i/warning_board_temperature_event"
extern const QString CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD; // "config_i/warning_board_temperature_threshold"
extern const QString EVENT_I_WARNING_IP_WHITE_LIST_EVENT; // "event_i/warning_ip_white_list_event"
extern const QString CONFIG_I_WARNING_IP_WHITE_LIST_CONFIG; // "config_i/warning_ip_white_list_config"
extern const QString CONFIG_I_WARNING_IP_WHITE_LIST_CUTOFF; // "config_i/warning_ip_white_list_cutoff"
extern const QString EVENT_I_WARNING_CRITICAL_FILE_EVENT; // "event_i/warning_critical_file_event"
extern const QString EVENT_I_WARNING_HOST_SYSTEM_COMMAND_EVENT; // "event_i/warning_host_system_command_event"
extern const QString EVENT_I_WARNING_HOST_SYSTEM_SERVICE_EVENT; // "event_i/warning_host_system_service_event"
extern const QString CONFIG_I_WARNING_CRITICAL_FILE_LIST; // "config_i/warning_critical_file_list"
extern const QString CONFIG_I_WARNING_HOST_SYSTEM_COMMAND_LIST; // "config_i/warning_host_system_command_list"
extern const QString CONFIG_I_WARNING_HOST_SYSTEM_SERVICE_LIST; // "config_i/warning_host_system_service_list"

class Setting : public QObject
{
    Q_OBJECT
public:
    // Type in which each key is read (see keyType()).
    enum KeyType { Bool, UInt16, UInt64, Double, String, Mode };

    explicit Setting(QObject *parent = nullptr);    // "../OvakCfg.ini", "../OvakCfg.bin"
    explicit Setting(const QString &path);          // given file, no check-code file
    ~Setting() override;

    static Setting *getInstance();                  // never null
    static void releaseInstance();

    // Creates the settings object on the first call (plain: on the file;
    // encrypted: on a decrypted temporary copy). Later calls keep it; an
    // encrypted reload refreshes the plain copy. A reload in the other mode
    // than the first one keeps the first mode. Returns false when the
    // configuration could not be loaded as asked (a plain file that is
    // missing, empty, not a regular file, unreadable or no INI text; an
    // encrypted one that does not decrypt), and says why. A file that cannot
    // be read never replaces the configuration already loaded: the getters
    // keep reading it until the file reads again. "成功" is logged only when
    // the file was read.
    bool reload(bool encrypted = false);
    // Writes pending changes, re-reads a changed file, fsyncs it and, in
    // encrypted mode after a change made here, re-encrypts the file.
    // False when something could not be written.
    bool sync();

    // Stored value of a key (invalid when missing or nothing loaded). For
    // keys read as switches the value is the parsed bool (true only for
    // true/1/yes/on); a value that QSettings split at commas is joined back.
    QVariant getWhich(const QString &key);
    // Locked write followed by sync(): when it returns true the value is on disk.
    bool setValue(const QString &key, const QVariant &value);
    // Several values under one lock and one sync (a controller's change set).
    bool setValues(const QList<QPair<QString, QVariant>> &values);
    // Reads a key with the switch rule; for switches without a typed getter.
    bool getSwitch(const QString &key);

    bool exportTo(const QString &path);   // false: empty path, nothing loaded, or not written
    bool importFrom(const QString &path); // false: empty path, nothing loaded, missing/unreadable file

    void setFilename(const QString &path);
    QString getCfgFile() const;
    QString getCfgDir() const;
    bool check() const; // configuration file exists (logs when it does not)
    // Why the file at path cannot serve as the configuration, in words for
    // the operator's log; empty when it can. Only a regular file is opened,
    // and without blocking, so a FIFO or a device never stalls the caller.
    // iniText: the content must also be INI text with at least one key (the
    // plain form); false for the encrypted form, judged when it is decrypted.
    static QString fileProblem(const QString &path, bool iniText = true);

    // Check code of the configuration file as it lies on disk.
    QByteArray checkCode() const;
    bool saveCheckCode();
    bool verifyCheckCode() const;
    void setCheckCodeFile(const QString &path);
    QString getCheckCodeFile() const;

    bool isLoaded() const;
    bool isEncrypted() const;
    QString plainCopyPath() const; // decrypted temporary copy (encrypted mode), else empty

    // The 91 key texts in declaration order, and the type each is read in.
    static const QStringList &allKeys();
    static KeyType keyType(const QString &key); // String for unknown keys

    // ---- Typed getters: default (false, 0, 0.0, "", NetType_I) when nothing
    // is loaded, the key is missing or the value does not convert. ----
    NetType getMode(); // mode
    bool getWorking(); // WORKING
    bool getCheckCert(); // check_cert
    bool getCheckTimeStamp(); // check_timestamp
    QString getLocalAddr(); // local_addr
    bool getDual(); // mode_ii/comm_dual_net_mode
    QString getComm0IP(); // mode_ii/comm_comm0_ip
    quint16 getComm0Port(); // mode_ii/comm_comm0_port
    QString getComm1IP(); // mode_ii/comm_comm1_ip
    quint16 getComm1Port(); // mode_ii/comm_comm1_port
    bool get_II_loginEvent(); // event_ii/managevent_login_event
    bool get_II_logoutEvent(); // event_ii/managevent_logout_event
    bool get_II_logfailEvent(); // event_ii/managevent_login_fail_event
    bool get_II_ttyEcho(); // event_ii/managevent_tty_echo_event
    quint64 get_II_ttyEchoLength(); // config_ii/managevent_tty_echo_len
    bool get_II_usbEvent(); // event_ii/secevent_usb_event
    bool get_II_serialportEvent(); // event_ii/secevent_serialport_event
    bool get_II_parallelportEvent(); // event_ii/secevent_parallelport_event
    bool get_II_CDEvent(); // event_ii/secevent_cd_event
    bool get_II_HasCd(); // event_ii/secevent_has_cd_event
    quint64 get_II_CDCheckPeriod(); // config_ii/secevent_cd_check_period
    bool get_II_netInterfaceEvent(); // event_ii/secevent_net_interface_event
    bool get_II_userEvent(); // event_ii/secevent_user_event
    bool get_II_IPWhite(); // event_ii/secevent_ip_white_list_event
    bool get_II_cutoff(); // config_ii/secevent_ip_white_list_cutoff
    QString get_II_IPWhiteList(); // config_ii/secevent_ip_white_list_config
    bool get_II_criticalFileEvent(); // event_ii/secevent_critical_file_event
    QString get_II_CriticalFileList(); // config_ii/secevent_critical_file_list
    bool get_II_portEvent(); // event_ii/secevent_open_disallow_port_event
    QString get_II_PortWhiteList(); // config_ii/secevent_open_disallow_port_config
    bool get_II_HostSystemCmd_Event(); // event_ii/warning_host_system_command_event
    bool get_II_SystemService_Event(); // event_ii/warning_host_system_service_event
    QString get_II_RiskCommandList(); // config_ii/warning_host_system_command_list
    QString get_II_SystemService_List(); // config_ii/warning_host_system_service_list
    quint64 get_II_IllegalPortCheckPeriod(); // config_ii/argConfig_open_disallow_port_check_period
    QString getBroker(); // mode_i/comm_broker
    QString getPlatformOperTopic(); // mode_i/comm_platform_oper_topic
    QString getPlatformMonitorTopic(); // mode_i/comm_platform_monitor_topic
    QString getPlatformWarningTopic(); // mode_i/comm_platform_warning_topic
    QString getPlatformBaseTopic(); // mode_i/comm_platform_base_topic
    QString getSystemOperTopic(); // mode_i/comm_system_oper_topic
    QString getSystemBaseTopic(); // mode_i/comm_system_base_topic
    bool get_I_loginEvent(); // event_i/login_ssh_login_event
    bool get_I_ttyEcho(); // event_i/login_tty_echo_event
    quint64 get_I_ttyEchoLength(); // config_i/login_tty_echo_len
    bool get_I_linkActivitityEvent(); // event_i/login_link_activity_event
    quint64 get_I_linkActivitityPeriod(); // config_i/login_link_activity_period
    quint64 get_I_statusCheckPeriod(); // config_i/status_check_period
    bool get_I_CdRomUsage(); // event_i/status_cdrom_usage_event
    bool get_I_usbEvent(); // event_i/warning_usb_event
    bool get_I_serialportEvent(); // event_i/warning_serialport_event
    bool get_I_CDEvent(); // event_i/warning_cd_event
    bool get_I_powerFaultEvent(); // event_i/warning_power_fault_event
    bool get_I_userEvent(); // event_i/warning_user_event
    bool get_I_netInterfaceEvent(); // event_i/warning_net_interface_event
    bool get_I_fanFaultEvent(); // event_i/warning_fan_fault_event
    quint64 get_I_boardFanspeedThreshold(); // config_i/warning_fan_speed_threshold
    bool get_I_boardTemperatureEvent(); // event_i/warning_board_temperature_event
    double get_I_boardTemperatureThreshold(); // config_i/warning_board_temperature_threshold
    bool get_I_IPWhite(); // event_i/warning_ip_white_list_event
    QString get_I_IPWhiteList(); // config_i/warning_ip_white_list_config
    bool get_I_cutoff(); // config_i/warning_ip_white_list_cutoff
    bool get_I_criticalFileEvent(); // event_i/warning_critical_file_event
    bool get_I_HostSystemCmd_Event(); // event_i/warning_host_system_command_event
    bool get_I_SystemService_Event(); // event_i/warning_host_system_service_event
    QString get_I_CriticalFileList(); // config_i/warning_critical_file_list
    QString get_I_RiskCommandList(); // config_i/warning_host_system_command_list
    QString get_I_SystemService_List(); // config_i/warning_host_system_service_list

private:
    template <typename T, typename Parser>
    T readParsed(const QString &key, Parser parse, const char *type);
    bool readBool(const QString &key);
    QString readString(const QString &key);
    quint16 readUInt16(const QString &key);
    quint64 readUInt64(const QString &key);
    double readDouble(const QString &key);
    NetType readMode(const QString &key);
    QVariant readRaw(const QString &key); // QSettings::sync + value, lock held by caller
    void reportBadValue(const QString &key, const QVariant &value, const char *type);
    void reportOtherMode(const QString &key, const QVariant &value);
    bool syncLocked();
    bool writeBackEncrypted();
    bool decryptIntoCopy(QString &reason, bool &absent);
    bool plainCopyReadable(QString &reason) const;
    struct FileCheck;
    const FileCheck &checkPlainFile(bool report);
    bool mayReadFile();
    void refreshFromFile();

    QSettings *settings = nullptr;
    QTemporaryFile tmpFile;
    bool encrypted = false;
    QString cfgFile;
    QString binFile;
    QMutex mutex; // guards writing the check-code file

    mutable QRecursiveMutex lock; // guards settings and the state below
    bool changed = false;         // a value was set here since the last encryption
    bool writeBackBlocked = false; // encrypted file could not be decrypted: never overwrite it
    QSet<QString> reportedBad;    // "key=value" already logged as unreadable
    bool pendingWrite = false;    // values set here that QSettings has not written yet
    std::unique_ptr<FileCheck> fileCheck; // plain mode: whether the file may be read

    static std::atomic<Setting *> instance;
    static QMutex instanceMutex;
};
