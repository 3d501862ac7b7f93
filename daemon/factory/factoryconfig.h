#pragma once
// What the monitoring device may read and change, and how its requests are
// judged before they run: the result codes of the answers, the five
// configuration values with their keys, the validation of a new value, and
// the signature and time-stamp checks.
//
// Pure functions: text or bytes in, values or a refusal out. Nothing here
// touches a socket, a thread or the configuration object; only
// parseCriticalFileList looks at the file system. The address and port
// checks are those of the white lists themselves (share/rangeparser.h), so
// a value accepted here means the same to the filters that read it.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Result code of an answer frame (its code field).
enum class ResultCode : quint16 {
    Success = 0,
    SaveFailed = 1,        // the new value or the check code did not reach the disk
    Unsupported = 2,       // no handler for the type (or no room for one more baseline run)
    UnknownParameter = 3,  // GetConfig/SetConfig of a parameter other than 1 to 5
    InvalidParameter = 6,  // SetConfig content with no acceptable line, or a bad period
    TimestampRejected = 7,
    SignatureRejected = 8,
    CrcError = 16,
};

// The value a GetConfig or SetConfig request names in its code field.
enum class ParameterType : quint16 {
    IpWhiteList = 1,
    PortWhiteList = 2,
    CriticalFileList = 3,
    CdCheckPeriod = 4,
    IllegalPortCheckPeriod = 5,
};

// The configuration key of a parameter type; empty for any other value.
QString parameterKey(quint16 type);
// Types 4 and 5 are numbers, 1 to 3 lists.
bool isPeriodParameter(quint16 type);

// Largest period SetConfig stores: GetConfig reports periods as signed
// 32-bit numbers, so anything larger would not read back as it was set.
constexpr quint64 kMaxCheckPeriod = 0x7FFFFFFFu;

// The IP white-list lines of a text ("proto,address,port" per line) that
// may be stored, in order: protocol exactly "tcp" or "udp"; an address or
// an address range of at most 65,536 addresses, running upwards; a port or
// a port range within 0 to 65535, running upwards and not empty; each field
// at most two pieces joined by "-". Other lines are left out. Lines that
// name more than kMaxWhiteListAddresses addresses together give no line at
// all, with the reason in *refusal (when given; emptied otherwise).
QStringList parseIpWhiteList(const QString &text, QString *refusal = nullptr);
// The allowed-port lines ("port[-port],name" per line) that may be stored:
// two non-empty fields, ports within 0 to 65535, a range running upwards.
QStringList parsePortWhiteList(const QString &text);
// The critical-file lines that may be stored: existing files as written,
// existing directories only when written with a trailing "/". The caller
// removes "\r" first.
QStringList parseCriticalFileList(const QString &text);
// A check period: a decimal number from 1 to kMaxCheckPeriod as
// QString::toULongLong reads it. False for anything else.
bool parseCheckPeriod(const QString &text, quint64 *value);
// A stored period as GetConfig reports it: its low 32 bits as a signed
// decimal number.
QString formatCheckPeriod(quint64 stored);

// The checks a request that changes the host goes through, in this order:
// with checkCert, the SM2 signature over the frame (check_signature);
// with checkTimestamp, the request's time stamp within 30 seconds of nowUtc.
// Success, SignatureRejected or TimestampRejected.
ResultCode checkRequest(const QByteArray &frame, quint32 timestamp, bool checkCert, bool checkTimestamp,
                        qint64 nowUtc);
