// SM2 signatures, key loading and the request checks, cross-checked with the
// openssl command line. Every key and certificate is made here.
#include "opensslcli.h"
#include "share/security.h"
#include "testutil.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <thread>
#include <vector>

using testutil::readFile;
using testutil::writeFile;

namespace {

// Passed to every openssl signing and verifying command as -sigopt, so the command line hashes
// with the same SM2 identifier on both sides.
const QString kDistId = QStringLiteral("distid:1234567812345678");

// The whole suite shares one temporary folder of keys, certificates and containers, built once in
// SetUpTestSuite. Each test starts and ends with the Security singleton released, so no keys carry
// over between tests.
class Sm2Test : public ::testing::Test
{
protected:
    static std::unique_ptr<QTemporaryDir> dir;
    // Stays false unless every setup command and file write succeeded. SetUp asserts it, so a
    // broken fixture fails each test at once instead of giving confusing results.
    static bool ready;

    static QString path(const QString &name) { return dir->filePath(name); }

    // A failing command is recorded as a test failure together with its stderr, and false is
    // returned so the && chains in SetUpTestSuite stop.
    static bool run(const QStringList &args)
    {
        cli::Result r = cli::openssl(dir->path(), args);
        if (r.code != 0)
            ADD_FAILURE() << "openssl " << args.join(' ').toStdString() << ": " << r.err.toStdString();
        return r.code == 0;
    }

    static void SetUpTestSuite()
    {
        dir.reset(new QTemporaryDir);
        // If the folder cannot be made, ASSERT_TRUE returns from here early and ready stays false.
        ASSERT_TRUE(dir->isValid());
        // Every container gets the password "x", which the tests pass to setPKCS12.
        const QStringList pass{"-passout", "pass:x"};
        ready = true;
        for (const QString &k : {QStringLiteral("k1"), QStringLiteral("k2")}) {
            // The && chain stops at the first failing command, so a later step never runs on a
            // missing input file. For each of k1 and k2 this builds the private key, its public
            // key, a self-signed SM3/SM2 certificate and a container holding both.
            ready = ready && run({"genpkey", "-algorithm", "SM2", "-out", k + ".pem"})
                && run({"pkey", "-in", k + ".pem", "-pubout", "-out", k + "pub.pem"})
                && run({"req", "-new", "-x509", "-key", k + ".pem", "-sm3", "-sigopt", kDistId, "-subj",
                        "/CN=" + k, "-days", "2", "-out", k + "cert.pem"})
                && run(QStringList{"pkcs12", "-export", "-inkey", k + ".pem", "-in", k + "cert.pem", "-out",
                                   k + ".p12"} + pass);
        }
        // Files for the failure cases and the special encodings. The explicit-parameter key is
        // derived from k1.pem, so its signatures must verify with k1pub.pem.
        ready = ready
            // Signing container without a certificate.
            && run(QStringList{"pkcs12", "-export", "-inkey", "k1.pem", "-nocerts", "-out", "nocert.p12"} + pass)
            // RSA and P-256 keys.
            && run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "rsa.pem"})
            && run({"req", "-new", "-x509", "-key", "rsa.pem", "-subj", "/CN=rsa", "-days", "2", "-out", "rsacert.pem"})
            && run(QStringList{"pkcs12", "-export", "-inkey", "rsa.pem", "-in", "rsacert.pem", "-out", "rsa.p12"} + pass)
            && run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", "p256.pem"})
            && run({"req", "-new", "-x509", "-key", "p256.pem", "-subj", "/CN=p", "-days", "2", "-out", "p256cert.pem"})
            && run(QStringList{"pkcs12", "-export", "-inkey", "p256.pem", "-in", "p256cert.pem", "-out", "p256.p12"} + pass)
            // The older container format (RC2 and 3DES).
            && run(QStringList{"pkcs12", "-export", "-legacy", "-inkey", "k2.pem", "-in", "k2cert.pem", "-out",
                               "legacy.p12"} + pass)
            && run({"x509", "-in", "k1cert.pem", "-outform", "DER", "-out", "k1cert.der"})
            // SM2 spelled out as explicit curve parameters, with a compressed point.
            && run({"ec", "-in", "k1.pem", "-param_enc", "explicit", "-conv_form", "compressed", "-out",
                    "explicit.pem"})
            && run({"req", "-new", "-x509", "-key", "explicit.pem", "-sm3", "-sigopt", kDistId, "-subj", "/CN=ex",
                    "-days", "2", "-out", "explicitcert.pem"})
            && run(QStringList{"pkcs12", "-export", "-inkey", "explicit.pem", "-in", "explicitcert.pem", "-out",
                               "explicit.p12"} + pass);
        ready = ready && writeFile(path("text.txt"), "just some text\n") && QDir(dir->path()).mkdir("adir");
        QByteArray p12 = readFile(path("k1.p12"));
        // Half of a valid container, used as a file that is DER-shaped but cut short.
        ready = ready && writeFile(path("truncated.p12"), p12.left(p12.size() / 2));
    }

    static void TearDownTestSuite() { dir.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(ready);
        // Releasing here gives every test a new instance with no signing or verifying key loaded.
        Security::releaseInstance();
    }
    void TearDown() override { Security::releaseInstance(); }

    // Signature of data by the command line, in raw form.
    QByteArray cliSign(const QString &key, const QByteArray &data)
    {
        // The data goes through a file because openssl dgst reads its input from a path relative
        // to the suite folder.
        EXPECT_TRUE(writeFile(path("cli.dat"), data));
        if (!run({"dgst", "-sm3", "-sign", key, "-sigopt", kDistId, "-out", "cli.sig", "cli.dat"}))
            return QByteArray();
        // openssl writes a DER signature; it is turned into the 64-byte raw form that
        // Security::verify takes. An empty result means the command failed.
        return cli::derToRaw(readFile(path("cli.sig")));
    }

    bool cliVerify(const QString &pub, const QByteArray &data, const QByteArray &raw)
    {
        EXPECT_TRUE(writeFile(path("ours.dat"), data));
        EXPECT_TRUE(writeFile(path("ours.sig"), cli::rawToDer(raw)));
        cli::Result r = cli::openssl(dir->path(), {"dgst", "-sm3", "-verify", pub, "-sigopt", kDistId,
                                                   "-signature", "ours.sig", "ours.dat"});
        // The exit code alone is not trusted; the stdout message is also required.
        return r.code == 0 && r.out.contains("Verified OK");
    }
};

std::unique_ptr<QTemporaryDir> Sm2Test::dir;
bool Sm2Test::ready = false;

// Deterministic, non-constant bytes, so a test run can be repeated exactly. For example, sample(3)
// is 3, 10, 17.
QByteArray sample(int n)
{
    QByteArray d(n, '\0');
    for (int i = 0; i < n; ++i)
        d[i] = char(i * 7 + 3);
    return d;
}

TEST_F(Sm2Test, KeyLoaderResultCodes)
{
    Security *s = Security::getInstance();
    struct CertCase { QString file; int code; };
    // setCert's expected codes, as this table lists them: -1 for no file, -2 for a folder, -3 for
    // content that is not a PEM certificate, -4 for a certificate whose key is not SM2, and 0 for
    // success.
    const CertCase certs[] = {
        {QString(), -1},
        {"missing.pem", -1},
        {"adir", -2},
        {"text.txt", -3},
        {"k1cert.der", -3}, // DER, not PEM
        {"k1.pem", -3},     // a key, not a certificate
        {"rsacert.pem", -4},
        {"p256cert.pem", -4}, // EC, but not on the SM2 curve
        {"k1cert.pem", 0},
    };
    for (const CertCase &c : certs)
        EXPECT_EQ(s->setCert(c.file.isEmpty() ? QString() : path(c.file)), c.code) << c.file.toStdString();

    struct P12Case { QString file; QString pass; int code; };
    // setPKCS12's expected codes: -1 for no file, -2 for a folder, -3 for unparsable content, -4
    // for a wrong or empty password, -5 for a key that is not SM2, and 0 for success, including
    // the legacy-encrypted container.
    const P12Case p12s[] = {
        {QString(), "x", -1},
        {"missing.p12", "x", -1},
        {"adir", "x", -2},
        {"k1cert.pem", "x", -3}, // PEM, not a DER container
        {"text.txt", "x", -3},
        {"truncated.p12", "x", -3},
        {"k1.p12", "wrong", -4},
        {"k1.p12", "", -4},
        {"rsa.p12", "x", -5},
        {"p256.p12", "x", -5},
        {"legacy.p12", "x", 0},
        {"k1.p12", "x", 0},
    };
    for (const P12Case &c : p12s)
        EXPECT_EQ(s->setPKCS12(c.file.isEmpty() ? QString() : path(c.file), c.pass), c.code)
            << c.file.toStdString() << " / " << c.pass.toStdString();
}

TEST_F(Sm2Test, OurSignaturesVerifyWithTheCommandLine)
{
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    s->printKeys();
    // Zero-length data is included, so signing and verifying an empty message must also work.
    for (int n : {0, 1, 128, 1000}) {
        const QByteArray data = sample(n);
        QByteArray sig;
        ASSERT_TRUE(s->sign(data, sig)) << n;
        // Signatures always come out in raw r||s form with exactly 64 bytes, whatever the data
        // length.
        ASSERT_EQ(sig.size(), 64);
        EXPECT_TRUE(cliVerify("k1pub.pem", data, sig)) << n;
        EXPECT_TRUE(s->verify(data, sig)) << n;
        // The signature must fail against k2's public key, which shows it is bound to k1's key
        // pair.
        EXPECT_FALSE(cliVerify("k2pub.pem", data, sig)) << n; // wrong key
        QByteArray tampered = data + 'x';
        EXPECT_FALSE(cliVerify("k1pub.pem", tampered, sig)) << n;
        EXPECT_FALSE(s->verify(tampered, sig)) << n;
    }
    // A fresh random value for every signature.
    QByteArray a, b;
    ASSERT_TRUE(s->sign(sample(128), a));
    ASSERT_TRUE(s->sign(sample(128), b));
    // SM2 signing draws a random per-signature value, so two signatures of the same data must
    // differ, yet both must verify.
    EXPECT_NE(a, b);
    EXPECT_TRUE(s->verify(sample(128), a));
    EXPECT_TRUE(s->verify(sample(128), b));
}

TEST_F(Sm2Test, CommandLineSignaturesVerifyWithOurs)
{
    Security *s = Security::getInstance();
    // Only the certificate is loaded, so this instance can verify but has no signing key.
    ASSERT_EQ(s->setCert(path("k1cert.pem")), 0);
    const QByteArray data = sample(300);
    const QByteArray sig = cliSign("k1.pem", data);
    ASSERT_EQ(sig.size(), 64);
    EXPECT_TRUE(s->verify(data, sig));

    QByteArray flipped = data;
    // Flipping one bit in the middle of 300 bytes of data must make verification fail.
    flipped[150] = char(flipped[150] ^ 1);
    EXPECT_FALSE(s->verify(flipped, sig));
    QByteArray badSig = sig;
    // A flipped high bit in byte 10 alters r, so the signature must be refused.
    badSig[10] = char(badSig[10] ^ 0x80);
    EXPECT_FALSE(s->verify(data, badSig));
    // An all-zero r and s is refused, as is a signature one byte short.
    EXPECT_FALSE(s->verify(data, QByteArray(64, '\0')));
    EXPECT_FALSE(s->verify(data, sig.left(63)));
    EXPECT_TRUE(s->verify(data, sig + 'z')); // only the first 64 bytes count

    // The same signature against another certificate.
    ASSERT_EQ(s->setCert(path("k2cert.pem")), 0);
    // After switching to k2's certificate, k1's signature fails and k2's own command-line
    // signature passes. This shows setCert replaces the verifying key.
    EXPECT_FALSE(s->verify(data, sig));
    EXPECT_TRUE(s->verify(data, cliSign("k2.pem", data)));
}

TEST_F(Sm2Test, ShortRAndSKeepTheirLeadingZeros)
{
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    // About one signature in 64 has r or s below 2^248.
    QByteArray data, sig;
    bool found = false;
    // Each try appends the counter to the data, so every try signs a different message. 5000 tries
    // leave the search very unlikely to fail.
    for (int i = 0; i < 5000 && !found; ++i) {
        data = sample(40) + QByteArray::number(i);
        ASSERT_TRUE(s->sign(data, sig));
        // Byte 0 is the top byte of r and byte 32 the top byte of s. A zero there means that value
        // fits in 31 bytes, so it must have been left-padded and not shifted.
        found = sig[0] == '\0' || sig[32] == '\0';
    }
    ASSERT_TRUE(found);
    EXPECT_TRUE(s->verify(data, sig));
    // The command line gets the signature as DER, so this also checks that the leading zero
    // survives rawToDer.
    EXPECT_TRUE(cliVerify("k1pub.pem", data, sig));
}

TEST_F(Sm2Test, SignWritesTheFirst64Bytes)
{
    Security *s = Security::getInstance();
    QByteArray untouched("keep");
    // With no key loaded, sign fails and must leave the output buffer as it was.
    EXPECT_FALSE(s->sign("data", untouched)); // no signing key yet
    EXPECT_EQ(untouched, QByteArray("keep"));
    EXPECT_FALSE(s->verify("data", QByteArray(64, '\1'))); // no verifying key yet

    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    QByteArray empty;
    // An empty buffer is grown to exactly 64 bytes.
    ASSERT_TRUE(s->sign("data", empty));
    EXPECT_EQ(empty.size(), 64);
    QByteArray longer(100, 'q');
    // A longer buffer keeps its length: only bytes 0 to 63 are overwritten and the 36-byte tail of
    // 'q' stays. verify then reads only the first 64 bytes.
    ASSERT_TRUE(s->sign("data", longer));
    EXPECT_EQ(longer.size(), 100);
    EXPECT_EQ(longer.mid(64), QByteArray(36, 'q'));
    EXPECT_TRUE(s->verify("data", longer));
}

TEST_F(Sm2Test, FailedLoadsKeepTheLoadedKeys)
{
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    const QByteArray data = sample(64);
    // Each of these four loads fails at a different check, and none may clear or replace the keys
    // loaded from k1.p12.
    EXPECT_EQ(s->setCert(path("rsacert.pem")), -4);
    EXPECT_EQ(s->setCert(path("text.txt")), -3);
    EXPECT_EQ(s->setPKCS12(path("rsa.p12"), "x"), -5);
    EXPECT_EQ(s->setPKCS12(path("k2.p12"), "nope"), -4);
    QByteArray sig;
    ASSERT_TRUE(s->sign(data, sig));
    EXPECT_TRUE(cliVerify("k1pub.pem", data, sig)); // still the first signing key
    EXPECT_TRUE(s->verify(data, sig));              // and its verifying key
}

TEST_F(Sm2Test, ContainerWithoutCertificateKeepsTheVerifyingKey)
{
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setCert(path("k2cert.pem")), 0);
    // A container without a certificate provides only a signing key. The verifying key from
    // k2cert.pem stays in place.
    ASSERT_EQ(s->setPKCS12(path("nocert.p12"), "x"), 0);
    const QByteArray data = sample(20);
    QByteArray sig;
    ASSERT_TRUE(s->sign(data, sig));
    EXPECT_TRUE(cliVerify("k1pub.pem", data, sig));
    EXPECT_FALSE(s->verify(data, sig));                    // the verifying key is still k2's
    EXPECT_TRUE(s->verify(data, cliSign("k2.pem", data))); // and still works

    // A container with its own certificate replaces the verifying key.
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    // Loading k1.p12, which carries its own certificate, replaces the verifying key: k1's
    // signature now passes and k2's fails.
    EXPECT_TRUE(s->verify(data, sig));
    EXPECT_FALSE(s->verify(data, cliSign("k2.pem", data)));
}

TEST_F(Sm2Test, CheckSignatureReadsTheFrameLayout)
{
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    // Frame layout: one lead byte, the signed bytes, the 64-byte signature over them, and a
    // two-byte trailer. A frame therefore has 67 bytes plus the data length.
    auto frame = [&](const QByteArray &signedBytes) {
        QByteArray sig;
        EXPECT_TRUE(s->sign(signedBytes, sig));
        return QByteArray(1, char(0x55)) + signedBytes + sig + QByteArray("\x12\xAA", 2);
    };
    // Frames too short to hold lead byte, signature and trailer.
    for (int n : {0, 1, 2, 64, 65, 66})
        EXPECT_FALSE(check_signature(QByteArray(n, '\0'))) << n;
    // A 66-byte frame whose bytes 1..64 sign empty data is still refused.
    QByteArray f66 = frame(QByteArray());
    EXPECT_EQ(f66.size(), 67);
    // Cutting the last byte leaves 66 bytes, which is below the 67-byte minimum even though the
    // signature inside is whole.
    EXPECT_FALSE(check_signature(f66.left(66)));

    for (int n : {0, 1, 19, 500}) {
        QByteArray f = frame(sample(n));
        ASSERT_EQ(f.size(), 67 + n);
        EXPECT_TRUE(check_signature(f)) << n;
        QByteArray g = f;
        // The lead byte and the two trailer bytes lie outside the signature, so changing them must
        // not affect the result.
        g[0] = 'L';
        g[g.size() - 1] = 'T';
        g[g.size() - 2] = 'C';
        EXPECT_TRUE(check_signature(g)) << "unsigned bytes " << n;
        // These positions are the first and last data byte and the first and last signature byte.
        // For n = 19 the data is at 1..19, the signature at 20..83 and the trailer at 84..85. For
        // n = 0 the index 0 is the lead byte, so it is skipped.
        for (int at : {1, n, n + 1, n + 64}) { // data or signature bytes
            if (at < 1)
                continue;
            QByteArray h = f;
            h[at] = char(h[at] ^ 0x01);
            EXPECT_FALSE(check_signature(h)) << n << " at " << at;
        }
    }
    const QByteArray good = frame(sample(10));
    // check_signature must use the singleton's verifying key; without one, even a well-formed
    // frame fails.
    Security::releaseInstance(); // a fresh instance has no verifying key
    EXPECT_FALSE(check_signature(good));
}

TEST_F(Sm2Test, TimeStampWindow)
{
    const qint64 now = 1765500000; // any fixed "now"
    struct Case { qint64 ts; bool ok; };
    // The window is 30 seconds on either side of now, inclusive at both edges. Zero, negative and
    // extreme values must be refused without wrapping around.
    const Case secs[] = {
        {now - 31, false}, {now - 30, true}, {now, true}, {now + 30, true}, {now + 31, false},
        {0, false}, {-1, false}, {INT64_MIN, false}, {INT64_MAX, false},
    };
    for (const Case &c : secs)
        EXPECT_EQ(check_timestamp(c.ts, now), c.ok) << c.ts;

    const qint64 M = 1000000;
    // Microseconds are compared in whole seconds. For example, (now + 30) * M + 999999 still
    // counts as now + 30 and passes, while (now - 30) * M - 1 falls into now - 31 and fails.
    const Case micros[] = {
        {(now - 31) * M, false}, {(now - 30) * M - 1, false}, {(now - 30) * M, true}, {now * M, true},
        {(now + 30) * M + 999999, true}, {(now + 31) * M, false}, {-1, false}, {-now * M, false},
        {INT64_MIN, false}, {INT64_MAX, false},
    };
    for (const Case &c : micros)
        EXPECT_EQ(check_timestamp_us(c.ts, now), c.ok) << c.ts;

    // Against the real clock, away from the window's edges.
    const qint64 t = QDateTime::currentSecsSinceEpoch();
    // The one-argument forms compare against the current system clock.
    EXPECT_TRUE(check_timestamp(t));
    EXPECT_TRUE(check_timestamp(t + 10));
    EXPECT_FALSE(check_timestamp(t - 3600));
    EXPECT_FALSE(check_timestamp(t + 8 * 3600)); // local wall clock eight hours ahead
    EXPECT_TRUE(check_timestamp_us(t * M));
    EXPECT_FALSE(check_timestamp_us((t + 120) * M));
}

// Runs f with standard output going to a file; returns what it printed.
template <typename F>
QByteArray captureStdout(const QString &file, F f)
{
    // Anything already buffered is flushed first, so it goes to the real stdout and not into the
    // capture file.
    std::fflush(stdout);
    // The original stdout descriptor is duplicated so it can be put back after f runs.
    int saved = ::dup(1);
    int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    f();
    // A second flush pushes f's buffered output into the file before descriptor 1 is restored.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return readFile(file);
}

TEST_F(Sm2Test, TimeStampChecksLogEveryCall)
{
    const qint64 now = 1765500000;
    // The logged "cst" value is now shifted by the machine's local UTC offset, so the expected
    // text uses the same offset.
    const qint64 cst = now + QDateTime::currentDateTime().offsetFromUtc();
    const QByteArray out = captureStdout(path("log.txt"), [&] {
        check_timestamp(now - 100, now);
        check_timestamp_us((now + 5) * 1000000 + 123, now);
    });
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_GE(lines.size(), 2);
    // Each log line has the form [I][../share/common, line, function] message. The regex captures
    // the function name and the message.
    const QRegularExpression head(QStringLiteral("^\\[I\\]\\[\\.\\./share/common, \\d+, (\\w+)\\] (.*)$"));
    QRegularExpressionMatch m1 = head.match(QString::fromUtf8(lines[0]));
    ASSERT_TRUE(m1.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(m1.captured(1), "check_timestamp");
    // The microsecond check logs its timestamp in whole seconds, so now + 5 appears without the
    // 123 microseconds.
    EXPECT_EQ(m1.captured(2), QStringLiteral("B current utc: %1, current cst : %2, (network security device) timestamp : %3")
                                  .arg(now).arg(cst).arg(now - 100));
    QRegularExpressionMatch m2 = head.match(QString::fromUtf8(lines[1]));
    ASSERT_TRUE(m2.hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(m2.captured(1), "check_timestamp_us");
    EXPECT_EQ(m2.captured(2), QStringLiteral("current utc: %1, current cst : %2, (network security device) timestamp : %3")
                                  .arg(now).arg(cst).arg(now + 5));
}

TEST_F(Sm2Test, ExplicitCurveParametersAndCompressedPoints)
{
    // This first checks that the certificate really encodes the curve as explicit prime-field
    // parameters, so the test exercises that encoding.
    const cli::Result text = cli::openssl(dir->path(), {"x509", "-in", "explicitcert.pem", "-noout", "-text"});
    ASSERT_TRUE(text.out.contains("Field Type: prime-field")) << text.out.toStdString();
    Security *s = Security::getInstance();
    ASSERT_EQ(s->setCert(path("explicitcert.pem")), 0);
    const QByteArray data = sample(77);
    EXPECT_TRUE(s->verify(data, cliSign("k1.pem", data)));

    // The instance is released so the container load starts from no keys and nothing is left over
    // from the certificate.
    Security::releaseInstance();
    s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("explicit.p12"), "x"), 0);
    QByteArray sig;
    ASSERT_TRUE(s->sign(data, sig));
    EXPECT_TRUE(cliVerify("k1pub.pem", data, sig));
    EXPECT_TRUE(s->verify(data, sig));
}

TEST_F(Sm2Test, PrintKeysDumpsSigningThenVerifyingKey)
{
    Security *s = Security::getInstance();
    // With no keys loaded, printKeys must print nothing at all.
    EXPECT_TRUE(captureStdout(path("none.txt"), [&] { s->printKeys(); }).isEmpty());

    // A container whose key came with a compressed point: both dumps show
    // the curve's explicit parameters and the point uncompressed.
    ASSERT_EQ(s->setPKCS12(path("explicit.p12"), "x"), 0);
    const QByteArray out = captureStdout(path("keys.txt"), [&] { s->printKeys(); });
    // The private key dump must come before the public key dump.
    const int priv = out.indexOf("    Private-Key: (256 bit)\n");
    const int pub = out.indexOf("    Public-Key: (256 bit)\n");
    ASSERT_GE(priv, 0) << out.toStdString();
    ASSERT_GT(pub, priv) << out.toStdString();
    EXPECT_EQ(out.count("    Field Type: prime-field\n"), 2) << out.toStdString();
    // "04:" is the prefix of an uncompressed point. It must appear once in each dump even though
    // the key was stored compressed.
    EXPECT_EQ(out.count("    pub:\n        04:"), 2) << out.toStdString();
}

TEST_F(Sm2Test, OneInstanceSharedByThreads)
{
    std::vector<Security *> seen(8, nullptr);
    {
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&seen, i] { seen[i] = Security::getInstance(); });
        for (auto &t : ts)
            t.join();
    }
    for (Security *p : seen)
        EXPECT_EQ(p, seen[0]);

    Security *s = Security::getInstance();
    ASSERT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
    // Each of the 6 threads makes 20 sign-and-verify rounds, so a full run counts 120.
    std::atomic<int> good{0};
    {
        std::vector<std::thread> ts;
        for (int i = 0; i < 6; ++i)
            ts.emplace_back([s, &good, i] {
                for (int j = 0; j < 20; ++j) {
                    QByteArray d = sample(i * 10 + j), sig;
                    if (s->sign(d, sig) && s->verify(d, sig))
                        ++good;
                }
            });
        // Loading keys meanwhile must not disturb them (same key pair).
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(s->setPKCS12(path("k1.p12"), "x"), 0);
        for (auto &t : ts)
            t.join();
    }
    EXPECT_EQ(good.load(), 120);
}

} // namespace
