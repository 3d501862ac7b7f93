// Test helper: listens on a TCP port and binds a UDP port on 127.0.0.1
// (both chosen by the kernel), prints "tcp-port udp-port", and holds them
// until its standard input closes.
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static int bound(int type)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    if (type == SOCK_STREAM && listen(fd, 4) != 0)
        return -1;
    return fd;
}

static int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int main()
{
    const int t = bound(SOCK_STREAM);
    const int u = bound(SOCK_DGRAM);
    if (t < 0 || u < 0)
        return 1;
    std::printf("%d %d\n", portOf(t), portOf(u));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
