#include "daemon/factory/commii.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "share/cache.h"
#include "share/log.h"
#include "share/setting.h"

namespace {

// Most bytes taken from the socket at once, and most bytes Qt may buffer
// ahead of the reader: the rest waits in the kernel.
const int kReadChunk = 64 * 1024;
const qint64 kSocketReadBuffer = 2 * 1024 * 1024;
// Frames handed to the kernel in one call.
const int kWriteBatch = 64;
// A write wait looks at the stop flag this often.
const int kWriteSliceMs = 200;

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QByteArray text(const QString &s) { return s.toUtf8(); }

} // namespace

CommII::CommII(QObject *parent) : BaseService(QStringLiteral("commii"), parent) {}

CommII::~CommII()
{
    // Frames queued after the thread ended (or never started) are kept in
    // the store for the next start instead of being dropped with the object.
    if (!isRunning() && !sendQueue.isEmpty()) {
        sendQueue.removeAll(QByteArray());
        if (!sendQueue.isEmpty()) {
            Cache last(storePath());
            last.store(id.load(), sendQueue);
        }
    }
    delete cache;
}

// ---- Accessors -------------------------------------------------------------

void CommII::setId(qint32 value) { id.store(value); }
qint32 CommII::getId() const { return id.load(); }

void CommII::setHostAddress(const QString &address)
{
    QMutexLocker lock(&endpointMutex);
    host0 = address;
}

QString CommII::getHostAddress() const
{
    QMutexLocker lock(&endpointMutex);
    return host0;
}

void CommII::setPort(quint16 port)
{
    QMutexLocker lock(&endpointMutex);
    port0 = port;
}

quint16 CommII::getPort() const
{
    QMutexLocker lock(&endpointMutex);
    return port0;
}

void CommII::setStorePath(const QString &path) { m_storePath = path; }

QString CommII::storePath() const
{
    return m_storePath.isEmpty() ? QStringLiteral("../cache-%1.sqlite3.db").arg(id.load()) : m_storePath;
}

void CommII::setTiming(const Timing &timing) { m_timing = timing; }
CommII::Timing CommII::timing() const { return m_timing; }

CommII::Endpoint CommII::primary() const
{
    QMutexLocker lock(&endpointMutex);
    return {host0, port0};
}

CommII::Endpoint CommII::secondary() const
{
    QMutexLocker lock(&endpointMutex);
    return {host1, port1};
}

bool CommII::parseIPv4(const QString &text, quint32 *value)
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b")));
    if (text.isEmpty() || !re.match(text).hasMatch())
        return false;
    // Leading zeros are decimal here ("010" is 10), never octal.
    quint32 v = 0;
    for (const QString &part : text.split(QLatin1Char('.')))
        v = (v << 8) | part.toUInt();
    if (value)
        *value = v;
    return true;
}

// ---- Queues ------------------------------------------------------------------

void CommII::send(const QByteArray &frame)
{
    {
        QMutexLocker lock(&sendMutex);
        sendQueue.append(frame);
    }
    wakeUp();
}

void CommII::send(const QList<QByteArray> &frames)
{
    for (const QByteArray &f : frames)
        send(f);
    wakeUp();
}

QList<QByteArray> CommII::takeMessages()
{
    QList<QByteArray> out;
    QMutexLocker lock(&recvMutex);
    out.swap(recvQueue);
    return out;
}

void CommII::pushMessage(const QByteArray &frame)
{
    {
        QMutexLocker lock(&recvMutex);
        recvQueue.append(frame);
    }
    emit messageReceived();
}

void CommII::stateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::UnconnectedState)
        wakeUp();
}

// ---- Service hooks -------------------------------------------------------------

void CommII::do_reload()
{
    m_inReload = true;
    if (!cache)
        cache = new Cache(storePath());
    Setting *s = Setting::getInstance();
    const quint16 p0 = s->getComm0Port();
    const quint16 p1 = s->getComm1Port();
    const QString h0 = s->getComm0IP();
    const QString h1 = s->getComm1IP();
    {
        QMutexLocker lock(&endpointMutex);
        port0 = p0;
        port1 = p1;
        host0 = h0;
        host1 = h1;
    }
    if (!socket) {
        tryConnectToHost();
        m_inReload = false;
        return;
    }
    const auto matches = [this](const QString &host, quint16 port) {
        quint32 addr = 0;
        parseIPv4(host, &addr);
        return socket->peerAddress().toIPv4Address() == addr && socket->peerPort() == port;
    };
    if (matches(h0, p0) || matches(h1, p1)) {
        LOG_D("检查链接参数,源地址和端口与目标地址和端口相同 失败\n");
        checkSocketState();
    } else {
        LOG_D("检查链接参数: address : %s:%hu 成功\n", text(socket->peerAddress().toString()).constData(),
              socket->peerPort());
        dropSocket();
        tryConnectToHost();
    }
    m_inReload = false;
}

void CommII::do_run()
{
    checkInterfaceState();
    checkSocketState();
    flushSendQueue();
    checkRecvCache();
}

void CommII::do_stop()
{
    // What is still queued is kept in the store, not only in memory, so a
    // process that ends after the stop loses nothing.
    QList<QByteArray> rest;
    {
        QMutexLocker lock(&sendMutex);
        rest.swap(sendQueue);
    }
    rest.removeAll(QByteArray());
    if (!rest.isEmpty())
        storeFrames(rest);
    dropSocket();
    delete cache;
    cache = nullptr;
}

// ---- Connection ------------------------------------------------------------------

void CommII::backOff(int ms)
{
    QDeadlineTimer deadline(qMax(ms, 0));
    while (running.load() && !(reloadRequested.load() && !m_inReload)) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        waitFor(static_cast<unsigned long>(left));
    }
}

void CommII::tryConnectToHost()
{
    const Endpoint one = primary();
    if (tryConnectToHostOne(one.host, one.port))
        return;
    if (Setting::getInstance()->getDual()) {
        const Endpoint two = secondary();
        tryConnectToHostOne(two.host, two.port);
    }
}

bool CommII::tryConnectToHostOne(const QString &host, quint16 port)
{
    backOff(m_timing.attemptWaitMs);
    if (!running.load())
        return false;
    quint32 addr = 0;
    if (!parseIPv4(host, &addr)) {
        LOG_E("创建链接: 链接参数(%s, %hu), 地址检查 失败\n", text(host).constData(), port);
        return false;
    }
    auto *s = new QTcpSocket;
    s->connectToHost(QHostAddress(addr), port, QIODevice::ReadWrite);
    if (!s->waitForConnected(m_timing.connectMs)) {
        LOG_E("创建链接: 链接参数([%s, %hu]), 错误码%d:%s 失败\n", text(host).constData(), port, int(s->error()),
              text(s->errorString()).constData());
        s->abort();
        delete s;
        return false;
    }
    LOG_D("创建链接: 链接参数(%s, %hu) 成功\n", text(host).constData(), port);
    dropSocket();
    socket = s;
    socket->setReadBufferSize(kSocketReadBuffer);
    updateInterfaceState();
    setKeepAlive(socket);
    emit connected();
    const Endpoint one = primary();
    onHostOne = host == one.host && port == one.port;
    return true;
}

void CommII::setKeepAlive(QTcpSocket *s)
{
    if (!s)
        return;
    const int fd = int(s->socketDescriptor());
    if (fd < 0)
        return;
    const int on = 1, idle = 15, interval = 3, count = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void CommII::updateInterfaceState()
{
    ifaceName.clear();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QHostAddress local = socket->localAddress();
    for (const QNetworkInterface &ni : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &e : ni.addressEntries()) {
            if (e.ip() == local) {
                ifaceName = ni.name();
                LOG_I("更新网络接口名称:%s  成功\n", text(ifaceName).constData());
                return;
            }
        }
    }
}

void CommII::checkInterfaceState()
{
    if (ifaceName.isEmpty())
        return;
    const QNetworkInterface ni = QNetworkInterface::interfaceFromName(ifaceName);
    if (!ni.isValid()) {
        ifaceName.clear();
        return;
    }
    const auto flags = ni.flags();
    if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning))
        return;
    LOG_D("interface: %s is down\n", text(ifaceName).constData());
    dropSocket();
    ifaceName.clear();
}

bool CommII::checkSocketState()
{
    if (!socket)
        socket = new QTcpSocket;
    QAbstractSocket::SocketState state = socket->state();
    if (state != QAbstractSocket::UnconnectedState && state != QAbstractSocket::ConnectedState) {
        // Without an event loop nothing would ever finish a closing socket:
        // end it here so that the link connects again.
        abortSocket();
        state = QAbstractSocket::UnconnectedState;
    }
    if (state == QAbstractSocket::UnconnectedState) {
        m_reader.clear();
        tryConnectToHost();
        backOff(m_timing.retryWaitMs);
        return false;
    }
    if (!onHostOne) {
        const Endpoint one = primary();
        tryConnectToHostOne(one.host, one.port);
    }
    resendStored();
    return true;
}

void CommII::dropSocket()
{
    m_reader.clear();
    ifaceName.clear();
    if (!socket)
        return;
    if (socket->bytesToWrite() > 0)
        socket->abort();
    else
        socket->close();
    delete socket;
    socket = nullptr;
}

void CommII::abortSocket()
{
    m_reader.clear();
    if (!socket)
        return;
    // Reset instead of close: the kernel drops what it still holds of a
    // frame that was cut off, instead of sending it after all.
    const int fd = int(socket->socketDescriptor());
    if (fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    socket->abort();
}

// ---- Writing -----------------------------------------------------------------------

bool CommII::writable()
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return false;
    // A peer that has closed its side still accepts bytes into our kernel
    // buffer, and then throws them away: nothing is written to it. The
    // reader takes what it sent before closing, and the next pass connects
    // again.
    pollfd p{fd, short(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return false;
    return true;
}

// Hands the bytes of the frames to the kernel, in order, with as few calls as
// possible. Returns the number of frames written whole; a frame that is cut
// off by a failure or by the time limit counts as not written.
int CommII::writeFrames(const QList<QByteArray> &frames)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->socketDescriptor() < 0)
        return 0;
    const int fd = int(socket->socketDescriptor());
    int done = 0;        // frames written whole
    qint64 offset = 0;   // bytes of frames[done] already written
    QDeadlineTimer stall(m_timing.writeMs);
    while (done < frames.size()) {
        iovec iov[kWriteBatch];
        int n = 0;
        for (int i = done; i < frames.size() && n < kWriteBatch; ++i, ++n) {
            const QByteArray &f = frames.at(i);
            const qint64 skip = i == done ? offset : 0;
            iov[n].iov_base = const_cast<char *>(f.constData()) + skip;
            iov[n].iov_len = size_t(f.size() - skip);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int err = w < 0 ? errno : 0;
        if (w > 0) {
            qint64 left = w;
            while (left > 0 && done < frames.size()) {
                const qint64 rest = frames.at(done).size() - offset;
                if (left >= rest) {
                    left -= rest;
                    ++done;
                    offset = 0;
                } else {
                    offset += left;
                    left = 0;
                }
            }
            stall.setRemainingTime(m_timing.writeMs);
            continue;
        }
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const qint64 remaining = stall.remainingTime();
            if (remaining > 0 && running.load()) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, int(qMin<qint64>(remaining, kWriteSliceMs)));
                continue;
            }
        }
        // Refused, broken or out of time: end the connection before anything
        // else can follow the part of a frame that may be out already.
        LOG_D("TcpSocket[%s:%hu] write error: %s\n", text(socket->peerAddress().toString()).constData(),
              socket->peerPort(), err && err != EAGAIN && err != EWOULDBLOCK ? strerror(err) : "time-out");
        abortSocket();
        return done;
    }
    return done;
}

bool CommII::writeFrame(const QByteArray &frame)
{
    if (frame.isEmpty())
        return true;
    return writeFrames(QList<QByteArray>{frame}) == 1;
}

void CommII::storeFrames(const QList<QByteArray> &frames)
{
    if (frames.isEmpty())
        return;
    if (cache && cache->store(id.load(), frames))
        return;
    // The store refused them (it logged why): keep them in memory, in front
    // of what was queued since, for the next pass.
    LOG_E("%d frames kept in memory: the store refused them\n", frames.size());
    QMutexLocker lock(&sendMutex);
    sendQueue = frames + sendQueue;
}

void CommII::resendStored()
{
    if (!cache || !writable())
        return;
    // A frame leaves the store only once written; the first one that cannot
    // be written stays, with every later one, in order.
    cache->take(id.load(), [this](const QByteArray &frame) { return writeFrame(frame); });
}

void CommII::flushSendQueue()
{
    QList<QByteArray> batch;
    {
        QMutexLocker lock(&sendMutex);
        batch.swap(sendQueue);
    }
    if (batch.isEmpty())
        return;
    batch.removeAll(QByteArray());
    const int written = writable() ? writeFrames(batch) : 0;
    if (written < batch.size())
        storeFrames(written == 0 ? batch : batch.mid(written));
}

// ---- Reading ---------------------------------------------------------------------

void CommII::checkRecvCache()
{
    if (!socket)
        return;
    const QByteArray peer = text(socket->peerAddress().toString());
    const quint16 peerPort = socket->peerPort();
    int oversized = 0;
    readFrames(&oversized);
    // One line per pass, however many heads a misbehaving device sends.
    if (oversized > 0)
        LOG_D("TcpSocket[%s:%hu] %d heads announced more than %u payload bytes: start bytes skipped\n",
              peer.constData(), peerPort, oversized, m_reader.maxPayload());
}

void CommII::readFrames(int *oversized)
{
    int frames = 0;
    const QDeadlineTimer pass(m_timing.readPassMs);
    QByteArray frame;
    while (socket) {
        for (;;) {
            if (frames >= m_timing.maxFramesPerPass)
                return;  // the rest waits for the next pass, after a flush
            const FrameReader::Result r = m_reader.next(&frame);
            if (r == FrameReader::Result::Frame) {
                pushMessage(frame);
                ++frames;
            } else if (r == FrameReader::Result::Oversized) {
                ++*oversized;
            } else {
                break;
            }
        }
        if (m_reader.expired(monotonicMs(), m_timing.frameMs))
            m_reader.clear();  // not whole in time: what follows is a new stream
        if (pass.hasExpired())
            return;
        if (socket->bytesAvailable() == 0) {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                m_reader.clear();
                return;
            }
            int wait = m_timing.readWaitMs;
            if (m_reader.partial()) {
                // The rest of a frame may come until its time is up, within
                // the time of this pass.
                const qint64 left = m_timing.frameMs - (monotonicMs() - m_reader.partialSince());
                wait = int(qBound<qint64>(0, left, qMax<qint64>(pass.remainingTime(), 0)));
            }
            const QString peer = socket->peerAddress().toString();
            const quint16 peerPort = socket->peerPort();
            if (!socket->waitForReadyRead(wait)) {
                if (socket->state() == QAbstractSocket::ConnectedState
                    && socket->error() == QAbstractSocket::SocketTimeoutError)
                    return;  // nothing more for now
                if (socket->bytesAvailable() > 0)
                    continue;  // what came before the end is still read
                LOG_D("TcpSocket[%s:%hu] read error: %s\n", text(peer).constData(), peerPort,
                      text(socket->errorString()).constData());
                m_reader.clear();
                return;
            }
        }
        const QByteArray chunk = socket->read(qMin<qint64>(socket->bytesAvailable(), kReadChunk));
        if (chunk.isEmpty()) {
            LOG_D("TcpSocket[%s:%hu] read error: %s\n", text(socket->peerAddress().toString()).constData(),
                  socket->peerPort(), text(socket->errorString()).constData());
            m_reader.clear();
            return;
        }
        m_reader.append(chunk, monotonicMs());
    }
}
