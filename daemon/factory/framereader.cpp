/*
 * Cuts a received byte stream into whole frames without copying until a frame is complete.
 * append() stores bytes and their arrival time, and next() scans from a read position, drops bytes
 * before a start byte, checks the announced length and hands out one frame per call. Consumed
 * bytes stay in front of the read position until compact() reclaims them on a later append.
 * partial(), expired() and missing() describe the frame still being assembled, using the time
 * recorded by next().
 */
#include "daemon/factory/framereader.h"

#include <QtEndian>
#include <cstring>

#include "daemon/factory/messageii.h"

namespace {
// Consumed bytes are moved out of the buffer once this many have piled up
// (and they are more than half of it), so taking a frame costs no move.
const int kCompactAt = 64 * 1024;
}

FrameReader::FrameReader(quint32 maxPayload) : m_maxPayload(maxPayload)
{
    // Reserving the compaction threshold up front spares regrowth while the buffer is small.
    m_buf.reserve(kCompactAt);
}

void FrameReader::append(const char *bytes, int size, qint64 nowMs)
{
    if (!bytes || size <= 0)
        return;
    // Compacting before appending means the buffer never holds consumed bytes plus a fresh copy.
    compact();
    m_buf.append(bytes, size);
    m_lastAppend = nowMs;
}

void FrameReader::compact()
{
    if (m_pos == 0)
        return;
    if (m_pos >= m_buf.size()) {
        m_buf.resize(0);
        m_pos = 0;
    } else if (m_pos >= kCompactAt && m_pos * 2 >= m_buf.size()) {
        m_buf.remove(0, m_pos);
        m_pos = 0;
    }
}

void FrameReader::skipToStart()
{
    const int avail = buffered();
    if (avail <= 0)
        return;
    const char *from = m_buf.constData() + m_pos;
    const void *hit = std::memchr(from, Message::kHead, size_t(avail));
    // Without a start byte every buffered byte is skipped, leaving the buffer logically empty.
    const int skip = hit ? int(static_cast<const char *>(hit) - from) : avail;
    m_skipped += quint64(skip);
    m_pos += skip;
}

FrameReader::Result FrameReader::next(QByteArray *frame)
{
    skipToStart();
    const int avail = buffered();
    if (avail == 0) {
        m_partialSince = kNoTime;
        return Result::NeedMore;
    }
    const uchar *p = reinterpret_cast<const uchar *>(m_buf.constData()) + m_pos;
    if (avail >= Message::kHeadSize) {
        // Bytes 4 to 7 of the head give the payload length, so this is read only once all 8 head
        // bytes are buffered.
        const quint32 len = qFromBigEndian<quint32>(p + 4);
        if (len > m_maxPayload) {
            // Not a head to trust: look for the next start byte after this one.
            ++m_pos;
            ++m_skipped;
            m_partialSince = kNoTime;
            return Result::Oversized;
        }
        // Example: a payload of 5 gives a 15-byte frame.
        const qint64 total = qint64(len) + Message::kFrameOverhead;
        if (avail >= total) {
            if (frame)
                *frame = QByteArray(reinterpret_cast<const char *>(p), int(total));
            m_pos += int(total);
            m_partialSince = kNoTime;
            return Result::Frame;
        }
    }
    // The time stamp is the latest append seen when the partial frame is first noticed, and it is
    // kept until the frame ends or is dropped.
    if (m_partialSince == kNoTime)
        m_partialSince = m_lastAppend;
    return Result::NeedMore;
}

bool FrameReader::partial() const
{
    return buffered() > 0 && uchar(m_buf.at(m_pos)) == Message::kHead;
}

bool FrameReader::expired(qint64 nowMs, qint64 limitMs) const
{
    return partial() && m_partialSince != kNoTime && nowMs - m_partialSince > limitMs;
}

void FrameReader::clear()
{
    m_buf.resize(0);
    m_pos = 0;
    m_partialSince = kNoTime;
}

qint64 FrameReader::missing() const
{
    if (!partial())
        return 0;
    const int avail = buffered();
    // Example: 3 head bytes buffered gives 5 missing.
    if (avail < Message::kHeadSize)
        return Message::kHeadSize - avail;
    const uchar *p = reinterpret_cast<const uchar *>(m_buf.constData()) + m_pos;
    const qint64 total = qint64(qFromBigEndian<quint32>(p + 4)) + Message::kFrameOverhead;
    return qMax<qint64>(total - avail, 0);
}
