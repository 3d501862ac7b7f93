/*
 * Loads a 16-byte SM4 key from a hex text file (the embedded resource unless another source is
 * set) and builds SM3 digests, SM4-ECB with PKCS#7 padding, whole-file encryption and check codes
 * on OpenSSL's EVP interface. Every operation that needs the key reads the key file again into an
 * Sm4Key, whose bytes are wiped when the call returns. encrypt and decrypt size a buffer for the
 * block primitives, which pad or unpad the last block themselves and run sm4Ecb over the rest.
 * encryptFile and decryptFile transform a whole source and pass it to writeFileAtomic;
 * fileCheckCode encrypts sm3sumFile's digest.
 */
#include "share/smcrypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// The resource lives in a static library: without an explicit registration
// the linker drops it. Q_INIT_RESOURCE must be used at global scope.
static void registerSecurityResource()
{
    // call_once keeps concurrent first key loads from registering the resource twice; loadSm4Key
    // calls this before every open.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(security); });
}

namespace smcrypto {

namespace {

const int kBlock = 16;
// The longest plain text whose cipher length, (n div 16 + 1) * 16, still
// fits an int.
const int kMaxPlain = INT_MAX - kBlock;
const char kDefaultKeySource[] = ":/security/sm4.key";

// Guards keySourcePath, which setSm4KeySource writes and every key load reads through
// sm4KeySource.
QMutex keySourceMutex;
QString keySourcePath; // empty: the embedded resource

// Key bytes that wipe themselves.
struct Sm4Key {
    // ok starts false and is set only when all 16 bytes were decoded; the destructor wipes bytes
    // whether or not they were filled.
    unsigned char bytes[16];
    bool ok = false;
    ~Sm4Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Accepts digits of either case; -1 lets the caller skip any other character.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the key material; characters that are not hex digits are skipped,
// and fewer than 16 decoded bytes means there is no key.
void loadSm4Key(Sm4Key &key)
{
    registerSecurityResource();
    key.ok = false;
    QFile f(sm4KeySource());
    if (!f.open(QIODevice::ReadOnly))
        return;
    QByteArray text = f.readAll();
    f.close();
    // Digits pair high nibble first across skipped characters: "3a\n7F" yields 0x3a, 0x7f.
    // Decoding stops at the 16th byte, ignoring the rest, and the raw text is wiped afterwards
    // either way.
    int n = 0;
    int high = -1;
    for (char c : text) {
        int v = hexValue(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            key.bytes[n++] = static_cast<unsigned char>(high << 4 | v);
            high = -1;
            if (n == kBlock)
                break;
        }
    }
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
    key.ok = (n == kBlock);
}

// ECB over whole blocks; count is a multiple of 16.
bool sm4Ecb(const Sm4Key &key, bool enc, const unsigned char *in, int count, unsigned char *out)
{
    // An empty run succeeds without touching OpenSSL, which the block primitives rely on when no
    // whole block precedes the last one.
    if (count == 0)
        return true;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // Padding is off because the callers pad and unpad themselves; with it off, the update must
    // yield exactly count bytes and the final step none.
    bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.bytes, nullptr, enc ? 1 : 0) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int outl = 0;
    if (ok)
        ok = EVP_CipherUpdate(ctx, out, &outl, in, count) == 1 && outl == count;
    int finl = 0;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out + outl, &finl) == 1 && finl == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool readWhole(const QString &path, QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    content = f.readAll();
    // A read error after a successful open still fails the call, though content may hold a partial
    // read.
    bool ok = f.error() == QFileDevice::NoError;
    f.close();
    return ok;
}

bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that makes no progress counts as failure so the loop cannot spin forever.
        if (w == 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

void setSm4KeySource(const QString &path)
{
    QMutexLocker lock(&keySourceMutex);
    keySourcePath = path;
}

QString sm4KeySource()
{
    QMutexLocker lock(&keySourceMutex);
    return keySourcePath.isEmpty() ? QString::fromLatin1(kDefaultKeySource) : keySourcePath;
}

bool sm4KeyAvailable()
{
    Sm4Key key;
    loadSm4Key(key);
    return key.ok;
}

QByteArray sm3sum(const QByteArray &data)
{
    QByteArray digest(32, '\0');
    if (data.isEmpty())
        return digest;
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
                   reinterpret_cast<unsigned char *>(digest.data()), &len, EVP_sm3(), nullptr) != 1
        || len != 32)
        return QByteArray(32, '\0');
    return digest;
}

QByteArray sm3sumFile(const QString &path)
{
    QByteArray content;
    if (!readWhole(path, content))
        return QByteArray(32, '\0');
    return sm3sum(content);
}

int sm4EncryptBlocks(const unsigned char *in, int count, unsigned char *out)
{
    if (!in || count <= 0 || count > kMaxPlain || !out)
        return 0;
    Sm4Key key;
    loadSm4Key(key);
    if (!key.ok)
        return 0;
    // The tail is padded into a separate block: count 20 gives full 1, rest 4 and twelve bytes of
    // value 12, returning 32; count 32 gives rest 0 and a whole extra block of 16s, returning 48.
    const int full = count / kBlock;
    const int rest = count - full * kBlock;
    unsigned char last[kBlock];
    std::memcpy(last, in + full * kBlock, static_cast<size_t>(rest));
    std::memset(last + rest, kBlock - rest, static_cast<size_t>(kBlock - rest));
    bool ok = sm4Ecb(key, true, in, full * kBlock, out)
        && sm4Ecb(key, true, last, kBlock, out + full * kBlock);
    OPENSSL_cleanse(last, sizeof last);
    return ok ? full * kBlock + kBlock : 0;
}

int sm4DecryptBlocks(const unsigned char *in, int count, unsigned char *out)
{
    if (!in || count <= 0 || !out || count % kBlock != 0)
        return 0;
    Sm4Key key;
    loadSm4Key(key);
    if (!key.ok)
        return 0;
    // All but the last block go straight to out; the last is decrypted into scratch so its padding
    // can be checked. With count 16, head is 0 and only the scratch block is used.
    const int head = count - kBlock;
    unsigned char last[kBlock];
    if (!sm4Ecb(key, false, in, head, out) || !sm4Ecb(key, false, in + head, kBlock, last)) {
        OPENSSL_cleanse(last, sizeof last);
        return 0;
    }
    // A last byte of 12 requires bytes 4 to 15 all to equal 12; then 4 bytes are kept and head + 4
    // is returned. A block of all 16s keeps nothing, so one such block returns 0.
    const int v = last[kBlock - 1];
    bool valid = v >= 1 && v <= kBlock;
    for (int i = kBlock - v; valid && i < kBlock; ++i)
        valid = last[i] == v;
    // Invalid padding is kept: the last block comes back whole.
    const int keep = valid ? kBlock - v : kBlock;
    std::memcpy(out + head, last, static_cast<size_t>(keep));
    OPENSSL_cleanse(last, sizeof last);
    return head + keep;
}

int encrypt(const unsigned char *data, int count, QByteArray &out)
{
    if (!data || count <= 0 || count > kMaxPlain)
        return 0;
    // Sized for the padded cipher; out is assigned only after success, so a failure leaves the
    // caller's array alone.
    QByteArray buf((count / kBlock + 1) * kBlock, '\0');
    int n = sm4EncryptBlocks(data, count, reinterpret_cast<unsigned char *>(buf.data()));
    if (n <= 0)
        return 0;
    out = buf;
    return n;
}

int decrypt(const unsigned char *data, int count, QByteArray &out)
{
    if (!data || count <= 0 || count % kBlock != 0)
        return 0;
    QByteArray buf(count, '\0');
    int m = sm4DecryptBlocks(data, count, reinterpret_cast<unsigned char *>(buf.data()));
    if (m <= 0) {
        OPENSSL_cleanse(buf.data(), static_cast<size_t>(buf.size()));
        return 0;
    }
    // The plain bytes are copied out before the working buffer, which still holds them and the
    // padding, is wiped.
    out = buf.left(m);
    OPENSSL_cleanse(buf.data(), static_cast<size_t>(buf.size()));
    return m;
}

bool writeFileAtomic(const QString &path, const QByteArray &data)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    // Replace the target of a link, not the link itself.
    QString target = info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
    if (target.isEmpty())
        return false;
    QFileInfo targetInfo(target);
    if (targetInfo.isDir())
        return false;
    // stat follows links, so the mode and owner taken below come from the target; a new file gets
    // 0600.
    const QByteArray finalName = QFile::encodeName(target);
    const QByteArray dirName = QFile::encodeName(targetInfo.absolutePath());

    mode_t mode = 0600;
    struct stat st;
    const bool existed = ::stat(finalName.constData(), &st) == 0;
    if (existed)
        mode = st.st_mode & 07777;

    // The temporary file sits beside the target with a leading dot and a suffix mkostemp fills in,
    // so the rename stays within one file system and replaces the target in one step.
    QByteArray tmpl = dirName + "/." + QFile::encodeName(targetInfo.fileName()) + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The new file takes the old one's owner and group as well as its mode,
    // so that whoever could read it before still can. Best effort: only
    // root may give a file away.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        (void)::fchown(fd, st.st_uid, st.st_gid);
    bool ok = ::fchmod(fd, mode) == 0
        && writeAll(fd, data.constData(), static_cast<size_t>(data.size()))
        && ::fsync(fd) == 0;
    // A failed close can report a delayed write error, so it fails the whole write too.
    if (::close(fd) != 0)
        ok = false;
    if (ok)
        ok = ::rename(tmpl.constData(), finalName.constData()) == 0;
    // On any failure the temporary file is removed and the destination keeps its old content.
    if (!ok) {
        ::unlink(tmpl.constData());
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dirName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

int encryptFile(const QString &src, const QString &dst)
{
    if (!QFile::exists(src) || dst.isEmpty())
        return FILE_MISSING;
    QByteArray plain;
    if (!readWhole(src, plain))
        return FILE_UNREADABLE;
    // An empty source returns FILE_OK without writing, so dst keeps whatever it held.
    if (plain.isEmpty())
        return FILE_OK;
    QByteArray cipher;
    int n = encrypt(reinterpret_cast<const unsigned char *>(plain.constData()), plain.size(), cipher);
    // The plain text is wiped right after encryption, before the write that may fail.
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    if (n <= 0)
        return SM4_KEY_UNAVAILABLE;
    return writeFileAtomic(dst, cipher) ? FILE_OK : FILE_UNWRITABLE;
}

int decryptFile(const QString &src, const QString &dst)
{
    if (!QFile::exists(src) || dst.isEmpty())
        return FILE_MISSING;
    QByteArray cipher;
    if (!readWhole(src, cipher))
        return FILE_UNREADABLE;
    if (cipher.isEmpty())
        return FILE_OK;
    if (cipher.size() % kBlock != 0)
        return FILE_BAD_SIZE;
    // With the key checked first, a zero result from decrypt below can only mean input that was
    // all padding.
    if (!sm4KeyAvailable())
        return SM4_KEY_UNAVAILABLE;
    QByteArray plain;
    int m = decrypt(reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size(), plain);
    if (m <= 0)
        return FILE_OK; // nothing but padding: nothing to write
    bool ok = writeFileAtomic(dst, plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return ok ? FILE_OK : FILE_UNWRITABLE;
}

QByteArray fileCheckCode(const QString &path)
{
    if (!QFile::exists(path))
        return QByteArray();
    const QByteArray digest = sm3sumFile(path);
    // The 32-byte digest is two whole blocks, so encryption appends a third padding block, 48
    // bytes in all; only the first 32 become the 64 hex characters.
    unsigned char out[48];
    if (sm4EncryptBlocks(reinterpret_cast<const unsigned char *>(digest.constData()), 32, out) != 48)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(out), 32).toHex();
}

bool verifyFileCheckCode(const QString &dataPath, const QString &codePath)
{
    if (!QFile::exists(dataPath) || !QFile::exists(codePath))
        return false;
    // The expected code is computed from the data file now, so any change since the code was saved
    // makes the comparison fail.
    const QByteArray code = fileCheckCode(dataPath);
    if (code.isEmpty())
        return false;
    // One byte more than a code is enough to tell a longer file apart.
    QByteArray stored;
    QFile f(codePath);
    if (f.open(QIODevice::ReadOnly))
        stored = f.read(code.size() + 1);
    // A code file with anything after the 64 characters, such as a trailing newline, reads 65
    // bytes and fails here; one that cannot be opened reads nothing.
    if (stored.isEmpty() || stored.size() != code.size())
        return false;
    // CRYPTO_memcmp compares every byte, taking the same time wherever the first difference lies.
    return CRYPTO_memcmp(stored.constData(), code.constData(), static_cast<size_t>(code.size())) == 0;
}

} // namespace smcrypto
