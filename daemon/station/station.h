#pragma once
// Controller of mode NetType_I: the agent reports to a management platform
// through Kafka topics.
//
// It owns every service, filter and periodic entity of the mode, the Kafka
// transport and the baseline runner; at each reload it reads the
// configuration, registers the enabled filters again and starts or reloads
// each service (Kafka, StatusInfo, LoopEvent, DeviceEvent, NetManager,
// AuditManager, Userlogin, TTYEcho). Once a second (or when a source wakes
// it) it forwards every queued record to the platform topic of its kind,
// executes the platform's requests and ends the timed link cut-offs that
// are due.
//
// Threads: request handling, the cut-off maps and every answer belong to
// the Station thread; the only lock it shares guards the finished baseline
// runs. The slots run in the thread that owns the object (the daemon's
// event loop) and only wake the Station thread.
//
// Ending: stop() ends this loop and do_stop stops the services that feed it;
// shutdown() (the owner's call) stops every member thread and waits for all
// of them within one bound; only then may the object be destroyed.
#include "daemon/baseline/baseline.h"
#include "daemon/collect/statusinfo.h"
#include "daemon/filter/cdeventfilter.h"
#include "daemon/filter/hostcmdcall.h"
#include "daemon/filter/linkfilter.h"
#include "daemon/filter/pathfilter.h"
#include "daemon/filter/portfilter.h"
#include "daemon/filter/sshfilter.h"
#include "daemon/filter/systemservice.h"
#include "daemon/filter/usbfilter.h"
#include "daemon/filter/userfilter.h"
#include "daemon/frame/auditmanager.h"
#include "daemon/frame/baseservice.h"
#include "daemon/frame/deviceevent.h"
#include "daemon/frame/netmanager.h"
#include "daemon/frame/servicejoin.h"
#include "daemon/frame/ttyecho.h"
#include "daemon/loopevent/entities/netinterface.h"
#include "daemon/loopevent/entities/serialport.h"
#include "daemon/loopevent/loopevent.h"
#include "daemon/session/tcpparser.h"
#include "daemon/station/cutoffrule.h"
#include "daemon/station/messagei.h"
#include "daemon/station/userlogin.h"
#include "share/kafka/kafka.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class Station : public BaseService
{
    Q_OBJECT
public:
    // Production paths; settable before start() for tests.
    static const char kBaselineScript[]; // "../script/qoCheckUtils.pyc"
    // Bound of the wait for the disconnect answer to leave before the
    // interfaces go down.
    static constexpr int kDisconnectAnswerWaitMs = 2000;
    // Baseline runs accepted and not yet answered at most (Baseline::kMaxPending);
    // one more request is answered at once with the refusal status.
    static constexpr int kMaxPendingBaseline = Baseline::kMaxPending;

    explicit Station(QObject *parent = nullptr);
    // Destroys the members in reverse order. Call shutdown() first: no
    // member thread may still run.
    ~Station() override;

    // Stops the Station thread and every member thread (those do_stop leaves
    // running too), waits for all of them until the one deadline (the
    // Station thread first, Kafka last) and returns whether all ended; the
    // ones still running are named in the log. Run from the owner's thread,
    // never from the Station thread. Records still queued by the producers
    // are forwarded to Kafka, which delivers them or stores them before the
    // deadline.
    bool shutdown(QDeadlineTimer deadline);
    bool shutdown(int waitMs = kStopBoundMs) { return shutdown(QDeadlineTimer(waitMs)); }

    // ---- Settings for tests; call before start(). ----
    void setAuditctlPath(const QString &path) { mAuditManager.setAuditctlPath(path); }
    void setAuditLogPath(const QString &path) { mAuditManager.setLogPath(path); }
    void setStorePath(const QString &path) { mKafka.setStorePath(path); }
    void setTtyEchoPorts(quint16 echoPort, quint16 inputPort) { mTtyEcho.setPorts(echoPort, inputPort); }
    void setBaselineScript(const QString &path);
    QString baselineScript() const;
    void setBaselineResultDir(const QString &dir) { mBaseline.setResultDir(dir); }
    // Time limit of each iptables run of a cut-off or recovery (30 s).
    void setCommandTimeout(int seconds);

    // The services and entities, for tests that drive producers directly.
    Kafka &kafka() { return mKafka; }
    StatusInfo &statusInfo() { return mStatusInfo; }
    TTYEcho &ttyEcho() { return mTtyEcho; }
    Userlogin &userlogin() { return mUserlogin; }
    LoopEvent &loopEvent() { return mLoopEvent; }
    NetInterface &netInterface() { return mNetInterface; }
    AuditManager &auditManager() { return mAuditManager; }
    NetManager &netManager() { return mNetManager; }
    DeviceEvent &deviceEvent() { return mDeviceEvent; }
    LinkFilter &linkFilter() { return mLinkFilter; }
    SSHFilter &sshFilter() { return mSshFilter; }
    PathFilter &pathFilter() { return mPathFilter; }
    SerialPort &serialPort() { return mSerialPort; }
    SystemServiceFilter &systemServiceFilter() { return mSystemServiceFilter; }
    HostCmdCall &hostCmdCall() { return mHostCmdCall; }
    CDEventFilter &cdEventFilter() { return mCdEventFilter; }
    PortFilter &portFilter() { return mPortFilter; }
    UsbFilter &usbFilter() { return mUsbFilter; }
    UserFilter &userFilter() { return mUserFilter; }
    Baseline &baseline() { return mBaseline; }

    // ---- Request handling (Station thread; public for tests) ----
    // One request pass: takes Kafka's receive queue and handles each message.
    void checkRecvEvent();
    // One message as checkRecvEvent handles it.
    void handleMessage(const TopicMessage &message);
    // One forwarding pass: inventory once, baseline answers, every queue.
    void checkSendEvent();
    // Ends the timed cut-offs whose time is up.
    void timerCutOffRecover();
    // Answers the finished baseline runs.
    void checkBaseEvent();

    // False for 64 bytes or fewer; else the SM2 check of everything before
    // the last 64 bytes against them.
    static bool verifySignature(const QByteArray &payload);

    // Executes one cut-off: 0 done, -1 a mode other than 0, 1 and 2, 1 when
    // it could not be done (no link address, no rule, process not ours).
    int setLinkCutOffRule(const CutOffRequest &request, const TcpLink &link, qint32 sessionId);
    // Undoes the cut-off of a recorded task by deleting the rule it added
    // (unless another recorded task holds the same rule): 0 the rule is
    // gone, 1 it could not be removed.
    int linkRecovery(const QByteArray &taskId);
    // Takes the host's Ethernet and Wi-Fi interfaces down.
    void cutoff();

    // Cut-off bookkeeping, for tests.
    bool hasCutoffRecord(const QByteArray &taskId) const { return mCutoffRecords.contains(taskId); }
    bool hasTimedCutoff(const QByteArray &taskId) const { return mTimedCutoffs.contains(taskId); }
    // Seconds since the epoch for expiry times; the system clock unless set.
    void setClock(std::function<qint64()> clock) { mClock = std::move(clock); }
    // Topics as read by the last reload.
    QString systemOperTopic() const { return mSystemOperTopic; }

public slots:
    void messageReceived();
    void onEvent();
    void checkBaselineDone();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    void reportSysInfo();
    void forward(const QString &topic, const QList<QByteArray> &records, QList<QByteArray> *logged, bool log = true);
    void sendAnswer(const QString &topic, const QByteArray &answer);
    void handleOperation(const QByteArray &payload);
    void handleFixed(const QByteArray &payload);
    void handleCutOff(const QByteArray &payload);
    void handleRecovery(const QByteArray &payload);
    void handleNetworkCutOff(const QByteArray &payload);
    void handleBaseline(const QByteArray &payload);
    // Whether the message reached the broker or the store within the bound.
    bool waitAnswerDelivered(int ms);
    bool sameRuleHeldElsewhere(const QByteArray &taskId, const CutoffRule &rule) const;
    void forgetTask(const QByteArray &taskId);
    qint64 now() const;
    static void startOrReload(BaseService &service);

    Kafka mKafka;
    bool mSysInfoPending = true;
    LoopEvent mLoopEvent;
    StatusInfo mStatusInfo;
    SerialPort mSerialPort;
    NetInterface mNetInterface;
    AuditManager mAuditManager;
    Userlogin mUserlogin;
    PathFilter mPathFilter;
    SystemServiceFilter mSystemServiceFilter;
    HostCmdCall mHostCmdCall;
    UserFilter mUserFilter;
    DeviceEvent mDeviceEvent;
    UsbFilter mUsbFilter;
    CDEventFilter mCdEventFilter;
    NetManager mNetManager;
    LinkFilter mLinkFilter;
    PortFilter mPortFilter;
    SSHFilter mSshFilter;
    TTYEcho mTtyEcho;
    Baseline mBaseline;
    QList<BaselineTask> mBaselineResults;
    QMutex mBaselineMutex;
    // Baseline runs accepted and not yet answered (Station thread only).
    int mPendingBaseline = 0;
    QString mSystemBaseTopic;
    QString mSystemOperTopic;
    QString mPlatformOperTopic;
    QString mPlatformMonitorTopic;
    QString mPlatformWarningTopic;
    QString mPlatformBaseTopic;
    QMap<QByteArray, TimedCutoff> mTimedCutoffs;
    QMap<QByteArray, qint64> mCutoffRecords;
    // The rule each recorded cut-off added, so that its recovery deletes
    // exactly that rule.
    QMap<QByteArray, CutoffRule> mCutoffRules;

    mutable QMutex mSettingsMutex; // guards the two settings below
    QString mBaselineScriptPath;
    int mCommandTimeoutSec = CutoffRule::kDefaultTimeoutSec;
    std::function<qint64()> mClock;
};
