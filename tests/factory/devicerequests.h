#pragma once
// The monitoring device's requests as the tests send them: frames of every
// type, signed with an SM2 key made by the openssl command line (whose
// certificate the agent is given), and the reading of answer frames.
#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtEndian>

#include "security/opensslcli.h"

namespace devicerequests {

// An SM2 key and its self-signed certificate in a folder, made with openssl.
class DeviceKey
{
public:
    // False (with the reason in error) when openssl cannot make them.
    bool create(const QString &folder)
    {
        dir = folder;
        cli::Result r = cli::openssl(dir, {"genpkey", "-algorithm", "SM2", "-out", "device.key"});
        if (r.code != 0) {
            error = QString::fromLocal8Bit(r.err);
            return false;
        }
        r = cli::openssl(dir, {"req", "-new", "-x509", "-key", "device.key", "-sm3", "-sigopt",
                               "distid:1234567812345678", "-subj", "/CN=device", "-days", "30", "-out", "device.pem"});
        if (r.code != 0) {
            error = QString::fromLocal8Bit(r.err);
            return false;
        }
        return true;
    }
    QString certPath() const { return dir + "/device.pem"; }
    QString keyPath() const { return dir + "/device.key"; }

    // The raw 64-byte SM2 signature (r then s) of data; empty on failure.
    QByteArray sign(const QByteArray &data) const
    {
        QFile f(dir + "/tosign.bin");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
            return QByteArray();
        f.close();
        const cli::Result r = cli::openssl(dir, {"dgst", "-sm3", "-sign", "device.key", "-sigopt",
                                                 "distid:1234567812345678", "tosign.bin"});
        if (r.code != 0)
            return QByteArray();
        return cli::derToRaw(r.out);
    }

    QString error;

private:
    QString dir;
};

inline quint8 sum(const QByteArray &bytes)
{
    quint8 s = 0;
    for (char c : bytes)
        s = quint8(s + quint8(c));
    return s;
}

inline QByteArray head(quint8 type, quint16 code, quint32 length)
{
    QByteArray h(8, '\0');
    h[0] = char(0x55);
    h[1] = char(type);
    qToBigEndian<quint16>(code, h.data() + 2);
    qToBigEndian<quint32>(length, h.data() + 4);
    return h;
}

// A whole frame with the given payload and a right checksum.
inline QByteArray frame(quint8 type, quint16 code, const QByteArray &payload)
{
    return head(type, code, quint32(payload.size())) + payload + char(sum(payload)) + char(0xAA);
}

inline QByteArray requestId(int n)
{
    return QByteArray("request-") + QByteArray::number(n).rightJustified(8, '0');
}

inline quint32 now() { return quint32(QDateTime::currentSecsSinceEpoch()); }

// A request of the signed layout: requestId, content, time stamp, signature
// length 64 and the signature over every frame byte from the type byte to
// the signature length (a null key signs with 64 bytes of 0x11). Types 4
// and 5 have no content.
inline QByteArray signedFrame(quint8 type, quint16 code, const QByteArray &id, const QByteArray &content,
                              quint32 timestamp, const DeviceKey *key)
{
    QByteArray tail(6, '\0');
    qToBigEndian<quint32>(timestamp, tail.data());
    qToBigEndian<quint16>(64, tail.data() + 4);
    const QByteArray unsignedPart = id + content + tail;
    const QByteArray h = head(type, code, quint32(unsignedPart.size() + 64));
    QByteArray signature = key ? key->sign(h.mid(1) + unsignedPart) : QByteArray(64, char(0x11));
    if (signature.size() != 64)
        return QByteArray();
    const QByteArray payload = unsignedPart + signature;
    return h + payload + char(sum(payload)) + char(0xAA);
}

inline QByteArray getConfig(quint16 parameter, const QByteArray &request = requestId(0))
{
    return frame(2, parameter, request);
}

// An answer as the device reads it.
struct Answer
{
    quint8 type = 0;
    quint16 code = 0;
    QByteArray payload;
    bool valid = false;  // head, length, checksum and tail as the protocol says
};

inline Answer parseAnswer(const QByteArray &f)
{
    Answer a;
    if (f.size() < 10)
        return a;
    a.type = quint8(f[1]);
    a.code = qFromBigEndian<quint16>(f.constData() + 2);
    const quint32 length = qFromBigEndian<quint32>(f.constData() + 4);
    a.payload = f.mid(8, int(length));
    a.valid = quint8(f[0]) == 0x55 && f.size() == int(length) + 10 && quint8(f[f.size() - 2]) == sum(a.payload) &&
              quint8(f[f.size() - 1]) == 0xAA;
    return a;
}

} // namespace devicerequests
