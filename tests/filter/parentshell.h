#pragma once
// A real process started with an argv[0] of the test's choosing (QProcess
// would put the program's path there). It runs a shell command and then
// waits for a line on its standard input, so that it stays alive, as the
// parent of what it started, until the test lets it go.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

class ParentShell
{
public:
    // Runs program with argv {argv0, args...}.
    ParentShell(const QByteArray &program, const QByteArray &argv0, const QList<QByteArray> &args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::vector<QByteArray> keep{argv0};
        for (const QByteArray &a : args)
            keep.push_back(a);
        std::vector<char *> argv;
        for (QByteArray &a : keep)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        const int rc = ::posix_spawn(&pid, program.constData(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        writeEnd = fds[1];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program.constData() << ": " << rc;
            pid = -1;
            return;
        }
        // The spawn returns while the kernel is still setting up the new
        // program: its command line reads empty until then.
        const QByteArray expected = argv0 + '\0';
        for (int i = 0; i < 500 && !readCmdline().startsWith(expected); ++i)
            ::usleep(2000);
        EXPECT_TRUE(readCmdline().startsWith(expected)) << argv0.constData();
    }

    // A shell that runs command (with "$1" = arg) and then reads one line.
    static QList<QByteArray> script(const QByteArray &command, const QByteArray &arg = "-")
    {
        return {"-c", command + "\nread line", "shell", arg};
    }

    ~ParentShell() { finish(); }

    pid_t processId() const { return pid; }
    QString pidText() const { return QString::number(pid); }

    // Lets the shell read its line and end; reaps it.
    void finish()
    {
        if (writeEnd >= 0) {
            ::close(writeEnd); // end of input: read returns and the shell exits
            writeEnd = -1;
        }
        if (pid > 0) {
            int status = 0;
            // Bounded: a shell that does not end is killed.
            for (int i = 0; i < 500; ++i) {
                const pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) {
                    pid = -1;
                    return;
                }
                ::usleep(10000);
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    ParentShell(const ParentShell &) = delete;
    ParentShell &operator=(const ParentShell &) = delete;

private:
    QByteArray readCmdline() const
    {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    pid_t pid = -1;
    int writeEnd = -1;
};
