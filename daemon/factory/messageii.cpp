/*
 * Converts between link frames and message objects. writeFrame() lays out the 8-byte head, the
 * payload, the checksum and the tail. fromByteArray() checks the length field against the frame
 * size, parses the head fields into a temporary Message, and passes it to create(), which picks
 * the subclass from the type byte. Each subclass constructor cuts its own fields from the payload
 * through cut(), readU16() and readU32(), so any offset, even a negative one computed from a short
 * payload, reads only bytes that exist. payload() overrides decide what toByteArray() writes back.
 */
#include "daemon/factory/messageii.h"

#include <QtEndian>
#include <cstring>

#include "daemon/endianconv.h"
#include "share/common.h"

namespace messagelayout {

QByteArray cut(const QByteArray &bytes, qint64 offset, qint64 size)
{
    const qint64 n = bytes.size();
    // A size of -1 makes end the array size, so the cut runs to the end.
    const qint64 end = size < 0 ? n : offset + size;
    const qint64 from = qMax<qint64>(offset, 0);
    const qint64 to = qMin<qint64>(end, n);
    if (from >= to)
        return QByteArray();
    // Example: 10 bytes, offset 8, size 4 gives end 12 clamped to 10, so 2 bytes are returned.
    return bytes.mid(int(from), int(to - from));
}

quint32 readU32(const QByteArray &bytes, qint64 offset)
{
    quint32 v = 0;
    // The cut limits the conversion to bytes inside the array, even for offsets past its end.
    EndianConv().QByteArrayToUint32(&v, cut(bytes, offset, 4));
    return qFromBigEndian(v);
}

quint16 readU16(const QByteArray &bytes, qint64 offset)
{
    quint16 v = 0;
    EndianConv().QByteArrayToUint16(&v, cut(bytes, offset, 2));
    return qFromBigEndian(v);
}

} // namespace messagelayout

using messagelayout::cut;
using messagelayout::readU16;
using messagelayout::readU32;

namespace {

// Writes the frame of a payload with the given head, type, code and tail.
QByteArray writeFrame(quint8 head, quint8 type, quint16 code, const QByteArray &payload, quint8 tail)
{
    const int n = payload.size();
    QByteArray frame(n + Message::kFrameOverhead, Qt::Uninitialized);
    uchar *p = reinterpret_cast<uchar *>(frame.data());
    p[0] = head;
    p[1] = type;
    qToBigEndian<quint16>(code, p + 2);
    qToBigEndian<quint32>(quint32(n), p + 4);
    if (n > 0)
        std::memcpy(p + Message::kHeadSize, payload.constData(), size_t(n));
    // The checksum covers only the payload, never the head.
    p[Message::kHeadSize + n] = Message::calc_crc(payload);
    p[Message::kHeadSize + n + 1] = tail;
    return frame;
}

} // namespace

// ---- Message -------------------------------------------------------------

Message::Message() = default;

Message::Message(quint8 type) : type(type) {}

Message::Message(const Message &parsed)
    : head(parsed.head), type(parsed.type), code(parsed.code), length(parsed.length), data(parsed.data),
      crc(parsed.crc), tail(parsed.tail)
{
}

Message::~Message() = default;

QByteArray Message::payload() const { return data; }

QByteArray Message::toByteArray()
{
    // data is overwritten with the subclass payload so that length and the written frame describe
    // the same bytes.
    data = payload();
    length = quint32(data.size());
    return writeFrame(head, type, code, data, tail);
}

quint8 Message::calc_crc(const QByteArray &bytes)
{
    quint8 sum = 0;
    const uchar *p = reinterpret_cast<const uchar *>(bytes.constData());
    for (int i = 0, n = bytes.size(); i < n; ++i)
        sum = quint8(sum + p[i]);
    return sum;
}

bool Message::check_crc() const { return crc == calc_crc(data); }

Message *Message::fromByteArray(const QByteArray &frame)
{
    if (frame.size() < kHeadSize)
        return nullptr;
    const quint32 len = readU32(frame, 4);
    // The checksum byte must be there; the tail is never read.
    if (qint64(frame.size()) < qint64(kHeadSize) + qint64(len) + 1)
        return nullptr;
    Message parsed;
    parsed.raw = frame;
    parsed.head = quint8(frame.at(0));
    parsed.type = quint8(frame.at(1));
    parsed.code = readU16(frame, 2);
    parsed.length = len;
    parsed.data = frame.mid(kHeadSize, int(len));
    parsed.crc = quint8(frame.at(int(kHeadSize + len)));
    // The temporary lives on the stack; create() copies what it needs into a new heap object.
    return create(parsed);
}

Message *Message::create(const Message &parsed)
{
    Message *m = nullptr;
    switch (parsed.type) {
    case ReportData: m = new ReportDataMessage(parsed); break;
    case GetConfig: m = new GetConfigMessage(parsed); break;
    case SetConfig: m = new SetConfigMessage(parsed); break;
    case CheckBaseline: m = new CheckBaselineMessage(parsed); break;
    case CutOff: m = new CutoffMessage(parsed); break;
    case ScanLeak: m = new ScanLeakMessage(parsed); break;
    case ManageVersion: m = new ManageVersionMessage(parsed); break;
    case SpecialDataUpdate: m = new SpecialDataUpdateMessage(parsed); break;
    default: return nullptr;
    }
    // The copy constructor leaves raw empty, so data, raw and crc are set again after the subclass
    // has cut its fields.
    m->data = parsed.data;
    m->raw = parsed.raw;
    m->crc = parsed.crc;
    return m;
}

// ---- Typed messages --------------------------------------------------------

ReportDataMessage::ReportDataMessage() : Message(ReportData) {}

ReportDataMessage::ReportDataMessage(const Message &parsed) : Message(parsed) {}

GetConfigMessage::GetConfigMessage() : Message(GetConfig) {}

// The whole payload is kept as request so that the answer can echo it before the response.
GetConfigMessage::GetConfigMessage(const Message &parsed) : Message(parsed), request(parsed.data) {}

QByteArray GetConfigMessage::payload() const { return request + response; }

SignedRequest::SignedRequest(const Message &parsed) : Message(parsed) {}

QByteArray SignedRequest::payload() const { return requestId; }

void SignedRequest::cutSigned(qint64 timestampAt, qint64 signLengthAt, qint64 signatureAt)
{
    requestId = cut(data, 0, 16);
    timestamp = readU32(data, timestampAt);
    signLength = readU16(data, signLengthAt);
    signature = cut(data, signatureAt, 64);
}

// requestId | content | timestamp | signLength | signature (the last 64 bytes)
SetConfigMessage::SetConfigMessage(const Message &parsed) : SignedRequest(parsed)
{
    const qint64 d = data.size();
    // The signed tail is 70 bytes (4 timestamp, 2 length, 64 signature) counted back from the end.
    cutSigned(d - 70, d - 66, d - 64);
    // Content sits between the 16-byte requestId and the 70-byte tail, so its size is d - 86; a
    // payload shorter than 86 gives no content.
    content = cut(data, 16, d - 86);
    // A zero length field is read as 64.
    if (signLength == 0)
        signLength = 64;
}

// requestId | timestamp | signLength | signature | bytes not read
CheckBaselineMessage::CheckBaselineMessage(const Message &parsed) : SignedRequest(parsed)
{
    // The fields follow the requestId directly: timestamp at 16, signLength at 20, signature at
    // 22.
    cutSigned(16, 20, 22);
}

QByteArray CheckBaselineMessage::payload() const { return requestId + response; }

CutoffMessage::CutoffMessage(const Message &parsed) : SignedRequest(parsed) { cutSigned(16, 20, 22); }

ScanLeakMessage::ScanLeakMessage(const Message &parsed) : SignedRequest(parsed) { cutSigned(16, 20, 22); }

QByteArray ScanLeakMessage::payload() const { return requestId + response; }

// requestId | content | timestamp | signLength | signature (the last 64 bytes)
ManageVersionMessage::ManageVersionMessage(const Message &parsed) : SignedRequest(parsed)
{
    const qint64 d = data.size();
    cutSigned(d - 70, d - 66, d - 64);
    content = cut(data, 16, d - 86);
}

QByteArray ManageVersionMessage::payload() const { return requestId + response; }

// requestId | content | extraBlock | timestamp | signLength | signature | 4 bytes not read
SpecialDataUpdateMessage::SpecialDataUpdateMessage(const Message &parsed) : SignedRequest(parsed)
{
    const qint64 d = data.size();
    // The tail is 74 bytes here: the 70 signed bytes plus 4 trailing bytes that are not read.
    cutSigned(d - 74, d - 70, d - 68);
    // Example: a 200-byte payload gives 94 content bytes (200 - 106), extraBlock at 110 to 126,
    // timestamp at 126.
    content = cut(data, 16, d - 106);
    extraBlock = cut(data, d - 90, 16);
}

// ---- Packed records ----------------------------------------------------------

DataCollection::DataCollection() = default;

QByteArray DataCollection::toByteArray()
{
    data = payload();
    length = quint32(data.size());
    // The frame is zero-filled, so any byte datacpy does not write stays 0.
    QByteArray frame(int(length) + kFrameOverhead, '\0');
    uchar *p = reinterpret_cast<uchar *>(frame.data());
    p[0] = kHead;
    p[1] = ReportData;
    qToBigEndian<quint16>(code, p + 2);
    qToBigEndian<quint32>(length, p + 4);
    datacpy(p + kHeadSize, int(length), data.constData(), data.size());
    // Type and tail are written from constants, so the members type and tail play no part here.
    p[kHeadSize + length] = calc_crc(data);
    p[kHeadSize + length + 1] = kTail;
    return frame;
}

LoginInfoMessage::LoginInfoMessage() = default;

SshLoginInfoMessage::SshLoginInfoMessage() = default;

QByteArray SshLoginInfoMessage::payload() const
{
    QByteArray out(kRecordSize, '\0');
    // A kind other than 22 yields the fixed size, all zero.
    if (kind != kKind)
        return out;
    char *p = out.data();
    p[0] = char(kind);
    // Integers are copied in host byte order, unlike the big-endian frame head.
    std::memcpy(p + 1, &src_addr, 4);
    std::memcpy(p + 5, &src_port, 2);
    std::memcpy(p + 7, &dst_addr, 4);
    std::memcpy(p + 11, &timestamp, 8);
    // Example: a 255-byte limit puts the name at 19 to 273, so byte 274 is always 0.
    const size_t nameLen = strnlen(usr, sizeof usr - 1);
    std::memcpy(p + 19, usr, nameLen);
    return out;
}
