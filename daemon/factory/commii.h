#pragma once
// The TCP link to the monitoring device: one service thread that keeps the
// connection (primary endpoint, secondary in dual-network mode, back to the
// primary as soon as it answers), cuts the received byte stream into frames,
// writes the queued frames and keeps what it could not write in the resend
// store ("../cache-%1.sqlite3.db", %1 the channel number).
//
// Frames cross to and from the link only as byte arrays, through two queues
// with a lock each. The socket and the store belong to the service thread;
// the thread has no event loop, so every socket operation is a blocking call
// with a time limit.
//
// Delivery is at least once: the device may see a frame twice, never miss
// one. A frame handed whole to the kernel stays on record (InFlight) until
// the device has acknowledged it. Whenever a connection ends (a write that
// fails or runs out of time, a reset or close seen from the device, the
// kernel giving up on a device that acknowledges nothing, the interface
// going down, a reload or the return to the primary endpoint, a stop) it
// ends first: with a reset while anything is unacknowledged, so that the
// kernel sends nothing more of it (no part of a cut-off frame is followed by
// more bytes), gracefully otherwise. Then the frames the device had not
// acknowledged at that moment go back into the store, in order and under
// their old rows, ahead of what was not written at all. Ending first fixes
// what goes back: once the socket is closed the kernel sends nothing more
// of it, so the put-back (a store transaction, which may take a moment)
// races nothing, and at worst a frame the device got just then comes twice.
//
// Records reach the device first in the order they were produced. On a new
// connection the store goes first, oldest row first, a page of rows at a
// time; records queued meanwhile join the store behind its rows until it
// is empty. Between pages the link reads what the device sent and writes the
// answers to its requests, which need not wait for older records; a stop or
// reload ends the resend, and the next pass goes on with it.
// The receive queue is bounded: while it is full the link takes nothing off
// the socket, and TCP holds the device back.
//
// A device that vanishes without a reset is given up by the kernel once it
// has acknowledged nothing for the write limit (or keep-alive's span, when
// that is shorter), not after the kernel's own retransmission limit.
#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <atomic>

#include "daemon/factory/framereader.h"
#include "daemon/factory/inflight.h"
#include "daemon/frame/baseservice.h"

class Cache;
class QTcpSocket;

class CommII : public BaseService
{
    Q_OBJECT
public:
    // Waits and limits of the link. The defaults are the production values;
    // tests shorten them. Set them before start().
    struct Timing
    {
        int attemptWaitMs = 3000;   // pause before each connection attempt
        int connectMs = 3000;       // time to establish a connection
        int retryWaitMs = 1000;     // pause after a failed connection cycle
        int readWaitMs = 100;       // wait for the first byte of a frame
        int frameMs = 30000;        // a frame must be whole this long after its first byte
        int writeMs = 30000;        // a write that makes no progress this long fails
        int readPassMs = 1000;      // longest time one pass spends reading
        int maxFramesPerPass = 1000;  // frames one pass takes off the wire at most
        int closeMs = 500;          // a deliberate close waits this long for acknowledgements
        int maxReceived = 1024;     // frames the receive queue holds at most
        qint64 maxReceivedBytes = 16 * 1024 * 1024;  // and bytes (it may pass by one frame)
    };

    explicit CommII(QObject *parent = nullptr);
    ~CommII() override;

    // Channel number: names the store file and the rows of the link. 0 unless set.
    void setId(qint32 id);
    qint32 getId() const;

    // Primary endpoint; replaced from the configuration by every reload.
    void setHostAddress(const QString &address);
    QString getHostAddress() const;
    void setPort(quint16 port);
    quint16 getPort() const;

    // Resend store file; "../cache-<id>.sqlite3.db" unless set. Set it before start().
    void setStorePath(const QString &path);
    QString storePath() const;

    void setTiming(const Timing &timing);
    Timing timing() const;

    // Queues frames for writing and wakes the link (any thread). Empty frames
    // are neither written nor stored.
    void send(const QByteArray &frame);
    void send(const QList<QByteArray> &frames);
    // Hands over every received frame, oldest first (any thread).
    QList<QByteArray> takeMessages();

    // Whether text is a dotted IPv4 address the link connects to (four
    // numbers 0 to 255 of one to three digits, leading zeros allowed, no
    // blanks); *value gets the address as a 32-bit number.
    static bool parseIPv4(const QString &text, quint32 *value = nullptr);

signals:
    void messageReceived();  // once per received frame, after it is queued
    void connected();        // after every new connection, to either endpoint

public slots:
    // Wakes the service thread when the state is unconnected.
    void stateChanged(QAbstractSocket::SocketState state);

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

    // Service thread only.
    void pushMessage(const QByteArray &frame);
    void flushSendQueue();
    void checkRecvCache();
    void tryConnectToHost();
    bool tryConnectToHostOne(const QString &host, quint16 port);
    bool checkSocketState();
    void updateInterfaceState();
    void checkInterfaceState();
    void setKeepAlive(QTcpSocket *socket);

    struct ConnectError
    {
        int code = -1;  // a QAbstractSocket::SocketError
        QString text;
    };
    int connectWithin(quint32 address, quint16 port, ConnectError *error);

private:
    struct Endpoint
    {
        QString host;
        quint16 port = 0;
    };
    Endpoint primary() const;
    Endpoint secondary() const;

    // The reader's loop: frames off the socket until nothing comes within
    // waitMs, or the pass has taken its frames or its time (passMs), or the
    // receive queue is full (false).
    bool readFrames(int waitMs, int passMs);
    // Room in the receive queue; logs the start of a time without.
    bool roomToReceive();
    // Waits ms on the wait condition; only a stop (or, outside do_reload, a
    // reload) ends it early: queued frames do not shorten a back-off.
    void backOff(int ms);
    // A stop, or (outside do_reload) a reload, was asked.
    bool interrupted() const;
    // Connected and the peer has not closed its side.
    bool writable();
    // Writes the frames in order; returns how many were handed whole to the
    // kernel. The caller ends the connection when that is not all of them.
    int writeFrames(const FrameRows &frames);
    // Frames that could not be written (or were not acknowledged): into the
    // store in one transaction, under their rows; or back to the front of
    // the send queue when the store refuses them.
    void storeFrames(const FrameRows &frames);
    void resendStored();
    // Between two pages of a resend: what the device sent is queued, the
    // answers of the send queue are written; false ends the resend.
    bool servePages();
    // Puts frames back at the front of the send queue, ahead of what was
    // queued since.
    void requeue(const QList<QByteArray> &frames);
    // Ends the connection and deletes the socket; returns the frames the
    // device has not acknowledged. ackWaitMs: time given to the device to
    // acknowledge what is written (a deliberate close).
    FrameRows endConnection(int ackWaitMs = 0);
    // Ends the connection; the unacknowledged frames go to the store.
    void dropSocket(int ackWaitMs = 0);

    bool onHostOne = true;
    QTcpSocket *socket = nullptr;
    mutable QMutex endpointMutex;  // host0..port1: set from any thread, read by the service thread
    QString host0;
    QString host1;
    quint16 port0 = 8800;
    quint16 port1 = 8801;
    QList<QByteArray> recvQueue;
    qint64 recvBytes = 0;  // guarded by recvMutex
    QList<QByteArray> sendQueue;
    QMutex recvMutex;
    QMutex sendMutex;
    Cache *cache = nullptr;
    QString ifaceName;
    std::atomic<qint32> id{0};

    QString m_storePath;
    Timing m_timing;
    FrameReader m_reader;
    InFlight m_inFlight;
    bool m_inReload = false;
    bool m_backlogFirst = false; // the store has not been emptied on this connection yet
    bool m_joinedStore = false;  // records joined the store during the running resend
    bool m_receiveHeld = false;  // the queue was full, and the device has not run dry since
    int m_oversized = 0;         // heads refused by the reader in this pass
};
