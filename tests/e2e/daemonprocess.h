#pragma once
// The real ovak-daemon run as an operator runs it: in <top>/run, so that
// "../OvakCfg.ini" and the stores are in <top>, with a pid file of the
// test's own, its standard output and error collected as one stream.
// $OVAK_E2E_LOG (when set) keeps the whole output of every run.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <string>

#include "testutil.h"

namespace e2e {

class DaemonProcess
{
public:
    explicit DaemonProcess(const QString &top) : m_top(top)
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("OVAK_PID_FILE"), pidFile());
    }
    ~DaemonProcess()
    {
        const QString keep = qEnvironmentVariable("OVAK_E2E_LOG");
        if (!keep.isEmpty()) {
            QFile f(keep);
            if (f.open(QIODevice::Append))
                f.write(out + proc.readAll());
        }
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    QString pidFile() const { return m_top + QStringLiteral("/ovak-daemon.pid"); }
    // Environment of the next start (the system's, with the pid file).
    QProcessEnvironment &environment() { return m_env; }

    // Starts the binary and waits for its start line.
    bool start(const QString &binary, const QStringList &args = QStringList())
    {
        out.clear();
        proc.setWorkingDirectory(m_top + QStringLiteral("/run"));
        proc.setProcessEnvironment(m_env);
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(binary, args);
        return proc.waitForStarted(10000) && waitFor("启动服务 成功");
    }
    bool waitFor(const QByteArray &text, int ms = 60000)
    {
        return testutil::waitUntil(
            [&] {
                out += proc.readAll();
                return out.contains(text);
            },
            ms);
    }
    // Waits for the process to end; false when it still runs after ms.
    bool finishes(int ms)
    {
        const bool done = testutil::waitUntil(
            [&] {
                out += proc.readAll();
                return proc.state() == QProcess::NotRunning;
            },
            ms);
        out += proc.readAll();
        return done;
    }
    void signal(int sig) { ::kill(pid_t(proc.processId()), sig); }
    // Reads everything the daemon has written so far (what its pipe holds
    // now), without waiting for more: the daemon writes its lines in the
    // order of its events, so a line that follows one already read is
    // already there.
    void drain()
    {
        out += proc.readAll();
        while (proc.waitForReadyRead(0))
            out += proc.readAll();
    }
    // The output so far, its last `bytes` bytes, for failure messages.
    std::string tail(int bytes = 6000)
    {
        out += proc.readAll();
        return out.right(bytes).toStdString();
    }

    QProcess proc;
    QByteArray out;

private:
    QString m_top;
    QProcessEnvironment m_env;
};

} // namespace e2e
