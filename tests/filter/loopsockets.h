/*
 * Opens IPv4 sockets with plain system calls and reads back their ports. listenOn and connectFrom
 * build addresses with endpoint and return -1 after closing the descriptor when any step fails;
 * localPort and peerPort report the port the kernel chose, for example after binding port 0.
 */
#pragma once
// Loopback sockets made with raw system calls, for the tests that put real
// connections in front of the connection filter. Raw calls only: also used
// in forked children.
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in endpoint(const char *addr, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // htons puts the port in network byte order; the zeroed struct leaves every other field zero.
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

inline quint16 localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline quint16 peerPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline int listenOn(const char *addr, quint16 port, int type = SOCK_STREAM)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = endpoint(addr, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectFrom(const char *from, const char *to, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Port 0 fixes the source address but lets the kernel pick the source port.
    const sockaddr_in local = endpoint(from, 0);
    const sockaddr_in remote = endpoint(to, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
