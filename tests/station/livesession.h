#pragma once
// A log-in session made for real in the test's network namespace: a forked
// leader in an audit session of its own (it writes /proc/self/loginuid),
// named "sshd", holding the server end of a TCP connection from 127.0.0.2 to
// 127.0.0.1:<port>, with members named "bash" in the same audit session; a
// systemd-logind file for it in a fixture folder and its entry in the
// session registry.
//
// The test process becomes a child subreaper, so that members whose leader
// was killed are its own children and their end can be waited for.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/session/sessionmanager.h"
#include "daemon/session/sessionpaths.h"
#include "testutil.h"

class LiveSession
{
public:
    static constexpr quint16 kServicePort = 2222;

    ~LiveSession()
    {
        for (pid_t pid : all())
            if (pid > 0 && alive.contains(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        if (clientFd >= 0)
            ::close(clientFd);
        if (sid > 0)
            SessionManager::getInstance()->remove(sid);
    }

    // type "tty" (an SSH session) or "x11" (a remote display).
    bool start(const QString &logindDir, int memberCount, bool withLink, const char *type = "tty")
    {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int serverFd = -1;
        if (withLink && !connectPair(&serverFd))
            return false;
        int pipeFd[2];
        if (::pipe2(pipeFd, O_CLOEXEC) != 0)
            return false;
        leader = ::fork();
        if (leader < 0)
            return false;
        if (leader == 0)
            runLeader(pipeFd[1], serverFd, memberCount); // never returns
        ::close(pipeFd[1]);
        if (serverFd >= 0)
            ::close(serverFd);
        alive.append(leader);
        // Each member's pid, then one byte from the leader when all is set.
        for (int i = 0; i < memberCount; ++i) {
            pid_t pid = 0;
            if (::read(pipeFd[0], &pid, sizeof pid) != sizeof pid)
                return false;
            members.append(pid);
            alive.append(pid);
        }
        char ready = 0;
        const bool ok = ::read(pipeFd[0], &ready, 1) == 1 && ready == 'R';
        ::close(pipeFd[0]);
        if (!ok)
            return false;

        QByteArray raw;
        sessionpaths::readBounded(QStringLiteral("/proc/%1/sessionid").arg(leader), 64, &raw);
        bool numeric = false;
        const quint32 value = raw.trimmed().toUInt(&numeric);
        if (!numeric || value == 0xFFFFFFFFu)
            return false;
        sid = qint32(value);
        QByteArray logind = "TYPE=" + QByteArray(type) + "\nLEADER=" + QByteArray::number(leader) + "\nUSER=tester\n";
        logind += QByteArray(type) == "x11" ? "DISPLAY=10.0.0.5:0\nREMOTE=1\n" : "REMOTE=1\nREMOTE_HOST=127.0.0.2\n";
        if (!testutil::writeFile(logindDir + QStringLiteral("/%1").arg(sid), logind))
            return false;
        SessionPtr s = SessionManager::getInstance()->create(sid);
        s->refresh();
        session = s;
        return s->getProcInfoCount() == 1 + memberCount;
    }

    // Waits for a child's end; the signal that ended it, 0 for a normal
    // exit, -1 when it did not end within the time.
    int waitEnd(pid_t pid, int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                alive.removeAll(pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            ::usleep(10000);
        }
        return -1;
    }
    bool isAlive(pid_t pid) const { return ::kill(pid, 0) == 0; }

    QList<pid_t> all() const { return QList<pid_t>{leader} + members; }

    pid_t leader = -1;
    QList<pid_t> members;
    qint32 sid = -1;
    quint16 clientPort = 0;
    SessionPtr session;

private:
    bool connectPair(int *serverFd)
    {
        const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(kServicePort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 || ::listen(listenFd, 4) != 0) {
            ::close(listenFd);
            return false;
        }
        clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2
        socklen_t len = sizeof client;
        bool ok = ::bind(clientFd, reinterpret_cast<sockaddr *>(&client), sizeof client) == 0 &&
                  ::connect(clientFd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0 &&
                  ::getsockname(clientFd, reinterpret_cast<sockaddr *>(&client), &len) == 0;
        clientPort = ntohs(client.sin_port);
        *serverFd = ok ? ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listenFd);
        return ok && *serverFd >= 0;
    }

    // The forked leader: only async-signal-safe calls from here on.
    [[noreturn]] void runLeader(int out, int serverFd, int memberCount)
    {
        // Keep only the pipe and the server end: the test process's other
        // sockets (its broker connections) must not count as the session's.
        if (::dup2(out, kPipeFd) < 0 || (serverFd >= 0 && ::dup2(serverFd, kServerFd) < 0))
            ::_exit(2);
        out = kPipeFd;
        serverFd = serverFd >= 0 ? kServerFd : -1;
        ::close_range(3, kPipeFd - 1, 0);
        ::close_range(kServerFd + 1, ~0U, 0);
        if (serverFd < 0)
            ::close(kServerFd);
        // A new login uid gives the process a new audit session.
        const int fd = ::open("/proc/self/loginuid", O_WRONLY);
        if (fd < 0 || ::write(fd, "4242", 4) != 4)
            ::_exit(3);
        ::close(fd);
        for (int i = 0; i < memberCount; ++i) {
            const pid_t m = ::fork();
            if (m == 0) {
                if (serverFd >= 0)
                    ::close(serverFd);
                ::close(out);
                ::prctl(PR_SET_NAME, "bash");
                for (;;)
                    ::pause();
            }
            if (::write(out, &m, sizeof m) != sizeof m)
                ::_exit(4);
        }
        ::prctl(PR_SET_NAME, "sshd");
        if (::write(out, "R", 1) != 1)
            ::_exit(5);
        ::close(out);
        for (;;)
            ::pause();
    }

    static constexpr int kPipeFd = 1000;
    static constexpr int kServerFd = 1001;
    int clientFd = -1;
    QList<pid_t> alive;
};
