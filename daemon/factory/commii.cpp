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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "daemon/factory/messageii.h"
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
// A wait for a connection or for room to write looks at the stop flag this often.
const int kStopSliceMs = 200;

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

FrameRows unstored(const QList<QByteArray> &frames)
{
    FrameRows rows;
    rows.reserve(frames.size());
    for (const QByteArray &f : frames)
        rows.append({0, f});
    return rows;
}

// An answer to one of the device's requests: a frame of a request's type.
// Answers need not wait behind older records; records, and any bytes that
// are not a frame of this protocol, keep their order.
bool isAnswer(const QByteArray &frame)
{
    if (frame.size() < Message::kHeadSize || quint8(frame.at(0)) != Message::kHead)
        return false;
    const quint8 type = quint8(frame.at(1));
    return type >= GetConfig && type <= SpecialDataUpdate;
}

// Keep-alive: 15 s idle, then one probe 3 s later; a silent peer is given up
// 18 s after its last traffic.
const int kKeepIdleS = 15;
const int kKeepIntervalS = 3;
const int kKeepCount = 1;
const int kKeepAliveSpanMs = (kKeepIdleS + kKeepIntervalS * kKeepCount) * 1000;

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

// Connects a non-blocking socket and waits for the connection in short
// slices, so that a stop ends an attempt towards a device that never
// answers at once instead of after the whole connect time. The connected
// descriptor, or -1 with the reason in *error (the codes and texts of
// QAbstractSocket).
int CommII::connectWithin(quint32 address, quint16 port, ConnectError *error)
{
    const auto fail = [error](int fd, QAbstractSocket::SocketError code, const QString &why) {
        if (fd >= 0)
            ::close(fd);
        *error = {int(code), why};
        return -1;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(-1, QAbstractSocket::SocketResourceError, QString::fromLocal8Bit(strerror(errno)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS)
            err = errno;
        const QDeadlineTimer deadline(qMax(m_timing.connectMs, 0));
        while (!err) {
            const qint64 left = deadline.remainingTime();
            if (left <= 0 || !running.load())
                return fail(fd, QAbstractSocket::SocketTimeoutError, QStringLiteral("Socket operation timed out"));
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, int(qMin<qint64>(left, kStopSliceMs)));
            if (ready < 0 && errno != EINTR)
                err = errno;
            if (ready <= 0)
                continue;
            socklen_t length = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
            break;
        }
    }
    if (!err)
        return fd;
    const QAbstractSocket::SocketError code = err == ECONNREFUSED ? QAbstractSocket::ConnectionRefusedError
                                              : err == ETIMEDOUT   ? QAbstractSocket::SocketTimeoutError
                                              : err == ENETUNREACH || err == EHOSTUNREACH
                                                  ? QAbstractSocket::NetworkError
                                                  : QAbstractSocket::UnknownSocketError;
    return fail(fd, code, QString::fromLocal8Bit(strerror(err)));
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
    bool wasFull = false;
    {
        QMutexLocker lock(&recvMutex);
        wasFull = recvQueue.size() >= m_timing.maxReceived || recvBytes >= m_timing.maxReceivedBytes;
        out.swap(recvQueue);
        recvBytes = 0;
    }
    // A link that stopped reading for want of room reads again at once.
    if (wasFull)
        wakeUp();
    return out;
}

void CommII::pushMessage(const QByteArray &frame)
{
    {
        QMutexLocker lock(&recvMutex);
        recvQueue.append(frame);
        recvBytes += frame.size();
    }
    emit messageReceived();
}

bool CommII::roomToReceive()
{
    int frames = 0;
    qint64 bytes = 0;
    {
        QMutexLocker lock(&recvMutex);
        frames = recvQueue.size();
        bytes = recvBytes;
    }
    const bool room = frames < m_timing.maxReceived && bytes < m_timing.maxReceivedBytes;
    // Once per episode: until the device has nothing more to send.
    if (!room && !m_receiveHeld) {
        LOG_E("接收队列已满(%d 帧, %lld 字节): 暂停读取, 等待处理\n", frames, bytes);
        m_receiveHeld = true;
    }
    return room;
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
        dropSocket(m_timing.closeMs);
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
    // process that ends after the stop loses nothing; so is what the device
    // has not acknowledged, ahead of it.
    QList<QByteArray> rest;
    {
        QMutexLocker lock(&sendMutex);
        rest.swap(sendQueue);
    }
    rest.removeAll(QByteArray());
    storeFrames(endConnection(m_timing.closeMs) + unstored(rest));
    delete cache;
    cache = nullptr;
}

// ---- Connection ------------------------------------------------------------------

bool CommII::interrupted() const { return !running.load() || (reloadRequested.load() && !m_inReload); }

void CommII::backOff(int ms)
{
    QDeadlineTimer deadline(qMax(ms, 0));
    while (!interrupted()) {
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
    ConnectError error;
    const int fd = connectWithin(addr, port, &error);
    auto *s = fd < 0 ? nullptr : new QTcpSocket;
    if (s && !s->setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        error = {int(s->error()), s->errorString()};
        ::close(fd);
        delete s;
        s = nullptr;
    }
    if (!s) {
        LOG_E("创建链接: 链接参数([%s, %hu]), 错误码%d:%s 失败\n", text(host).constData(), port, error.code,
              text(error.text).constData());
        return false;
    }
    LOG_D("创建链接: 链接参数(%s, %hu) 成功\n", text(host).constData(), port);
    // The connection left behind (the secondary, when the primary answers
    // again) ends as any other: what it still owes goes to the store.
    dropSocket(m_timing.closeMs);
    if (!m_inFlight.open(int(s->socketDescriptor()))) {
        // Without its own copy of the descriptor the link could not keep
        // what the device has not acknowledged: no connection rather than
        // one that may lose frames.
        LOG_E("创建链接: 链接参数(%s, %hu), dup: %s 失败\n", text(host).constData(), port, strerror(errno));
        s->abort();
        delete s;
        return false;
    }
    socket = s;
    socket->setReadBufferSize(kSocketReadBuffer);
    m_backlogFirst = true;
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
    const int on = 1, idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    // Keep-alive is silent while data waits for its acknowledgement: a
    // device that lost power then would hold the connection until the
    // kernel's retransmission limit, a quarter of an hour. The kernel gives
    // up on it instead once nothing was acknowledged for the write limit;
    // never later than keep-alive's own span, which this option also
    // governs.
    if (m_timing.writeMs > 0) {
        const unsigned int limit = unsigned(qMin(m_timing.writeMs, kKeepAliveSpanMs));
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
    }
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
    if (state != QAbstractSocket::ConnectedState && m_inFlight.isOpen()) {
        // The connection is over (Qt saw a reset or the device's close), or
        // closing, which without an event loop nothing would ever finish:
        // end it here, keeping what the device did not acknowledge, so that
        // the link connects again.
        dropSocket();
        state = QAbstractSocket::UnconnectedState;
    }
    if (state != QAbstractSocket::ConnectedState) {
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

FrameRows CommII::endConnection(int ackWaitMs)
{
    m_reader.clear();
    ifaceName.clear();
    m_oversized = 0;
    m_receiveHeld = false;
    if (ackWaitMs > 0 && socket && socket->state() == QAbstractSocket::ConnectedState)
        m_inFlight.waitAcknowledged(ackWaitMs);
    // The record's copy first: it decides between a reset and a graceful
    // close while the kernel still tells what is unacknowledged.
    const FrameRows unacknowledged = m_inFlight.close();
    if (socket) {
        socket->abort();
        delete socket;
        socket = nullptr;
    }
    return unacknowledged;
}

void CommII::dropSocket(int ackWaitMs) { storeFrames(endConnection(ackWaitMs)); }

// ---- Writing -----------------------------------------------------------------------

bool CommII::writable()
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const int fd = m_inFlight.fd();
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
// possible, and keeps each whole one on record until the device acknowledges
// it. Returns the number of frames written whole; a frame that is cut off by
// a failure or by the time limit counts as not written.
int CommII::writeFrames(const FrameRows &frames)
{
    const int fd = m_inFlight.fd();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || fd < 0)
        return 0;
    int done = 0;        // frames written whole
    qint64 offset = 0;   // bytes of frames[done] already written
    QDeadlineTimer stall(m_timing.writeMs);
    while (done < frames.size()) {
        iovec iov[kWriteBatch];
        int n = 0;
        for (int i = done; i < frames.size() && n < kWriteBatch; ++i, ++n) {
            const QByteArray &f = frames.at(i).data;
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
                const qint64 rest = frames.at(done).data.size() - offset;
                if (left >= rest) {
                    left -= rest;
                    m_inFlight.wrote(frames.at(done));
                    ++done;
                    offset = 0;
                } else {
                    offset += left;
                    left = 0;
                }
            }
            m_inFlight.wrotePart(offset);
            m_inFlight.trim();
            stall.setRemainingTime(m_timing.writeMs);
            continue;
        }
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const qint64 remaining = stall.remainingTime();
            if (remaining > 0 && running.load()) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, int(qMin<qint64>(remaining, kStopSliceMs)));
                continue;
            }
        }
        // Refused, broken or out of time: the caller ends the connection
        // before anything else can follow the part of a frame that may be
        // out already.
        LOG_D("TcpSocket[%s:%hu] write error: %s\n", text(socket->peerAddress().toString()).constData(),
              socket->peerPort(), err && err != EAGAIN && err != EWOULDBLOCK ? strerror(err) : "time-out");
        return done;
    }
    return done;
}

void CommII::storeFrames(const FrameRows &frames)
{
    if (frames.isEmpty())
        return;
    if (cache && cache->putBack(id.load(), frames))
        return;
    // The store refused them (it logged why): keep them in memory, in front
    // of what was queued since, for the next pass.
    LOG_E("%d frames kept in memory: the store refused them\n", frames.size());
    QList<QByteArray> kept;
    kept.reserve(frames.size());
    for (const FrameRow &f : frames)
        kept.append(f.data);
    requeue(kept);
}

void CommII::resendStored()
{
    if (!cache) {
        m_backlogFirst = false;  // no store: nothing of it can go first
        return;
    }
    if (!writable())
        return;
    // A frame leaves the store once handed whole to the kernel, and stays on
    // record until the device acknowledges it. The first one that cannot be
    // written stays in the store, with every later one, in order.
    bool cut = false;
    bool ended = false;
    // Records queued during the resend join the store (flushSendQueue). A
    // row id is one past the highest present, so once a page has emptied
    // the table they may sit below the resend's cursor: the resend starts
    // over until one has run with nothing joining the store.
    do {
        m_joinedStore = false;
        cache->takeRows(
            id.load(),
            [this, &cut](qint64 row, const QByteArray &frame) {
                if (frame.isEmpty() || writeFrames({FrameRow{row, frame}}) == 1)
                    return true;
                cut = true;
                return false;
            },
            [this, &ended] {
                ended = !servePages();
                return !ended;
            });
        if (cut) {
            dropSocket();
            return;
        }
        // A resend ended by a stop or reload goes on at the next pass; the
        // records wait in the store.
        if (ended)
            return;
    } while (m_joinedStore);
    // Every stored frame is out (or the store cannot be read, and nothing
    // of it can go first): records go straight to the device again.
    m_backlogFirst = false;
}

bool CommII::servePages()
{
    if (interrupted())
        return false;
    // A long resend must not keep the device's requests, nor the
    // controller's answers, waiting until it ends.
    readFrames(0, m_timing.readWaitMs);
    flushSendQueue();
    return !interrupted() && writable();
}

void CommII::requeue(const QList<QByteArray> &frames)
{
    if (frames.isEmpty())
        return;
    QMutexLocker lock(&sendMutex);
    sendQueue = frames + sendQueue;
}

void CommII::flushSendQueue()
{
    QList<QByteArray> batch;
    {
        QMutexLocker lock(&sendMutex);
        batch.swap(sendQueue);
    }
    batch.removeAll(QByteArray());
    if (batch.isEmpty())
        return;
    if (!writable()) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            readFrames(0, m_timing.readWaitMs);  // what the device sent before it closed
        // Whatever the connection still owes goes first, then the batch.
        storeFrames(endConnection() + unstored(batch));
        return;
    }
    if (m_backlogFirst) {
        // The store has not been emptied on this connection: records join
        // it, behind its rows, and the resend (which reads the store in row
        // order, pages stored meanwhile included) brings them in turn, so
        // that none reaches the device before an older one. Kept in the
        // store rather than in memory, a long resend neither grows the
        // process nor leaves the records at risk. Answers go now.
        QList<QByteArray> records;
        QList<QByteArray> answers;
        for (const QByteArray &f : qAsConst(batch))
            (isAnswer(f) ? answers : records).append(f);
        if (!records.isEmpty()) {
            storeFrames(unstored(records));
            m_joinedStore = true;
        }
        batch.swap(answers);
        if (batch.isEmpty())
            return;
    }
    const FrameRows frames = unstored(batch);
    const int written = writeFrames(frames);
    if (written < frames.size())
        storeFrames(endConnection() + frames.mid(written));
}

// ---- Reading ---------------------------------------------------------------------

void CommII::checkRecvCache()
{
    if (!socket)
        return;
    const QByteArray peer = text(socket->peerAddress().toString());
    const quint16 peerPort = socket->peerPort();
    const bool full = !readFrames(m_timing.readWaitMs, m_timing.readPassMs);
    // One line per pass, however many heads a misbehaving device sends.
    if (m_oversized > 0)
        LOG_D("TcpSocket[%s:%hu] %d heads announced more than %u payload bytes: start bytes skipped\n",
              peer.constData(), peerPort, m_oversized, m_reader.maxPayload());
    m_oversized = 0;
    // Nothing is read while the queue is full: the wait paces the pass
    // instead, and the controller's take ends it.
    if (full)
        waitFor(static_cast<unsigned long>(qMax(m_timing.readWaitMs, 1)));
}

bool CommII::readFrames(int waitMs, int passMs)
{
    int frames = 0;
    const QDeadlineTimer pass(passMs);
    QByteArray frame;
    while (socket) {
        for (;;) {
            if (frames >= m_timing.maxFramesPerPass)
                return true;  // the rest waits for the next pass, after a flush
            if (!roomToReceive())
                return false;  // TCP holds the device back until the queue is taken
            const FrameReader::Result r = m_reader.next(&frame);
            if (r == FrameReader::Result::Frame) {
                pushMessage(frame);
                ++frames;
            } else if (r == FrameReader::Result::Oversized) {
                ++m_oversized;
            } else {
                break;
            }
        }
        if (m_reader.expired(monotonicMs(), m_timing.frameMs))
            m_reader.clear();  // not whole in time: what follows is a new stream
        if (pass.hasExpired())
            return true;
        if (socket->bytesAvailable() == 0) {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                m_reader.clear();
                return true;
            }
            int wait = waitMs;
            if (m_reader.partial() && waitMs > 0) {
                // The rest of a frame may come until its time is up, within
                // the time of this pass.
                const qint64 left = m_timing.frameMs - (monotonicMs() - m_reader.partialSince());
                wait = int(qBound<qint64>(0, left, qMax<qint64>(pass.remainingTime(), 0)));
            }
            const QString peer = socket->peerAddress().toString();
            const quint16 peerPort = socket->peerPort();
            if (!socket->waitForReadyRead(wait)) {
                if (socket->state() == QAbstractSocket::ConnectedState
                    && socket->error() == QAbstractSocket::SocketTimeoutError) {
                    if (m_receiveHeld && !m_reader.partial()) {
                        LOG_I("接收队列: 设备已无待收数据, 恢复正常读取\n");
                        m_receiveHeld = false;
                    }
                    return true;  // nothing more for now
                }
                if (socket->bytesAvailable() > 0)
                    continue;  // what came before the end is still read
                LOG_D("TcpSocket[%s:%hu] read error: %s\n", text(peer).constData(), peerPort,
                      text(socket->errorString()).constData());
                m_reader.clear();
                return true;
            }
        }
        const QByteArray chunk = socket->read(qMin<qint64>(socket->bytesAvailable(), kReadChunk));
        if (chunk.isEmpty()) {
            LOG_D("TcpSocket[%s:%hu] read error: %s\n", text(socket->peerAddress().toString()).constData(),
                  socket->peerPort(), text(socket->errorString()).constData());
            m_reader.clear();
            return true;
        }
        m_reader.append(chunk, monotonicMs());
    }
    return true;
}
