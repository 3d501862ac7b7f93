#include "daemon/frame/baseservice.h"

BaseService::BaseService(const QString &name, QObject *parent)
    : QThread(parent), name(name)
{
}

BaseService::~BaseService() = default;

void BaseService::start()
{
    running.store(true);
    reloadRequested.store(true);
    QThread::start(QThread::InheritPriority);
}

void BaseService::reload()
{
    reloadRequested.store(true);
    wakeUp();
}

void BaseService::stop()
{
    running.store(false);
    wakeUp();
}

void BaseService::wakeUp()
{
    QMutexLocker lock(&mutex);
    // Remember the wake-up for a thread that is busy right now, so that its
    // next wait does not sleep through a stop, a reload or new work. The
    // service's own wake-ups (a reload it asks of itself) keep its pause.
    if (QThread::currentThread() != this)
        wakePending = true;
    condition.wakeAll();
}

void BaseService::waitFor(unsigned long ms)
{
    QMutexLocker lock(&mutex);
    if (wakePending) {
        wakePending = false;
        return;
    }
    condition.wait(&mutex, ms);
    wakePending = false;
}

void BaseService::run()
{
    while (running.load()) {
        if (reloadRequested.load()) {
            do_reload();
            reloadRequested.store(false);
        }
        do_run();
    }
    do_stop();
}

void BaseService::do_run()
{
    waitFor(ULONG_MAX);
}

void BaseService::do_reload()
{
}

void BaseService::do_stop()
{
}
