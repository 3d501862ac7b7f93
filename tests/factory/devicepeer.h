#pragma once
// The monitoring device's side of the link in the tests: plain POSIX sockets
// (no event loop), so a test decides exactly when the device accepts, reads,
// stops reading or closes. Also the helpers that read the link's resend store
// and one that watches the log.
//
// Tests wait for what they can see (frames arrived, rows in the store, a log
// line, a connection ended), never for a quiet moment: on a busy machine a
// quiet moment says nothing.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThread>
#include <QVariant>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "daemon/factory/commii.h"
#include "daemon/factory/framereader.h"
#include "daemon/factory/messageii.h"
#include "share/cache.h"

namespace devicepeer {

// A report frame whose payload starts with its number: "frame 000042 ...".
inline QByteArray numbered(int n, int size = 200)
{
    ReportDataMessage m;
    m.data = QByteArray("frame ") + QByteArray::number(n).rightJustified(6, '0') + ' ';
    m.data = m.data.leftJustified(qMax(size - Message::kFrameOverhead, m.data.size()), 'x');
    return m.toByteArray();
}

// The number of a frame made by numbered(); -1 for any other bytes.
inline int numberOf(const QByteArray &frame)
{
    if (frame.size() < 20 || !frame.mid(8).startsWith("frame "))
        return -1;
    bool ok = false;
    const int n = frame.mid(14, 6).toInt(&ok);
    return ok ? n : -1;
}

inline QList<int> numbers(const QList<QByteArray> &frames)
{
    QList<int> out;
    for (const QByteArray &f : frames)
        out << numberOf(f);
    return out;
}

// numbered(0) to numbered(count - 1).
inline QList<QByteArray> numberedFrames(int count, int size = 200)
{
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i)
        out << numbered(i, size);
    return out;
}

// The link's waits, shortened for tests.
inline CommII::Timing fastTiming()
{
    CommII::Timing t;
    t.attemptWaitMs = 20;
    t.connectMs = 2000;
    t.retryWaitMs = 20;
    t.readWaitMs = 20;
    t.frameMs = 2000;
    t.writeMs = 500;
    t.readPassMs = 500;
    return t;
}

inline QList<int> range(int from, int to)  // [from, to)
{
    QList<int> out;
    for (int i = from; i < to; ++i)
        out << i;
    return out;
}

// The numbered frames a device received over one or more connections, in
// the order they arrived: delivery is at least once, so a number may come
// more than once, but none may be missing.
struct Arrivals
{
    QList<int> numbers;
    QSet<int> seen;
    int duplicates = 0;
    // When set: the frames as produced, numbered(i) at i; an arrival that
    // differs from its original in any byte counts as damaged.
    const QList<QByteArray> *produced = nullptr;
    int damaged = 0;

    void add(const QList<QByteArray> &frames)
    {
        for (const QByteArray &f : frames) {
            const int n = numberOf(f);
            if (produced && (n < 0 || n >= produced->size() || produced->at(n) != f))
                ++damaged;
            numbers << n;
            if (seen.contains(n))
                ++duplicates;
            else
                seen.insert(n);
        }
    }
    // Every number of [0, count) arrived.
    bool complete(int count) const
    {
        if (seen.size() < count)
            return false;
        for (int i = 0; i < count; ++i)
            if (!seen.contains(i))
                return false;
        return true;
    }
    QList<int> missing(int count) const
    {
        QList<int> out;
        for (int i = 0; i < count; ++i)
            if (!seen.contains(i))
                out << i;
        return out;
    }
    // Each number at its first arrival, in arrival order.
    QList<int> firstArrivals() const
    {
        QList<int> out;
        QSet<int> had;
        for (int n : numbers)
            if (!had.contains(n)) {
                had.insert(n);
                out << n;
            }
        return out;
    }
    // The first arrivals around the first one out of the order 0, 1, 2, ...;
    // empty while they keep it.
    std::string disorder() const
    {
        const QList<int> first = firstArrivals();
        for (int i = 0; i < first.size(); ++i) {
            if (first.at(i) == i)
                continue;
            std::string out = "first arrivals:";
            for (int n : first.mid(qMax(i - 3, 0), 7))
                out += " " + std::to_string(n);
            return out + " at " + std::to_string(i);
        }
        return {};
    }
};

class Peer
{
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer()
    {
        closeConnection();
        closeListener();
    }

    // Listens on addr:port (port 0: a free one); SO_REUSEADDR, so a port can
    // be listened on again right after it was closed.
    // receiveBuffer (bytes, when above 0) bounds the window of the
    // accepted connections.
    bool listen(const char *addr = "127.0.0.1", quint16 wanted = 0, int receiveBuffer = 0)
    {
        closeListener();
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0)
            return false;
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0)
            ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(wanted);
        ::inet_pton(AF_INET, addr, &sa.sin_addr);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(m_listen, 16) != 0) {
            closeListener();
            return false;
        }
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        return true;
    }
    quint16 port() const { return m_port; }
    void closeListener()
    {
        if (m_listen >= 0)
            ::close(m_listen);
        m_listen = -1;
    }

    // A connection is waiting to be accepted (within ms).
    bool pending(int ms)
    {
        if (m_listen < 0)
            return false;
        pollfd p{m_listen, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Accepts one connection (replacing the current one); false on time-out.
    // The device's kernel probes the connection once it has been idle for a
    // second: a link whose kernel gave up on it without a reset (a device
    // that acknowledged nothing for the link's time limit) answers the probe
    // with one, and the connection is seen to end all the same.
    bool accept(int ms = 10000)
    {
        if (!pending(ms))
            return false;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        const int on = 1, idle = 1, interval = 1, count = 10;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        closeConnection();
        m_conn = fd;
        m_received.clear();
        m_taken = 0;
        m_reader = FrameReader();
        return true;
    }
    int connection() const { return m_conn; }
    void closeConnection()
    {
        if (m_conn >= 0)
            ::close(m_conn);
        m_conn = -1;
    }

    bool write(const QByteArray &bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::send(m_conn, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
        return true;
    }

    // Reads whatever arrives within ms (at most once); false at the end of
    // the stream or on an error.
    bool readSome(int ms)
    {
        pollfd p{m_conn, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buf[65536];
        const ssize_t n = ::recv(m_conn, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_reader.append(buf, int(n), 0);
        QByteArray f;
        for (;;) {
            const FrameReader::Result r = m_reader.next(&f);
            if (r == FrameReader::Result::Frame)
                m_received << f;
            else if (r == FrameReader::Result::NeedMore)
                break;
        }
        return true;
    }
    // Reads until count frames came in (or the stream ended, or ms passed).
    bool readFrames(int count, int ms = 20000)
    {
        QDeadlineTimer t(ms);
        while (m_received.size() < count && !t.hasExpired()) {
            if (!readSome(50))
                break;
        }
        return m_received.size() >= count;
    }
    // Reads to the end of the stream (the peer's close or reset) within ms:
    // what the connection still held, every byte of it.
    bool ended(int ms)
    {
        QDeadlineTimer t(ms);
        while (!t.hasExpired()) {
            if (!readSome(20))
                return true;
        }
        return false;
    }
    // The peer reset the connection (within ms), seen without reading.
    bool reset(int ms)
    {
        QDeadlineTimer t(ms);
        do {
            pollfd p{m_conn, 0, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLHUP | POLLERR)))
                return true;
        } while (!t.hasExpired());
        return false;
    }
    QList<QByteArray> received() const { return m_received; }
    // The frames of this connection received since the last call.
    QList<QByteArray> fresh()
    {
        const QList<QByteArray> out = m_received.mid(m_taken);
        m_taken = m_received.size();
        return out;
    }
    quint64 skipped() const { return m_reader.skipped(); }

private:
    int m_listen = -1;
    int m_conn = -1;
    quint16 m_port = 0;
    FrameReader m_reader;
    QList<QByteArray> m_received;
    int m_taken = 0;
};

// Reads what the link sends into got, over as many connections as it makes,
// until done() holds (true) or ms passed (false): a connection that ends is
// read to its end, then the next one is accepted.
inline bool follow(Peer &device, Arrivals &got, const std::function<bool()> &done, int ms = 60000)
{
    QDeadlineTimer t(ms);
    while (!done()) {
        if (t.hasExpired())
            return false;
        const bool open = device.readSome(50);
        got.add(device.fresh());
        if (!open && !device.accept(int(qMax<qint64>(t.remainingTime(), 0))))
            return false;
    }
    return true;
}

// Frames the link has handed to its kernel on its connection to peerPort
// and the device has not acknowledged yet, in bytes; -1 while the link has
// no such connection. The link is part of this process: its socket is found
// among the process's descriptors.
inline qint64 unacknowledgedTo(quint16 peerPort)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM ||
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != peerPort)
            continue;
        int pending = 0;
        if (::ioctl(fd, SIOCOUTQ, &pending) == 0)
            return pending;
    }
    return -1;
}

// What the process writes to its standard output (the log) while the watch
// lives also goes to a file the test can search; when the watch ends the
// whole of it goes on to the real standard output.
class LogWatch
{
public:
    LogWatch()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(1);
        if (m_file && m_saved >= 0)
            ::dup2(::fileno(m_file), 1);
    }
    ~LogWatch()
    {
        std::fflush(stdout);
        if (m_saved >= 0) {
            ::dup2(m_saved, 1);
            ::close(m_saved);
        }
        if (m_file) {
            const QByteArray all = text();
            std::fwrite(all.constData(), 1, size_t(all.size()), stdout);
            std::fflush(stdout);
            std::fclose(m_file);
        }
    }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    QByteArray text() const
    {
        QByteArray out;
        if (!m_file)
            return out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(::fileno(m_file), buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, int(n));
            at += n;
        }
        return out;
    }
    // Lines logged so far that hold every one of the parts.
    int count(const QList<QByteArray> &parts) const
    {
        int n = 0;
        for (const QByteArray &line : text().split('\n')) {
            bool all = true;
            for (const QByteArray &p : parts)
                all = all && line.contains(p);
            n += all ? 1 : 0;
        }
        return n;
    }
    // Waits until at least times such lines have been logged.
    bool waitFor(const QList<QByteArray> &parts, int times = 1, int ms = 20000) const
    {
        QDeadlineTimer t(ms);
        while (count(parts) < times) {
            if (t.hasExpired())
                return false;
            QThread::msleep(5);
        }
        return true;
    }

private:
    FILE *m_file = nullptr;
    int m_saved = -1;
};

// A port on which nothing listens (connections are refused).
inline quint16 refusedPort()
{
    Peer p;
    p.listen();
    return p.port();
}

// Runs fn on a connection of the test's own to the link's resend store.
inline void onStore(const QString &path, const std::function<void(QSqlDatabase &)> &fn)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("devicepeer-%1").arg(serial.fetch_add(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            fn(db);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
}

// Rows of the store, (id, frame) in id order.
inline QList<QPair<qint64, QByteArray>> storedRows(const QString &path, int nid = 0)
{
    QList<QPair<qint64, QByteArray>> rows;
    onStore(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("select id, data from comm_ii_cache where nid == :nid order by id"));
        q.bindValue(QStringLiteral(":nid"), nid);
        if (q.exec())
            while (q.next())
                rows.append({q.value(0).toLongLong(), q.value(1).toByteArray()});
    });
    return rows;
}

// Stores the frames in the link's resend store, as an outage would have.
inline bool storeFrames(const QString &path, const QList<QByteArray> &frames, int nid = 0)
{
    Cache cache(path);
    return cache.store(nid, frames);
}

// The numbers of the stored frames of the channel, in row order.
inline QList<int> storedNumbers(const QString &path, int nid = 0)
{
    QList<int> out;
    for (const auto &row : storedRows(path, nid))
        out << numberOf(row.second);
    return out;
}

// Number of stored frames of the channel; -1 when the store cannot be read.
inline int storedCount(const QString &path, int nid = 0)
{
    int count = -1;
    onStore(path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("select count(*) from comm_ii_cache where nid == :nid"));
        q.bindValue(QStringLiteral(":nid"), nid);
        if (q.exec() && q.next())
            count = q.value(0).toInt();
    });
    return count;
}

} // namespace devicepeer
