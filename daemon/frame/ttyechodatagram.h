#pragma once
// Decoding of the two terminal datagrams (input on one port, echo on the
// other). Pure code without sessions or settings, so tests and the fuzzer can
// drive it directly. Nothing here trusts a length from the datagram: every one
// is checked against the bytes that are there before anything is read.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ttydatagram {

// Separator of the fields of an input datagram, and its start and end marker.
extern const QString kInputSeparator;
extern const QString kInputMarker;

enum class InputStatus {
    Ok,
    SplitError,     // fewer than seven fields
    CheckError,     // first or last field is not the marker
    SessionIdError, // field 1 is not a decimal 32-bit number
};

struct InputDatagram {
    QStringList fields;  // the text cut at every separator, empty fields kept
    qint32 sessionId = 0;
    QString user() const { return fields.value(2); }
    QString field4() const { return fields.value(4); }
    QString input() const { return fields.value(5); }
    QString terminal() const { return fields.value(6); }
};

InputStatus decodeInput(const QByteArray &payload, InputDatagram &out);

enum class EchoStatus {
    Ok,
    ShortHeader,   // fewer than the 20 bytes of the five integers
    BadUserLength, // user length negative or beyond the datagram
    BadDataLength, // data length negative or beyond the datagram
    // Bytes after the declared fields are not part of the datagram's fields
    // and are ignored.
};

struct EchoDatagram {
    qint32 sid = 0;
    qint32 kind = 0;
    qint32 userLen = 0;
    qint32 pid = 0;
    qint32 dataLen = 0;
    QByteArray usr;
    QByteArray data;
};

constexpr int kEchoHeaderSize = 20;

EchoStatus decodeEcho(const QByteArray &payload, EchoDatagram &out);
const char *echoStatusText(EchoStatus status);

// Outside bytes made fit for one console log line: cut at the first NUL byte
// and at `max` bytes, control bytes shown as '.'.
QByteArray logText(const QByteArray &bytes, int max = 256);

} // namespace ttydatagram
