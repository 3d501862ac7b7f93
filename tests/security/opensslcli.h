/*
 * Each helper works on its own and keeps no state. openssl() blocks until the child exits and
 * returns its exit code and both output streams. rawToDer and derToRaw are inverse conversions
 * built on OpenSSL's ECDSA_SIG, with r and s each fixed at 32 big-endian bytes.
 */
#pragma once
// Runs the openssl command line with an argument list, inside a test's
// temporary folder, and converts SM2 signatures between the raw r||s form
// and DER.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace cli {

// code stays -1 when the process never started, ran past its time limit or did not exit normally,
// so callers can test code == 0 alone.
struct Result {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

inline Result openssl(const QString &dir, const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    Result r;
    if (!p.waitForStarted(10000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QByteArray rawToDer(const QByteArray &raw)
{
    ECDSA_SIG *s = ECDSA_SIG_new();
    const auto *p = reinterpret_cast<const unsigned char *>(raw.constData());
    // The first 32 bytes become r and the next 32 become s, so raw must hold at least 64 bytes.
    ECDSA_SIG_set0(s, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
    unsigned char *der = nullptr;
    int n = i2d_ECDSA_SIG(s, &der);
    QByteArray out(reinterpret_cast<const char *>(der), n);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

inline QByteArray derToRaw(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, der.size());
    if (!s)
        return QByteArray();
    QByteArray raw(64, '\0');
    auto *o = reinterpret_cast<unsigned char *>(raw.data());
    // BN_bn2binpad left-pads with zeros, so a short r or s still fills its whole 32-byte slot.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), o, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), o + 32, 32);
    ECDSA_SIG_free(s);
    return raw;
}

} // namespace cli
