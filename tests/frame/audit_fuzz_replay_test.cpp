// Runs every file of the audit parser fuzzer's corpus through the fuzz entry
// in the normal sanitizer build, so that an input that once crashed (or made
// the two readings disagree) stays fixed.
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(AuditFuzzCorpus, EveryInputRunsClean)
{
    const QDir dir(QStringLiteral(AUDIT_FUZZ_CORPUS));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << "no corpus in " << AUDIT_FUZZ_CORPUS;
    for (const QString &name : files) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray data = f.readAll();
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())), 0);
    }
}
