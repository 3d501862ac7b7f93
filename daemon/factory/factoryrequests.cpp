// The device's requests: dispatch, the checks before a request that changes
// the host, the configuration requests, the baseline runs and the network
// disconnect. Everything here runs on the controller thread, except
// checkBaselineDone (the owner's thread).
#include <QDateTime>
#include <QMutexLocker>
#include <QVariant>

#include "daemon/factory/factory.h"
#include "daemon/session/configtool.h"
#include "share/common.h"
#include "share/log.h"
#include "share/netdown.h"
#include "share/setting.h"

namespace {

// Only code 0 (Success) logs the success word; every other code, Unsupported included, logs the
// failure word.
const char *outcome(const Message *answer) { return answer->code == 0 ? "成功" : "失败"; }

// The same code field carries the parameter type into GetConfig and SetConfig, so those handlers
// read it before this overwrites it with the result.
void setCode(Message *m, ResultCode code) { m->code = static_cast<quint16>(code); }

} // namespace

// ---- Dispatch --------------------------------------------------------------------

void Factory::processRequests()
{
    // Drains everything the link has received since the last pass; the frames are answered in
    // arrival order, one send per answer.
    const QList<QByteArray> frames = commII.takeMessages();
    for (const QByteArray &frame : frames) {
        Message *request = Message::fromByteArray(frame);
        if (!request)
            continue;  // no type of this protocol: no answer
        // Each handler that answers at once returns the request object itself with its code set,
        // so the delete below also frees the request; a null answer means a queued baseline run
        // now owns it.
        Message *answer = callCtrlOper(request);
        if (!answer)
            continue;  // the answer follows once its baseline run has ended
        commII.send(answer->toByteArray());
        delete answer;
    }
}

Message *Factory::callCtrlOper(Message *request)
{
    if (!request)
        return nullptr;
    // The CRC is checked before dispatch, so a damaged frame of any type is echoed back with
    // CrcError (16).
    if (!request->check_crc()) {
        setCode(request, ResultCode::CrcError);
        return request;
    }
    Message *answer = request;
    switch (request->type) {
    case GetConfig:
        answer = getConfig(request);
        LOG_I("操作控制 获取参数 %s\n", outcome(answer));
        break;
    case SetConfig:
        answer = setConfig(request);
        LOG_I("操作控制 设置参数 %s\n", outcome(answer));
        break;
    case CheckBaseline:
        answer = startBaselineCheck(request);
        // A null answer means the request waits for its baseline run; its log line is skipped and
        // its answer is sent later by sendBaselineResults.
        if (answer)
            LOG_I("操作控制 开始基线核查 %s\n", outcome(answer));
        break;
    case CutOff:
        answer = handleCutoff(request);
        LOG_I("操作控制 主动断网 %s\n", outcome(answer));
        break;
    // These three types are not logged and are always answered with Unsupported.
    case ScanLeak:
        answer = scanLeak(request);
        break;
    case ManageVersion:
        answer = manageVersion(request);
        break;
    case SpecialDataUpdate:
        answer = specialDataUpdate(request);
        break;
    // A type with no handler is answered with Unsupported (2), with nothing else changed.
    default:
        setCode(request, ResultCode::Unsupported);
        break;
    }
    return answer;
}

Message *Factory::scanLeak(Message *request)
{
    if (request)
        setCode(request, ResultCode::Unsupported);
    return request;
}

Message *Factory::manageVersion(Message *request)
{
    if (request)
        setCode(request, ResultCode::Unsupported);
    return request;
}

Message *Factory::specialDataUpdate(Message *request)
{
    if (request)
        setCode(request, ResultCode::Unsupported);
    return request;
}

ResultCode Factory::checkSignedRequest(const Message &request) const
{
    Setting *setting = Setting::getInstance();
    // The signature check needs both a loaded configuration and its switch; the time-stamp check
    // depends only on its own switch.
    const bool checkCert = setting->isLoaded() && setting->getCheckCert();
    const bool checkTime = setting->getCheckTimeStamp();
    const auto *signedRequest = dynamic_cast<const SignedRequest *>(&request);
    // A request that is not a SignedRequest is checked with time stamp 0.
    const quint32 timestamp = signedRequest ? signedRequest->timestamp : 0;
    // The whole received frame goes to the signature check; the signature is judged before the
    // time stamp, so a request failing both gets SignatureRejected.
    return checkRequest(request.raw, timestamp, checkCert, checkTime, QDateTime::currentSecsSinceEpoch());
}

// ---- Configuration ---------------------------------------------------------------

Message *Factory::getConfig(Message *request)
{
    auto *m = dynamic_cast<GetConfigMessage *>(request);
    if (!m)
        return request;
    // The requested type is saved before the code is reset; for example, code 4 selects the CD
    // check period and code 7 ends in UnknownParameter.
    const quint16 type = m->code;
    setCode(m, ResultCode::Success);
    Setting *setting = Setting::getInstance();
    switch (static_cast<ParameterType>(type)) {
    case ParameterType::IpWhiteList:
        m->response = setting->get_II_IPWhiteList().toLocal8Bit();
        break;
    case ParameterType::PortWhiteList:
        m->response = setting->get_II_PortWhiteList().toLocal8Bit();
        break;
    case ParameterType::CriticalFileList:
        m->response = setting->get_II_CriticalFileList().toLocal8Bit();
        break;
    case ParameterType::CdCheckPeriod:
        // Periods go out as the signed low 32 bits of the stored value: a stored 4294967295 would
        // read as -1, which is why SetConfig stores nothing above kMaxCheckPeriod.
        m->response = formatCheckPeriod(setting->get_II_CDCheckPeriod()).toLocal8Bit();
        break;
    case ParameterType::IllegalPortCheckPeriod:
        m->response = formatCheckPeriod(setting->get_II_IllegalPortCheckPeriod()).toLocal8Bit();
        break;
    // The response field is left as it arrived.
    default:
        setCode(m, ResultCode::UnknownParameter);
        break;
    }
    return m;
}

int Factory::runningConfigTools() const
{
    return configtool::countRunning();
}

Message *Factory::setConfig(Message *request)
{
    auto *m = dynamic_cast<SetConfigMessage *>(request);
    if (!m)
        return request;
    const quint16 type = m->code;
    setCode(m, ResultCode::Success);

    // The checks run before any parsing, so a rejected request stores and applies nothing.
    const ResultCode check = checkSignedRequest(*m);
    if (check != ResultCode::Success) {
        setCode(m, check);
        return m;
    }

    QString text = QString::fromUtf8(m->content);
    ResultCode code = ResultCode::Success;
    QVariant value;
    switch (static_cast<ParameterType>(type)) {
    case ParameterType::IpWhiteList:
    case ParameterType::PortWhiteList:
    case ParameterType::CriticalFileList: {
        QStringList lines;
        if (type == quint16(ParameterType::IpWhiteList)) {
            QString refusal;
            lines = parseIpWhiteList(text, &refusal);
            if (!refusal.isEmpty())
                LOG_E("参数设置 IP白名单 拒绝: %s\n", refusal.toUtf8().constData());
        } else if (type == quint16(ParameterType::PortWhiteList)) {
            lines = parsePortWhiteList(text);
        } else {
            // Carriage returns are removed only here, because the file parser looks names up
            // exactly: "/etc/passwd\r" would not exist and would be left out.
            text.remove(QLatin1Char('\r'));
            lines = parseCriticalFileList(text);
        }
        if (lines.isEmpty())
            code = ResultCode::InvalidParameter;
        else
            value = lines.join(QLatin1Char('\n'));
        break;
    }
    case ParameterType::CdCheckPeriod:
    case ParameterType::IllegalPortCheckPeriod: {
        quint64 period = 0;
        // "0", "abc" and 2147483648 all give InvalidParameter; "60" is stored as the number 60.
        if (parseCheckPeriod(text, &period))
            value = QVariant::fromValue<qulonglong>(period);
        else
            code = ResultCode::InvalidParameter;
        break;
    }
    default:
        code = ResultCode::UnknownParameter;
        break;
    }
    LOG_I("参数设置类型 %u, 参数内容为: %s\n,", static_cast<unsigned>(type), text.toUtf8().constData());

    if (code == ResultCode::Success) {
        Setting *setting = Setting::getInstance();
        // The write and the sync share one lock; false means the value did
        // not reach the disk, and then nothing is applied.
        if (!setting->setValue(parameterKey(type), value)) {
            LOG_E("参数设置 保存配置 失败\n");
            code = ResultCode::SaveFailed;
        } else {
            // The value is already on disk, so a failed check code still reports SaveFailed but
            // does not stop the reload below.
            if (!setting->saveCheckCode()) {
                LOG_E("参数设置 保存校验码 失败\n");
                code = ResultCode::SaveFailed;
            }
            // While any configuration tool runs, the new value stays saved but is not applied
            // here.
            if (runningConfigTools() == 0) {
                // The settings are re-read from disk first, so do_reload applies the value just
                // written to every service and filter.
                setting->reload(setting->isEncrypted());
                do_reload();
            }
        }
    }
    setCode(m, code);
    return m;
}

// ---- Baseline --------------------------------------------------------------------

Message *Factory::startBaselineCheck(Message *request)
{
    if (!request)
        return nullptr;
    const ResultCode check = checkSignedRequest(*request);
    if (check != ResultCode::Success) {
        setCode(request, check);
        return request;
    }
    // With kMaxPendingBaseline requests already waiting, one more is answered at once and starts
    // no run.
    if (pendingBaseline.size() >= kMaxPendingBaseline) {
        LOG_E("基线核查 等待中的请求已达 %d 个, 拒绝\n", kMaxPendingBaseline);
        setCode(request, ResultCode::Unsupported);
        return request;
    }
    // Each accepted request starts exactly one run, with the script path read under settingsMutex
    // and the other arguments fixed.
    baselineRunner.check(baselineScript(), QStringLiteral("127.0.0.1"), QStringLiteral("0"),
                         QStringLiteral("baseline"), 1);
    // The list now owns the request; the null return tells processRequests neither to send nor to
    // delete it.
    pendingBaseline.append(request);
    return nullptr;
}

void Factory::checkBaselineDone()
{
    // Runs in the owner's thread: the finished runs cross to the controller under resultsMutex,
    // and the wake-up makes its next pass send them.
    const QList<BaselineTask> finished = baselineRunner.get();
    if (finished.isEmpty())
        return;
    {
        QMutexLocker lock(&resultsMutex);
        baselineResults += finished;
    }
    wakeUp();
}

void Factory::sendBaselineResults()
{
    QList<BaselineTask> finished;
    {
        QMutexLocker lock(&resultsMutex);
        // The swap empties the shared list while holding the lock, so the sends below run without
        // it.
        finished.swap(baselineResults);
    }
    // Strictly in order: the oldest waiting request gets the oldest result.
    // Results nobody waits for are dropped.
    for (const BaselineTask &task : finished) {
        // Once no request waits, the remaining results of this batch are dropped.
        if (pendingBaseline.isEmpty())
            break;
        Message *request = pendingBaseline.takeFirst();
        if (auto *m = dynamic_cast<CheckBaselineMessage *>(request))
            m->response = task.result.toLocal8Bit();
        commII.send(request->toByteArray());
        delete request;
    }
}

// ---- Network disconnect ----------------------------------------------------------

Message *Factory::handleCutoff(Message *request)
{
    if (!request)
        return nullptr;
    const ResultCode check = checkSignedRequest(*request);
    if (check != ResultCode::Success) {
        setCode(request, check);
        return request;
    }
    // The answer is Success even when some interface failed to go down; those failures only reach
    // the log.
    cutoff();
    setCode(request, ResultCode::Success);
    return request;
}

void Factory::cutoff()
{
    // A nonzero exit code of an interface's command is logged as an error naming that interface.
    const QList<InterfaceDownResult> results = takeInterfacesDown();
    for (const InterfaceDownResult &r : results) {
        LOG_D("exec (%s) return %d\n", r.command.toUtf8().constData(), r.exitCode);
        if (r.exitCode != 0)
            LOG_E("主动断网 网络接口 %s 关闭 失败\n", r.name.toUtf8().constData());
    }
}
