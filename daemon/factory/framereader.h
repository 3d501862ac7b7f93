#pragma once
// Cuts the byte stream of the monitoring-device link into whole frames.
//
// A frame starts at a 0x55 byte; bytes before it are skipped. Head bytes 4
// to 7 hold the payload length (big-endian); the frame is the 8 head bytes,
// the payload and 2 more bytes (checksum and tail). A head that announces
// more than the largest accepted payload is not trusted: its 0x55 is dropped
// and the search for a start byte goes on from the byte after it.
//
// Pure: bytes in, frames out. The caller feeds what the socket gave and
// says when; memory grows only with bytes that were really received, never
// with a length read from the wire. A frame that is not whole within the
// time limit of its first byte is dropped by the caller (expired()).
#include <QByteArray>
#include <QtGlobal>

class FrameReader
{
public:
    static constexpr quint32 kMaxPayload = 1024 * 1024;  // 1 MiB
    static constexpr qint64 kNoTime = -1;

    enum class Result {
        Frame,      // one whole frame was taken
        NeedMore,   // no whole frame buffered (a partial one may be)
        Oversized,  // a head announced a payload above the limit; its 0x55 was dropped
    };

    explicit FrameReader(quint32 maxPayload = kMaxPayload);

    // Adds received bytes; nowMs is the time they came in (any clock, in ms).
    void append(const char *bytes, int size, qint64 nowMs);
    void append(const QByteArray &bytes, qint64 nowMs) { append(bytes.constData(), bytes.size(), nowMs); }

    // Takes the next whole frame out of the buffered bytes into *frame.
    // Bytes before a start byte are dropped as they are passed.
    Result next(QByteArray *frame);

    // A frame has begun (its start byte is buffered) but is not whole yet.
    bool partial() const;
    // Time of the first byte of the partial frame; kNoTime without one.
    qint64 partialSince() const { return m_partialSince; }
    // The partial frame is older than limitMs at nowMs.
    bool expired(qint64 nowMs, qint64 limitMs) const;
    // Drops every buffered byte (the partial frame with them): what comes
    // next is read as a new stream.
    void clear();

    int buffered() const { return m_buf.size() - m_pos; }
    // Bytes still missing to the end of the current frame (8 while no head
    // is whole; 0 when nothing has begun).
    qint64 missing() const;
    quint32 maxPayload() const { return m_maxPayload; }
    // Bytes skipped while looking for a start byte, since construction.
    quint64 skipped() const { return m_skipped; }

private:
    void skipToStart();
    void compact();

    QByteArray m_buf;
    int m_pos = 0;                  // first byte not yet consumed
    quint32 m_maxPayload;
    qint64 m_lastAppend = kNoTime;
    qint64 m_partialSince = kNoTime;
    quint64 m_skipped = 0;
};
