#include "daemon/station/messagei.h"

#include "share/common.h"

#include <QtEndian>
#include <cstring>

namespace messagei {

namespace {

// Whether [offset, offset + size) lies inside an array of `length` bytes.
bool fits(qint64 length, qint64 offset, qint64 size)
{
    return offset >= 0 && size >= 0 && offset <= length && size <= length - offset;
}

template <typename T>
bool readLe(const QByteArray &bytes, qint64 offset, T *value)
{
    if (!value || !fits(bytes.size(), offset, qint64(sizeof(T))))
        return false;
    *value = qFromLittleEndian<T>(bytes.constData() + offset);
    return true;
}

template <typename T>
bool writeLe(QByteArray &bytes, qint64 offset, T value)
{
    if (!fits(bytes.size(), offset, qint64(sizeof(T))))
        return false;
    qToLittleEndian<T>(value, bytes.data() + offset);
    return true;
}

// 32 bytes of an id; the caller has checked the length.
QByteArray id(const QByteArray &bytes, int offset) { return bytes.mid(offset, kIdSize); }

} // namespace

int minimumSize(quint8 type)
{
    switch (PlatformRequestType(type)) {
    case PlatformRequestType::ScanLeak:
    case PlatformRequestType::SpecialDataUpdate:
        return 37;
    case PlatformRequestType::ManageVersion:
        return 38;
    case PlatformRequestType::SshCutOff:
    case PlatformRequestType::X11CutOff:
        return CutOffRequest::kMinSize;
    case PlatformRequestType::SshRecovery:
    case PlatformRequestType::X11Recovery:
        return RecoveryRequest::kMinSize;
    case PlatformRequestType::NetworkCutOff:
        return NetworkCutOffRequest::kMinSize;
    }
    return -1;
}

bool isFixedAnswerType(quint8 type)
{
    return type == quint8(PlatformRequestType::ScanLeak) || type == quint8(PlatformRequestType::ManageVersion) ||
           type == quint8(PlatformRequestType::SpecialDataUpdate);
}

QByteArray fixedAnswer(const QByteArray &request)
{
    if (request.isEmpty())
        return QByteArray();
    const quint8 type = quint8(request.at(0));
    if (!isFixedAnswerType(type) || request.size() < minimumSize(type))
        return QByteArray();
    // The version-management request has one unread byte before its id.
    const int idAt = type == quint8(PlatformRequestType::ManageVersion) ? 2 : 1;
    const int size = type == quint8(PlatformRequestType::SpecialDataUpdate) ? 38 : 42;
    QByteArray answer(size, '\0');
    answer[0] = char(type + 1);
    writeBytes(answer, 1, request.mid(idAt, kIdSize));
    writeBytes(answer, 33, request.mid(idAt + kIdSize, 4));
    answer[37] = char(0xFF);
    return answer;
}

bool splitSignature(const QByteArray &payload, QByteArray *data, QByteArray *signature)
{
    if (payload.size() <= kSignatureSize)
        return false;
    if (data)
        *data = payload.left(payload.size() - kSignatureSize);
    if (signature)
        *signature = payload.right(kSignatureSize);
    return true;
}

bool readU16(const QByteArray &bytes, qint64 offset, quint16 *value) { return readLe(bytes, offset, value); }
bool readU32(const QByteArray &bytes, qint64 offset, quint32 *value) { return readLe(bytes, offset, value); }
bool readI32(const QByteArray &bytes, qint64 offset, qint32 *value) { return readLe(bytes, offset, value); }
bool readI64(const QByteArray &bytes, qint64 offset, qint64 *value) { return readLe(bytes, offset, value); }
bool writeU16(QByteArray &bytes, qint64 offset, quint16 value) { return writeLe(bytes, offset, value); }
bool writeU32(QByteArray &bytes, qint64 offset, quint32 value) { return writeLe(bytes, offset, value); }
bool writeI64(QByteArray &bytes, qint64 offset, qint64 value) { return writeLe(bytes, offset, value); }

bool writeBytes(QByteArray &bytes, qint64 offset, const QByteArray &field)
{
    if (!fits(bytes.size(), offset, field.size()))
        return false;
    if (!field.isEmpty())
        std::memcpy(bytes.data() + offset, field.constData(), size_t(field.size()));
    return true;
}

} // namespace messagei

using namespace messagei;

bool CutOffRequest::parse(const QByteArray &payload, CutOffRequest *out)
{
    if (!out || payload.size() < kMinSize)
        return false;
    const quint8 t = quint8(payload.at(0));
    if (t != quint8(PlatformRequestType::SshCutOff) && t != quint8(PlatformRequestType::X11CutOff))
        return false;
    CutOffRequest r;
    r.type = t;
    r.taskId = id(payload, 1);
    return readI64(payload, 33, &r.timestamp) && readU32(payload, 41, &r.address) && readI32(payload, 45, &r.pid) &&
           readI32(payload, 49, &r.mode) && readI32(payload, 53, &r.minutes) && (*out = r, true);
}

QByteArray CutOffAnswer::toBytes() const
{
    QByteArray a(kSize, '\0');
    a[0] = char(type);
    writeBytes(a, 1, taskId.left(kIdSize));
    writeU16(a, 33, status);
    writeU32(a, 35, address);
    writeU16(a, 39, sourcePort);
    writeU32(a, 41, destination);
    writeI64(a, 45, sessionTime);
    writeI64(a, 53, answerTime);
    return a;
}

bool RecoveryRequest::parse(const QByteArray &payload, RecoveryRequest *out)
{
    if (!out || payload.size() < kMinSize)
        return false;
    const quint8 t = quint8(payload.at(0));
    if (t != quint8(PlatformRequestType::SshRecovery) && t != quint8(PlatformRequestType::X11Recovery))
        return false;
    RecoveryRequest r;
    r.type = t;
    r.requestId = id(payload, 1);
    r.taskId = id(payload, 45);
    return readI64(payload, 33, &r.timestamp) && readU32(payload, 41, &r.address) && (*out = r, true);
}

QByteArray RecoveryAnswer::toBytes() const
{
    QByteArray a(kSize, '\0');
    a[0] = char(type);
    writeBytes(a, 1, requestId.left(kIdSize));
    writeBytes(a, 33, taskId.left(kIdSize));
    writeU16(a, 65, status);
    writeU32(a, 67, address);
    writeU32(a, 71, hostAddress);
    writeI64(a, 75, duration);
    return a;
}

bool NetworkCutOffRequest::parse(const QByteArray &payload, NetworkCutOffRequest *out)
{
    if (!out || payload.size() < kMinSize || quint8(payload.at(0)) != quint8(PlatformRequestType::NetworkCutOff))
        return false;
    NetworkCutOffRequest r;
    r.requestId = id(payload, 1);
    return readI64(payload, 33, &r.timestamp) && readU32(payload, 41, &r.address) && (*out = r, true);
}

QByteArray NetworkCutOffAnswer::toBytes() const
{
    QByteArray a(kSize, '\0');
    a[0] = char(quint8(PlatformRequestType::NetworkCutOff) + 1);
    writeBytes(a, 1, requestId.left(kIdSize));
    writeU32(a, 33, address);
    a[37] = 1;
    return a;
}

QByteArray BaselineRequest::rawNameField(const QByteArray &payload)
{
    QByteArray field = payload.mid(kNameOffset, kNameSize);
    if (field.size() < kNameSize)
        field.append(QByteArray(kNameSize - field.size(), '\0'));
    return field;
}

namespace {

// Where the parameter text ends (offset of the first byte after it) and
// where the time stamp lies; false when the text runs past the payload.
BaselineRequest::Parse locateParameter(const QByteArray &payload, qint64 *paramEnd, qint64 *timestampAt)
{
    quint32 length = 0;
    if (!readU32(payload, BaselineRequest::kLengthOffset, &length))
        return BaselineRequest::Parse::Short;
    const qint64 start = BaselineRequest::kParamOffset;
    if (length == BaselineRequest::kNulEnded) {
        const int nul = payload.indexOf('\0', int(start));
        if (nul < 0)
            return BaselineRequest::Parse::NoParamEnd;
        *paramEnd = nul;
        *timestampAt = qint64(nul) + 1;
        return BaselineRequest::Parse::Ok;
    }
    const qint64 end = start + qint64(length);
    if (end > payload.size())
        return BaselineRequest::Parse::Short;
    *paramEnd = end;
    *timestampAt = end;
    return BaselineRequest::Parse::Ok;
}

} // namespace

bool BaselineRequest::timestamp(const QByteArray &payload, quint32 *value)
{
    qint64 end = 0, at = 0;
    if (locateParameter(payload, &end, &at) != Parse::Ok)
        return false;
    return readU32(payload, at, value);
}

BaselineRequest::Parse BaselineRequest::parse(const QByteArray &payload, bool needTimestamp, BaselineRequest *out)
{
    BaselineRequest r;
    r.nameField = rawNameField(payload);
    qint64 end = 0, at = 0;
    Parse result = Parse::Short;
    if (payload.size() >= kParamOffset && readU32(payload, 33, &r.address))
        result = locateParameter(payload, &end, &at);
    if (result == Parse::Ok) {
        r.parameter = payload.mid(kParamOffset, int(end - kParamOffset));
        const int nul = r.nameField.indexOf('\0');
        r.name = QString::fromUtf8(nul < 0 ? r.nameField : r.nameField.left(nul));
        r.hasTimestamp = readU32(payload, at, &r.timestampSec);
        if (needTimestamp && !r.hasTimestamp)
            result = Parse::NoTimestamp;
    }
    if (out)
        *out = r;
    return result;
}

QByteArray BaselineAnswer::toBytes() const
{
    const QByteArray text = status == 0 ? result : QByteArray();
    QByteArray a(kHeadSize + text.size(), '\0');
    a[0] = char(kType);
    a[1] = char(status);
    // A name longer than its field leaves the field all zero, never cut.
    datacpy(a.data() + 2, BaselineRequest::kNameSize, nameField.constData(), nameField.size());
    writeU32(a, 52, quint32(text.size()));
    writeBytes(a, kHeadSize, text);
    return a;
}
