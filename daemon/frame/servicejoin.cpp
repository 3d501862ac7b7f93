#include "daemon/frame/servicejoin.h"

#include "share/log.h"

void stopServices(const QList<BaseService *> &services)
{
    for (BaseService *s : services) {
        if (s && s->isRunning())
            s->stop();
    }
}

bool joinServices(const QList<BaseService *> &services, QDeadlineTimer deadline)
{
    bool all = true;
    for (BaseService *s : services) {
        if (!s || s->wait(deadline))
            continue;
        LOG_E("等待服务 %s 结束 超时\n", s->serviceName().toUtf8().constData());
        all = false;
    }
    return all;
}

QDeadlineTimer beforeServices(QDeadlineTimer deadline)
{
    if (deadline.isForever())
        return deadline;
    const qint64 left = qMax<qint64>(deadline.remainingTime(), 0);
    return QDeadlineTimer(left - qMin<qint64>(kServiceReserveMs, left / 4));
}
