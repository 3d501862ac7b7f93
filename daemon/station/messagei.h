#pragma once
// Request and answer layouts of the management platform's Kafka topics.
//
// Pure functions over bytes: no thread, socket or configuration inside, so
// that tests and the fuzz target call them directly. Every request is
// checked against its minimum length before any field is read, in 64-bit
// arithmetic, and a request that is too short (or whose variable part runs
// past its end) is refused, never read out of bounds.
//
// Conventions of every layout:
//  - integers are little-endian;
//  - an IPv4 address is a 32-bit number with the first number of the dotted
//    form in its most significant byte (QHostAddress::toIPv4Address), stored
//    little-endian like every other integer;
//  - request and task ids are 32 opaque bytes;
//  - a signed request ends with a 64-byte raw SM2 signature (r then s) over
//    every byte before it;
//  - an answer is zero-filled at its full size before its fields are set.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Type byte of a request on the system operation topic. An answer carries
// the request's type plus one.
enum class PlatformRequestType : quint8 {
    ScanLeak = 0x52,          // answered with status 0xFF, not executed
    ManageVersion = 0x54,     // the same
    SpecialDataUpdate = 0x56, // the same
    SshCutOff = 0x80,
    SshRecovery = 0x82,
    X11CutOff = 0x84,
    X11Recovery = 0x86,
    NetworkCutOff = 0x8a,
};

namespace messagei {

constexpr int kIdSize = 32;
constexpr int kSignatureSize = 64;

// Smallest payload that holds every field the request's handling reads;
// -1 for a type byte that is no request of the operation topic.
int minimumSize(quint8 type);
// True for 0x52, 0x54 and 0x56.
bool isFixedAnswerType(quint8 type);

// The answer to a leak-scan, version-management or feature-data-update
// request (status 0xFF, nothing executed): 42, 42 or 38 bytes. Empty when
// the request is shorter than its minimum or of another type.
QByteArray fixedAnswer(const QByteArray &request);

// Splits a signed payload into the signed bytes and the signature. False
// (nothing set) for a payload of 64 bytes or fewer.
bool splitSignature(const QByteArray &payload, QByteArray *data, QByteArray *signature);

// Bounded little-endian reads: false when the field does not lie inside the
// array (offset and size taken in 64-bit arithmetic).
bool readU16(const QByteArray &bytes, qint64 offset, quint16 *value);
bool readU32(const QByteArray &bytes, qint64 offset, quint32 *value);
bool readI32(const QByteArray &bytes, qint64 offset, qint32 *value);
bool readI64(const QByteArray &bytes, qint64 offset, qint64 *value);
// Writes into an answer under construction; false (nothing written) when
// the field does not fit.
bool writeU16(QByteArray &bytes, qint64 offset, quint16 value);
bool writeU32(QByteArray &bytes, qint64 offset, quint32 value);
bool writeI64(QByteArray &bytes, qint64 offset, qint64 value);
bool writeBytes(QByteArray &bytes, qint64 offset, const QByteArray &field);

} // namespace messagei

// Link cut-off request (0x80 SSH, 0x84 X11).
struct CutOffRequest
{
    static constexpr int kMinSize = 57;
    enum Mode : qint32 { Once = 0, Timed = 1, Permanent = 2 };

    quint8 type = 0;
    QByteArray taskId;     // 32 bytes at 1
    qint64 timestamp = 0;  // microseconds UTC, at 33
    quint32 address = 0;   // at 41, echoed in the answer
    qint32 pid = 0;        // at 45
    qint32 mode = 0;       // at 49
    qint32 minutes = 0;    // at 53

    bool isSsh() const { return type == quint8(PlatformRequestType::SshCutOff); }
    // False when the payload is shorter than kMinSize or not a cut-off type.
    static bool parse(const QByteArray &payload, CutOffRequest *out);
};

// Link cut-off answer (0x81 SSH, 0x85 X11), 61 bytes.
struct CutOffAnswer
{
    static constexpr int kSize = 61;
    enum Status : quint16 { Executed = 0, NotExecuted = 1 };

    quint8 type = 0;
    QByteArray taskId;          // at 1
    quint16 status = NotExecuted; // at 33
    quint32 address = 0;        // at 35 (the request's address field)
    // The session's fields, zero when no session holds the request's pid.
    quint16 sourcePort = 0;     // at 39
    quint32 destination = 0;    // at 41
    qint64 sessionTime = 0;     // at 45, local-time microseconds
    qint64 answerTime = 0;      // at 53, local-time microseconds

    QByteArray toBytes() const;
};

// Link recovery request (0x82 SSH, 0x86 X11).
struct RecoveryRequest
{
    static constexpr int kMinSize = 77;

    quint8 type = 0;
    QByteArray requestId;  // 32 bytes at 1
    qint64 timestamp = 0;  // microseconds UTC, at 33
    quint32 address = 0;   // at 41
    QByteArray taskId;     // 32 bytes at 45

    bool isSsh() const { return type == quint8(PlatformRequestType::SshRecovery); }
    static bool parse(const QByteArray &payload, RecoveryRequest *out);
};

// Link recovery answer (0x83 SSH, 0x87 X11), 83 bytes.
struct RecoveryAnswer
{
    static constexpr int kSize = 83;
    enum Status : quint16 { Removed = 0, NotRemoved = 1, UnknownTask = 2 };

    quint8 type = 0;
    QByteArray requestId;   // at 1
    QByteArray taskId;      // at 33
    quint16 status = NotRemoved; // at 65
    quint32 address = 0;    // at 67 (the request's address)
    quint32 hostAddress = 0; // at 71
    qint64 duration = 0;    // at 75, microseconds

    QByteArray toBytes() const;
};

// Network-disconnect request (0x8a).
struct NetworkCutOffRequest
{
    static constexpr int kMinSize = 45;

    QByteArray requestId;  // 32 bytes at 1
    qint64 timestamp = 0;  // microseconds UTC, at 33
    quint32 address = 0;   // at 41

    static bool parse(const QByteArray &payload, NetworkCutOffRequest *out);
};

// Network-disconnect answer (0x8b), 38 bytes; byte 37 is always 1.
struct NetworkCutOffAnswer
{
    static constexpr int kSize = 38;

    QByteArray requestId;
    quint32 address = 0;

    QByteArray toBytes() const;
};

// Baseline request on the system baseline topic:
//   33: address (4), 37: task name (50, NUL-ended unless it fills them),
//   87: L (4), 91: parameter text (L bytes; L = 0xFFFFFFFF: up to the first
//   NUL), then the time stamp in seconds (4) and the signature.
// With L = 0xFFFFFFFF the time stamp is the 4 bytes after the NUL that ends
// the parameter text.
struct BaselineRequest
{
    static constexpr int kNameOffset = 37;
    static constexpr int kNameSize = 50;
    static constexpr int kLengthOffset = 87;
    static constexpr int kParamOffset = 91;
    static constexpr quint32 kNulEnded = 0xFFFFFFFFu;

    enum class Parse {
        Ok,
        Short,          // shorter than 91 + L (or the fixed part)
        NoParamEnd,     // L = 0xFFFFFFFF and no NUL inside the payload
        NoTimestamp,    // the time stamp was asked for and lies past the end
    };

    quint32 address = 0;
    QByteArray nameField;  // the 50 name bytes as they stand (zero-padded when the payload is short)
    QString name;          // up to the first NUL, UTF-8
    QByteArray parameter;  // the parameter bytes
    quint32 timestampSec = 0; // seconds UTC, when present
    bool hasTimestamp = false;

    // needTimestamp: the time stamp must be present ("check_timestamp").
    // nameField is filled whatever the result, for the refusal.
    static Parse parse(const QByteArray &payload, bool needTimestamp, BaselineRequest *out);
    // The time stamp field; false when it lies outside the payload.
    static bool timestamp(const QByteArray &payload, quint32 *value);
    // The request's 50 name bytes as they stand, zero-padded past its end.
    static QByteArray rawNameField(const QByteArray &payload);
};

// Baseline answer on the platform baseline topic (type 0x12), 56 + n bytes.
struct BaselineAnswer
{
    static constexpr quint8 kType = 0x12;
    static constexpr int kHeadSize = 56;
    static constexpr quint8 kRefused = 0xFD;

    quint8 status = kRefused;
    QByteArray nameField;  // written into the 50-byte field by its length; longer: all zero
    QByteArray result;     // UTF-8 result text (only with status 0)

    // Status byte of a finished run: the low byte of its status.
    static quint8 statusByte(int status) { return quint8(status & 0xFF); }
    QByteArray toBytes() const;
};
