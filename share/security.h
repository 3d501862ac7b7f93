#pragma once
// Process-wide SM2/SM3/SM4 service.
//
// SM2 signatures cross every interface in raw form: 64 bytes, r then s, each
// a 32-byte unsigned big-endian number. The digest signed is
// SM3(Z || message) with the default identity "1234567812345678".
#include <QByteArray>
#include <QObject>
#include <QReadWriteLock>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;

class Security : public QObject
{
public:
    explicit Security(QObject *parent = nullptr);
    ~Security() override;

    static Security *getInstance();
    static void releaseInstance();

    // 0 loaded; -1 empty path or no file; -2 cannot be read; -3 no PEM
    // certificate; -4 the certificate's key is not an SM2 (EC) key.
    int setCert(const QString &path);
    // 0 loaded; -1 empty path or no file; -2 cannot be read; -3 not a DER
    // PKCS#12; -4 wrong password or damaged; -5 private key not SM2 (EC).
    // The verifying key becomes the container certificate's key; a container
    // without a usable certificate keeps the verifying key already loaded.
    int setPKCS12(const QString &path, const QString &password);

    bool sign(const QByteArray &data, QByteArray &sig);
    bool verify(const QByteArray &data, const QByteArray &sig);
    void printKeys();

    // SM3 / SM4 (see share/smcrypto.h for the results and codes).
    QByteArray sm3sum(const QByteArray &data);
    QByteArray sm3sumFile(const QString &path);
    int encrypt(const unsigned char *data, int count, QByteArray &out);
    int decrypt(const unsigned char *data, int count, QByteArray &out);
    int encryptFile(const QString &src, const QString &dst);
    int decryptFile(const QString &src, const QString &dst);
    QByteArray fileCheckCode(const QString &path);
    bool verifyFileCheckCode(const QString &dataPath, const QString &codePath);

private:
    Q_DISABLE_COPY(Security)
    // e = SM3(Z || data) for the public key of pkey; empty on failure.
    QByteArray sm2Digest(EVP_PKEY *pkey, const QByteArray &data);

    EVP_PKEY *verifyKey = nullptr;
    EVP_PKEY *signKey = nullptr;
    mutable QReadWriteLock keyLock; // loaders write, sign/verify read
};

// Time stamps are accepted within 30 seconds of the current UTC time.
bool check_timestamp(qint64 ts);
bool check_timestamp_us(qint64 ts);
// The same checks against a given current UTC second (for tests).
bool check_timestamp(qint64 ts, qint64 nowUtc);
bool check_timestamp_us(qint64 ts, qint64 nowUtc);

// Device frame: lead byte, signed bytes, 64-byte raw signature, 2 trailing
// bytes. Frames of 66 bytes or fewer are refused.
bool check_signature(const QByteArray &frame);
