#pragma once
// Base of every long-running component: a thread whose loop calls
// do_reload (when asked, always on the first pass), then do_run, until
// stop() clears the running flag; do_stop runs once after the loop.
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <climits>

class BaseService : public QThread
{
    Q_OBJECT
public:
    explicit BaseService(const QString &name, QObject *parent = nullptr);
    ~BaseService() override;

    // Sets the running and reload flags and starts the thread (a no-op for
    // the thread when it already runs: the next pass then reloads).
    void start();
    // Asks for do_reload at the next pass and wakes the thread. A request
    // made while do_reload runs is kept: one more reload follows it (several
    // such requests make one). The exception is a reload that do_reload asks
    // of itself on the service thread: it is absorbed by the running one.
    void reload();
    // Ends the loop after the current pass; does not wait for the thread.
    void stop();
    // Ends a waitFor in progress. A wake-up from another thread that comes
    // while the service thread is busy makes its next waitFor return at once;
    // a wake-up the service thread gives itself does not shorten its own wait.
    // Virtual so that a service blocking elsewhere (on a descriptor) can end
    // that wait too; reload and stop go through it.
    virtual void wakeUp();
    // Blocks the service thread until wakeUp or the time has passed;
    // ULONG_MAX waits without a time-out.
    void waitFor(unsigned long ms);

    QString serviceName() const { return name; }
    bool isRunningFlag() const { return running.load(); }

protected:
    void run() override;
    virtual void do_run();
    virtual void do_reload();
    virtual void do_stop();

    const QString name;
    std::atomic_bool running{true};
    std::atomic_bool reloadRequested{true};
    QMutex mutex;
    QWaitCondition condition;

private:
    bool wakePending = false; // guarded by mutex
    bool reloading = false;   // do_reload runs; service thread only
};
