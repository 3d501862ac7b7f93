#include "share/processwrapper.h"

#include "share/common.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

// The program runs in a process group of its own, so that a time-out kill
// also reaches the children it started.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

namespace {
const int kStartWaitMs = 30000;
const int kEndWaitMs = 30000;
}

QProcessWrapper::QProcessWrapper(QObject *parent)
    : QObject(parent), m_process(new ChildProcess(this))
{
    connectProcess();
}

QProcessWrapper::QProcessWrapper(const QString &program, const QStringList &arguments, QObject *parent)
    : QObject(parent), m_process(new ChildProcess(this))
{
    connectProcess();
    run(program, arguments);
}

QProcessWrapper::~QProcessWrapper()
{
    if (m_process->state() != QProcess::NotRunning) {
        killGroup();
        m_process->waitForFinished(kEndWaitMs);
    }
    // Late reports must not reach a half-destroyed wrapper.
    m_process->disconnect(this);
    delete m_process;
}

void QProcessWrapper::connectProcess()
{
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &QProcessWrapper::processFinished);
    connect(m_process, &QProcess::readyReadStandardError, this, &QProcessWrapper::slotReadStdErr);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &QProcessWrapper::slotReadStdOut);
    connect(m_process, &QProcess::errorOccurred, this, &QProcessWrapper::processError);
}

void QProcessWrapper::run(const QString &program, const QStringList &arguments)
{
    m_program = program;
    m_arguments = arguments;
    m_pid = 0;
    bool timedOut = false;

    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(program, arguments, QIODevice::ReadWrite);
    const bool started = m_process->waitForStarted(kStartWaitMs);
    if (started) {
        m_pid = m_process->processId();
        // The program gets end of input at once instead of waiting for input
        // that never comes.
        m_process->closeWriteChannel();
        if (m_timeout > 0 && !m_process->waitForFinished(m_timeout * 1000)) {
            if (m_process->state() != QProcess::NotRunning) {
                killGroup();
                m_result.error = QProcess::Timedout;
                timedOut = true;
            }
        }
        m_process->waitForFinished(kEndWaitMs);
        // The kill makes the process report a crash; the cause was the time-out.
        if (timedOut)
            m_result.error = QProcess::Timedout;
    }
    // A program that never started keeps error 0 (failed to start): it is
    // not a time-out.
    decodeOutput();
}

void QProcessWrapper::wait()
{
    m_process->waitForFinished(kEndWaitMs);
    decodeOutput();
}

void QProcessWrapper::setTimeout(int seconds) { m_timeout = seconds; }

int QProcessWrapper::getTimeout() const { return m_timeout; }

QProcess::ProcessState QProcessWrapper::getState() const { return m_process->state(); }

ProcessResult QProcessWrapper::getResult() const { return m_result; }

void QProcessWrapper::killGroup()
{
    if (m_pid > 0)
        ::kill(-static_cast<pid_t>(m_pid), SIGKILL);
    m_process->kill();
}

void QProcessWrapper::decodeOutput()
{
    // Decoded once from all bytes, so neither a chunk boundary inside a
    // multi-byte character nor a zero byte loses anything.
    m_result.stdOutput = QString::fromUtf8(m_outBytes.constData(), m_outBytes.size());
    m_result.stdError = QString::fromUtf8(m_errBytes.constData(), m_errBytes.size());
}

void QProcessWrapper::collect(QByteArray &sink, const QByteArray &chunk)
{
    // A stream is kept up to the runners' limit; a program that writes more
    // is killed with its group instead of filling the memory.
    const int room = kRunnerMaxOutputBytes - sink.size();
    sink.append(chunk.constData(), qMin(chunk.size(), room));
    if (chunk.size() > room && m_process->state() != QProcess::NotRunning)
        killGroup();
}

void QProcessWrapper::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Whatever is still buffered belongs to this run.
    collect(m_outBytes, m_process->readAllStandardOutput());
    collect(m_errBytes, m_process->readAllStandardError());
    m_result.exitCode = exitCode;
    m_result.exitStatus = exitStatus;
    decodeOutput();
    emit finished(m_result);
}

void QProcessWrapper::slotReadStdOut() { collect(m_outBytes, m_process->readAllStandardOutput()); }

void QProcessWrapper::slotReadStdErr() { collect(m_errBytes, m_process->readAllStandardError()); }

void QProcessWrapper::processError(QProcess::ProcessError error)
{
    m_result.error = error;
    decodeOutput();
    emit finished(m_result);
}

void QProcessWrapper::slotTimeout()
{
    killGroup();
    if (!m_process->waitForFinished(m_timeout * 1000)) {
        m_process->terminate();
        m_process->waitForFinished(kEndWaitMs);
    }
    m_result.error = QProcess::Timedout;
    decodeOutput();
    emit finished(m_result);
}
