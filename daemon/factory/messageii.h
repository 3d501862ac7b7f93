#pragma once
// Frames of the monitoring-device link and the message classes built from them.
//
// A frame is an 8-byte head (0x55, type, code, payload length), the payload,
// a checksum byte (sum of the payload bytes modulo 256) and the tail 0xAA.
// Integers wider than a byte are big-endian on the wire and held in host
// order here. This file is layout only: bytes in, fields out (or null), and
// fields in, bytes out. Nothing here touches a socket, a thread, the
// configuration or the log, and nothing reads outside the bytes it is given.
//
// Messages are created, answered and deleted on one thread; they have no lock.
#include <QByteArray>
#include <QtGlobal>

// Value of the frame's type byte.
enum MessageType : quint8 {
    ReportData = 1,        // the agent's record reports
    GetConfig = 2,         // device requests, each answered with a frame of its own type
    SetConfig = 3,
    CheckBaseline = 4,
    CutOff = 5,
    ScanLeak = 6,
    ManageVersion = 7,
    SpecialDataUpdate = 8,
};

class Message
{
public:
    static constexpr quint8 kHead = 0x55;
    static constexpr quint8 kTail = 0xAA;
    static constexpr int kHeadSize = 8;     // head, type, code, length
    static constexpr int kFrameOverhead = 10; // head plus checksum and tail

    Message();                          // head 0x55, tail 0xAA, everything else 0 or empty
    explicit Message(quint8 type);
    // From a parsed message: copies head, type, code, length, data, crc and
    // tail; raw stays empty.
    Message(const Message &parsed);
    Message &operator=(const Message &) = delete;
    virtual ~Message();

    // The bytes toByteArray writes as the payload; Message returns data.
    virtual QByteArray payload() const;

    // Writes the whole frame: data becomes payload(), length its size. crc
    // is left as it was.
    QByteArray toByteArray();

    // 8-bit wrapping sum of the bytes.
    static quint8 calc_crc(const QByteArray &bytes);
    // crc equals calc_crc(data).
    bool check_crc() const;

    // Parses one whole frame (at least 9 + length bytes; the tail byte is
    // not read) into the class of its type. Null for a frame too short for
    // its length field and for a type outside 1 to 8. The caller owns the
    // result.
    static Message *fromByteArray(const QByteArray &frame);
    // A new message of the class of parsed.type, cut from its payload, with
    // the data, raw and crc of parsed; null for a type outside 1 to 8.
    static Message *create(const Message &parsed);

    quint8 head = kHead;
    quint8 type = 0;
    quint16 code = 0;
    quint32 length = 0;
    QByteArray data;
    quint8 crc = 0;
    quint8 tail = kTail;
    QByteArray raw;  // the whole frame a parsed message came from
};

// Bounded cuts of a payload, shared by the message classes and the tests.
namespace messagelayout {
// The part of [offset, offset + size) that lies inside bytes; a negative
// size takes everything from offset to the end; a range wholly outside
// gives an empty array.
QByteArray cut(const QByteArray &bytes, qint64 offset, qint64 size);
// Big-endian integers from the first bytes of a cut, missing bytes read as 0.
quint32 readU32(const QByteArray &bytes, qint64 offset);
quint16 readU16(const QByteArray &bytes, qint64 offset);
}

// Type 1: one collected record as its payload.
class ReportDataMessage : public Message
{
public:
    ReportDataMessage();
    explicit ReportDataMessage(const Message &parsed);
};

// Type 2: the parameter to read is in code; the answer echoes the request.
class GetConfigMessage : public Message
{
public:
    GetConfigMessage();
    explicit GetConfigMessage(const Message &parsed);
    QByteArray payload() const override;  // request, then response

    QByteArray request;   // the whole request payload
    QByteArray response;  // filled by the handler
};

// Fields shared by the signed requests (types 3 to 8).
class SignedRequest : public Message
{
public:
    explicit SignedRequest(const Message &parsed);
    QByteArray payload() const override;  // requestId

    QByteArray requestId;    // 16 bytes, echoed at the start of the answer
    quint32 timestamp = 0;   // seconds since the epoch (UTC) at sending
    quint16 signLength = 0;  // as sent; not consulted by the checks
    QByteArray signature;    // 64 bytes of SM2 signature

protected:
    // requestId at 0, timestamp, signLength and signature at the given offsets.
    void cutSigned(qint64 timestampAt, qint64 signLengthAt, qint64 signatureAt);
};

// Type 3: new value of the parameter that code names.
class SetConfigMessage : public SignedRequest
{
public:
    explicit SetConfigMessage(const Message &parsed);

    QByteArray content;
};

// Type 4.
class CheckBaselineMessage : public SignedRequest
{
public:
    explicit CheckBaselineMessage(const Message &parsed);
    QByteArray payload() const override;  // requestId, then response

    QByteArray response;
};

// Type 5.
class CutoffMessage : public SignedRequest
{
public:
    explicit CutoffMessage(const Message &parsed);
};

// Type 6.
class ScanLeakMessage : public SignedRequest
{
public:
    explicit ScanLeakMessage(const Message &parsed);
    QByteArray payload() const override;  // requestId, then response

    QByteArray response;
};

// Type 7.
class ManageVersionMessage : public SignedRequest
{
public:
    explicit ManageVersionMessage(const Message &parsed);
    QByteArray payload() const override;  // requestId, then response

    QByteArray content;
    QByteArray response;
};

// Type 8.
class SpecialDataUpdateMessage : public SignedRequest
{
public:
    explicit SpecialDataUpdateMessage(const Message &parsed);

    QByteArray content;
    QByteArray extraBlock;  // 16 bytes between content and timestamp
};

// Packed records written as report frames.
class DataCollection : public Message
{
public:
    DataCollection();
    // A report frame (type byte 1, tail 0xAA whatever type and tail hold).
    QByteArray toByteArray();
};

class LoginInfoMessage : public DataCollection
{
public:
    LoginInfoMessage();
};

// One SSH log-in failure (session-record kind 22), integers in host order.
class SshLoginInfoMessage : public LoginInfoMessage
{
public:
    static constexpr quint8 kKind = 22;
    static constexpr int kRecordSize = 275;

    SshLoginInfoMessage();
    // 275 bytes; all 0 unless kind is 22.
    QByteArray payload() const override;

    quint8 kind = 0;
    quint32 src_addr = 0;
    quint16 src_port = 0;
    quint32 dst_addr = 0;
    qint64 timestamp = 0;  // local-time microseconds
    char usr[256] = {};    // NUL-terminated within its 256 bytes
};
