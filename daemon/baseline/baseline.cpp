/*
 * Runs baseline-check scripts one at a time on its own thread. check() queues a BaselineTask and
 * starts the thread when no run is active. run() takes tasks in order; runTask() validates the
 * name and address, removes any old result file, runs the script under bash or python2 with a time
 * limit and a cancel flag, then reads the XML result into the task. Finished tasks go to a
 * separately locked results list, each followed by done(), and get() takes all of them at once.
 */
#include "daemon/baseline/baseline.h"

#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share/common.h"
#include "share/log.h"

BaselineTask::BaselineTask(const QString &script, const QString &address, const QString &param,
                           const QString &name, int type)
    : script(script), address(address), param(param), name(name), type(type)
{
}

// Result files go to /tmp unless setResultDir changes the directory.
Baseline::Baseline(QObject *parent) : QThread(parent), dir(QStringLiteral("/tmp"))
{
}

Baseline::~Baseline()
{
    // Setting stopping under the lock makes later check() calls return at once and makes takeTask
    // end the loop. The cancel flag then asks a running command to stop before the waits.
    int dropped = 0;
    {
        QMutexLocker lock(&pendingLock);
        stopping = true;
        dropped = pending.size();
        pending.clear();
    }
    if (dropped > 0)
        LOG_E("baseline runner destroyed with %d queued task(s); they are not run\n", dropped);
    cancel = true;
    if (!wait(kStopWaitMs)) {
        // The running script was killed; only a hung file system keeps the
        // thread now. Waiting is better than destroying a running thread.
        LOG_E("baseline thread did not end within %lu ms\n", kStopWaitMs);
        wait();
    }
}

// The name becomes part of a file path, so only letters, digits, '_', '.' and '-' pass, with no
// "..". For example "web-01" passes, while "a/b" and "a..b" fail.
bool Baseline::isValidName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return !name.isEmpty() && name.size() <= kMaxNameLength && !name.contains(QLatin1String("..")) &&
           allowed.match(name).hasMatch();
}

bool Baseline::isValidAddress(const QString &address)
{
    static const QRegularExpression dotted(
        QStringLiteral("^(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch m = dotted.match(address);
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i)
        if (m.captured(i).toInt() > 255)
            return false;
    return true;
}

void Baseline::setTimeLimit(int seconds)
{
    // runTask copies this value at the start of each command, so a change applies from the next
    // task on.
    limitSec = seconds;
}

int Baseline::timeLimit() const
{
    return limitSec;
}

void Baseline::setResultDir(const QString &path)
{
    QMutexLocker lock(&dirLock);
    dir = path;
}

QString Baseline::resultDir() const
{
    QMutexLocker lock(&dirLock);
    return dir;
}

QString Baseline::resultPath(const QString &name) const
{
    // With the directory /tmp and the name "web", this gives "/tmp/web.xml".
    return resultDir() + QLatin1Char('/') + name + QStringLiteral(".xml");
}

void Baseline::check(const QString &script, const QString &address, const QString &param, const QString &name,
                     const int &type)
{
    bool startThread = false;
    {
        QMutexLocker lock(&pendingLock);
        // A task queued while the runner is being destroyed is dropped without a result.
        if (stopping)
            return;
        pending.append(BaselineTask(script, address, param, name, type));
        // Decided under the lock: a thread that has already found the list
        // empty has cleared the flag, so this task starts a new run of it.
        if (!working) {
            working = true;
            startThread = true;
        }
    }
    if (startThread) {
        // The previous run has left its loop; let it end before starting anew
        // (start() on a thread that is still ending would do nothing).
        wait();
        start();
    }
}

QList<BaselineTask> Baseline::get()
{
    QMutexLocker lock(&resultLock);
    QList<BaselineTask> out;
    // The swap empties the list under the lock, so each result is handed out once.
    out.swap(results);
    return out;
}

void Baseline::pushResult(const BaselineTask &task)
{
    QMutexLocker lock(&resultLock);
    results.append(task);
}

bool Baseline::takeTask(BaselineTask &task)
{
    QMutexLocker lock(&pendingLock);
    if (stopping || pending.isEmpty()) {
        // working is cleared under the same lock that check() uses, so a task queued after this
        // point always starts a new run.
        working = false;
        return false;
    }
    task = pending.takeFirst();
    return true;
}

void Baseline::run()
{
    BaselineTask task;
    while (takeTask(task)) {
        runTask(task);
        {
            // A runner being destroyed hands nothing more out.
            QMutexLocker lock(&pendingLock);
            // continue returns to takeTask, which now sees stopping and ends the loop, so this
            // task's result is discarded and done() is not emitted.
            if (stopping)
                continue;
        }
        pushResult(task);
        emit done();
    }
}

// Returns NoResult after logging any failure, and Succeeded with the file's text otherwise.
int Baseline::readResult(const QString &path, QString &text) const
{
    const QByteArray p = QFile::encodeName(path);
    // Never through a symbolic link, never blocking on a FIFO; only a regular file.
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_E("baseline result %s: open error %d, %s\n", p.constData(), errno, strerror(errno));
        return NoResult;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_E("baseline result %s is not a regular file\n", p.constData());
        ::close(fd);
        return NoResult;
    }
    if (st.st_size > kMaxResultBytes) {
        LOG_E("baseline result %s has %lld bytes, more than %lld\n", p.constData(), (long long)st.st_size,
              (long long)kMaxResultBytes);
        ::close(fd);
        return NoResult;
    }
    QByteArray bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LOG_E("baseline result %s: read error %d, %s\n", p.constData(), errno, strerror(errno));
            ::close(fd);
            return NoResult;
        }
        if (n == 0)
            break;
        if (bytes.size() + n > kMaxResultBytes) { // grew while being read
            LOG_E("baseline result %s grew past %lld bytes\n", p.constData(), (long long)kMaxResultBytes);
            ::close(fd);
            return NoResult;
        }
        bytes.append(buf, int(n));
    }
    ::close(fd);
    // Text after the first NUL byte is dropped.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    text = QString::fromUtf8(bytes);
    return Succeeded;
}

void Baseline::runTask(BaselineTask &task)
{
    // The status always ends as RunFailed, NoScript, NoResult or Succeeded.
    task.result.clear();
    task.status = Succeeded;

    if (!isValidName(task.name) || !isValidAddress(task.address)) {
        LOG_E("baseline task refused: name \"%s\", address \"%s\"\n", task.name.toUtf8().constData(),
              task.address.toUtf8().constData());
        task.status = RunFailed;
        return;
    }
    if (!QFile::exists(task.script)) {
        qInfo() << "script : " << task.script;
        task.status = NoScript;
        return;
    }

    // A result left by an earlier run (or planted) must not pass for this
    // run's: it goes first. A directory in its place is not removed and makes
    // the result unreadable.
    const QString path = resultPath(task.name);
    const QByteArray p = QFile::encodeName(path);
    if (::unlink(p.constData()) != 0 && errno != ENOENT)
        LOG_E("baseline result %s: remove error %d, %s\n", p.constData(), errno, strerror(errno));

    // Type 1 runs under bash and any other value under python2; the script gets the address,
    // parameter and name as arguments.
    const QString program = task.type == 1 ? QStringLiteral("bash") : QStringLiteral("python2");
    const int limit = limitSec;
    const CommandResult r =
        runCommand(program, {task.script, task.address, task.param, task.name}, limit, false, &cancel);
    // The script's stdout is passed through to this process's stdout.
    if (!r.stdOut.isEmpty()) {
        std::fwrite(r.stdOut.constData(), 1, size_t(r.stdOut.size()), stdout);
        std::fflush(stdout);
    }
    // Any nonzero exit code, including a kill after a timeout or cancel, leaves RunFailed, and the
    // result file is not read.
    if (r.exitCode != 0) {
        if (!r.started && !r.cancelled)
            LOG_E("baseline: %s could not be started\n", program.toUtf8().constData());
        else if (r.timedOut)
            LOG_E("baseline script %s ran longer than %d s and was killed\n", task.script.toUtf8().constData(),
                  limit);
        task.status = RunFailed;
        return;
    }
    task.status = readResult(path, task.result);
}
