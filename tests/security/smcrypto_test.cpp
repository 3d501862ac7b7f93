// SM3 and SM4 against the standard vectors and the openssl command line,
// the padding, file encryption, check codes, a missing key and the atomic
// file writes.
#include "opensslcli.h"
#include "share/security.h"
#include "share/smcrypto.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using testutil::readFile;
using testutil::writeFile;

namespace {

// Deterministic bytes that change with the seed, so different threads and sizes get different
// data.
QByteArray sample(int n, int seed = 1)
{
    QByteArray d(n, '\0');
    for (int i = 0; i < n; ++i)
        d[i] = char((i * 31 + seed * 17) ^ (i >> 3));
    return d;
}

// Reinterprets a QByteArray's data as the unsigned bytes that the encrypt and decrypt calls take.
const unsigned char *bytes(const QByteArray &a) { return reinterpret_cast<const unsigned char *>(a.constData()); }

// Each test gets its own temporary folder. Security is a shared singleton that is not released
// here. TearDown sets the SM4 key source back to an empty string, which later tests rely on to
// restore the embedded key.
class SmCryptoTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    Security *sec = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        sec = Security::getInstance();
    }
    void TearDown() override { smcrypto::setSm4KeySource(QString()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // The embedded key's 16 bytes as hex, for the command line.
    QString embeddedKeyHex()
    {
        EXPECT_TRUE(smcrypto::sm4KeyAvailable()); // also registers the resource
        QByteArray k = readFile(":/security/sm4.key");
        return QString::fromLatin1(k.left(32));
    }

    QByteArray cli(const QStringList &args)
    {
        cli::Result r = cli::openssl(dir.path(), args);
        // A failing command is recorded as a test failure with its stderr, and its stdout is still
        // returned.
        EXPECT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        return r.out;
    }

    // Hidden files are listed too, so a leftover temporary file from an atomic write would show
    // up.
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
};

TEST_F(SmCryptoTest, EmbeddedKeyHasTheExpectedForm)
{
    ASSERT_TRUE(smcrypto::sm4KeyAvailable());
    QByteArray k = readFile(":/security/sm4.key");
    // The key is 64 lowercase hex digits plus one trailing newline, 65 bytes in all.
    ASSERT_EQ(k.size(), 65);
    EXPECT_EQ(k.at(64), '\n');
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE((k[i] >= '0' && k[i] <= '9') || (k[i] >= 'a' && k[i] <= 'f')) << i;
}

TEST_F(SmCryptoTest, Sm3StandardVectorsAndCommandLine)
{
    // Both inputs are the two standard SM3 test messages: "abc" and "abcd" repeated 16 times.
    EXPECT_EQ(sec->sm3sum("abc").toHex(), QByteArray("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_EQ(sec->sm3sum(QByteArray("abcd").repeated(16)).toHex(),
              QByteArray("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"));
    // Empty input gives 32 zero bytes instead of the SM3 digest of an empty message. A missing or
    // empty file gives the same.
    EXPECT_EQ(sec->sm3sum(QByteArray()), QByteArray(32, '\0'));

    const QByteArray data = sample(5000);
    ASSERT_TRUE(writeFile(path("d.bin"), data));
    EXPECT_EQ(sec->sm3sumFile(path("d.bin")), cli({"dgst", "-sm3", "-binary", "d.bin"}));
    EXPECT_EQ(sec->sm3sumFile(path("d.bin")), sec->sm3sum(data));
    EXPECT_EQ(sec->sm3sumFile(path("missing")), QByteArray(32, '\0'));
    ASSERT_TRUE(writeFile(path("empty"), QByteArray()));
    EXPECT_EQ(sec->sm3sumFile(path("empty")), QByteArray(32, '\0'));
}

TEST_F(SmCryptoTest, Sm4StandardVector)
{
    // The file has the embedded key's form. Its first 32 hex digits are the key from the SM4
    // standard test vector.
    ASSERT_TRUE(writeFile(path("std.key"), "0123456789abcdeffedcba9876543210"
                                           "00112233445566778899aabbccddeeff\n"));
    smcrypto::setSm4KeySource(path("std.key"));
    const QByteArray plain = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
    QByteArray out;
    // One 16-byte block becomes 32 bytes because a full block of padding is added. Only the first
    // block is compared with the standard cipher text.
    ASSERT_EQ(sec->encrypt(bytes(plain), plain.size(), out), 32);
    EXPECT_EQ(out.left(16).toHex(), QByteArray("681edf34d206965e86b3e94f536e4246"));
    QByteArray back;
    ASSERT_EQ(sec->decrypt(bytes(out), out.size(), back), 16);
    EXPECT_EQ(back, plain);
}

TEST_F(SmCryptoTest, MatchesOpensslEncWithTheEmbeddedKey)
{
    const QString key = embeddedKeyHex();
    for (int n : {1, 15, 16, 17, 32, 100, 1000}) {
        const QByteArray plain = sample(n, n);
        ASSERT_TRUE(writeFile(path("p.bin"), plain));
        QByteArray ours;
        // Padding always adds 1 to 16 bytes. For example, n = 15 gives 16, n = 16 gives 32 and n =
        // 17 gives 32, which matches openssl enc's default padding.
        ASSERT_EQ(sec->encrypt(bytes(plain), n, ours), (n / 16 + 1) * 16) << n;
        EXPECT_EQ(ours, cli({"enc", "-sm4-ecb", "-K", key, "-in", "p.bin"})) << n;
        ASSERT_TRUE(writeFile(path("c.bin"), ours));
        EXPECT_EQ(cli({"enc", "-d", "-sm4-ecb", "-K", key, "-in", "c.bin"}), plain) << n;
        QByteArray back;
        EXPECT_EQ(sec->decrypt(bytes(ours), ours.size(), back), n);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(SmCryptoTest, PaddingAndRefusedInput)
{
    QByteArray out;
    struct Size { int plain; int cipher; };
    for (Size s : {Size{1, 16}, Size{15, 16}, Size{16, 32}, Size{17, 32}, Size{32, 48}, Size{100, 112}})
        EXPECT_EQ(sec->encrypt(bytes(sample(s.plain)), s.plain, out), s.cipher) << s.plain;

    // Sixteen plain bytes gain a whole block of sixteen 0x10 bytes.
    QByteArray c16, pad;
    ASSERT_EQ(sec->encrypt(bytes(sample(16)), 16, c16), 32);
    ASSERT_EQ(sec->encrypt(bytes(QByteArray(16, '\x10')), 16, pad), 32);
    // The mode is ECB, so the same plain block gives the same cipher block. The padding block of
    // c16 must therefore equal the first block of encrypting sixteen 0x10 bytes.
    EXPECT_EQ(c16.mid(16), pad.left(16));

    const QByteArray keep("unchanged");
    out = keep;
    // Null input and zero or negative counts are refused with 0, and out stays unchanged, as
    // checked below.
    EXPECT_EQ(sec->encrypt(nullptr, 5, out), 0);
    EXPECT_EQ(sec->encrypt(bytes(sample(4)), 0, out), 0);
    EXPECT_EQ(sec->encrypt(bytes(sample(4)), -4, out), 0);
    // Counts whose cipher length would not fit an int are refused before
    // any byte is read (the buffer here is far shorter than the count).
    for (int n : {INT_MAX, INT_MAX - 15})
        EXPECT_EQ(sec->encrypt(bytes(sample(4)), n, out), 0) << n;
    unsigned char small[32];
    // The block-level function must also refuse a count that would overflow, before it writes into
    // the 32-byte buffer.
    EXPECT_EQ(smcrypto::sm4EncryptBlocks(bytes(sample(4)), INT_MAX, small), 0);
    EXPECT_EQ(out, keep);
    EXPECT_EQ(sec->decrypt(nullptr, 16, out), 0);
    EXPECT_EQ(sec->decrypt(bytes(c16), 0, out), 0);
    // Cipher text must be a positive multiple of 16 bytes, so 20 is refused.
    EXPECT_EQ(sec->decrypt(bytes(c16), 20, out), 0);
    EXPECT_EQ(sec->decrypt(bytes(c16), -16, out), 0);
    // A block that is nothing but padding gives no plain text.
    EXPECT_EQ(sec->decrypt(bytes(pad), 16, out), 0);
    EXPECT_EQ(out, keep);

    // Invalid padding is not removed: the last block comes back whole.
    for (const QByteArray &lastPlain : {QByteArray(15, 'a') + '\0', QByteArray(14, 'a') + "\x02\x03",
                                        QByteArray(15, 'a') + '\x11'}) {
        QByteArray c;
        ASSERT_EQ(sec->encrypt(bytes(lastPlain), 16, c), 32);
        QByteArray twoBlocks = c16.left(16) + c.left(16);
        EXPECT_EQ(sec->decrypt(bytes(twoBlocks), 32, out), 32);
        EXPECT_EQ(out, sample(16) + lastPlain);
    }
}

TEST_F(SmCryptoTest, FileEncryptionCodesAndRoundTrips)
{
    for (int n : {1, 16, 32, 100, 4096}) {
        const QByteArray plain = sample(n, 3);
        ASSERT_TRUE(writeFile(path("plain"), plain));
        ASSERT_EQ(sec->encryptFile(path("plain"), path("enc")), 0) << n;
        const QByteArray cipher = readFile(path("enc"));
        // The file holds exactly what encrypt produces for the same bytes, with no header.
        EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << n;
        QByteArray expect;
        sec->encrypt(bytes(plain), n, expect);
        EXPECT_EQ(cipher, expect);
        ASSERT_EQ(sec->decryptFile(path("enc"), path("dec")), 0);
        EXPECT_EQ(readFile(path("dec")), plain) << n;
    }
    // In place: the source is read whole before the destination is replaced.
    ASSERT_TRUE(writeFile(path("inplace"), "key=value\n"));
    ASSERT_EQ(sec->encryptFile(path("inplace"), path("inplace")), 0);
    // Ten plain bytes pad to one 16-byte block.
    EXPECT_EQ(readFile(path("inplace")).size(), 16);
    ASSERT_EQ(sec->decryptFile(path("inplace"), path("inplace")), 0);
    EXPECT_EQ(readFile(path("inplace")), QByteArray("key=value\n"));

    ASSERT_TRUE(writeFile(path("empty"), QByteArray()));
    ASSERT_TRUE(writeFile(path("twenty"), sample(20)));
    QByteArray padOnly;
    sec->encrypt(bytes(QByteArray(16, '\x10')), 16, padOnly);
    ASSERT_TRUE(writeFile(path("padonly"), padOnly.left(16)));
    ASSERT_TRUE(QDir(dir.path()).mkdir("adir"));
    struct Case { bool enc; QString src; QString dst; int code; bool dstCreated; };
    // Codes: -1 for a missing source or empty destination, -2 for a folder as the source, -3 for a
    // destination that cannot be written, and -4 for cipher text whose length is not a multiple of
    // 16. No case may leave a destination file behind. An empty source, or a block that is only
    // padding, returns 0 without creating one.
    const Case cases[] = {
        {true, "missing", "out1", -1, false},
        {true, "plain", "", -1, false},
        {true, "missing", "", -1, false},
        {false, "plain", "", -1, false},
        {true, "adir", "out2", -2, false},
        {true, "empty", "out3", 0, false},
        {false, "empty", "out4", 0, false},
        {false, "twenty", "out5", -4, false},
        {false, "padonly", "out6", 0, false},
        {true, "plain", "nofolder/out7", -3, false},
        {true, "plain", "adir", -3, false},
        {false, "enc", "nofolder/out8", -3, false},
    };
    for (const Case &c : cases) {
        const QString dst = c.dst.isEmpty() ? QString() : path(c.dst);
        const int code = c.enc ? sec->encryptFile(path(c.src), dst) : sec->decryptFile(path(c.src), dst);
        EXPECT_EQ(code, c.code) << (c.enc ? "enc " : "dec ") << c.src.toStdString() << " -> " << c.dst.toStdString();
        if (!c.dst.isEmpty() && c.dst != "adir") {
            EXPECT_EQ(QFile::exists(dst), c.dstCreated) << c.dst.toStdString();
        }
    }
    EXPECT_TRUE(QFileInfo(path("adir")).isDir());

    // Cipher text whose last block lacks valid padding decrypts whole.
    QByteArray bad;
    sec->encrypt(bytes(QByteArray(16, 'z')), 16, bad);
    ASSERT_TRUE(writeFile(path("badpad"), bad.left(16)));
    ASSERT_EQ(sec->decryptFile(path("badpad"), path("badpad.out")), 0);
    EXPECT_EQ(readFile(path("badpad.out")), QByteArray(16, 'z'));
}

TEST_F(SmCryptoTest, CheckCodeMatchesTheCommandLine)
{
    const QByteArray data("[General]\nmode=NetType_II\n");
    ASSERT_TRUE(writeFile(path("cfg.ini"), data));
    ASSERT_TRUE(writeFile(path("copy.ini"), data));
    // The check code is 64 lowercase hex digits: the 32-byte SM3 digest of the file, encrypted
    // with SM4-ECB under the embedded key without padding, then hex-encoded.
    const QByteArray code = sec->fileCheckCode(path("cfg.ini"));
    ASSERT_EQ(code.size(), 64);
    EXPECT_EQ(code, code.toLower());

    ASSERT_TRUE(writeFile(path("digest"), cli({"dgst", "-sm3", "-binary", "cfg.ini"})));
    const QByteArray expected = cli({"enc", "-sm4-ecb", "-nopad", "-K", embeddedKeyHex(), "-in", "digest"}).toHex();
    EXPECT_EQ(code, expected);
    EXPECT_EQ(sec->fileCheckCode(path("copy.ini")), code);
    EXPECT_TRUE(sec->fileCheckCode(path("missing")).isEmpty());

    struct Case { QByteArray stored; bool ok; };
    // The stored code must match byte for byte: a trailing newline, upper case, a leading space, a
    // missing digit or an empty file all fail.
    const Case cases[] = {
        {code, true}, {code + '\n', false}, {code.toUpper(), false}, {" " + code, false},
        {code.left(63), false}, {QByteArray(), false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile(path("cfg.bin"), c.stored));
        EXPECT_EQ(sec->verifyFileCheckCode(path("cfg.ini"), path("cfg.bin")), c.ok) << c.stored.toStdString();
    }
    ASSERT_TRUE(writeFile(path("cfg.bin"), code));
    EXPECT_FALSE(sec->verifyFileCheckCode(path("missing"), path("cfg.bin")));
    EXPECT_FALSE(sec->verifyFileCheckCode(path("cfg.ini"), path("missing")));
    ASSERT_TRUE(writeFile(path("cfg.ini"), "[General]\nmode=NetType_I\n"));
    // Changing one character of the configuration changes the digest, so the old code no longer
    // matches.
    EXPECT_FALSE(sec->verifyFileCheckCode(path("cfg.ini"), path("cfg.bin")));
}

TEST_F(SmCryptoTest, NothingIsEncryptedWithoutAKey)
{
    const QByteArray plain = sample(40);
    ASSERT_TRUE(writeFile(path("plain"), plain));
    QByteArray cipher;
    // The cipher text and check code are made with the embedded key before each bad source is
    // tried.
    ASSERT_EQ(sec->encrypt(bytes(plain), plain.size(), cipher), 48);
    ASSERT_TRUE(writeFile(path("enc"), cipher));
    ASSERT_TRUE(writeFile(path("code"), sec->fileCheckCode(path("plain"))));
    ASSERT_TRUE(writeFile(path("existing"), "old content"));

    // Key sources that are missing, too short or not hex must all count as no key.
    ASSERT_TRUE(writeFile(path("short.key"), "0123456789abcdef\n"));
    ASSERT_TRUE(writeFile(path("junk.key"), QByteArray("not a key at all, just words ").repeated(4)));
    for (const QString &source : {path("missing.key"), path("short.key"), path("junk.key")}) {
        SCOPED_TRACE(source.toStdString());
        smcrypto::setSm4KeySource(source);
        EXPECT_FALSE(smcrypto::sm4KeyAvailable());
        QByteArray out("untouched");
        EXPECT_EQ(sec->encrypt(bytes(plain), plain.size(), out), 0);
        EXPECT_EQ(sec->decrypt(bytes(cipher), cipher.size(), out), 0);
        EXPECT_EQ(out, QByteArray("untouched"));
        // File operations report SM4_KEY_UNAVAILABLE, leave no new file and keep an existing
        // destination unchanged.
        EXPECT_EQ(sec->encryptFile(path("plain"), path("new")), smcrypto::SM4_KEY_UNAVAILABLE);
        EXPECT_EQ(sec->decryptFile(path("enc"), path("new")), smcrypto::SM4_KEY_UNAVAILABLE);
        EXPECT_FALSE(QFile::exists(path("new")));
        EXPECT_EQ(sec->encryptFile(path("plain"), path("existing")), smcrypto::SM4_KEY_UNAVAILABLE);
        EXPECT_EQ(readFile(path("existing")), QByteArray("old content"));
        EXPECT_TRUE(sec->fileCheckCode(path("plain")).isEmpty());
        EXPECT_FALSE(sec->verifyFileCheckCode(path("plain"), path("code")));
    }
    // An empty source restores the embedded key, so the code written before the loop verifies
    // again.
    smcrypto::setSm4KeySource(QString());
    EXPECT_TRUE(sec->verifyFileCheckCode(path("plain"), path("code")));
}

TEST_F(SmCryptoTest, WritesAreAtomic)
{
    const QByteArray plain = sample(300);
    ASSERT_TRUE(writeFile(path("plain"), plain));

    // An existing destination keeps its mode, owner and group; no temporary
    // file stays behind.
    ASSERT_TRUE(writeFile(path("dst"), "old"));
    const QByteArray dst = QFile::encodeName(path("dst"));
    ASSERT_EQ(::chmod(dst.constData(), 0640), 0);
    // Changing a file's owner needs root, so the owner and group part runs only as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(dst.constData(), 4321, 4322), 0);
    }
    ASSERT_EQ(sec->encryptFile(path("plain"), path("dst")), 0);
    struct stat st;
    ASSERT_EQ(::stat(dst.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // 300 bytes pad to 304.
    EXPECT_EQ(readFile(path("dst")).size(), 304);
    // Only dst and plain exist, so no temporary file was left next to the destination.
    EXPECT_EQ(entries(), QStringList({"dst", "plain"}));

    // A link is followed: its target is replaced, the link stays.
    ASSERT_TRUE(QFile::link(path("dst"), path("link")));
    // Decrypting in place through the link must write to dst and keep link as a symbolic link.
    ASSERT_EQ(sec->decryptFile(path("link"), path("link")), 0);
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(readFile(path("dst")), plain);

    // A write that fails half-way (file size limit: EFBIG, as on a full
    // disk) leaves the old destination whole and reports the failure.
    const QByteArray big = sample(256 * 1024);
    ASSERT_TRUE(writeFile(path("big"), big));
    QByteArray bigCipher;
    ASSERT_GT(sec->encrypt(bytes(big), big.size(), bigCipher), 0);
    ASSERT_TRUE(writeFile(path("big.enc"), bigCipher));
    ASSERT_TRUE(writeFile(path("dst"), "old"));
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored, so exceeding the size limit makes the write fail with EFBIG instead of
    // killing the test process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A 64 KiB limit lets the 256 KiB writes start and then fail part-way.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int encCode = sec->encryptFile(path("big"), path("dst"));
    const int decCode = sec->decryptFile(path("big.enc"), path("dst"));
    const bool atomicOk = smcrypto::writeFileAtomic(path("dst"), big);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(encCode, smcrypto::FILE_UNWRITABLE);
    EXPECT_EQ(decCode, smcrypto::FILE_UNWRITABLE);
    EXPECT_FALSE(atomicOk);
    EXPECT_EQ(readFile(path("dst")), QByteArray("old"));
    // No temporary files from the three failed writes are left in the folder.
    EXPECT_EQ(entries(), QStringList({"big", "big.enc", "dst", "link", "plain"}));
}

TEST_F(SmCryptoTest, SeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own slot and uses its own p, e and d files, so the threads share
    // only the Security instance.
    std::vector<int> good(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([this, t, &good] {
            const QString src = path(QStringLiteral("p%1").arg(t));
            const QString enc = path(QStringLiteral("e%1").arg(t));
            const QString dec = path(QStringLiteral("d%1").arg(t));
            for (int i = 1; i <= 20; ++i) {
                const QByteArray data = sample(i * 13, t);
                QByteArray c, p;
                bool ok = sec->encrypt(bytes(data), data.size(), c) > 0
                    && sec->decrypt(bytes(c), c.size(), p) == data.size() && p == data
                    && writeFile(src, data) && sec->encryptFile(src, enc) == 0
                    && sec->decryptFile(enc, dec) == 0 && readFile(dec) == data
                    && sec->fileCheckCode(src).size() == 64;
                good[t] += ok ? 1 : 0;
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(good[t], 20) << t;
}

} // namespace
