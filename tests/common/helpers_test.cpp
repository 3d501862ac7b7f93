// Bounded copies, byte order, inodes, splitting and the other small helpers.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "daemon/endianconv.h"
#include "share/common.h"
#include "share/userlog.h"
#include "testutil.h"

TEST(SafeMemmove, ErrorCodesAndEffects)
{
    // One buffer: target and source are offsets into it, so overlaps are real.
    struct Case
    {
        const char *name;
        int dest;  // offset, -1 for null
        size_t destSize;
        int src;   // offset, -1 for null
        size_t count;
        // The code is 0 on success, for zero length, and for identical addresses even when too
        // long. It is 22 for a null pointer or overlapping ranges. It is 34 when count exceeds
        // destSize, which is checked before overlap and then zeroes all destSize target bytes.
        // Adjacent ranges do not overlap and are copied.
        int code;
        const char *after;  // buffer afterwards, 16 bytes
    } cases[] = {
        {"copy", 0, 4, 8, 4, 0, "89ab456789abcdef"},
        {"null target", -1, 4, 8, 4, 22, "0123456789abcdef"},
        {"null source", 0, 4, -1, 4, 22, "0123456789abcdef"},
        {"same address, too long", 4, 2, 4, 8, 0, "0123456789abcdef"},
        {"too long zeroes whole target", 0, 4, 8, 5, 34, "\0\0\0\0" "456789abcdef"},
        {"too long and overlapping", 2, 4, 3, 6, 34, "01\0\0\0\0" "6789abcdef"},
        {"overlap that fits", 0, 8, 2, 4, 22, "0123456789abcdef"},
        {"overlap backwards", 4, 8, 2, 4, 22, "0123456789abcdef"},
        {"length zero", 0, 4, 8, 0, 0, "0123456789abcdef"},
        {"adjacent ranges", 0, 4, 4, 4, 0, "4567456789abcdef"},
    };
    for (const Case &c : cases) {
        // A fresh copy per case, so each "after" string is measured against the same start.
        char buf[16];
        std::memcpy(buf, "0123456789abcdef", 16);
        // Negative offsets stand for null pointers.
        void *dest = c.dest < 0 ? nullptr : buf + c.dest;
        const void *src = c.src < 0 ? nullptr : buf + c.src;
        EXPECT_EQ(safeMemmove(dest, c.destSize, src, c.count), c.code) << c.name;
        EXPECT_EQ(QByteArray(buf, 16), QByteArray(c.after, 16)) << c.name;
    }
}

TEST(SafeMemmove, RangeThatWrapsTheAddressSpace)
{
    char target[4] = {'a', 'b', 'c', 'd'};
    // Two bytes below the highest address, so four bytes from it run past the end of the address
    // space. The call gives 22 and leaves the target unchanged.
    const char *source = reinterpret_cast<const char *>(~uintptr_t(0) - 1);
    EXPECT_EQ(safeMemmove(target, 4, source, 4), 22);
    EXPECT_EQ(QByteArray(target, 4), "abcd");
}

TEST(Datacpy, FixedFields)
{
    struct Case
    {
        const char *name;
        int fieldSize;
        QByteArray value;
        int count;
        int code;
        // Only count bytes are written, with no padding: "root" leaves the other 28 '#' bytes. A
        // count above fieldSize, or a negative one, gives 34 and a zeroed field. A negative field
        // size or a null pointer gives 22 and touches nothing.
        QByteArray field;  // of 32 bytes, pre-filled with '#'
    } cases[] = {
        {"fits", 32, "root", 4, 0, QByteArray("root") + QByteArray(28, '#')},
        {"exact", 32, QByteArray(32, 'x'), 32, 0, QByteArray(32, 'x')},
        {"40-byte name into 32-byte field", 32, QByteArray(40, 'n'), 40, 34, QByteArray(32, '\0')},
        {"negative count zero-fills", 32, "abc", -1, 34, QByteArray(32, '\0')},
        {"negative field size touches nothing", -1, "abc", 3, 22, QByteArray(32, '#')},
        {"count zero", 32, "abc", 0, 0, QByteArray(32, '#')},
    };
    for (const Case &c : cases) {
        char field[32];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(datacpy(field, c.fieldSize, c.value.constData(), c.count), c.code) << c.name;
        EXPECT_EQ(QByteArray(field, 32), c.field) << c.name;
    }
    char field[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(datacpy(field, 4, nullptr, 2), 22);
    EXPECT_EQ(datacpy(nullptr, 4, "ab", 2), 22);
}

TEST(EndianConvTest, MemoryOrderWithoutSwap)
{
    EndianConv conv;
    // The host is little-endian, which the expected values below assume.
    EXPECT_FALSE(conv.isBigEndian());
    struct Case
    {
        QByteArray bytes;
        quint32 v32;
        quint16 v16;
    } cases[] = {
        {QByteArray::fromHex("12345678"), 0x78563412u, 0x3412},
        {QByteArray::fromHex("1234567899"), 0x78563412u, 0x3412},
        {QByteArray::fromHex("12"), 0x12u, 0x12},
        {QByteArray(), 0u, 0},
        {QByteArray::fromHex("ff00"), 0xffu, 0xff},
        {QByteArray::fromHex("000000ff"), 0xff000000u, 0},
    };
    for (const Case &c : cases) {
        // Seeded with other bits, so a partial write would show.
        quint32 v32 = 0xdeadbeef;
        quint16 v16 = 0xbeef;
        // Both calls report the full width even for short or empty input. Missing bytes read as 0
        // and extra bytes are ignored: 12 34 56 78 99 gives 0x78563412, and 00 00 00 ff gives
        // 0xff000000 but 16-bit 0.
        EXPECT_EQ(conv.QByteArrayToUint32(&v32, c.bytes), 4);
        EXPECT_EQ(conv.QByteArrayToUint16(&v16, c.bytes), 2);
        EXPECT_EQ(v32, c.v32) << c.bytes.toHex().constData();
        EXPECT_EQ(v16, c.v16) << c.bytes.toHex().constData();
    }
}

TEST(GetInode, FilesLinksAndMissingPaths)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("target");
    const QString link = dir.filePath("link");
    const QString dangling = dir.filePath("dangling");
    const QString named = dir.filePath(QString::fromUtf8("名字 with space"));
    ASSERT_TRUE(testutil::writeFile(file, "x"));
    ASSERT_TRUE(testutil::writeFile(named, "y"));
    ASSERT_TRUE(QFile::link(file, link));
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dangling));

    // st ends up describing "named", and the cases table reads it for that path.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    const quint64 ino = st.st_ino;
    ASSERT_NE(ino, 0u);
    ASSERT_EQ(::stat(QFile::encodeName(named).constData(), &st), 0);

    struct Case
    {
        QString path;
        quint64 inode;
    } cases[] = {
        {file, ino}, {link, ino}, {named, quint64(st.st_ino)}, {dangling, 0},
        {dir.filePath("missing"), 0}, {QString(), 0},
    };
    // A link resolves to its target's inode; dangling, missing and empty paths give 0.
    for (const Case &c : cases)
        EXPECT_EQ(get_inode(c.path), c.inode) << c.path.toStdString();
    // Cleared first, so ENOENT can only come from get_inode.
    errno = 0;
    get_inode(dir.filePath("missing"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(QStringSplit, Pieces)
{
    struct Case
    {
        QString text, sep;
        QStringList pieces;
    } cases[] = {
        {"one,two,three", ",", {"one", "two", "three"}},
        {"one,,three", ",", {"one", "three"}},
        {",lead,trail,", ",", {"lead", "trail"}},
        {"no separator", ",", {"no separator"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"aXbxc", "x", {"aXb", "c"}},
        {"text", "", {"text"}},
        {"", "", {}},
    };
    // Empty pieces are dropped, and the separator may span several characters. It matches
    // case-sensitively ("aXbxc" splits only at "x"), and an empty separator returns the text
    // whole.
    for (const Case &c : cases)
        EXPECT_EQ(qstringSplit(c.text, c.sep), c.pieces) << c.text.toStdString();
}

TEST(FormatTime, LocalDateTimeAndSecondsAgree)
{
    // With no time spec this is local time, so the expected strings hold in any time zone.
    const QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9));
    EXPECT_EQ(formatTime(local), "2024-03-05 07:08:09");
    EXPECT_EQ(formatTime(time_t(local.toSecsSinceEpoch())), "2024-03-05 07:08:09");
    const QDateTime late(QDate(1999, 12, 31), QTime(23, 59, 59));
    EXPECT_EQ(formatTime(time_t(late.toSecsSinceEpoch())), "1999-12-31 23:59:59");
    // Only the low 32 bits count.
    const time_t wide = time_t(local.toSecsSinceEpoch()) + (time_t(1) << 32);
    // Adding 2^32 seconds leaves the output unchanged.
    EXPECT_EQ(formatTime(wide), "2024-03-05 07:08:09");
}

TEST(UidToName, KnownAndUnknownAccounts)
{
    EXPECT_EQ(uid_to_name(0), "root");
    // An unknown uid comes back as its decimal number.
    EXPECT_EQ(uid_to_name(3999999), "3999999");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&good] {
            for (int k = 0; k < 200; ++k)
                if (uid_to_name(0) == "root" && uid_to_name(3999998) == "3999998")
                    ++good;
        });
    for (auto &t : threads)
        t.join();
    // 8 threads × 200 rounds = 1600, so every round of the concurrent lookups must give both
    // answers.
    EXPECT_EQ(good.load(), 1600);
}

TEST(HostAddressByName, LocalNames)
{
    EXPECT_TRUE(getHostAddressByName(QString()).isEmpty());
    const QStringList local = getHostAddressByName("localhost");
    ASSERT_FALSE(local.isEmpty());
    EXPECT_EQ(local.first(), "127.0.0.1");
    // A numeric address comes back unchanged, and a name under ".invalid" yields nothing.
    EXPECT_EQ(getHostAddressByName("127.0.0.9"), QStringList{"127.0.0.9"});
    EXPECT_TRUE(getHostAddressByName("no-such-host.invalid").isEmpty());

    // Within a time limit: the same answers, and the caller learns that it
    // was no time-out.
    bool timedOut = true;
    // timedOut is preset to true, so reading false shows the call wrote it.
    EXPECT_EQ(getHostAddressByName("localhost", 5000, &timedOut).value(0), "127.0.0.1");
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(getHostAddressByName("127.0.0.9", 5000, &timedOut), QStringList{"127.0.0.9"});
    EXPECT_TRUE(getHostAddressByName(QString(), 5000, &timedOut).isEmpty());
    // Even an empty name resets the flag.
    EXPECT_FALSE(timedOut);
}

TEST(SessionId, ReadsTheFileAndRejectsTheUnsetValue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString saved = sessionIdPath();
    EXPECT_EQ(saved, "/proc/self/sessionid");
    const QString path = dir.filePath("sessionid");
    setSessionIdPath(path);
    struct Case
    {
        QByteArray content;
        int id;
    } cases[] = {{"42", 42}, {" 7\n", 7}, {"4294967295", 0}, {"abc", 0}, {"", 0}, {"2147483647", 2147483647}};
    // Surrounding blanks are ignored. 4294967295, text and empty content all give 0, while
    // 2147483647 is kept.
    for (const Case &c : cases) {
        ASSERT_TRUE(testutil::writeFile(path, c.content));
        EXPECT_EQ(getSessionId(), c.id) << c.content.constData();
    }
    // A missing file gives 0, and the real path is restored before the last read.
    setSessionIdPath(dir.filePath("missing"));
    EXPECT_EQ(getSessionId(), 0);
    setSessionIdPath(saved);
    // The real file: a number, or 0 where no log-in session is set.
    EXPECT_GE(getSessionId(), 0);
}

TEST(UserLog, ComponentNames)
{
    // Before any initUserLog, and for a name it does not know, the default label is returned.
    // "ovak-daemon-x" and "ovak" share one label, and "ovak-cli" has another.
    EXPECT_STREQ(userLogComponent(), "未知组件");
    initUserLog("other-tool");
    EXPECT_STREQ(userLogComponent(), "未知组件");
    initUserLog("ovak-daemon-x");
    EXPECT_STREQ(userLogComponent(), "监测软件");
    initUserLog("ovak");
    EXPECT_STREQ(userLogComponent(), "监测软件");
    initUserLog("ovak-cli");
    EXPECT_STREQ(userLogComponent(), "配置工具");
    // The user id is the process's real uid.
    EXPECT_EQ(userLogUserId(), quint32(::getuid()));
}
