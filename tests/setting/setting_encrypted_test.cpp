// Encrypted configuration file and check-code file, cross-checked with the
// openssl command line.
#include "share/setting.h"
#include "share/smcrypto.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Drives Setting against an SM4-ECB encrypted configuration and checks each result with the
// openssl command line, so the library's cipher and digest are compared with a separate
// implementation. The Encrypted fixture writes a key file and points smcrypto at it in SetUp, then
// clears that source in TearDown. writeEncrypted makes the cipher text with openssl, so no test
// relies on the library's own encryption to prepare its input. Tests load with reload(true), then
// read, set, sync and reload, and decrypt the file again with openssl to see what was really
// written. The check-code tests compare saveCheckCode with SM4 of the SM3 digest, computed the
// same way by openssl.
const QByteArray kKeyHex = "00112233445566778899aabbccddeeff";
// A second key for making cipher text that must not decrypt under the fixture's key.
const QByteArray kOtherKeyHex = "ffeeddccbbaa99887766554433221100";

// The critical file list holds a literal backslash-n, which the first test expects to read back as
// a real line break.
const QByteArray kIni = "[General]\nmode=1\nlocal_addr=10.0.0.8\n"
                        "[mode_ii]\ncomm_comm0_ip=127.0.0.1\ncomm_comm0_port=8800\n"
                        "[config_ii]\nsecevent_critical_file_list=/etc/passwd\\n/etc/shadow\n";

// Runs openssl with an argument list, feeding input; empty on failure.
QByteArray openssl(const QStringList &args, const QByteArray &input = QByteArray())
{
    // Any failure returns an empty array: no start within 10 s, no finish within 20 s, a crash or
    // a nonzero exit. Callers therefore treat empty output as failure, and SetUp probes "version"
    // this way.
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000))
        return QByteArray();
    p.write(input);
    // Closing stdin gives openssl end of file; enc and dgst read until then and would otherwise
    // run into the 20 s timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

QByteArray opensslDecrypt(const QString &file, const QByteArray &keyHex = kKeyHex)
{
    // -K gives the raw key in hex. ECB takes no IV, and the default padding is stripped, so the
    // output is the plain text the library should have encrypted.
    return openssl({"enc", "-d", "-sm4-ecb", "-K", QString::fromLatin1(keyHex), "-in", file});
}

QByteArray opensslEncrypt(const QByteArray &plain, const QByteArray &keyHex)
{
    // With the default padding the output is always a whole number of 16-byte blocks, with one
    // extra block when the input is already aligned.
    return openssl({"enc", "-sm4-ecb", "-K", QString::fromLatin1(keyHex)}, plain);
}

// SM4 of the file's SM3 digest, the two blocks in lowercase hex.
QByteArray opensslCheckCode(const QString &file)
{
    // SM3 gives 32 raw bytes; any other size means openssl failed or printed text instead.
    const QByteArray digest = openssl({"dgst", "-sm3", "-binary", file});
    if (digest.size() != 32)
        return QByteArray();
    // -nopad because the 32-byte digest is exactly two SM4 blocks; padding would add a third.
    // toHex then yields 64 lowercase hex digits, which is the form CheckCodeFile asserts.
    return openssl({"enc", "-sm4-ecb", "-nopad", "-K", QString::fromLatin1(kKeyHex)}, digest).toHex();
}

class Encrypted : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Both paths lie in the temporary directory, which is removed together with the fixture.
    QString cfg() const { return dir.filePath("OvakCfg.ini"); }
    QString bin() const { return dir.filePath("OvakCfg.bin"); }

    void SetUp() override
    {
        // Tests that cannot cross-check are skipped rather than failed.
        if (openssl({"version"}).isEmpty())
            GTEST_SKIP() << "openssl command line not available";
        setKey(kKeyHex);
    }
    // Resetting the source keeps any later test from inheriting this fixture's key file.
    void TearDown() override { smcrypto::setSm4KeySource(QString()); }

    void setKey(const QByteArray &hex)
    {
        // The name carries the first four hex digits, so each key gets its own file.
        const QString keyFile = dir.filePath("sm4-" + QString::fromLatin1(hex.left(4)) + ".key");
        // The file holds the 32 key digits followed by 32 extra characters and a newline. Since
        // openssl encrypts with the first 32 digits only, the tests expect the library to use just
        // that leading part. A fatal assertion here leaves only this helper, not the test.
        ASSERT_TRUE(testutil::writeFile(keyFile, hex + QByteArray(32, 'a') + "\n"));
        smcrypto::setSm4KeySource(keyFile);
    }
    void writeEncrypted(const QByteArray &plain, const QByteArray &keyHex = kKeyHex)
    {
        // Encrypting with openssl rather than smcrypto means a fault in the library cannot cancel
        // itself out between write and read.
        const QByteArray cipher = opensslEncrypt(plain, keyHex);
        ASSERT_FALSE(cipher.isEmpty());
        ASSERT_TRUE(testutil::writeFile(cfg(), cipher));
    }
};

} // namespace

// A full round trip. The test loads and reads typed values, checks where the decrypted plain copy
// lives, expects reads and syncs not to rewrite the cipher text, and expects a change to
// re-encrypt the whole file so a second object can read it.
TEST_F(Encrypted, ReadChangeSyncAndReloadElsewhere)
{
    writeEncrypted(kIni);
    const QByteArray before = testutil::readFile(cfg());
    QString copy;
    {
        Setting s(cfg());
        ASSERT_TRUE(s.reload(true));
        EXPECT_TRUE(s.isEncrypted());
        EXPECT_EQ(s.getMode(), NetType_II);
        EXPECT_EQ(s.getComm0Port(), 8800);
        EXPECT_EQ(s.get_II_CriticalFileList(), QStringLiteral("/etc/passwd\n/etc/shadow"));
        // The plain copy must be a separate file in the system temporary directory, not next to
        // the configuration, and unreadable by group and others.
        copy = s.plainCopyPath();
        EXPECT_NE(QFileInfo(copy).absoluteFilePath(), QFileInfo(cfg()).absoluteFilePath());
        EXPECT_TRUE(QFile::exists(copy));
        EXPECT_EQ(QFileInfo(copy).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
        // Reads, syncs and reloads leave the encrypted file as it was.
        EXPECT_TRUE(s.getWhich(MODE).isValid());
        EXPECT_TRUE(s.sync());
        EXPECT_TRUE(s.reload(true));
        // Byte-for-byte equal, so a sync with no change must not re-encrypt; ECB with the same key
        // would give the same bytes, but a rewrite is still not wanted.
        EXPECT_EQ(testutil::readFile(cfg()), before);

        ASSERT_TRUE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, QVariant::fromValue(quint64(256))));
        const QByteArray after = testutil::readFile(cfg());
        EXPECT_NE(after, before);
        // Clear text such as "mode" must not appear, and the length must stay block-aligned.
        EXPECT_FALSE(after.contains("mode"));
        EXPECT_EQ(after.size() % 16, 0);
        const QByteArray plain = opensslDecrypt(cfg());
        EXPECT_TRUE(plain.contains("secevent_cd_check_period=256")) << plain.constData();
        EXPECT_TRUE(plain.contains("comm_comm0_port=8800")) << plain.constData();
    }
    // Destroying the Setting is expected to delete its plain copy.
    EXPECT_FALSE(QFile::exists(copy)); // the plain copy goes with the object

    // A new object proves the change reached the encrypted file itself, not just the first
    // object's cache.
    Setting t(cfg());
    ASSERT_TRUE(t.reload(true));
    EXPECT_EQ(t.get_II_CDCheckPeriod(), 256u);
    EXPECT_EQ(t.getLocalAddr(), QStringLiteral("10.0.0.8"));
}

// Only local_addr is checked; the test asserts the load succeeds despite bytes that are not valid
// UTF-8.
TEST_F(Encrypted, FileInALegacyEncodingStillDecrypts)
{
    // GBK bytes are not UTF-8; the file is still a good configuration.
    writeEncrypted(QByteArray("[General]\nmode=1\ntime_zone=\xc4\xe3\xba\xc3\nlocal_addr=10.0.0.9\n"));
    Setting s(cfg());
    ASSERT_TRUE(s.reload(true));
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("10.0.0.9"));
}

TEST_F(Encrypted, ReadsNeverUndoAnOperatorsEdit)
{
    writeEncrypted(kIni);
    Setting s(cfg());
    ASSERT_TRUE(s.reload(true));
    EXPECT_EQ(s.getComm0Port(), 8800);

    // The operator's version differs in one value and is written over the file after the object
    // has loaded.
    QByteArray edited = kIni;
    edited.replace("comm_comm0_port=8800", "comm_comm0_port=9911");
    writeEncrypted(edited);
    const QByteArray operatorFile = testutil::readFile(cfg());
    EXPECT_TRUE(s.getWhich(MODE).isValid());
    EXPECT_TRUE(s.sync());
    // Neither getWhich nor sync may write the object's older decrypted content over the operator's
    // file.
    EXPECT_EQ(testutil::readFile(cfg()), operatorFile);
    ASSERT_TRUE(s.reload(true));
    EXPECT_EQ(s.getComm0Port(), 9911);
}

// Each input must fail to load and fall back to defaults. Writes must be refused, and the file
// bytes must survive both the calls and the destructor.
TEST_F(Encrypted, FileThatDoesNotDecryptIsNeverWrittenBack)
{
    struct Case {
        const char *what;
        QByteArray content;
    };
    // 32 bytes is two whole blocks, so the cipher length alone cannot reject it; decryption or
    // padding has to.
    const QByteArray plain32 = "[General]\nmode=1\nlocal_addr=1.2\n"; // plain text, 32 bytes
    ASSERT_EQ(plain32.size(), 32);
    const Case cases[] = {
        {"other key", opensslEncrypt(kIni, kOtherKeyHex)},
        {"plain text of a multiple of 16 bytes", plain32},
        {"plain text", kIni + "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.content.isEmpty());
        ASSERT_TRUE(testutil::writeFile(cfg(), c.content));
        {
            Setting s(cfg());
            EXPECT_FALSE(s.reload(true));
            // NetType_I is the mode a Setting reports when nothing has loaded.
            EXPECT_EQ(s.getMode(), NetType_I);
            EXPECT_FALSE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, 5));
            EXPECT_FALSE(s.sync());
            EXPECT_EQ(testutil::readFile(cfg()), c.content);
        }
        EXPECT_EQ(testutil::readFile(cfg()), c.content);
    }
}

TEST_F(Encrypted, WithoutTheKeyNothingIsDecryptedOrEncrypted)
{
    writeEncrypted(kIni);
    const QByteArray before = testutil::readFile(cfg());
    // The key source now names a file that does not exist, so no key is available.
    smcrypto::setSm4KeySource(dir.filePath("no-such.key"));
    {
        Setting s(cfg());
        EXPECT_FALSE(s.reload(true));
        EXPECT_EQ(s.getComm0Port(), 0);
        EXPECT_FALSE(s.setValue(MODE, 0));
        EXPECT_TRUE(s.checkCode().isEmpty());
    }
    EXPECT_EQ(testutil::readFile(cfg()), before);
}

// A missing encrypted file is not an error. The load succeeds with no values and creates nothing,
// and the first change creates the file already encrypted.
TEST_F(Encrypted, MissingFileStartsEmptyAndAChangeCreatesIt)
{
    Setting s(cfg());
    EXPECT_TRUE(s.reload(true));
    EXPECT_EQ(s.getComm0Port(), 0);
    EXPECT_FALSE(QFile::exists(cfg()));
    ASSERT_TRUE(s.setValue(MODE_II_COMM_COMM0_PORT, 8801));
    EXPECT_TRUE(opensslDecrypt(cfg()).contains("comm_comm0_port=8801"));
}

// The first reload fixes the mode. A later reload(false) keeps encryption, and a later
// reload(true) on a plain file fails and leaves the file plain.
TEST_F(Encrypted, ModeOfTheFirstReloadStaysInForce)
{
    writeEncrypted(kIni);
    {
        Setting s(cfg());
        ASSERT_TRUE(s.reload(true));
        EXPECT_TRUE(s.reload(false)); // the plain reload a controller makes
        EXPECT_TRUE(s.isEncrypted());
        ASSERT_TRUE(s.setValue(MODE, 0));
        EXPECT_TRUE(opensslDecrypt(cfg()).contains("mode=0"));
    }
    // Plain first: an encrypted reload must not encrypt the plain file.
    ASSERT_TRUE(testutil::writeFile(cfg(), kIni));
    Setting p(cfg());
    ASSERT_TRUE(p.reload(false));
    // Refused so that the plain file is never turned into cipher text.
    EXPECT_FALSE(p.reload(true));
    EXPECT_FALSE(p.isEncrypted());
    ASSERT_TRUE(p.setValue(MODE, 0));
    EXPECT_TRUE(testutil::readFile(cfg()).contains("mode=0"));
    // Other keys of the plain file survive the write.
    EXPECT_TRUE(testutil::readFile(cfg()).contains("local_addr=10.0.0.8"));
}

// Imported values must reach the encrypted file before the object and its plain copy are
// destroyed.
TEST_F(Encrypted, ImportedValuesAreNotLostWithThePlainCopy)
{
    writeEncrypted(kIni);
    const QString in = dir.filePath("in.ini");
    ASSERT_TRUE(testutil::writeFile(in, "[mode_ii]\ncomm_comm1_port=8802\n"));
    {
        Setting s(cfg());
        ASSERT_TRUE(s.reload(true));
        ASSERT_TRUE(s.importFrom(in));
    }
    Setting t(cfg());
    ASSERT_TRUE(t.reload(true));
    EXPECT_EQ(t.getComm1Port(), 8802);
}

// The code must be 64 lowercase hex digits and match openssl's. It goes stale after a change, is
// compared byte for byte, and saving fails without touching anything when the configuration or
// code file cannot be used.
TEST_F(Encrypted, CheckCodeFile)
{
    ASSERT_TRUE(testutil::writeFile(cfg(), kIni));
    Setting s(cfg());
    s.setCheckCodeFile(bin());
    // The return value is ignored; only the loaded file matters here.
    s.reload(false);
    EXPECT_FALSE(s.verifyCheckCode()); // no code file yet
    ASSERT_TRUE(s.saveCheckCode());
    const QByteArray code = testutil::readFile(bin());
    ASSERT_EQ(code.size(), 64);
    EXPECT_EQ(code, code.toLower());
    // A round trip through fromHex leaves the text unchanged only if every character is a hex
    // digit.
    EXPECT_EQ(QByteArray::fromHex(code).toHex(), code);
    EXPECT_EQ(code, opensslCheckCode(cfg()));
    EXPECT_EQ(s.checkCode(), code);
    EXPECT_TRUE(s.verifyCheckCode());

    // A changed value makes it stale until saved again.
    ASSERT_TRUE(s.setValue(MODE, 0));
    EXPECT_FALSE(s.verifyCheckCode());
    ASSERT_TRUE(s.saveCheckCode());
    EXPECT_TRUE(s.verifyCheckCode());
    EXPECT_EQ(testutil::readFile(bin()), opensslCheckCode(cfg()));

    // A trailing newline or upper case does not verify.
    const QByteArray good = testutil::readFile(bin());
    ASSERT_TRUE(testutil::writeFile(bin(), good + "\n"));
    EXPECT_FALSE(s.verifyCheckCode());
    ASSERT_TRUE(testutil::writeFile(bin(), good.toUpper()));
    EXPECT_FALSE(s.verifyCheckCode());

    // Configuration missing: false, the code file untouched.
    ASSERT_TRUE(testutil::writeFile(bin(), good));
    // The configuration now points at a missing file, so there is nothing to digest.
    s.setFilename(dir.filePath("gone.ini"));
    EXPECT_FALSE(s.saveCheckCode());
    EXPECT_EQ(testutil::readFile(bin()), good);

    // Code file that cannot be written.
    ASSERT_TRUE(testutil::writeFile(dir.filePath("plain-file"), "x"));
    Setting u(cfg());
    // The parent is a regular file, so the code file can never be created.
    u.setCheckCodeFile(dir.filePath("plain-file/OvakCfg.bin"));
    EXPECT_FALSE(u.saveCheckCode());

    // The path constructor has no code file.
    Setting t(cfg());
    EXPECT_FALSE(t.saveCheckCode());
    EXPECT_FALSE(t.verifyCheckCode());
}

// In encrypted mode the digest is taken over the cipher bytes on disk, as opensslCheckCode does,
// not over the plain text.
TEST_F(Encrypted, CheckCodeCoversTheCipherTextInEncryptedMode)
{
    writeEncrypted(kIni);
    Setting s(cfg());
    s.setCheckCodeFile(bin());
    ASSERT_TRUE(s.reload(true));
    ASSERT_TRUE(s.setValue(MODE, 0));
    ASSERT_TRUE(s.saveCheckCode());
    EXPECT_EQ(testutil::readFile(bin()), opensslCheckCode(cfg()));
    EXPECT_TRUE(s.verifyCheckCode());
}

TEST(EncryptedDefaultKey, EmbeddedKeyIsAvailable)
{
    // With no source set, a key is still expected to be available.
    smcrypto::setSm4KeySource(QString());
    EXPECT_TRUE(smcrypto::sm4KeyAvailable());
}
