/*
 * Tracks frames written to one TCP socket until the kernel reports them acknowledged. wrote() and
 * wrotePart() advance a byte offset in the stream, and each whole frame is stored with the offset
 * just after it. trim() and close() ask the kernel how many written bytes are still
 * unacknowledged, and acknowledge() drops every frame that ends at or before the acknowledged
 * offset. release() returns the remaining frames in order and resets the offsets, so a new
 * connection starts from zero.
 */
#include "daemon/factory/inflight.h"

#include <QDeadlineTimer>
#include <QThread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often a wait for acknowledgements looks at the kernel's count.
const int kAckPollMs = 5;
// Frames written between two looks at the kernel's count by trim().
const size_t kTrimEvery = 64;

} // namespace

InFlight::~InFlight()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InFlight::open(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Any frames of a previous connection are discarded here, and offsets restart at 0.
    release(-1);
    // The descriptor is duplicated with close-on-exec, so the count stays readable after the
    // original is closed elsewhere.
    m_fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    return m_fd >= 0;
}

void InFlight::wrote(const FrameRow &frame)
{
    m_whole += frame.data.size();
    // A partial write belongs to the frame now recorded whole, so it no longer counts separately.
    m_part = 0;
    m_frames.push_back({frame, m_whole});
}

void InFlight::wrotePart(qint64 bytes) { m_part = qMax<qint64>(bytes, 0); }

qint64 InFlight::unacknowledged() const
{
    if (m_fd < 0)
        return -1;
    int pending = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &pending) != 0)
        return -1;
    return pending;
}

void InFlight::trim()
{
    // m_trimAt is 0 after release(), so the first call after a new stream always asks the kernel.
    if (m_frames.size() < m_trimAt)
        return;
    const qint64 pending = unacknowledged();
    if (pending >= 0)
        acknowledge(pending);
    // The next kernel query waits until 64 more frames have been recorded.
    m_trimAt = m_frames.size() + kTrimEvery;
}

bool InFlight::waitAcknowledged(int ms) const
{
    const QDeadlineTimer deadline(qMax(ms, 0));
    for (;;) {
        const qint64 pending = unacknowledged();
        if (pending == 0)
            return true;
        // A failing query ends the wait at once rather than polling until the deadline.
        if (pending < 0 || deadline.hasExpired())
            return false;
        QThread::msleep(kAckPollMs);
    }
}

void InFlight::acknowledge(qint64 pending)
{
    // Example: frames ending at 100, 250 and 400, with 400 written and 200 pending, give 200
    // acknowledged; only the first frame is dropped.
    const qint64 acked = written() - pending;
    while (!m_frames.empty() && m_frames.front().end <= acked)
        m_frames.pop_front();
}

FrameRows InFlight::release(qint64 pending)
{
    if (pending >= 0)
        acknowledge(pending);
    FrameRows out;
    out.reserve(int(m_frames.size()));
    for (const Entry &e : m_frames)
        out.append(e.frame);
    m_frames.clear();
    m_whole = 0;
    m_part = 0;
    m_trimAt = 0;
    return out;
}

FrameRows InFlight::close()
{
    if (m_fd < 0)
        return release(-1);
    const qint64 pending = unacknowledged();
    if (pending != 0) {
        // A zero linger time makes the close abort the connection instead of flushing the
        // remaining bytes.
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(m_fd);
    m_fd = -1;
    // A failed query (-1) makes release hand back every recorded frame.
    return release(pending);
}
