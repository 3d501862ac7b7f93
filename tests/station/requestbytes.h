#pragma once
// Builds platform requests byte by byte, as the platform lays them out
// (little-endian integers, addresses as numbers with the first dotted number
// in the most significant byte), independently of the agent's own layouts.
#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QtEndian>

namespace reqbytes {

inline void le16(QByteArray &b, quint16 v)
{
    char c[2];
    qToLittleEndian(v, c);
    b.append(c, 2);
}
inline void le32(QByteArray &b, quint32 v)
{
    char c[4];
    qToLittleEndian(v, c);
    b.append(c, 4);
}
inline void le64(QByteArray &b, qint64 v)
{
    char c[8];
    qToLittleEndian(v, c);
    b.append(c, 8);
}
inline quint32 ip(const char *dotted) { return QHostAddress(QString::fromLatin1(dotted)).toIPv4Address(); }

// 32 bytes made from a short tag, padded with the tag's first letter.
inline QByteArray id32(const char *tag)
{
    QByteArray b(tag);
    return b.leftJustified(32, tag[0] ? tag[0] : 'x', true);
}

inline QByteArray cutOff(quint8 type, const QByteArray &task, qint64 tsUs, quint32 address, qint32 pid, qint32 mode,
                         qint32 minutes)
{
    QByteArray b;
    b.append(char(type));
    b.append(task.left(32));
    le64(b, tsUs);
    le32(b, address);
    le32(b, quint32(pid));
    le32(b, quint32(mode));
    le32(b, quint32(minutes));
    return b;
}

inline QByteArray recovery(quint8 type, const QByteArray &request, qint64 tsUs, quint32 address,
                           const QByteArray &task)
{
    QByteArray b;
    b.append(char(type));
    b.append(request.left(32));
    le64(b, tsUs);
    le32(b, address);
    b.append(task.left(32));
    return b;
}

inline QByteArray networkCutOff(const QByteArray &request, qint64 tsUs, quint32 address)
{
    QByteArray b;
    b.append(char(0x8a));
    b.append(request.left(32));
    le64(b, tsUs);
    le32(b, address);
    return b;
}

// Baseline request: 33 unread bytes, address, 50 name bytes, L, parameter,
// time stamp. `name` is written as it stands and zero-padded to 50 bytes.
inline QByteArray baseline(quint32 address, const QByteArray &name, quint32 length, const QByteArray &param,
                           quint32 tsSec, bool withTimestamp = true)
{
    QByteArray b(33, 'u');
    le32(b, address);
    b.append(name.left(50).leftJustified(50, '\0'));
    le32(b, length);
    b.append(param);
    if (withTimestamp)
        le32(b, tsSec);
    return b;
}

} // namespace reqbytes
