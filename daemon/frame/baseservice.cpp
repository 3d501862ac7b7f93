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
    // A reload that do_reload asks of itself is the one running: it is not
    // run again at once (a failed set-up is retried from do_run, at its pace).
    if (!(QThread::currentThread() == this && reloading))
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
        // The flag is taken before the reload: a request that comes while
        // do_reload runs (a signal, a changed setting) is kept and starts
        // one more reload at the next pass.
        if (reloadRequested.exchange(false)) {
            reloading = true;
            do_reload();
            reloading = false;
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
