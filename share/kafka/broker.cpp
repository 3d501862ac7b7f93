/*
 * Turns a broker list into IPv4 targets and checks that one of them accepts a TCP connection.
 * parseBrokerList keeps dotted addresses as they are and resolves every other name once, through
 * one LookupBudget, caching the addresses by name. probeBrokers tries the targets in order.
 * probeOne opens a non-blocking socket, and awaitConnect polls its pending connect in 100 ms
 * slices so that keepGoing is checked between them.
 */
#include "share/kafka/broker.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRegExp>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "share/common.h"

namespace {

const quint16 kDefaultPort = 9092;
const int kProbeSliceMs = 100;

bool isDottedQuad(const QString &name)
{
    static const QString pattern = QStringLiteral(
        "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b");
    // QRegExp keeps state: one per call keeps this usable from any thread.
    QRegExp re(pattern, Qt::CaseSensitive);
    return re.exactMatch(name);
}

// Waits for a non-blocking connect to finish; true when it connected.
bool awaitConnect(int fd, int timeoutMs, const std::function<bool()> &keepGoing)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (keepGoing && !keepGoing())
            return false;
        // The time left is recomputed each round, so wake-ups by EINTR do not lengthen the total
        // wait.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, int(qMin<qint64>(left, kProbeSliceMs)));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Being writable does not mean success: SO_ERROR holds the connect's outcome, and a
            // refused connection makes err non-zero.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return false;
            return err == 0;
        }
    }
}

bool probeOne(const Broker &b, int timeoutMs, const std::function<bool()> &keepGoing)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(b.port);
    if (::inet_pton(AF_INET, b.host.toLatin1().constData(), &addr.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        ok = true;
    else if (errno == EINPROGRESS)
        ok = awaitConnect(fd, timeoutMs, keepGoing);
    ::close(fd);
    return ok;
}

} // namespace

QList<Broker> parseBrokerList(const QString &list, const std::function<bool()> &keepGoing, int resolveTimeoutMs)
{
    QList<Broker> brokers;
    QHash<QString, QStringList> resolved;
    LookupBudget budget(resolveTimeoutMs, kBrokerResolveFloorMs);
    bool stopped = false;
    const QStringList items = list.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &item : items) {
        const QStringList parts = item.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        const QString name = parts.value(0);
        if (name.isEmpty())
            continue;
        quint16 port = kDefaultPort;
        if (parts.size() > 1) {
            bool ok = false;
            // A base-10 toUShort refuses "99999", "-1" and the empty port of "host:", so such an
            // item is skipped rather than given 9092; a third part, as in "h:1:2", is ignored.
            port = parts.at(1).toUShort(&ok, 10);
            if (!ok)
                continue;
        }
        if (isDottedQuad(name)) {
            brokers.append({name, port});
            continue;
        }
        auto known = resolved.constFind(name);
        if (known == resolved.constEnd()) {
            if (stopped)
                continue;
            const QStringList addresses = budget.resolve(name, nullptr, keepGoing);
            // A stop during the look-up drops its result, so it is neither cached nor used.
            if (keepGoing && !keepGoing()) {
                stopped = true;
                continue;
            }
            known = resolved.insert(name, addresses);
        }
        // A repeated name reuses its cached addresses, each paired with this item's own port.
        for (const QString &addr : known.value())
            brokers.append({addr, port});
    }
    return brokers;
}

// Targets are tried one after another, so three unreachable ones can take three full time-outs
// unless keepGoing ends the probe; an empty list gives false.
bool probeBrokers(const QList<Broker> &brokers, int timeoutMs, const std::function<bool()> &keepGoing)
{
    for (const Broker &b : brokers) {
        if (keepGoing && !keepGoing())
            return false;
        if (probeOne(b, timeoutMs, keepGoing))
            return true;
    }
    return false;
}
