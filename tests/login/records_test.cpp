// The name rule of the session records: a name goes into its N-byte field
// only when its UTF-8 bytes number at most N - 1, otherwise the field stays
// zero. The rule is the same for every record type that carries a name.
#include "daemon/station/userloginrecords.h"
#include "layout.h"

#include <functional>

using namespace loginrecord;

namespace {

struct NameCase {
    const char *record;
    int size;
    int offset;
    int width;
    std::function<QByteArray(const QString &)> build;
};

std::vector<NameCase> nameCases()
{
    const LinkAddr link{0x0A000001, 50000, 0x0A000002};
    return {
        {"type 0", 315, 59, 256, [=](const QString &n) { return sshConnection(link, 1, 2, n); }},
        {"type 1", 281, 20, 256, [=](const QString &n) { return sshLogin(link, 1, n); }},
        {"type 9", 55, 23, 32, [=](const QString &n) { return x11Login(link, 1, 2, n); }},
        {"type 12", 45, 13, 32, [=](const QString &n) { return localLogin(7, 1, n); }},
        {"type 15", 53, 21, 32, [=](const QString &n) { return localLogout(7, 1, 2, n); }},
        {"type 22", 275, 19, 256, [=](const QString &n) { return sshFailure(7, 8, 1, n); }},
        {"type 25", 51, 19, 32, [=](const QString &n) { return x11Failure(7, 8, 1, n); }},
        {"type 24", 45, 13, 32, [=](const QString &n) { return localFailure(7, 1, n); }},
    };
}

} // namespace

TEST(LoginRecordNames, FitOrZeroInEveryRecordType)
{
    for (const NameCase &c : nameCases()) {
        SCOPED_TRACE(c.record);
        const QByteArray fits(c.width - 1, 'a');
        const QByteArray tooLong(c.width, 'a');
        // Two-byte characters: counted in bytes, not characters.
        const QString wideFits = QString(c.width / 2 - 1, QChar(0xE9));      // width - 2 bytes
        const QString wideTooLong = QString(c.width / 2, QChar(0xE9));       // width bytes

        QByteArray r = c.build(QString::fromUtf8(fits));
        ASSERT_EQ(r.size(), c.size);
        EXPECT_EQ(r.mid(c.offset, c.width), fits + QByteArray(1, '\0'));

        r = c.build(QString::fromUtf8(tooLong));
        ASSERT_EQ(r.size(), c.size) << "the record is still made";
        EXPECT_EQ(r.mid(c.offset, c.width), QByteArray(c.width, '\0'));

        r = c.build(wideFits);
        EXPECT_EQ(r.mid(c.offset, c.width), wideFits.toUtf8() + QByteArray(2, '\0'));

        r = c.build(wideTooLong);
        EXPECT_EQ(r.mid(c.offset, c.width), QByteArray(c.width, '\0'));

        r = c.build(QString());
        EXPECT_EQ(r.mid(c.offset, c.width), QByteArray(c.width, '\0'));
        // The name never spills over the field: the byte after it is not 'a'.
        r = c.build(QString::fromUtf8(tooLong));
        if (c.offset + c.width < c.size) {
            EXPECT_EQ(r[c.offset + c.width], '\0');
        }
    }
}

TEST(LoginRecordNames, PutNameReportsFit)
{
    char field[4];
    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(putName(field, "abc"));
    EXPECT_EQ(QByteArray(field, 4), QByteArray("abc\0", 4));
    EXPECT_FALSE(putName(field, "abcd"));
    EXPECT_EQ(QByteArray(field, 4), QByteArray(4, '\0'));
}
