#pragma once
// Loopback ports for the broker probe: one that refuses, one that never
// answers; and a name server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include "share/common.h"
#include "testutil.h"

namespace kafkatest {

// A loopback port on which nothing listens: connecting is refused at once.
inline quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback port whose connections never complete, like a host that drops
// packets: a listener with a backlog of zero whose queue one connection that
// is never accepted keeps full.
class HangingPort
{
public:
    HangingPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~HangingPort()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    HangingPort(const HangingPort &) = delete;
    HangingPort &operator=(const HangingPort &) = delete;

    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};

// A name server that reads every query and never answers, and the
// resolver's files pointing at it: the host's hosts file as it is, "files"
// then "dns", and one query per name that the resolver waits for
// resolverWaitSec (at most 30) before it gives up. The files
// are bound over the host's only in the private mount namespace of
// tests/netns/netns-run.sh (never elsewhere: isValid() is then false), and
// unbound again at the end; programs the test starts meanwhile see them too.
class SilentResolver
{
public:
    static constexpr const char *kAddress = "127.0.0.53";

    explicit SilentResolver(int resolverWaitSec = 30)
    {
        if (!qEnvironmentVariableIsSet("OVAK_NETNS_RUN") || !m_etc.isValid())
            return;
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kAddress, &a.sin_addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            return;
        const QList<QPair<QString, QByteArray>> files = {
            {"hosts", testutil::readFile(QStringLiteral("/etc/hosts"))},
            {"resolv.conf", QByteArray("nameserver ") + kAddress + "\noptions attempts:1 timeout:" +
                                QByteArray::number(resolverWaitSec) + "\n"},
            {"nsswitch.conf", "hosts: files dns\n"},
        };
        for (const auto &f : files) {
            const QString path = m_etc.filePath(f.first);
            const QString target = QStringLiteral("/etc/") + f.first;
            if (!testutil::writeFile(path, f.second) || runCommand("mount", {"--bind", path, target}, 10).exitCode != 0)
                return;
            m_bound.append(target);
        }
        m_valid = true;
    }
    ~SilentResolver()
    {
        for (const QString &target : m_bound)
            runCommand("umount", {target}, 10);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentResolver(const SilentResolver &) = delete;
    SilentResolver &operator=(const SilentResolver &) = delete;

    bool isValid() const { return m_valid; }
    // Every query that reached the server so far, in wire form (a name
    // appears in it as its labels: "kafka1.example" holds "kafka1").
    QList<QByteArray> queries()
    {
        char buf[1500];
        ssize_t n;
        while (m_fd >= 0 && (n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            m_queries.append(QByteArray(buf, int(n)));
        return m_queries;
    }
    // How many queries asked for a name holding this label.
    int queriesFor(const QByteArray &label)
    {
        int count = 0;
        for (const QByteArray &q : queries())
            count += q.contains(label) ? 1 : 0;
        return count;
    }

private:
    QTemporaryDir m_etc;
    int m_fd = -1;
    QStringList m_bound;
    QList<QByteArray> m_queries;
    bool m_valid = false;
};

} // namespace kafkatest
