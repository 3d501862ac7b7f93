#pragma once
// The real daemon binary, run in a working folder of its own with the pid
// file given through OVAK_PID_FILE (a null path: the variable is removed, so
// the daemon uses its default file).
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "testutil.h"

struct DaemonRun {
    QTemporaryDir top;
    QProcess proc;
    QByteArray out;

    // program: the daemon binary to run (the one built by default).
    void start(const QString &pidFile, const QString &program = QStringLiteral(OVAK_DAEMON_BIN))
    {
        QDir(top.path()).mkpath(QStringLiteral("run"));
        // The daemon refuses to start without a readable configuration.
        testutil::writeFile(top.filePath(QStringLiteral("OvakCfg.ini")),
                            "[General]\nmode=1\nlocal_addr=127.0.0.1\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (pidFile.isNull())
            env.remove(QStringLiteral("OVAK_PID_FILE"));
        else
            env.insert(QStringLiteral("OVAK_PID_FILE"), pidFile);
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(top.filePath(QStringLiteral("run")));
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(program, QStringList());
    }
    bool waitFor(const char *text)
    {
        return testutil::waitUntil([&] {
            out += proc.readAll();
            return out.contains(text) || (proc.state() == QProcess::NotRunning && !proc.bytesAvailable());
        }, 20000) && out.contains(text);
    }
    ~DaemonRun()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

