#pragma once
// The controller of the monitoring-device mode: one service thread that
// owns every service, filter and periodic entity of this mode, applies the
// configuration to them at each reload, forwards every collected record to
// the device as a report frame and executes the device's requests.
//
// Threads: the controller thread runs do_reload, do_run and do_stop and
// everything they call (request handlers included). The slots run in the
// thread that owns the object (the one with the Qt event loop) and only
// wake the controller; checkBaselineDone also takes the finished runs.
//
// Stopping: stop() only asks; the owner calls shutdown(), which stops the
// controller and every service, waits for all their threads within one
// bound and hands every record still queued to the link, whose store keeps
// what it could not write. Only then may the object be destroyed.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QString>

#include "daemon/baseline/baseline.h"
#include "daemon/factory/commii.h"
#include "daemon/factory/factoryconfig.h"
#include "daemon/factory/messageii.h"
#include "daemon/filter/cdeventfilter.h"
#include "daemon/filter/hostcmdcall.h"
#include "daemon/filter/linkfilter.h"
#include "daemon/filter/loginfilter.h"
#include "daemon/filter/pathfilter.h"
#include "daemon/filter/portfilter.h"
#include "daemon/filter/systemservice.h"
#include "daemon/filter/usbfilter.h"
#include "daemon/filter/userfilter.h"
#include "daemon/frame/auditmanager.h"
#include "daemon/frame/baseservice.h"
#include "daemon/frame/deviceevent.h"
#include "daemon/frame/servicejoin.h"
#include "daemon/frame/netmanager.h"
#include "daemon/frame/ttyecho.h"
#include "daemon/loopevent/entities/cdcheck.h"
#include "daemon/loopevent/entities/netinterface.h"
#include "daemon/loopevent/entities/serialport.h"
#include "daemon/loopevent/loopevent.h"

class Factory : public BaseService
{
    Q_OBJECT
public:
    // Production defaults.
    static const char *const kBaselineScript;    // "../script/baseline.sh"
    // Baseline requests waiting for their run at most (Baseline::kMaxPending);
    // one more is answered at once with ResultCode::Unsupported.
    static constexpr int kMaxPendingBaseline = Baseline::kMaxPending;

    explicit Factory(QObject *parent = nullptr);
    // Deletes the baseline requests still waiting. The owner calls
    // shutdown() first; a controller still running is shut down here.
    ~Factory() override;

    // Stops the controller and its six services, waits for every thread
    // (the controller first, all of them until the one deadline), then
    // queues the records still in the producers' queues on the link. True
    // when every thread has ended; false means some thread still runs (it is
    // named in the log) and the object must not be destroyed.
    bool shutdown(QDeadlineTimer deadline);
    bool shutdown(int waitMs = kStopBoundMs) { return shutdown(QDeadlineTimer(waitMs)); }

    // ---- Settings for tests; the defaults are the production values. ----
    void setBaselineScript(const QString &path);
    QString baselineScript() const;

    // The members, for the owner's and the tests' settings (paths, ports,
    // time limits) before start().
    CommII &link() { return commII; }
    LoopEvent &loopEvent() { return loop; }
    CDCheck &cdCheck() { return cdCheckEntity; }
    SerialPort &serialPort() { return serialPortEntity; }
    NetInterface &netInterface() { return netInterfaceEntity; }
    NetManager &netManager() { return netMgr; }
    LinkFilter &linkFilter() { return linkFlt; }
    PortFilter &portFilter() { return portFlt; }
    AuditManager &auditManager() { return auditMgr; }
    UserFilter &userFilter() { return userFlt; }
    SystemServiceFilter &systemServiceFilter() { return systemServiceFlt; }
    HostCmdCall &hostCmdCallFilter() { return hostCmdCallFlt; }
    LoginFilter &loginFilter() { return loginFlt; }
    PathFilter &pathFilter() { return pathFlt; }
    DeviceEvent &deviceEvent() { return deviceEvt; }
    UsbFilter &usbFilter() { return usbFlt; }
    CDEventFilter &cdEventFilter() { return cdEventFlt; }
    TTYEcho &ttyEcho() { return tty; }
    Baseline &baseline() { return baselineRunner; }
    // Baseline requests waiting for their run (controller thread).
    int pendingBaselineCount() const { return pendingBaseline.size(); }

    // ---- Steps of a pass; controller thread (or, before start and after
    // shutdown, the owner's thread). ----
    void ensureServicesRunning();
    // Executes every received request and queues its answer on the link.
    void processRequests();
    // Baseline answers first, then one report frame per queued record.
    void checkSendEvent();
    void sendBaselineResults();

    // Checks the checksum, dispatches by type and returns the answer (the
    // same object with its code set), or null when the answer is deferred.
    Message *callCtrlOper(Message *request);
    Message *getConfig(Message *request);
    Message *setConfig(Message *request);
    Message *startBaselineCheck(Message *request);
    Message *handleCutoff(Message *request);
    Message *scanLeak(Message *request);
    Message *manageVersion(Message *request);
    Message *specialDataUpdate(Message *request);
    // Takes every administratively up Ethernet and Wi-Fi interface down.
    void cutoff();

public slots:
    void checkBaselineDone();
    void onMessageRecevied();
    void comm0Connected();
    void onEvent();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    // Signature and time-stamp checks of a request that changes the host,
    // with the switches read from the configuration now.
    ResultCode checkSignedRequest(const Message &request) const;
    // Takes every producer's queue, in the fixed order.
    QList<QByteArray> takeRecords();
    // Number of running configuration tools (configtool::countRunning).
    int runningConfigTools() const;

    // Members in the order they are built (and destroyed in reverse).
    CommII commII;
    LoopEvent loop;
    CDCheck cdCheckEntity;
    SerialPort serialPortEntity;
    NetInterface netInterfaceEntity;
    NetManager netMgr;
    LinkFilter linkFlt;
    PortFilter portFlt;
    AuditManager auditMgr;
    UserFilter userFlt;
    SystemServiceFilter systemServiceFlt;
    HostCmdCall hostCmdCallFlt;
    LoginFilter loginFlt;
    PathFilter pathFlt;
    DeviceEvent deviceEvt;
    UsbFilter usbFlt;
    CDEventFilter cdEventFlt;
    TTYEcho tty;
    Baseline baselineRunner;
    QList<Message *> pendingBaseline;      // controller thread only; owned
    QList<BaselineTask> baselineResults;   // guarded by resultsMutex
    QMutex resultsMutex;

    mutable QMutex settingsMutex;  // guards the setting below
    QString scriptPath;
};
