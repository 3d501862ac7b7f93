#pragma once
// SM3 digests, SM4-ECB with PKCS#7 padding, file encryption and check codes.
//
// Every operation reads the SM4 key from the embedded resource
// ":/security/sm4.key" (64 hex characters and a newline; the first 32 give
// the 16-byte key). When the key cannot be loaded nothing is encrypted or
// decrypted: the buffer operations return 0 and leave their output alone,
// the file operations return SM4_KEY_UNAVAILABLE and write nothing, and
// fileCheckCode returns an empty array. sm4KeyAvailable() tells the cases
// apart where 0 is also a valid answer.
//
// Files are written atomically: a temporary file in the destination's
// folder, every write checked, fsync, rename, fsync of the folder. A failed
// or interrupted write leaves the destination as it was.
#include <QByteArray>
#include <QString>

namespace smcrypto {

// Result codes of encryptFile / decryptFile.
enum FileCode {
    FILE_OK = 0,              // written (or nothing to write: empty input)
    FILE_MISSING = -1,        // no source file, or empty destination path
    FILE_UNREADABLE = -2,     // source cannot be opened or read
    FILE_UNWRITABLE = -3,     // destination cannot be written (nothing replaced)
    FILE_BAD_SIZE = -4,       // decryptFile: source size not a multiple of 16
    SM4_KEY_UNAVAILABLE = -5, // the SM4 key could not be loaded
};

// 32-byte SM3 digest; 32 zero bytes for empty input.
QByteArray sm3sum(const QByteArray &data);
// Digest of a file's whole content; 32 zero bytes when it cannot be read.
QByteArray sm3sumFile(const QString &path);

// Cipher length (count/16+1)*16 written into out; 0 for null/empty input, a
// count whose cipher length would not fit an int, or when the key is
// unavailable (out then unchanged).
int encrypt(const unsigned char *data, int count, QByteArray &out);
// Plain length written into out (padding removed when valid); 0 when the
// input is refused (null, empty, not a multiple of 16), the plain text is
// empty or the key is unavailable; out is then unchanged.
int decrypt(const unsigned char *data, int count, QByteArray &out);

int encryptFile(const QString &src, const QString &dst);
int decryptFile(const QString &src, const QString &dst);

// 64 lowercase hex characters: SM4 of the file's SM3 digest (two blocks).
// Empty when no file exists at the path or the key is unavailable.
QByteArray fileCheckCode(const QString &path);
// True when codePath holds exactly the current check code of dataPath.
bool verifyFileCheckCode(const QString &dataPath, const QString &codePath);

// Whether the SM4 key can be loaded right now.
bool sm4KeyAvailable();

// Block primitives. Output must hold (count/16+1)*16 bytes for encryption,
// count bytes for decryption. Return the bytes written, 0 when refused.
int sm4EncryptBlocks(const unsigned char *in, int count, unsigned char *out);
int sm4DecryptBlocks(const unsigned char *in, int count, unsigned char *out);

// Writes data to path atomically (see above). Keeps the mode, owner and
// group of an existing file (0600 for a new one) and follows a symbolic link
// to its target.
bool writeFileAtomic(const QString &path, const QByteArray &data);

// Where the key is read from; the embedded resource unless a test points it
// elsewhere. An empty path restores the default.
void setSm4KeySource(const QString &path);
QString sm4KeySource();

} // namespace smcrypto
