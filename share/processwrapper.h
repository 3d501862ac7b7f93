#pragma once
// Runs one program directly (no shell) with an argument list, bounds its run
// time and collects exit code, exit status, error and both output streams.
#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

struct ProcessResult
{
    int exitCode = -1;   // exit code reported at the end; -1 until the process ended
    QString stdOutput;   // everything read from standard output, decoded as UTF-8
    QString stdError;    // everything read from standard error, decoded as UTF-8
    int exitStatus = QProcess::NormalExit;  // QProcess::ExitStatus reported with the end
    int error = QProcess::UnknownError;     // last QProcess::ProcessError; UnknownError (5): none
};
Q_DECLARE_METATYPE(ProcessResult)

class ChildProcess;

class QProcessWrapper : public QObject
{
    Q_OBJECT
public:
    explicit QProcessWrapper(QObject *parent = nullptr);
    // Runs the program before returning (see run()).
    QProcessWrapper(const QString &program, const QStringList &arguments, QObject *parent = nullptr);
    ~QProcessWrapper() override;

    // Starts the program with standard input closed, waits for its end up to
    // the time-out and kills its whole process group when it runs longer
    // (error 2). A program that cannot be started keeps error 0 (failed to
    // start) and exit code -1. With a time-out of 0 or less it never kills
    // for time; a program that writes more than kRunnerMaxOutputBytes to one
    // stream is killed whatever the time-out (crash exit).
    void run(const QString &program, const QStringList &arguments);
    void wait();  // up to 30 s for the end

    void setTimeout(int seconds);
    int getTimeout() const;
    QProcess::ProcessState getState() const;
    ProcessResult getResult() const;

    // The raw bytes of both streams, all runs of this wrapper.
    QByteArray rawStdOutput() const { return m_outBytes; }
    QByteArray rawStdError() const { return m_errBytes; }

signals:
    void finished(ProcessResult result);

private slots:
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void slotReadStdOut();
    void slotReadStdErr();
    void processError(QProcess::ProcessError error);
    void slotTimeout();

private:
    void connectProcess();
    void collect(QByteArray &sink, const QByteArray &chunk);
    void decodeOutput();
    void killGroup();

    ChildProcess *m_process;
    QString m_program;
    QStringList m_arguments;
    int m_timeout = 15;
    ProcessResult m_result;
    QByteArray m_outBytes;
    QByteArray m_errBytes;
    qint64 m_pid = 0;  // process group of the running program (its own pid)
};
