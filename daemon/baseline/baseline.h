#pragma once
// Runs compliance-check scripts on request, one at a time, on a thread of its
// own, and hands every finished run back with the text of the XML result file
// the script wrote ("<result dir>/<name>.xml", /tmp in production).
//
// Every task gives exactly one finished task and one done(), whatever its
// outcome. The checks of the task's name and address live here, so both
// controllers get them. A script runs with an argument list (never through a
// shell) and under a time limit; the result file is opened only as a regular
// file, never through a symbolic link, and only up to a bounded size.
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <atomic>

struct BaselineTask
{
    BaselineTask() = default;
    BaselineTask(const QString &script, const QString &address, const QString &param, const QString &name,
                 int type);

    QString script;  // path of the script, used unchanged (relative: to the working directory)
    QString address; // first argument: a dotted IPv4 address
    QString param;   // second argument
    QString name;    // third argument and the base name of the result file
    QString result;  // text of the result file after a successful run
    int status = 0;  // Baseline::Status; 0 while queued
    int type = 1;    // 1: bash, anything else: python2
};

class Baseline : public QThread
{
    Q_OBJECT
public:
    enum Status {
        Succeeded = 0,   // exit code 0 and the result file read
        NoScript = -1,   // the script file does not exist; nothing ran
        RunFailed = -2,  // refused name or address, exit code not 0, crash, no start, time limit passed
        NoResult = -3,   // exit code 0 but no readable result file
    };

    // Runs a controller lets wait for their answer at most (queued, running
    // or finished and not yet answered); one more request is answered at
    // once with the controller's refusal and starts nothing.
    static constexpr int kMaxPending = 16;

    explicit Baseline(QObject *parent = nullptr);
    // Drops the tasks still queued, kills a running script's process group
    // and joins the thread (within kStopWaitMs).
    ~Baseline() override;

    // Queues one run and starts the thread when it is not working; returns at once.
    void check(const QString &script, const QString &address, const QString &param, const QString &name,
               const int &type);
    // Every task finished since the last call, oldest first.
    QList<BaselineTask> get();

    // Time limit of one script run, in seconds (kDefaultTimeLimitSec); a
    // script that runs longer is killed with its process group (status -2).
    void setTimeLimit(int seconds);
    int timeLimit() const;
    // Folder of the result files ("/tmp"); for tests.
    void setResultDir(const QString &dir);
    QString resultDir() const;
    QString resultPath(const QString &name) const;

    // A task name: letters, digits, '_', '-' and '.', no "..", at most kMaxNameLength.
    static bool isValidName(const QString &name);
    // A dotted IPv4 address: four decimal numbers 0-255 without leading zeros.
    static bool isValidAddress(const QString &address);

    static constexpr int kDefaultTimeLimitSec = 30 * 60;
    static constexpr int kMaxNameLength = 200;
    static constexpr qint64 kMaxResultBytes = 16 * 1024 * 1024;
    static constexpr unsigned long kStopWaitMs = 10000;

signals:
    void done();

protected:
    void run() override;

private:
    void pushResult(const BaselineTask &task);
    bool takeTask(BaselineTask &task);
    void runTask(BaselineTask &task);
    int readResult(const QString &path, QString &text) const;

    QList<BaselineTask> pending;
    QList<BaselineTask> results;
    QMutex pendingLock;
    QMutex resultLock;
    bool working = false;  // the thread was started and has not yet found the list empty; pendingLock
    bool stopping = false; // the runner is being destroyed; pendingLock
    std::atomic_bool cancel{false};
    std::atomic_int limitSec{kDefaultTimeLimitSec};
    mutable QMutex dirLock;
    QString dir;
};
