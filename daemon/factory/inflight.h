#pragma once
// The frames written on one TCP connection that the peer has not
// acknowledged yet.
//
// The kernel takes a write as done once the bytes are in its send buffer;
// they reach the device only later. An abort, or a reset from the other
// side, throws away whatever the device had not acknowledged: whole frames
// the link had already counted as written. This record keeps each frame
// handed to the kernel, with the store row it came from, until the kernel's
// count of unacknowledged bytes (SIOCOUTQ: written but not acknowledged)
// shows that the device has it. When the connection ends, the frames not yet
// acknowledged are handed back, in order, to go into the store again.
//
// The record holds its own copy of the socket's descriptor for the life of
// the connection: Qt closes its descriptor on errors it notices (a reset, a
// peer that closed), and the count must still be readable then. The
// connection ends when the copy is closed.
//
// The record holds little more than the kernel does: it asks the kernel
// what is acknowledged once every so many frames written and forgets those.
#include <QList>
#include <QtGlobal>
#include <deque>

#include "share/cache.h"

class InFlight
{
public:
    InFlight() = default;
    ~InFlight();
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

    // Starts the record of a new connection on its own copy of fd (the
    // previous one must have been closed). False when no copy could be made.
    bool open(int fd);
    bool isOpen() const { return m_fd >= 0; }
    // The copy of the connection's descriptor; -1 when closed.
    int fd() const { return m_fd; }

    // A whole frame went to the kernel, right after the bytes written so far.
    void wrote(const FrameRow &frame);
    // The first bytes of the next frame went to the kernel, not yet all of
    // it: they count in the stream, the frame is the caller's.
    void wrotePart(qint64 bytes);

    // Bytes of this connection that the peer has not acknowledged; -1 when
    // the kernel cannot tell (closed, or not a TCP socket).
    qint64 unacknowledged() const;
    // Forgets the frames the peer has acknowledged. Asks the kernel only
    // once every so many frames written: the record stays within what the
    // kernel holds plus those, and a write costs no extra call.
    void trim();
    // Waits up to ms for the peer to acknowledge every byte written; true
    // when it has.
    bool waitAcknowledged(int ms) const;

    // Ends the connection: hands back the frames the peer has not wholly
    // acknowledged, in the order written, and closes the copy. With bytes
    // unacknowledged the close is a reset, so that the kernel does not go
    // on sending what goes back to the store (nor the rest of a cut-off
    // frame); otherwise a graceful one. The last close of the socket does
    // this, whichever descriptor it is on.
    FrameRows close();

    // The bookkeeping without a socket: pending bytes of the stream are not
    // acknowledged. acknowledge() forgets the frames before them; release()
    // hands back the rest (every frame when pending is unknown, -1) and
    // starts an empty stream.
    void acknowledge(qint64 pending);
    FrameRows release(qint64 pending);

    int frames() const { return int(m_frames.size()); }
    qint64 written() const { return m_whole + m_part; }

private:
    struct Entry
    {
        FrameRow frame;
        qint64 end;  // stream offset just after its last byte
    };
    std::deque<Entry> m_frames;
    qint64 m_whole = 0;  // bytes of the whole frames written
    qint64 m_part = 0;   // bytes of a frame not yet written whole
    size_t m_trimAt = 0; // size of the record at which trim() asks again
    int m_fd = -1;
};
