#pragma once
// The monitoring device's side of the link in the tests: plain POSIX sockets
// (no event loop), so a test decides exactly when the device accepts, reads,
// stops reading or closes. Also the helpers that read the link's resend store.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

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

    void add(const QList<QByteArray> &frames)
    {
        for (const QByteArray &f : frames) {
            const int n = numberOf(f);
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
    bool accept(int ms = 10000)
    {
        if (!pending(ms))
            return false;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        closeConnection();
        m_conn = fd;
        m_received.clear();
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
    // The peer ended the connection (end of stream or reset) within ms.
    bool ended(int ms)
    {
        QDeadlineTimer t(ms);
        while (!t.hasExpired()) {
            if (!readSome(20))
                return true;
        }
        return false;
    }
    // Reads until nothing came for quietMs (or the stream ended, or ms
    // passed): what the kernel still holds of a connection that went quiet.
    void drain(int quietMs = 200, int ms = 20000)
    {
        QDeadlineTimer t(ms);
        while (!t.hasExpired()) {
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0 || !readSome(0))
                return;
        }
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
    quint64 skipped() const { return m_reader.skipped(); }

private:
    int m_listen = -1;
    int m_conn = -1;
    quint16 m_port = 0;
    FrameReader m_reader;
    QList<QByteArray> m_received;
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
