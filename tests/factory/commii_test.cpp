// The device link against a device played by the test on loopback: real TCP,
// the real resend store (an SQLite file in a temporary folder), the real
// configuration file. Waits and limits are shortened through CommII::Timing.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "daemon/factory/commii.h"
#include "devicepeer.h"
#include "share/cache.h"
#include "share/setting.h"
#include "testutil.h"

using namespace devicepeer;

namespace {

struct Endpoints {
    quint16 port0 = 0;
    quint16 port1 = 0;
    bool dual = false;
    QString ip0 = QStringLiteral("127.0.0.1");
    QString ip1 = QStringLiteral("127.0.0.1");
};

bool writeConfig(const QString &path, const Endpoints &e)
{
    QByteArray ini = "[General]\nmode=1\n[mode_ii]\n";
    ini += "comm_comm0_ip=" + e.ip0.toUtf8() + "\ncomm_comm0_port=" + QByteArray::number(e.port0) + "\n";
    ini += "comm_comm1_ip=" + e.ip1.toUtf8() + "\ncomm_comm1_port=" + QByteArray::number(e.port1) + "\n";
    ini += QByteArray("comm_dual_net_mode=") + (e.dual ? "true" : "false") + "\n";
    return testutil::writeFile(path, ini);
}

class Link : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ini = dir.filePath(QStringLiteral("OvakCfg.ini"));
        store = dir.filePath(QStringLiteral("cache-0.sqlite3.db"));
    }
    void TearDown() override
    {
        stopLink();
        Setting::releaseInstance();
    }

    void configure(const Endpoints &e)
    {
        ASSERT_TRUE(writeConfig(ini, e));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(ini);
        ASSERT_TRUE(Setting::getInstance()->reload());
    }
    void startLink(const CommII::Timing &t = fastTiming())
    {
        link = std::make_unique<CommII>();
        link->setStorePath(store);
        link->setTiming(t);
        QObject::connect(link.get(), &CommII::connected, link.get(), [this] { ++connects; }, Qt::DirectConnection);
        QObject::connect(link.get(), &CommII::messageReceived, link.get(), [this] { ++received; }, Qt::DirectConnection);
        link->start();
    }
    void stopLink()
    {
        if (!link)
            return;
        link->stop();
        EXPECT_TRUE(link->wait(15000));
        link.reset();
    }
    // Every frame received so far, waiting until count have come.
    QList<QByteArray> takeFrames(int count, int ms = 10000)
    {
        QList<QByteArray> got;
        testutil::waitUntil([&] {
            got += link->takeMessages();
            return got.size() >= count;
        }, ms);
        return got;
    }
    bool storeHolds(int count, int ms = 10000)
    {
        return testutil::waitUntil([&] { return storedCount(store) == count; }, ms);
    }

    QTemporaryDir dir;
    QString ini;
    QString store;
    std::unique_ptr<CommII> link;
    std::atomic<int> connects{0};
    std::atomic<int> received{0};
};

} // namespace

TEST(DeviceLinkBasics, AccessorsAndAddressCheck)
{
    CommII link;
    EXPECT_EQ(link.getPort(), 8800);
    EXPECT_EQ(link.getHostAddress(), QString());
    EXPECT_EQ(link.getId(), 0);
    EXPECT_EQ(link.storePath(), QStringLiteral("../cache-0.sqlite3.db"));
    link.setHostAddress(QStringLiteral("127.0.0.1"));
    link.setPort(9000);
    link.setId(1);
    EXPECT_EQ(link.getHostAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(link.getPort(), 9000);
    EXPECT_EQ(link.getId(), 1);
    EXPECT_EQ(link.storePath(), QStringLiteral("../cache-1.sqlite3.db"));
    EXPECT_TRUE(link.takeMessages().isEmpty());

    struct Case {
        const char *text;
        bool ok;
        quint32 value;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001}, {"010.001.0.1", true, 0x0A010001}, {"255.255.255.255", true, 0xFFFFFFFF},
        {"device.example", false, 0},   {"1.2.3", false, 0},               {"256.1.1.1", false, 0},
        {" 1.2.3.4", false, 0},         {"1.2.3.4 ", false, 0},            {"", false, 0},
        {"1.2.3.4.5", false, 0},        {"0x7f.0.0.1", false, 0},          {"::1", false, 0},
    };
    for (const Case &c : cases) {
        quint32 v = 0;
        EXPECT_EQ(CommII::parseIPv4(QString::fromLatin1(c.text), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// The record of frames written on a connection: which of them go back to
// the store when the kernel still holds so many unacknowledged bytes.
TEST(InFlightRecord, KeepsWhatThePeerHasNotAcknowledged)
{
    struct Case {
        qint64 pending;         // bytes not acknowledged (-1: unknown)
        QList<qint64> released; // rows handed back
    } cases[] = {
        {0, {}},          {5, {}},          // only the part of a frame not yet written whole
        {6, {3}},         {40, {2, 3}},     // a frame with a byte unacknowledged goes back whole
        {65, {1, 2, 3}},  {-1, {1, 2, 3}},  // unknown: everything
    };
    for (const Case &k : cases) {
        InFlight record;
        record.wrote({1, QByteArray(10, 'a')});
        record.wrote({2, QByteArray(20, 'b')});
        record.wrote({3, QByteArray(30, 'c')});
        record.wrotePart(5);
        QList<qint64> ids;
        for (const FrameRow &f : record.release(k.pending))
            ids << f.id;
        EXPECT_EQ(ids, k.released) << k.pending;
        EXPECT_EQ(record.written(), 0);
    }
    // Acknowledgements trim the record as the stream goes on.
    InFlight record;
    record.wrote({1, QByteArray(10, 'a')});
    record.acknowledge(0);
    EXPECT_EQ(record.frames(), 0);
    record.wrote({2, QByteArray(10, 'b')});
    record.wrote({3, QByteArray(10, 'c')});
    record.acknowledge(15);
    EXPECT_EQ(record.frames(), 2);
    record.acknowledge(10);
    EXPECT_EQ(record.frames(), 1);
    EXPECT_EQ(record.release(10).value(0).id, 3);

    // On a real connection: nothing unacknowledged closes gracefully, the
    // peer reads to the end of the stream.
    Peer device;
    ASSERT_TRUE(device.listen());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(device.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(record.open(fd));
    ::close(fd);  // the record's copy keeps the connection
    const QByteArray frame = numbered(1);
    ASSERT_EQ(::send(record.fd(), frame.constData(), size_t(frame.size()), MSG_NOSIGNAL), frame.size());
    record.wrote({7, frame});
    EXPECT_TRUE(record.waitAcknowledged(5000));
    EXPECT_TRUE(record.close().isEmpty());
    EXPECT_TRUE(device.ended(5000));
    EXPECT_EQ(numbers(device.received()), QList<int>{1});
    EXPECT_FALSE(device.reset(0));
}

// Frames queued on a link that is not running are kept: the empty ones are
// dropped, the others are in the store, in order, once the link is gone.
TEST(DeviceLinkBasics, QueuedFramesOutliveTheLink)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("c.db"));
    {
        CommII link;
        link.setStorePath(store);
        link.send(QList<QByteArray>{numbered(1), QByteArray(), numbered(2)});
        link.send(numbered(3));
    }
    QList<QByteArray> frames;
    for (const auto &row : storedRows(store))
        frames << row.second;
    EXPECT_EQ(numbers(frames), (QList<int>{1, 2, 3}));
}

// Without a configuration every address is refused before any connection
// is tried; what is queued meanwhile waits in the store.
TEST_F(Link, UnconfiguredLinkKeepsFramesInTheStore)
{
    Setting::releaseInstance();
    startLink();
    link->send(QList<QByteArray>{numbered(1), numbered(2)});
    ASSERT_TRUE(storeHolds(2));
    QList<QByteArray> stored;
    for (const auto &row : storedRows(store))
        stored << row.second;
    EXPECT_EQ(numbers(stored), (QList<int>{1, 2}));
    EXPECT_EQ(link->getPort(), 0);
    EXPECT_EQ(connects.load(), 0);
}

TEST_F(Link, WritesQueuedFramesInOrderAndSetsKeepAlive)
{
    Peer device;
    ASSERT_TRUE(device.listen());
    configure({device.port()});
    startLink();
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(testutil::waitUntil([&] { return connects.load() == 1; }));

    QList<QByteArray> frames;
    for (int i = 0; i < 50; ++i)
        frames << numbered(i, 10 + i * 7);
    link->send(frames.mid(0, 20));
    link->send(QByteArray());  // neither written nor stored
    for (int i = 20; i < 50; ++i)
        link->send(frames.at(i));
    ASSERT_TRUE(device.readFrames(50));
    EXPECT_EQ(device.received(), frames);
    EXPECT_EQ(device.skipped(), 0u);
    EXPECT_EQ(storedCount(store), 0);

    // The link's socket is the one whose local port is the device's peer port.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getpeername(device.connection(), reinterpret_cast<sockaddr *>(&peer), &len), 0);
    int linkFd = -1;
    for (int fd = 0; fd < 4096 && linkFd < 0; ++fd) {
        sockaddr_in local{};
        socklen_t l = sizeof local;
        if (fd != device.connection() && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &l) == 0 &&
            local.sin_family == AF_INET && local.sin_port == peer.sin_port)
            linkFd = fd;
    }
    ASSERT_GE(linkFd, 0);
    const auto opt = [&](int level, int name) {
        int v = -1;
        socklen_t l = sizeof v;
        ::getsockopt(linkFd, level, name, &v, &l);
        return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 1);
    // Unacknowledged data is given up on within the write limit.
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), fastTiming().writeMs);
}

// What the device sends is cut into frames: each queued whole, in order,
// with one messageReceived() each.
TEST_F(Link, ReadsFramesOffTheStream)
{
    Peer device;
    ASSERT_TRUE(device.listen());
    configure({device.port()});
    CommII::Timing t = fastTiming();
    t.frameMs = 1000;
    startLink(t);
    ASSERT_TRUE(device.accept());

    const QByteArray a = numbered(1, 40), b = numbered(2, 10 + 86), c = ReportDataMessage().toByteArray();
    // The pauses are what the cases are about: a frame that trickles in
    // well within the frame time (40 bytes, 2 ms apart), and one whose rest
    // comes three times the frame time after its first part.
    struct Case {
        const char *name;
        QList<QByteArray> writes;  // written one after the other
        int pauseMs;               // between the writes
        QList<QByteArray> frames;
    } cases[] = {
        {"garbage before the start byte", {QByteArray("\x00\x13garbage\xAA", 10) + a}, 0, {a}},
        {"two frames in one write", {a + b}, 0, {a, b}},
        {"empty payload", {c}, 0, {c}},
        {"huge length, then a good frame", {QByteArray::fromHex("55020000FFFFFFF0") + b}, 0, {b}},
        {"one byte at a time", {}, 2, {a}},
        {"a frame not whole in time is dropped", {a.left(12), b}, 3 * t.frameMs, {b}},
    };
    for (int i = 0; i < a.size(); ++i)
        cases[4].writes << a.mid(i, 1);

    // Each case ends with a mark: what the link made of the case is what
    // it queued before the mark.
    const QByteArray mark = numbered(999, 20);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        received = 0;
        for (const QByteArray &w : k.writes) {
            ASSERT_TRUE(device.write(w));
            if (k.pauseMs)
                QThread::msleep(k.pauseMs);
        }
        ASSERT_TRUE(device.write(mark));
        QList<QByteArray> got;
        ASSERT_TRUE(testutil::waitUntil([&] {
            got += link->takeMessages();
            return got.contains(mark);
        }, 20000));
        EXPECT_EQ(got, k.frames + QList<QByteArray>{mark});
        EXPECT_TRUE(testutil::waitUntil([&] { return received.load() >= got.size(); }));
        EXPECT_EQ(received.load(), got.size());
    }
}

// A device that sends without pause does not keep the link from writing.
TEST_F(Link, FloodingDeviceDoesNotHoldTheLink)
{
    Peer device;
    ASSERT_TRUE(device.listen());
    configure({device.port()});
    CommII::Timing t = fastTiming();
    t.maxFramesPerPass = 50;
    startLink(t);
    ASSERT_TRUE(device.accept());

    std::atomic_bool flooding{true};
    std::thread flood([&] {
        const QByteArray burst = numbered(7, 12).repeated(20);
        while (flooding.load()) {
            if (!device.write(burst))
                break;
            QThread::usleep(1000);
        }
    });
    int taken = 0;
    testutil::waitUntil([&] { return (taken += link->takeMessages().size()) > 500; }, 20000);
    link->send(numbered(99));
    const bool arrived = testutil::waitUntil([&] {
        taken += link->takeMessages().size();
        device.readSome(10);
        return !device.received().isEmpty();
    }, 20000);
    flooding = false;
    flood.join();
    EXPECT_TRUE(arrived);
    EXPECT_EQ(numbers(device.received()), QList<int>{99});
    EXPECT_GT(taken, 500);
}

// The controller falls behind: while the receive queue holds its maximum
// (frames or bytes) the link takes nothing more off the socket, and TCP
// holds the device back; once the queue is taken the link reads on. Nothing
// is dropped and the order is kept.
TEST_F(Link, FullReceiveQueueHoldsTheDeviceBack)
{
    struct Case {
        const char *name;
        int maxFrames;
        qint64 maxBytes;
        int held;  // frames queued before the link stops reading
    } cases[] = {
        {"frame bound", 10, 1 << 20, 10},
        {"byte bound, passed by the last frame", 1000, 1000, 17},  // 60-byte frames
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        stopLink();
        LogWatch log;
        Peer device;
        ASSERT_TRUE(device.listen());
        configure({device.port()});
        CommII::Timing t = fastTiming();
        t.maxReceived = k.maxFrames;
        t.maxReceivedBytes = k.maxBytes;
        startLink(t);
        ASSERT_TRUE(device.accept());

        QList<QByteArray> sent;
        QByteArray stream;
        for (int i = 0; i < 200; ++i) {
            sent << numbered(i, 60);
            stream += sent.last();
        }
        received = 0;
        ASSERT_TRUE(device.write(stream));
        // The link says when it stops reading, with what the queue holds.
        ASSERT_TRUE(log.waitFor({"接收队列已满(" + QByteArray::number(k.held) + " 帧"}));
        EXPECT_EQ(received.load(), k.held);

        QList<QByteArray> got;
        testutil::waitUntil([&] {
            got += link->takeMessages();
            return got.size() >= sent.size();
        }, 10000);
        EXPECT_TRUE(got == sent) << got.size();
    }
}

// A long resend after an outage goes a page of stored frames at a time;
// between two pages the link reads what the device sent and writes what the
// controller queued, so a request is answered long before the store is
// empty. A stop ends the resend between two pages; nothing is lost, the
// stored frames keep their order.
TEST_F(Link, LongResendServesRequestsBetweenPages)
{
    const int count = 50000;
    ASSERT_TRUE(storeFrames(store, numberedFrames(count)));
    Peer device;
    ASSERT_TRUE(device.listen());
    configure({device.port()});
    CommII::Timing t = fastTiming();
    t.writeMs = 30000;
    startLink(t);
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(device.readFrames(100));

    ReportDataMessage request;
    request.type = GetConfig;
    request.data = "request";
    ASSERT_TRUE(device.write(request.toByteArray()));
    // The device reads slowly, as a busy one would.
    QList<QByteArray> asked;
    int storedWhenAsked = -1;
    ASSERT_TRUE(testutil::waitUntil([&] {
        device.readSome(5);
        asked += link->takeMessages();
        if (!asked.isEmpty() && storedWhenAsked < 0)
            storedWhenAsked = storedCount(store);
        return !asked.isEmpty();
    }, 30000));
    EXPECT_EQ(asked, QList<QByteArray>{request.toByteArray()});
    EXPECT_GT(storedWhenAsked, 0) << "the request waited for the whole resend";

    ReportDataMessage answer;
    answer.type = GetConfig;
    answer.data = "answer";
    link->send(answer.toByteArray());
    ASSERT_TRUE(testutil::waitUntil([&] {
        device.readSome(5);
        return device.received().contains(answer.toByteArray());
    }, 30000));
    EXPECT_GT(storedCount(store), 0) << "the answer waited for the whole resend";

    // Stopped in the middle: what the device has not received is in the store.
    QDeadlineTimer stopping(5000);
    link->stop();
    EXPECT_TRUE(link->wait(10000));
    EXPECT_FALSE(stopping.hasExpired());
    link.reset();
    EXPECT_TRUE(device.ended(30000));
    Arrivals got;
    QList<QByteArray> frames = device.received();
    frames.removeAll(answer.toByteArray());
    got.add(frames);
    QList<QByteArray> rest;
    for (const auto &row : storedRows(store))
        rest << row.second;
    EXPECT_FALSE(rest.isEmpty()) << "the resend was over before the stop";
    got.add(rest);
    EXPECT_TRUE(got.complete(count)) << got.missing(count).size() << " missing";
    EXPECT_TRUE(got.firstArrivals() == range(0, count)) << got.disorder();
    EXPECT_EQ(device.skipped(), 0u);
}

// The device goes away: records go into the store; it comes back: the stored
// frames arrive first, in order, none twice, and the store is empty.
TEST_F(Link, OutageKeepsFramesInTheStore)
{
    Peer device;
    ASSERT_TRUE(device.listen());
    const quint16 port = device.port();
    configure({port});
    startLink();
    ASSERT_TRUE(device.accept());
    for (int i = 0; i < 10; ++i)
        link->send(numbered(i));
    ASSERT_TRUE(device.readFrames(10));

    device.closeConnection();
    device.closeListener();
    for (int i = 10; i < 30; ++i)
        link->send(numbered(i));
    ASSERT_TRUE(storeHolds(20)) << storedCount(store);
    QList<QByteArray> stored;
    for (const auto &row : storedRows(store))
        stored << row.second;
    EXPECT_EQ(numbers(stored), range(10, 30));

    ASSERT_TRUE(device.listen("127.0.0.1", port));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(device.readFrames(20));
    EXPECT_EQ(numbers(device.received()), range(10, 30));
    EXPECT_TRUE(storeHolds(0));
    // Whatever came twice would come before the last one.
    for (int i = 30; i < 35; ++i)
        link->send(numbered(i));
    ASSERT_TRUE(device.readFrames(25));
    EXPECT_EQ(numbers(device.received()), range(10, 35));
    EXPECT_EQ(device.skipped(), 0u);
    EXPECT_EQ(connects.load(), 2);
}

// A device that stops reading: the write runs out of time, the connection
// is aborted (so no part of a frame is followed by more bytes), and the
// frames the device has not acknowledged wait in the store as the tail of
// the sequence, from the first frame the device did not have whole (or an
// earlier one, whose acknowledgement the link had not seen). On the next
// connection they arrive whole and in order.
TEST_F(Link, WriteTimeOutStoresTheRestInOrder)
{
    const int count = 600, size = 32 * 1024;
    for (const bool fromStore : {false, true}) {
        SCOPED_TRACE(fromStore ? "resend of stored frames" : "flush of queued frames");
        stopLink();
        store = dir.filePath(fromStore ? QStringLiteral("resend.db") : QStringLiteral("flush.db"));
        QList<QByteArray> frames;
        for (int i = 0; i < count; ++i)
            frames << numbered(i, size);
        QList<qint64> ids;
        if (fromStore) {
            Cache cache(store);
            ASSERT_TRUE(cache.store(0, frames));
            for (const auto &row : storedRows(store))
                ids << row.first;
        }
        Peer device;
        ASSERT_TRUE(device.listen());
        const quint16 port = device.port();
        configure({port});
        startLink();
        ASSERT_TRUE(device.accept());
        device.closeListener();  // no second connection until the checks below
        if (!fromStore)
            link->send(frames);

        // The link gives up on the connection: the device sees it end, and
        // reads what its kernel took of it.
        ASSERT_TRUE(device.reset(20000));
        ASSERT_TRUE(device.ended(20000));
        const int had = device.received().size();
        EXPECT_TRUE(device.received() == frames.mid(0, had));
        // The put-back follows the end: once it is done the store holds the
        // whole tail, from a frame the device had at most.
        QList<int> tail;
        ASSERT_TRUE(testutil::waitUntil([&] {
            tail = storedNumbers(store);
            return !tail.isEmpty() && tail.first() <= had && tail == range(tail.first(), count);
        }, 20000)) << had << " frames received, " << tail.size() << " stored from " << tail.value(0);
        const QList<QPair<qint64, QByteArray>> rows = storedRows(store);
        QList<QByteArray> stored;
        for (const auto &row : rows)
            stored << row.second;
        const int first = tail.first();
        ASSERT_GT(first, 0);
        EXPECT_TRUE(stored == frames.mid(first));
        if (fromStore) {
            // The frames are in their original rows: those still unread,
            // and those taken and put back under their ids.
            QList<qint64> left;
            for (const auto &row : rows)
                left << row.first;
            EXPECT_EQ(left, ids.mid(first));
        }

        // The rest arrives (over more than one connection, should this
        // device fall behind again), each frame whole.
        ASSERT_TRUE(device.listen("127.0.0.1", port));
        ASSERT_TRUE(device.accept());
        Arrivals got;
        got.produced = &frames;
        got.add(frames.mid(0, had));
        EXPECT_TRUE(follow(device, got, [&] { return got.complete(count); }))
            << got.missing(count).size() << " missing";
        EXPECT_TRUE(got.firstArrivals() == range(0, count)) << got.disorder();
        EXPECT_EQ(got.damaged, 0);
        EXPECT_EQ(device.skipped(), 0u);
        EXPECT_TRUE(storeHolds(0));
        std::printf("write time-out (%s): %d frames before it, %d put back from %d, %d duplicates\n",
                    fromStore ? "resend" : "flush", had, count - first, first, got.duplicates);
    }
}

// A device that stops reading until the link's write runs out of time, then
// reads again. What its kernel had acknowledged is still read off the old
// connection; what it had not was still in the link's kernel when the link
// gave up, and comes again over the next connection. Every frame arrives at
// least once, none is missing, and the first arrivals keep the queued order.
TEST_F(Link, StalledDeviceGetsEveryFrameAtLeastOnce)
{
    const int count = 30000;
    const QList<QByteArray> frames = numberedFrames(count);
    for (const bool fromStore : {false, true}) {
        SCOPED_TRACE(fromStore ? "resend of stored frames" : "flush of queued frames");
        stopLink();
        store = dir.filePath(fromStore ? QStringLiteral("stalled-resend.db") : QStringLiteral("stalled-flush.db"));
        if (fromStore) {
            ASSERT_TRUE(storeFrames(store, frames));
        }
        Peer device;
        ASSERT_TRUE(device.listen());
        configure({device.port()});
        CommII::Timing t = fastTiming();
        startLink(t);
        ASSERT_TRUE(device.accept());
        if (!fromStore)
            link->send(frames);

        ASSERT_TRUE(device.readFrames(500));
        // The device stops reading; the link gives up on the connection
        // (or its kernel gives up on the device) and comes again. What the
        // device's kernel took of the old connection is read to its end.
        ASSERT_TRUE(device.pending(30000));
        ASSERT_TRUE(device.ended(30000));
        Arrivals got;
        got.produced = &frames;
        got.add(device.fresh());
        const int first = got.numbers.size();

        ASSERT_TRUE(device.accept(20000));
        EXPECT_TRUE(follow(device, got, [&] { return got.complete(count); }));
        EXPECT_EQ(got.missing(count).size(), 0) << "first missing: " << got.missing(count).value(0);
        EXPECT_TRUE(got.firstArrivals() == range(0, count)) << got.disorder();
        EXPECT_EQ(got.damaged, 0);
        EXPECT_EQ(device.skipped(), 0u);
        EXPECT_TRUE(storeHolds(0));
        std::printf("stalled device (%s): %d frames on the first connection, %d on the second, %d duplicates\n",
                    fromStore ? "resend" : "flush", first, got.numbers.size() - first, got.duplicates);
    }
}

// The device was away long enough for a backlog to build up in the store
// (more than one page of it), and the controller goes on queuing records
// while the link connects again and resends. The records reach the device
// first in the order they were produced: the stored ones, then the ones
// queued meanwhile, whenever they were queued. A backlog of whole pages
// leaves the table empty after its last page, so that records joining the
// store then get row ids below the resend's cursor.
TEST_F(Link, RecordsQueuedDuringAReconnectFollowTheBacklog)
{
    struct Case {
        const char *what;
        int backlog;
        bool whileAway;  // records are queued (and stored) while the device is away
    };
    const Case cases[] = {
        {"records queued all along", 3 * Cache::kTakePageRows + 500, true},
        {"a backlog of whole pages, records from the reconnection on", Cache::kTakePageRows, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int backlog = c.backlog;
        ASSERT_TRUE(storeFrames(store, numberedFrames(backlog)));
        Peer device;
        ASSERT_TRUE(device.listen());
        const quint16 port = device.port();
        device.closeListener();  // away until the test listens again
        configure({port});
        CommII::Timing t = fastTiming();
        // The pass that connects lasts: records are queued in it; or it
        // flushes at once and then reads, and the first records come while
        // the resend's first page goes out.
        t.retryWaitMs = c.whileAway ? 200 : 0;
        if (!c.whileAway)
            t.readWaitMs = 500;
        t.writeMs = 30000;
        startLink(t);

        // The controller: record after record, until told to stop.
        std::atomic_bool producing{c.whileAway};
        std::atomic_bool done{false};
        std::atomic<int> produced{backlog};
        std::thread controller([&] {
            while (!done.load()) {
                if (!producing.load()) {
                    QThread::usleep(200);
                    continue;
                }
                link->send(numbered(produced.load()));
                ++produced;
                QThread::usleep(200);
            }
        });
        // While the device is away the records go into the store, behind the
        // backlog; then it comes back.
        const bool stored =
            !c.whileAway || testutil::waitUntil([&] { return storedCount(store) > backlog + 20; }, 20000);
        const int before = connects.load();
        const bool back = stored && device.listen("127.0.0.1", port) && device.accept() &&
                          testutil::waitUntil([&] { return connects.load() > before; });
        producing = true;
        // Records keep coming through the connection and the whole resend, and
        // stop once the device has the whole backlog.
        Arrivals got;
        const bool resent = back && follow(device, got, [&] { return got.complete(backlog); });
        done = true;
        controller.join();
        ASSERT_TRUE(stored) << storedCount(store);
        ASSERT_TRUE(back);
        ASSERT_TRUE(resent) << got.missing(backlog).size() << " of the backlog missing";

        const int count = produced.load();
        EXPECT_TRUE(follow(device, got, [&] { return got.complete(count); }))
            << got.missing(count).size() << " missing, the first " << got.missing(count).value(0);
        EXPECT_TRUE(got.firstArrivals() == range(0, count)) << got.disorder();
        EXPECT_EQ(device.skipped(), 0u);
        EXPECT_TRUE(storeHolds(0));
        std::printf("%s: backlog of %d, %d records queued meanwhile: %d arrivals, %d duplicates\n", c.what, backlog,
                    count - backlog, got.numbers.size(), got.duplicates);
        stopLink();
    }
}

TEST_F(Link, DualEndpointsFallBackAndReturnToThePrimary)
{
    Peer primary, secondary;
    const quint16 port0 = refusedPort();
    ASSERT_TRUE(secondary.listen());

    // Dual-network mode off: the secondary is never contacted, however
    // often the primary refuses.
    {
        LogWatch log;
        configure({port0, secondary.port(), false});
        startLink();
        EXPECT_TRUE(log.waitFor({"创建链接: 链接参数([127.0.0.1, " + QByteArray::number(port0) + "])", "失败"}, 3));
        stopLink();
    }
    EXPECT_FALSE(secondary.pending(0));

    configure({port0, secondary.port(), true});
    startLink();
    ASSERT_TRUE(secondary.accept());
    ASSERT_TRUE(testutil::waitUntil([&] { return connects.load() == 1; }));
    link->send(numbered(1));
    ASSERT_TRUE(secondary.readFrames(1));

    // The primary comes back: the link moves there and drops the secondary.
    ASSERT_TRUE(primary.listen("127.0.0.1", port0));
    ASSERT_TRUE(primary.accept());
    ASSERT_TRUE(testutil::waitUntil([&] { return connects.load() == 2; }));
    EXPECT_TRUE(secondary.ended(5000));
    link->send(numbered(2));
    ASSERT_TRUE(primary.readFrames(1));
    EXPECT_EQ(numbers(primary.received()), QList<int>{2});
    EXPECT_FALSE(secondary.pending(100));
}

TEST_F(Link, ReloadKeepsOrMovesTheConnection)
{
    Peer one, two;
    ASSERT_TRUE(one.listen());
    ASSERT_TRUE(two.listen());
    configure({one.port()});
    startLink();
    ASSERT_TRUE(one.accept());

    // Unchanged endpoints: the same connection, and the stored frames go out.
    {
        Cache cache(store);
        ASSERT_TRUE(cache.store(0, QList<QByteArray>{numbered(1), numbered(2)}));
    }
    link->reload();
    ASSERT_TRUE(one.readFrames(2));
    EXPECT_EQ(numbers(one.received()), (QList<int>{1, 2}));
    EXPECT_FALSE(one.pending(200));
    EXPECT_EQ(connects.load(), 1);

    // Another port: the link leaves the old device and connects to the new one.
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("mode_ii/comm_comm0_port"), two.port()));
    link->reload();
    ASSERT_TRUE(two.accept());
    EXPECT_TRUE(one.ended(5000));
    link->send(numbered(3));
    ASSERT_TRUE(two.readFrames(1));
    EXPECT_EQ(numbers(two.received()), QList<int>{3});
}

// Records queued while the device refuses the link do not hurry its
// attempts: the pause before each attempt is its own. The device hangs up
// on every connection at once; the link's next one comes after its pause
// at the earliest, however many records were queued in between.
TEST_F(Link, ReconnectingBacksOffWhileRecordsArrive)
{
    Peer device;
    ASSERT_TRUE(device.listen());
    configure({device.port()});
    CommII::Timing t = fastTiming();
    t.attemptWaitMs = 300;
    startLink(t);

    const int connections = 4;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> hungUp;  // when the device took each connection, just before it hung up
    QList<int> queued;     // records queued until then
    int n = 0;
    QDeadlineTimer limit(30000);
    while (hungUp.size() < connections && !limit.hasExpired()) {
        link->send(numbered(n++));
        if (device.pending(1)) {
            ASSERT_TRUE(device.accept(0));
            hungUp << clock.elapsed();
            queued << n;
            device.closeConnection();
        }
    }
    ASSERT_EQ(hungUp.size(), connections);
    for (int i = 1; i < connections; ++i) {
        EXPECT_GE(hungUp.at(i) - hungUp.at(i - 1), t.attemptWaitMs) << i;
        EXPECT_GT(queued.at(i), queued.at(i - 1)) << i;
    }
}

// ---- kill -9 while the stored frames are resent ------------------------------

namespace {
const char kChildStore[] = "OVAK_COMMII_CHILD_STORE";
const char kChildIni[] = "OVAK_COMMII_CHILD_INI";
} // namespace

// Runs the link in a child process of the test (started by the test below).
TEST(CommIIChild, RunsTheLinkUntilKilled)
{
    if (qEnvironmentVariableIsEmpty(kChildStore))
        GTEST_SKIP() << "only in the child process";
    Setting::getInstance()->setFilename(qEnvironmentVariable(kChildIni));
    ASSERT_TRUE(Setting::getInstance()->reload());
    CommII link;
    link.setStorePath(qEnvironmentVariable(kChildStore));
    link.setTiming(fastTiming());
    link.start();
    for (;;)
        QThread::sleep(1);
}

TEST_F(Link, KilledWhileResendingLosesNoRow)
{
    const int count = 100000;
    ASSERT_TRUE(storeFrames(store, numberedFrames(count)));
    // A small window, read slowly: the resend takes a while.
    Peer device;
    ASSERT_TRUE(device.listen("127.0.0.1", 0, 4096));
    configure({device.port()});

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildStore, store);
    env.insert(kChildIni, ini);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=CommIIChild.RunsTheLinkUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(device.accept(20000));
    while (device.received().size() < 2000) {
        ASSERT_TRUE(device.readSome(1000));
        QThread::usleep(500);
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    // What the child handed to its kernel still arrives, then the stream ends.
    EXPECT_TRUE(device.ended(30000));

    QSet<int> seen;
    for (int n : numbers(device.received()))
        seen.insert(n);
    const auto rows = storedRows(store);
    QList<int> left;
    for (const auto &row : rows) {
        left << numberOf(row.second);
        seen.insert(left.last());
    }
    EXPECT_LT(device.received().size(), count) << "the resend was over before the kill";
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(left, range(count - left.size(), count));
    EXPECT_EQ(device.skipped(), 0u);
}
