// Station: the platform's requests. Dispatch, checks, the fixed answers,
// link cut-off and recovery, network disconnect and baseline checks.
//
// Everything here runs on the Station thread; the cut-off maps are touched
// nowhere else.
#include "daemon/session/sessionmanager.h"
#include "daemon/station/station.h"
#include "share/gbt31992.h"
#include "share/log.h"
#include "share/netdown.h"
#include "share/pidkill.h"
#include "share/security.h"
#include "share/setting.h"

#include <QHostAddress>
#include <QMutexLocker>

namespace {

// The session clock stamps every log line, each cut-off record and both ends of a recovery
// duration, so the duration in a recovery answer is the difference of two readings of the same
// clock.
qint64 nowUs() { return Session::currentTimestamp(); }

QByteArray utf8(const QString &text) { return text.toUtf8(); }

// Turns a host-order IPv4 number into dotted text, so that request addresses can be logged and
// compared with the source text that a stored rule holds.
QString dotted(quint32 address) { return QHostAddress(address).toString(); }

// linkRecovery only has the protocol text of the stored rule. "udp" maps to the X11 kind and any
// other text maps to SSH, and that kind gives the name for the log.
const LinkKind &kindOfProtocol(const QString &protocol)
{
    return protocol == QLatin1String("udp") ? LinkKind::x11() : LinkKind::ssh();
}

} // namespace

bool Station::verifySignature(const QByteArray &payload)
{
    QByteArray data, signature;
    // A payload that splitSignature cannot divide is refused before the security singleton is
    // asked.
    if (!messagei::splitSignature(payload, &data, &signature))
        return false;
    return Security::getInstance()->verify(data, signature);
}

// An empty topic means the last reload found none configured. The answer is then dropped without a
// log line.
void Station::sendAnswer(const QString &topic, const QByteArray &answer)
{
    if (!topic.isEmpty())
        mKafka.send(topic, answer);
}

void Station::checkRecvEvent()
{
    // The whole receive queue is taken at once and handled here one message after another. A slow
    // request delays the ones behind it; a disconnect may wait up to kDisconnectAnswerWaitMs for
    // its answer to leave.
    const QList<TopicMessage> messages = mKafka.takeMessages();
    if (messages.isEmpty())
        return;
    LOG_I("接收到网安请求 (%lld) \n", nowUs());
    for (const TopicMessage &message : messages) {
        LOG_I("循环，开始处理请求\n");
        handleMessage(message);
    }
    LOG_I("循环，结束处理请求\n");
}

void Station::handleMessage(const TopicMessage &message)
{
    // The operation topic is compared first: a name configured for both
    // topics carries operation requests.
    if (!mSystemOperTopic.isEmpty() && message.topic == mSystemOperTopic) {
        handleOperation(message.payload);
    } else if (!mSystemBaseTopic.isEmpty() && message.topic == mSystemBaseTopic) {
        handleBaseline(message.payload);
    } else {
        // A message on any other topic is only logged and gets no answer.
        LOG_I("invalid subscribe topic: %s\n", utf8(message.topic).constData());
    }
}

void Station::handleOperation(const QByteArray &payload)
{
    if (payload.isEmpty()) {
        LOG_I("网安操作请求， 负载数据长度为0，失败\n");
        return;
    }
    const quint8 type = quint8(payload.at(0));
    // Two hex digits for the log, for example type 10 gives "a", which is padded to "0a".
    const QByteArray typeText = QByteArray::number(type, 16).rightJustified(2, '0');
    LOG_I("收到 %s 主题消息, 消息类型: 0x%s\n", utf8(mSystemOperTopic).constData(), typeText.constData());

    const int minimum = messagei::minimumSize(type);
    // A negative minimum marks a type that this mode does not know. It is logged and dropped
    // without an answer.
    if (minimum < 0) {
        LOG_I("invalid request type: 0x%x\n", unsigned(type));
        return;
    }
    // Every field is read at a fixed offset: a request that does not hold
    // them all is neither executed nor answered (an answer would echo bytes
    // that are not there).
    if (payload.size() < minimum) {
        LOG_E("request 0x%s has %d bytes, fewer than its %d: dropped\n", typeText.constData(), payload.size(),
              minimum);
        return;
    }
    switch (PlatformRequestType(type)) {
    case PlatformRequestType::ScanLeak:
    case PlatformRequestType::ManageVersion:
    case PlatformRequestType::SpecialDataUpdate:
        handleFixed(payload);
        break;
    case PlatformRequestType::SshCutOff:
    case PlatformRequestType::X11CutOff:
        handleCutOff(payload);
        break;
    case PlatformRequestType::SshRecovery:
    case PlatformRequestType::X11Recovery:
        handleRecovery(payload);
        break;
    case PlatformRequestType::NetworkCutOff:
        handleNetworkCutOff(payload);
        break;
    }
}

// Only the three fixed types come here, so the default branch is SpecialDataUpdate. These answers
// are built from the payload alone, with no signature or time stamp check.
void Station::handleFixed(const QByteArray &payload)
{
    switch (PlatformRequestType(quint8(payload.at(0)))) {
    case PlatformRequestType::ScanLeak:
        LOG_I("漏洞扫描\n");
        break;
    case PlatformRequestType::ManageVersion:
        LOG_I("版本管理\n");
        break;
    default:
        LOG_I("特征数据更新\n");
        break;
    }
    sendAnswer(mPlatformOperTopic, messagei::fixedAnswer(payload));
}

// ---- Link cut-off and recovery ---------------------------------------------

void Station::handleCutOff(const QByteArray &payload)
{
    CutOffRequest request;
    // A parse failure sends no answer at all.
    if (!CutOffRequest::parse(payload, &request))
        return; // the length was checked by the caller
    const LinkKind &kind = request.isSsh() ? LinkKind::ssh() : LinkKind::x11();
    LOG_I("接收到网安下发%s链路阻断操作请求 (%lld) \n", kind.name, nowUs());

    CutOffAnswer answer;
    // Each answer type is the request type plus one.
    answer.type = quint8(request.type + 1);
    answer.taskId = request.taskId;
    // The status stays NotExecuted when no session owns the pid, a check fails, the pid is 1 or
    // lower, or the cut-off fails. The answer is still sent in each of these cases.
    answer.status = CutOffAnswer::NotExecuted;
    answer.address = request.address;

    bool checksFailed = false;
    // Without a session, no checks run and the answer carries only the fields copied from the
    // request; the link fields keep their defaults.
    const SessionPtr session = SessionManager::getInstance()->getSessionByPid(request.pid);
    if (session) {
        const TcpLink link = session->getLinkInfo();
        answer.sourcePort = link.srcPort;
        QHostAddress destination;
        // The destination is filled only when the link's destination text parses as IPv4. IPv6 or
        // unreadable text leaves the default.
        if (destination.setAddress(link.dstIp) && destination.protocol() == QAbstractSocket::IPv4Protocol)
            answer.destination = destination.toIPv4Address();
        answer.sessionTime = session->getTimestamp();
        answer.answerTime = nowUs();

        Setting *s = Setting::getInstance();
        // The signature is checked first, and the time stamp only if the signature passed, so one
        // failure is logged at most.
        if (s->getCheckCert() && !verifySignature(payload)) {
            LOG_I("网安下发%s链路阻断操作，签名检查失败，失败\n", kind.name);
            checksFailed = true;
        } else if (s->getCheckTimeStamp() && !check_timestamp_us(request.timestamp)) {
            LOG_I("网安下发%s链路阻断操作，时间戳检查失败，失败\n", kind.name);
            checksFailed = true;
        }
        // pid 0 and 1 are never handed on. setLinkCutOffRule also refuses the agent and its
        // parent.
        if (!checksFailed && request.pid > 1) {
            LOG_I("执行网安下发%s链路阻断操作请求(%lld)\n", kind.name, nowUs());
            if (setLinkCutOffRule(request, link, session->getSessionId()) == 0) {
                LOG_E("%s链路阻断操作请求执行成功，(%lld)\n", kind.name, nowUs());
                answer.status = CutOffAnswer::Executed;
            } else {
                LOG_I("%s链路阻断操作请求执行失败(%lld)\n", kind.name, nowUs());
            }
        }
    }
    if (!mPlatformOperTopic.isEmpty()) {
        mKafka.send(mPlatformOperTopic, answer.toBytes());
        // The answer goes out even when the checks failed. The log then says the response failed,
        // although it was sent with status NotExecuted.
        if (checksFailed)
            LOG_I("%s链路阻断操作请求响应失败\n", kind.name);
        else
            LOG_I("%s链路阻断操作请求响应成功\n", kind.name);
    }
}

int Station::setLinkCutOffRule(const CutOffRequest &request, const TcpLink &link, qint32 sessionId)
{
    const LinkKind &kind = request.isSsh() ? LinkKind::ssh() : LinkKind::x11();
    const qint32 pid = request.pid;
    // The mode is checked before any pid or rule work, so an unknown mode returns -1 with nothing
    // changed.
    if (request.mode != CutOffRequest::Once && request.mode != CutOffRequest::Timed &&
        request.mode != CutOffRequest::Permanent)
        return -1;

    // Only a process of that very session, and never the agent, its parent
    // or pid 1. Looked at before anything changes, and again by the killer
    // just before the signal.
    if (isProtectedPid(pid_t(pid))) {
        LOG_E("%s cut-off: pid %d is the agent, its parent or init, not killed\n", kind.name, pid);
        return 1;
    }
    if (!processInSession(pid, sessionId)) {
        LOG_E("%s cut-off: pid %d is not in audit session %d\n", kind.name, pid, sessionId);
        return 1;
    }
    const QString what = QStringLiteral("%1 session %2 pid %3").arg(QLatin1String(kind.name)).arg(sessionId).arg(pid);
    const auto kill = [&]() {
        return killIfStillOurs(pid_t(pid), kind.signal,
                               [sessionId](pid_t p) { return processInSession(qint32(p), sessionId); }, what);
    };

    // A single cut-off only kills the process. No rule is added and nothing is recorded, so a
    // later recovery of this task id is answered UnknownTask.
    if (request.mode == CutOffRequest::Once) {
        if (kill() != KillResult::Killed)
            return 1;
        LOG_I("已执行%s链路单次阻断操作", kind.name);
        return 0;
    }

    CutoffRule rule;
    if (!CutoffRule::forLink(kind, link.srcIp, link.dstPort, &rule)) {
        const QByteArray src = utf8(link.srcIp.left(64));
        LOG_E("%s cut-off: the session's link has no address to block ('%s', port %u)\n", kind.name,
              src.constData(), unsigned(link.dstPort));
        return 1;
    }
    int timeoutSec;
    {
        // The timeout is copied under the settings lock because setCommandTimeout may run on
        // another thread.
        QMutexLocker l(&mSettingsMutex);
        timeoutSec = mCommandTimeoutSec;
    }
    const CutoffRule::Result added = rule.add(timeoutSec);
    // A result other than Done and Failed means the rule was there already and this call did not
    // add it. The rollback below therefore leaves such a rule in place.
    if (added == CutoffRule::Result::Failed)
        return 1;
    const KillResult killed = kill();
    // Gone counts as success: the process has already ended, and the rule still blocks new links.
    if (killed != KillResult::Killed && killed != KillResult::Gone) {
        // Not done: take back a rule that this call added and nobody else holds.
        if (added == CutoffRule::Result::Done && !sameRuleHeldElsewhere(request.taskId, rule))
            rule.remove(timeoutSec);
        return 1;
    }

    const QByteArray addText = utf8(rule.commandText("-A"));
    // A task id given again replaces its earlier cut-off; the rule of the
    // earlier one goes unless it is this one or another task holds it.
    if (mCutoffRules.contains(request.taskId)) {
        const CutoffRule old = mCutoffRules.value(request.taskId);
        if (old != rule && !sameRuleHeldElsewhere(request.taskId, old))
            old.remove(timeoutSec);
    }
    if (request.mode == CutOffRequest::Timed) {
        TimedCutoff timed;
        // timerCutOffRecover compares this absolute expiry, in seconds from now(), against the
        // clock on each pass.
        timed.expiry = TimedCutoff::expiryFor(now(), request.minutes);
        timed.command = rule.commandText("-D");
        timed.rule = rule;
        mTimedCutoffs.insert(request.taskId, timed);
        LOG_I("已执行%s链路定时阻断操作: %s", kind.name, addText.constData());
    } else {
        // A permanent cut-off drops any earlier timed entry of the same task id, so the timer can
        // no longer undo it.
        mTimedCutoffs.remove(request.taskId);
        LOG_I("已执行%s链路永久阻断操作%s", kind.name, addText.constData());
    }
    // The record time is the start of the duration that handleRecovery reports.
    mCutoffRecords.insert(request.taskId, nowUs());
    mCutoffRules.insert(request.taskId, rule);
    return 0;
}

// Two tasks that block the same source and port share one iptables rule. Every removal path asks
// this first so that one task's recovery does not lift the other's block. It is a linear scan that
// compares rules with ==.
bool Station::sameRuleHeldElsewhere(const QByteArray &taskId, const CutoffRule &rule) const
{
    for (auto it = mCutoffRules.constBegin(); it != mCutoffRules.constEnd(); ++it)
        if (it.key() != taskId && it.value() == rule)
            return true;
    return false;
}

// All three maps drop the task together. This happens after a successful recovery and when a timed
// cut-off expires.
void Station::forgetTask(const QByteArray &taskId)
{
    mTimedCutoffs.remove(taskId);
    mCutoffRecords.remove(taskId);
    mCutoffRules.remove(taskId);
}

void Station::handleRecovery(const QByteArray &payload)
{
    RecoveryRequest request;
    // A parse failure sends no answer.
    if (!RecoveryRequest::parse(payload, &request))
        return;
    const LinkKind &kind = request.isSsh() ? LinkKind::ssh() : LinkKind::x11();

    RecoveryAnswer answer;
    answer.type = quint8(request.type + 1);
    answer.address = request.address;
    answer.hostAddress = getLocalIPv4Addr();
    LOG_I("接收到网安下发%s链路阻断恢复操作请求 (%lld) \n", kind.name, nowUs());
    answer.requestId = request.requestId;

    bool checksFailed = false;
    Setting *s = Setting::getInstance();
    if (s->getCheckCert() && !verifySignature(payload)) {
        LOG_I("网安下发%s链路恢复操作，签名检查失败，失败\n", kind.name);
        checksFailed = true;
    } else if (s->getCheckTimeStamp() && !check_timestamp_us(request.timestamp)) {
        LOG_I("网安下发%s链路恢复操作，时间戳检查失败，失败\n", kind.name);
        checksFailed = true;
    }

    const QByteArray &taskId = request.taskId;
    // A failed check answers NotRemoved with a zero duration and touches no rule.
    if (checksFailed) {
        answer.status = RecoveryAnswer::NotRemoved;
        answer.duration = 0;
    } else if (!mCutoffRecords.contains(taskId)) {
        answer.status = RecoveryAnswer::UnknownTask;
        LOG_E("不存在该阻断任务 (%lld) \n", nowUs());
    } else {
        const CutoffRule rule = mCutoffRules.value(taskId);
        // A mismatch between the address in the request and the blocked source is only logged. The
        // rule the task itself added is removed either way.
        if (rule.source != dotted(request.address)) {
            const QByteArray asked = utf8(dotted(request.address)), held = utf8(rule.source);
            LOG_D("recovery names %s, the cut-off blocked %s: its own rule is removed\n", asked.constData(),
                  held.constData());
        }
        const int rc = linkRecovery(taskId);
        // The duration is taken before forgetTask, while the record still exists.
        answer.duration = nowUs() - mCutoffRecords.value(taskId);
        if (rc == 0) {
            answer.status = RecoveryAnswer::Removed;
            LOG_I("%s链路恢复操作请求执行成功，(%lld)\n", kind.name, nowUs());
            // Only a successful removal forgets the task. After a failure all records stay, so a
            // repeated request tries again.
            forgetTask(taskId);
        } else {
            answer.status = RecoveryAnswer::NotRemoved;
            LOG_E("%s链路恢复操作请求执行失败，(%lld)\n", kind.name, nowUs());
        }
    }
    answer.taskId = taskId;

    if (!mPlatformOperTopic.isEmpty()) {
        mKafka.send(mPlatformOperTopic, answer.toBytes());
        if (checksFailed)
            LOG_I("%s链路恢复操作请求响应失败\n", kind.name);
        else
            LOG_I("%s链路恢复操作请求响应成功\n", kind.name);
    }
}

int Station::linkRecovery(const QByteArray &taskId)
{
    const auto it = mCutoffRules.constFind(taskId);
    if (it == mCutoffRules.constEnd())
        return 1;
    const CutoffRule rule = it.value();
    const LinkKind &kind = kindOfProtocol(rule.protocol);
    const QByteArray command = utf8(rule.commandText("-D"));
    // When another task holds the same rule, nothing is deleted but 0 is returned. The caller then
    // forgets this task while the rule stays for the other.
    if (sameRuleHeldElsewhere(taskId, rule)) {
        // Another cut-off still needs the same rule: it stays.
        LOG_I("执行%s链路恢复操作%s: rule kept for another cut-off\n", kind.name, command.constData());
        return 0;
    }
    int timeoutSec;
    {
        QMutexLocker l(&mSettingsMutex);
        timeoutSec = mCommandTimeoutSec;
    }
    if (rule.remove(timeoutSec) == CutoffRule::Result::Done) {
        LOG_I("执行%s链路恢复操作%s", kind.name, command.constData());
        return 0;
    }
    // Any result other than Done counts as failure, and the task keeps its records.
    LOG_I("执行%s链路恢复操作%s失败，不存在该规则", kind.name, command.constData());
    return 1;
}

void Station::timerCutOffRecover()
{
    if (mTimedCutoffs.isEmpty())
        return;
    const qint64 current = now();
    // Iterates over a copy, because forgetTask changes mTimedCutoffs inside the loop.
    const QMap<QByteArray, TimedCutoff> timed = mTimedCutoffs;
    int timeoutSec;
    {
        QMutexLocker l(&mSettingsMutex);
        timeoutSec = mCommandTimeoutSec;
    }
    for (auto it = timed.constBegin(); it != timed.constEnd(); ++it) {
        // An expiry equal to the current second counts as due.
        if (it.value().expiry > current)
            continue;
        // The check sees tasks that expired in this same pass and are not yet forgotten. Two due
        // tasks sharing a rule work out as follows: the first finds the second and keeps the rule,
        // then the second finds none and removes it. The task is forgotten whatever remove
        // returns.
        if (!sameRuleHeldElsewhere(it.key(), it.value().rule))
            it.value().rule.remove(timeoutSec);
        forgetTask(it.key());
        const QByteArray command = utf8(it.value().command);
        LOG_I("已执行链路恢复操作%s", command.constData());
    }
}

// ---- Network disconnect ---------------------------------------------------

void Station::handleNetworkCutOff(const QByteArray &payload)
{
    NetworkCutOffRequest request;
    // A parse failure sends no answer.
    if (!NetworkCutOffRequest::parse(payload, &request))
        return;
    LOG_I("接收到网安下发主动断网操作请求 (%lld) \n", nowUs());

    bool refused = false;
    Setting *s = Setting::getInstance();
    // Unlike the other requests, every check runs here, so each failing one is logged.
    if (s->getCheckCert() && !verifySignature(payload)) {
        LOG_I("网安下发主动断网操作，签名检查失败，失败\n");
        refused = true;
    }
    if (s->getCheckTimeStamp() && !check_timestamp_us(request.timestamp)) {
        LOG_I("网安下发主动断网操作，时间戳检查失败，失败\n");
        refused = true;
    }
    const QString localText = getConfiguredLocalAddr();
    // The request must name the configured local address, compared as numbers after ipToUint32.
    if (request.address != ipToUint32(localText)) {
        const QByteArray asked = utf8(dotted(request.address)), local = utf8(localText.left(64));
        LOG_E("主动断网操作请求IP信息有误，请求的ip(%s), 本地ip(%s), 执行失败(%lld)\n", asked.constData(),
              local.constData(), nowUs());
        refused = true;
    }

    // The answer has no status field and is the same whether the request was refused or not.
    NetworkCutOffAnswer answer;
    answer.requestId = request.requestId;
    answer.address = request.address;
    if (!mPlatformOperTopic.isEmpty()) {
        mKafka.send(mPlatformOperTopic, answer.toBytes());
        // Once the interfaces are down the answer could not leave any more.
        if (!refused && !waitAnswerDelivered(kDisconnectAnswerWaitMs))
            LOG_E("the disconnect answer was not confirmed within %d ms\n", kDisconnectAnswerWaitMs);
    }
    // Without a platform topic the interfaces go down without any answer and without the wait.
    if (!refused) {
        cutoff();
        LOG_I("接收到网安下发主动断网操作请求 (%lld) , 执行成功\n", nowUs());
    } else {
        LOG_I("接收到网安下发主动断网操作请求 (%lld) , 执行失败\n", nowUs());
    }
}

void Station::cutoff()
{
    // Each command and its exit code are only logged at debug level. A failing command changes
    // nothing here.
    const QList<InterfaceDownResult> results = takeInterfacesDown();
    for (const InterfaceDownResult &r : results) {
        const QByteArray command = utf8(r.command);
        LOG_D("主动断网，exec (%s) return %d\n", command.constData(), r.exitCode);
    }
}

// ---- Baseline checks ------------------------------------------------------

void Station::handleBaseline(const QByteArray &payload)
{
    LOG_I("接收到网安下发基线核查操作请求 (%lld) \n", nowUs());
    Setting *s = Setting::getInstance();
    bool refused = false;
    // A failed signature still lets parsing go on, so the refusal can echo the request's name
    // field.
    if (s->getCheckCert() && !verifySignature(payload)) {
        LOG_I("接收到网安下发基线核查请求 (%lld), 签名检查未通过, 失败\n", nowUs());
        refused = true;
    }
    const bool checkTime = s->getCheckTimeStamp();
    BaselineRequest request;
    switch (BaselineRequest::parse(payload, checkTime, &request)) {
    case BaselineRequest::Parse::Ok:
        // Baseline time stamps are in seconds and use check_timestamp, while the link requests use
        // the microsecond check.
        if (checkTime && !check_timestamp(qint64(request.timestampSec))) {
            LOG_I("接收到网安下发基线核查请求 (%lld), 时间戳检查未通过, 失败\n", nowUs());
            refused = true;
        }
        break;
    case BaselineRequest::Parse::Short:
        LOG_E("baseline request of %d bytes is shorter than its fields, refused\n", payload.size());
        refused = true;
        break;
    case BaselineRequest::Parse::NoParamEnd:
        LOG_E("baseline request: its parameter text has no end inside the %d bytes, refused\n", payload.size());
        refused = true;
        break;
    case BaselineRequest::Parse::NoTimestamp:
        LOG_E("baseline request of %d bytes has no time stamp, refused\n", payload.size());
        refused = true;
        break;
    }

    // Computed even for a refused request, because the address check below needs the text.
    const QString address = dotted(request.address);
    if (!refused) {
        // The name becomes a file name and an argument: the runner's own
        // rule decides what is allowed.
        if (!Baseline::isValidName(request.name)) {
            const QByteArray name = utf8(request.name.left(64));
            LOG_E("baseline request: task name '%s' refused\n", name.constData());
            refused = true;
        } else if (!Baseline::isValidAddress(address)) {
            LOG_E("baseline request: address refused\n");
            refused = true;
        } else if (mPendingBaseline >= kMaxPendingBaseline) {
            LOG_E("基线核查 等待中的请求已达 %d 个, 拒绝\n", kMaxPendingBaseline);
            refused = true;
        }
    }
    if (refused) {
        BaselineAnswer answer;
        answer.status = BaselineAnswer::kRefused;
        // A refusal echoes nameField as parse left it, even when parsing stopped early.
        answer.nameField = request.nameField;
        sendAnswer(mPlatformBaseTopic, answer.toBytes());
        return;
    }

    QString parameters = QString::fromUtf8(request.parameter);
    // An empty parameter text is passed to the script as "0".
    if (parameters.isEmpty())
        parameters = QStringLiteral("0");
    mBaseline.check(baselineScript(), address, parameters, request.name, 0);
    ++mPendingBaseline;
    LOG_I("网安下发基线核查请求 (%lld), 成功\n", nowUs());
}

void Station::checkBaseEvent()
{
    QList<BaselineTask> tasks;
    {
        QMutexLocker l(&mBaselineMutex);
        // The swap holds the lock only for an exchange of lists, and the answers are sent after it
        // is released.
        tasks.swap(mBaselineResults);
    }
    // Clamped so that more results than accepted runs cannot make the count negative: with 2
    // pending and 3 results the count becomes 0.
    mPendingBaseline = qMax(0, mPendingBaseline - int(tasks.size()));
    for (const BaselineTask &task : tasks) {
        BaselineAnswer answer;
        answer.status = BaselineAnswer::statusByte(task.status);
        answer.nameField = task.name.toUtf8();
        const QByteArray text = task.result.toUtf8();
        // The result text is sent only for status 0. Other statuses answer with the status and
        // name alone, although the logged length is that of the text.
        if (task.status == 0)
            answer.result = text;
        LOG_I("基线核查数据长度: %d", text.size());
        LOG_I("基线核查响应码：%d\n", unsigned(answer.status));
        // Without a topic the results are dropped, but they were still counted off above.
        if (!mPlatformBaseTopic.isEmpty()) {
            mKafka.send(mPlatformBaseTopic, answer.toBytes());
            LOG_I("基线核查响应成功，topic=%s \n", utf8(mPlatformBaseTopic).constData());
        }
    }
}

bool Station::waitAnswerDelivered(int ms)
{
    return mKafka.waitSent(ms);
}
