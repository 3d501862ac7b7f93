/*
 * Signs and verifies data with SM2 keys taken from a PEM certificate or a PKCS#12 container, and
 * checks the time stamps and signatures of received frames. One shared Security instance, created
 * on demand, holds the signing and verifying keys behind a read-write lock. setCert and setPKCS12
 * swap the keys under the write lock, while sign, verify and printKeys work under the read lock.
 * Signing and verifying both start from sm2Digest, which hashes an identity value Z (built from
 * the curve and the public key) together with the data. The OpenSSL DER signature is converted to
 * and from a raw 64-byte r-then-s form. The hashing and encryption members pass straight through
 * to smcrypto.
 */
#include "share/security.h"
#include "share/smcrypto.h"

#include <QAtomicPointer>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QReadLocker>
#include <QWriteLocker>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// SM2 recommended curve parameters (GB/T 32918.5), as hashed into Z.
const char kCurveA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
const char kCurveB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char kCurveGx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char kCurveGy[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
// Default user identity; its bit length goes first into Z.
const char kUserId[] = "1234567812345678";
const int kFieldBytes = 32;
const int kRawSigBytes = 64;

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_clear_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct Pkcs12Free { void operator()(PKCS12 *p) const { PKCS12_free(p); } };
struct SigFree { void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// s_instance holds the shared instance; s_instanceMutex serialises its creation and its release.
QAtomicPointer<Security> s_instance;
QMutex s_instanceMutex;

// A copy of key as an SM2 key (public part, and the private scalar when
// withPrivate). Null when key is not an EC key on the SM2 curve: a key of
// another curve could never verify an SM2 signature.
EVP_PKEY *toSm2Key(EVP_PKEY *key, bool withPrivate)
{
    // Accepts a key of type SM2 or EC; the group name read next must still be "SM2".
    if (!key || !(EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")))
        return nullptr;
    char group[64] = {0};
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1
        || std::strcmp(group, "SM2") != 0)
        return nullptr;
    // Room for one uncompressed point: a format byte followed by two 32-byte coordinates.
    unsigned char pub[1 + 2 * kFieldBytes];
    size_t publen = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &publen) != 1)
        return nullptr;
    BIGNUM *privRaw = nullptr;
    if (withPrivate && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &privRaw) != 1)
        return nullptr;
    // Owned from here on, so every later return clears and frees the private scalar.
    BnPtr priv(privRaw);

    // The copy carries the curve as explicit parameters and its point
    // uncompressed, whatever form the certificate or container used.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld
        || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1
        || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                           OSSL_PKEY_EC_ENCODING_EXPLICIT, 0) != 1
        || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, publen) != 1
        || (withPrivate && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *out = nullptr;
    // The caller owns the new key and must free it with EVP_PKEY_free.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &out, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                             params.get()) != 1)
        return nullptr;
    return out;
}

// Containers made by older tools protect their certificates with RC2 or
// 3DES, which OpenSSL 3 keeps in its legacy provider. It is loaded for the
// parse only (the default provider stays available beside it) and unloaded
// afterwards so that it leaves nothing behind.
struct LegacyCiphers {
    OSSL_PROVIDER *prov;
    // A failed load leaves prov null with its errors cleared, and the parse then goes on with the
    // default provider alone.
    LegacyCiphers() : prov(OSSL_PROVIDER_try_load(nullptr, "legacy", 1)) { ERR_clear_error(); }
    ~LegacyCiphers()
    {
        if (prov)
            OSSL_PROVIDER_unload(prov);
    }
};

bool readWhole(const QString &path, QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    content = f.readAll();
    // A read error after a successful open also counts as failure, so a partial read never reaches
    // the parsers.
    return f.error() == QFileDevice::NoError;
}

void appendHex(QByteArray &buf, const char *hex)
{
    buf += QByteArray::fromHex(QByteArray(hex));
}

bool appendBn(QByteArray &buf, const BIGNUM *bn)
{
    unsigned char b[kFieldBytes];
    // Big-endian and left-padded to 32 bytes. A number that needs more bytes makes BN_bn2binpad
    // fail, and the caller then gives up.
    if (BN_bn2binpad(bn, b, kFieldBytes) != kFieldBytes)
        return false;
    buf.append(reinterpret_cast<const char *>(b), kFieldBytes);
    return true;
}

} // namespace

Security::Security(QObject *parent) : QObject(parent) {}

Security::~Security()
{
    EVP_PKEY_free(verifyKey);
    EVP_PKEY_free(signKey);
}

Security *Security::getInstance()
{
    // Fast path without the mutex. The second load below, made under the mutex, keeps two threads
    // from each creating an instance.
    Security *p = s_instance.loadAcquire();
    if (p)
        return p;
    QMutexLocker lock(&s_instanceMutex);
    p = s_instance.loadAcquire();
    if (!p) {
        p = new Security();
        s_instance.storeRelease(p);
    }
    return p;
}

void Security::releaseInstance()
{
    if (!s_instance.loadAcquire())
        return;
    QMutexLocker lock(&s_instanceMutex);
    // Swapped out under the mutex so that only one caller deletes the instance; a later
    // getInstance builds a new one with no keys.
    Security *p = s_instance.fetchAndStoreOrdered(nullptr);
    delete p;
}

int Security::setCert(const QString &path)
{
    // Returns -1 for a missing path or file, -2 for a failed read, -3 when no PEM certificate is
    // found, -4 for a key that is not on the SM2 curve, and 0 on success. The stored key changes
    // only on 0.
    if (path.isEmpty() || !QFile::exists(path))
        return -1;
    QByteArray content;
    if (!readWhole(path, content))
        return -2;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(content.constData(), content.size()));
    if (!bio)
        return -3;
    // An empty pass phrase: never prompt on the terminal.
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char *>("")));
    // Errors are cleared after each OpenSSL step, so that failures of this call do not show up in
    // the error queue of a later one.
    ERR_clear_error();
    if (!cert)
        return -3;
    EVP_PKEY *key = toSm2Key(X509_get0_pubkey(cert.get()), false);
    ERR_clear_error();
    if (!key)
        return -4;
    // The key is built before the lock is taken, so the write lock guards only the swap.
    QWriteLocker lock(&keyLock);
    EVP_PKEY_free(verifyKey);
    verifyKey = key;
    return 0;
}

int Security::setPKCS12(const QString &path, const QString &password)
{
    if (path.isEmpty() || !QFile::exists(path))
        return -1;
    QByteArray content;
    if (!readWhole(path, content))
        return -2;
    LegacyCiphers legacy;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(content.constData());
    // The container is read as DER. Text that is not a PKCS#12 container gives -3.
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, content.size()));
    if (!p12) {
        ERR_clear_error();
        return -3;
    }
    EVP_PKEY *pkeyRaw = nullptr;
    X509 *certRaw = nullptr;
    STACK_OF(X509) *ca = nullptr;
    const QByteArray pass = password.toUtf8();
    // A wrong password makes the parse fail, giving -4; a private key not on the SM2 curve gives
    // -5.
    int parsed = PKCS12_parse(p12.get(), pass.constData(), &pkeyRaw, &certRaw, &ca);
    // Ownership is taken at once, so each return below frees the key, the certificate and the CA
    // chain.
    PkeyPtr pkey(pkeyRaw);
    std::unique_ptr<X509, X509Free> cert(certRaw);
    sk_X509_pop_free(ca, X509_free);
    if (parsed != 1) {
        ERR_clear_error();
        return -4;
    }
    EVP_PKEY *sk = toSm2Key(pkey.get(), true);
    if (!sk) {
        ERR_clear_error();
        return -5;
    }
    EVP_PKEY *vk = cert ? toSm2Key(X509_get0_pubkey(cert.get()), false) : nullptr;
    ERR_clear_error();
    QWriteLocker lock(&keyLock);
    EVP_PKEY_free(signKey);
    signKey = sk;
    // A container without a usable certificate leaves the verifying key
    // that was loaded before.
    if (vk) {
        EVP_PKEY_free(verifyKey);
        verifyKey = vk;
    }
    return 0;
}

QByteArray Security::sm2Digest(EVP_PKEY *pkey, const QByteArray &data)
{
    BIGNUM *xr = nullptr;
    BIGNUM *yr = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &xr);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &yr);
    BnPtr x(xr), y(yr);
    if (!x || !y) {
        ERR_clear_error();
        return QByteArray();
    }
    // ENTL is the identity's length in bits, written as two big-endian bytes ahead of the
    // identity.
    const int idBits = int(sizeof kUserId - 1) * 8;
    QByteArray zin;
    zin.append(char((idBits >> 8) & 0xff)).append(char(idBits & 0xff));
    zin.append(kUserId, int(sizeof kUserId - 1));
    appendHex(zin, kCurveA);
    appendHex(zin, kCurveB);
    appendHex(zin, kCurveGx);
    appendHex(zin, kCurveGy);
    // Z is hashed over ENTL, the identity, a, b, Gx and Gy, then the public x and y. Every curve
    // value and coordinate takes 32 bytes.
    if (!appendBn(zin, x.get()) || !appendBn(zin, y.get()))
        return QByteArray();
    unsigned char z[32];
    unsigned int zlen = 0;
    if (EVP_Digest(zin.constData(), size_t(zin.size()), z, &zlen, EVP_sm3(), nullptr) != 1)
        return QByteArray();
    // e = SM3(Z || data) is the value that is actually signed or verified.
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned char e[32];
    unsigned int elen = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1
        && EVP_DigestUpdate(md, z, zlen) == 1
        && EVP_DigestUpdate(md, data.constData(), size_t(data.size())) == 1
        && EVP_DigestFinal_ex(md, e, &elen) == 1 && elen == 32;
    EVP_MD_CTX_free(md);
    // Empty on any failure; callers treat any size but 32 as failure.
    return ok ? QByteArray(reinterpret_cast<const char *>(e), 32) : QByteArray();
}

bool Security::sign(const QByteArray &data, QByteArray &sig)
{
    QReadLocker lock(&keyLock);
    if (!signKey)
        return false;
    const QByteArray e = sm2Digest(signKey, data);
    if (e.size() != 32)
        return false;
    // Signs e itself, not the data, because e already includes Z.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(signKey, nullptr));
    unsigned char der[80];
    size_t derlen = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_sign(ctx.get(), der, &derlen, reinterpret_cast<const unsigned char *>(e.constData()),
                         size_t(e.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    const unsigned char *p = der;
    // The DER signature is decoded into r and s so that both can be written at a fixed width.
    std::unique_ptr<ECDSA_SIG, SigFree> es(d2i_ECDSA_SIG(nullptr, &p, long(derlen)));
    if (!es)
        return false;
    unsigned char raw[kRawSigBytes];
    // r and then s, each left-padded to 32 bytes, give the 64 raw bytes.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw, kFieldBytes) != kFieldBytes
        || BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw + kFieldBytes, kFieldBytes) != kFieldBytes)
        return false;
    // sig is only grown when it is shorter; a longer sig keeps its bytes after the 64th.
    if (sig.size() < kRawSigBytes)
        sig.resize(kRawSigBytes);
    std::memcpy(sig.data(), raw, kRawSigBytes);
    return true;
}

bool Security::verify(const QByteArray &data, const QByteArray &sig)
{
    QReadLocker lock(&keyLock);
    // Only the first 64 bytes of sig are read; any further bytes are ignored.
    if (!verifyKey || sig.size() < kRawSigBytes)
        return false;
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(sig.constData());
    std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(raw, kFieldBytes, nullptr);
    BIGNUM *s = BN_bin2bn(raw + kFieldBytes, kFieldBytes, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only on success; on every failure they are freed
    // here.
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char *der = nullptr;
    // Rebuilds the DER form that EVP_PKEY_verify expects. i2d allocates der, which OPENSSL_free
    // releases below.
    int derlen = i2d_ECDSA_SIG(es.get(), &der);
    if (derlen <= 0)
        return false;
    const QByteArray e = sm2Digest(verifyKey, data);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(verifyKey, nullptr));
    // A failed digest leaves e empty, and the verify call is then not made.
    bool ok = e.size() == 32 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1
        && EVP_PKEY_verify(ctx.get(), der, size_t(derlen),
                           reinterpret_cast<const unsigned char *>(e.constData()), size_t(e.size())) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

void Security::printKeys()
{
    QReadLocker lock(&keyLock);
    std::fflush(stdout);
    // BIO_NOCLOSE keeps stdout open when the BIO is freed. The fflush before it puts earlier stdio
    // output ahead of the key dump.
    BIO *out = BIO_new_fp(stdout, BIO_NOCLOSE);
    if (!out)
        return;
    if (signKey)
        EVP_PKEY_print_private(out, signKey, 4, nullptr);
    if (verifyKey)
        EVP_PKEY_print_public(out, verifyKey, 4, nullptr);
    BIO_flush(out);
    BIO_free(out);
}

// These members forward unchanged to smcrypto and return its results as they are.
QByteArray Security::sm3sum(const QByteArray &data) { return smcrypto::sm3sum(data); }
QByteArray Security::sm3sumFile(const QString &path) { return smcrypto::sm3sumFile(path); }
int Security::encrypt(const unsigned char *data, int count, QByteArray &out)
{
    return smcrypto::encrypt(data, count, out);
}
int Security::decrypt(const unsigned char *data, int count, QByteArray &out)
{
    return smcrypto::decrypt(data, count, out);
}
int Security::encryptFile(const QString &src, const QString &dst) { return smcrypto::encryptFile(src, dst); }
int Security::decryptFile(const QString &src, const QString &dst) { return smcrypto::decryptFile(src, dst); }
QByteArray Security::fileCheckCode(const QString &path) { return smcrypto::fileCheckCode(path); }
bool Security::verifyFileCheckCode(const QString &dataPath, const QString &codePath)
{
    return smcrypto::verifyFileCheckCode(dataPath, codePath);
}

namespace {

// now - ts + 30 taken modulo 2^64: exactly the stamps within 30 s of now
// pass, however far off the others are (and without signed overflow).
bool inWindow(qint64 ts, qint64 now)
{
    // With now = 1000: ts = 970 gives 60 and passes, ts = 1030 gives 0 and passes. ts = 969 gives
    // 61 and fails, and ts = 1031 wraps to 2^64 - 1 and fails.
    return quint64(now) - quint64(ts) + 30u <= 60u;
}

qint64 localOffset()
{
    // Seconds east of UTC for the current local time; it is used only in the log lines.
    return QDateTime::currentDateTime().offsetFromUtc();
}

} // namespace

bool check_timestamp(qint64 ts, qint64 nowUtc)
{
    // Logs the current UTC time, that time shifted by the local offset, and the received stamp
    // before the window test.
    std::printf("[I][%s, %d, %s] B current utc: %lld, current cst : %lld, (network security device) timestamp : %lld\n",
                "../share/common", __LINE__, "check_timestamp", (long long)nowUtc,
                (long long)(nowUtc + localOffset()), (long long)ts);
    std::fflush(stdout);
    return inWindow(ts, nowUtc);
}

bool check_timestamp(qint64 ts)
{
    return check_timestamp(ts, QDateTime::currentSecsSinceEpoch());
}

bool check_timestamp_us(qint64 ts, qint64 nowUtc)
{
    // Example: -1500000 gives -1, and 1999999 gives 1.
    const qint64 secs = ts / 1000000; // truncates toward zero
    std::printf("[I][%s, %d, %s] current utc: %llu, current cst : %llu, (network security device) timestamp : %llu\n",
                "../share/common", __LINE__, "check_timestamp_us", (unsigned long long)nowUtc,
                (unsigned long long)(nowUtc + localOffset()), (unsigned long long)secs);
    std::fflush(stdout);
    return inWindow(secs, nowUtc);
}

bool check_timestamp_us(qint64 ts)
{
    return check_timestamp_us(ts, QDateTime::currentSecsSinceEpoch());
}

bool check_signature(const QByteArray &frame)
{
    const int n = frame.size();
    // A frame needs at least 67 bytes: the lead byte, the signature and the two trailing bytes. A
    // frame of exactly 67 bytes signs empty data.
    if (n <= 66)
        return false;
    // lead byte | signed bytes | 64-byte signature | checksum, tail
    const QByteArray data = frame.mid(1, n - 67);
    const QByteArray sig = frame.mid(n - 66, kRawSigBytes);
    return Security::getInstance()->verify(data, sig);
}
