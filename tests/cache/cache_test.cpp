// The resend store on real SQLite files.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariant>

#include <atomic>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "share/cache.h"
#include "testutil.h"

namespace {

// Runs statements on a file through a connection of its own.
class Inspector
{
public:
    explicit Inspector(const QString &path)
        : m_name(QStringLiteral("inspector-%1").arg(++counter()))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~Inspector() { QSqlDatabase::removeDatabase(m_name); }

    QList<QVariantList> rows(const QString &sql)
    {
        QList<QVariantList> out;
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        if (!q.exec(sql))
            return out;
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i);
            out << row;
        }
        return out;
    }
    bool exec(const QString &sql) { return QSqlQuery(QSqlDatabase::database(m_name, false)).exec(sql); }
    int count(const QString &table) { return rows("select count(*) from " + table).value(0).value(0).toInt(); }

private:
    static int &counter()
    {
        static int n = 0;
        return n;
    }
    QString m_name;
};

// Captures what the code under test prints to standard output.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(1);
        ::dup2(::fileno(m_file), 1);
    }
    QByteArray finish()
    {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        QByteArray out;
        std::rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            out.append(buf, int(n));
        std::fclose(m_file);
        return out;
    }

private:
    FILE *m_file;
    int m_saved;
};

// Frames holding the decimal numbers from..to-1.
QList<QByteArray> numbered(int from, int to)
{
    QList<QByteArray> frames;
    for (int i = from; i < to; ++i)
        frames << QByteArray::number(i);
    return frames;
}

QList<QByteArray> takeAll(Cache &c, qint32 nid)
{
    QList<QByteArray> out;
    c.take(nid, [&out](const QByteArray &d) {
        out << d;
        return true;
    });
    return out;
}

class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name = "cache.db") { return dir.filePath(name); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(CacheTest, SchemaIsExactlyTheTwoTables)
{
    {
        Cache c(path());
        ASSERT_TRUE(c.isOpen());
    }
    Inspector db(path());
    const auto rows = db.rows("select type, name, sql from sqlite_master order by name");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][0].toString(), "table");
    EXPECT_EQ(rows[0][1].toString(), "comm_i_cache");
    EXPECT_EQ(rows[0][2].toString(),
              "CREATE TABLE comm_i_cache (id INTEGER PRIMARY KEY, topic TEXT, data BLOB, timestamp INTEGER)");
    EXPECT_EQ(rows[1][1].toString(), "comm_ii_cache");
    EXPECT_EQ(rows[1][2].toString(),
              "CREATE TABLE comm_ii_cache (id INTEGER PRIMARY KEY, nid INTEGER, data BLOB, timestamp INTEGER)");
    EXPECT_EQ(db.rows("PRAGMA journal_mode").value(0).value(0).toString(), "wal");
}

TEST_F(CacheTest, FramesKeepTheirOrderAndChannel)
{
    Cache c(path());
    const QByteArray binary("\x00\x55\xff\xaa\x00", 5);
    EXPECT_TRUE(c.store(3, QByteArray("first")));
    EXPECT_TRUE(c.store(4, QByteArray("other")));
    EXPECT_TRUE(c.store(3, binary));
    EXPECT_TRUE(c.store(QByteArray("zero")));
    EXPECT_EQ(takeAll(c, 3), (QList<QByteArray>{"first", binary}));
    EXPECT_TRUE(takeAll(c, 3).isEmpty());
    EXPECT_EQ(takeAll(c, 0), QList<QByteArray>{"zero"});

    Inspector db(path());
    const auto rest = db.rows("select nid, data from comm_ii_cache");
    ASSERT_EQ(rest.size(), 1);
    EXPECT_EQ(rest[0][0].toInt(), 4);
    EXPECT_EQ(rest[0][1].toByteArray(), "other");
}

TEST_F(CacheTest, RowsStayWhenTheWriterFails)
{
    Cache c(path());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(c.store(1, QByteArray::number(i)));

    QList<QByteArray> written;
    EXPECT_EQ(c.take(1,
                     [&](const QByteArray &d) {
                         if (written.size() == 2)
                             return false;
                         written << d;
                         return true;
                     }),
              2);
    EXPECT_EQ(written, (QList<QByteArray>{"0", "1"}));
    EXPECT_EQ(c.take(1, [](const QByteArray &) { return false; }), 0);
    EXPECT_EQ(takeAll(c, 1), (QList<QByteArray>{"2", "3", "4"}));
    EXPECT_EQ(c.take(1, nullptr), 0);
}

TEST_F(CacheTest, FailedCommitDuringATakeLeavesNoTransactionOpen)
{
    const QString file = path();
    {
        Cache c(file);
        ASSERT_TRUE(c.store(1, numbered(0, 600)));
        // A deferred reference to the first frame makes the commit of the
        // first group of deletions fail (and leaves that transaction open).
        QSqlQuery q(QSqlDatabase::database(c.connectionName(), false));
        ASSERT_TRUE(q.exec("PRAGMA foreign_keys=ON"));
        ASSERT_TRUE(q.exec("CREATE TABLE pin (frame INTEGER REFERENCES comm_ii_cache(id) "
                           "DEFERRABLE INITIALLY DEFERRED)"));
        ASSERT_TRUE(q.exec("INSERT INTO pin VALUES (1)"));
        q.finish();

        StdoutCapture cap;
        EXPECT_EQ(takeAll(c, 1).size(), 600);
        const QByteArray log = cap.finish();
        EXPECT_TRUE(log.contains(", take] ")) << log.constData();
        // Stored after the take: must be committed by itself.
        EXPECT_TRUE(c.store(2, QByteArray("after")));
    }
    Cache c(file);
    EXPECT_EQ(takeAll(c, 2), QList<QByteArray>{"after"});
    // The group whose commit failed stays for a later resend; the rest is gone.
    const QList<QByteArray> left = takeAll(c, 1);
    ASSERT_FALSE(left.isEmpty());
    EXPECT_EQ(left.first(), "0");
    EXPECT_LT(left.size(), 600);
}

TEST_F(CacheTest, BurstIsStoredInOrderAndAllOrNothing)
{
    Cache c(path());
    QList<QByteArray> frames;
    for (int i = 0; i < 1000; ++i)
        frames << QByteArray(200, char(i));
    EXPECT_TRUE(c.store(7, frames));
    EXPECT_TRUE(c.store(7, QList<QByteArray>()));
    EXPECT_EQ(takeAll(c, 7), frames);

    // A row the database refuses in the middle of a burst: nothing of the
    // burst is stored and the caller learns it.
    Inspector db(path());
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON comm_ii_cache WHEN NEW.data = X'626164' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    StdoutCapture cap;
    EXPECT_FALSE(c.store(7, QList<QByteArray>{"a", "bad", "c"}));
    EXPECT_FALSE(c.store(7, QByteArray("bad")));
    const QByteArray log = cap.finish();
    EXPECT_EQ(db.count("comm_ii_cache"), 0);
    EXPECT_TRUE(log.contains("[D][../share/cache, ")) << log.constData();
    EXPECT_TRUE(log.contains(", store] driver ")) << log.constData();
    EXPECT_TRUE(log.contains("exec(\"INSERT INTO comm_ii_cache (nid, data, timestamp) VALUES (:nid, :data, "
                             ":timestamp)\") error refused"))
        << log.constData();
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse"));

    QList<QPair<QString, QByteArray>> messages{{"t1", "m1"}, {"t2", "m2"}, {"t1", "m3"}};
    EXPECT_TRUE(c.store(messages));
    const QList<Bean> beans = c.beans();
    ASSERT_EQ(beans.size(), 3);
    EXPECT_EQ(beans[2].topic, "t1");
    EXPECT_EQ(beans[2].data, "m3");
}

TEST_F(CacheTest, TopicMessagesAndBeans)
{
    Cache c(path());
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_TRUE(c.store(QString("alarm"), QByteArray("a1\0x", 4)));
    EXPECT_TRUE(c.store(QString("status"), QByteArray("s1")));
    EXPECT_TRUE(c.store(QString("alarm"), QByteArray("a2")));
    EXPECT_TRUE(c.store(QString(""), QByteArray("no topic")));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QList<Bean> beans = c.beans();
    ASSERT_EQ(beans.size(), 4);
    EXPECT_LT(beans[0].id, beans[1].id);
    EXPECT_EQ(beans[0].topic, "alarm");
    EXPECT_EQ(beans[0].data, QByteArray("a1\0x", 4));
    EXPECT_GE(beans[0].timestamp, before);
    EXPECT_LE(beans[0].timestamp, after);

    // An empty topic takes nothing; the other topics stay.
    EXPECT_EQ(c.take(QString(), [](const QByteArray &) { return true; }), 0);
    QList<QByteArray> alarms;
    EXPECT_EQ(c.take(QString("alarm"),
                     [&](const QByteArray &d) {
                         alarms << d;
                         return true;
                     }),
              2);
    EXPECT_EQ(alarms, (QList<QByteArray>{QByteArray("a1\0x", 4), "a2"}));
    beans = c.beans();
    ASSERT_EQ(beans.size(), 2);
    EXPECT_EQ(beans[0].topic, "status");
    EXPECT_EQ(beans[1].topic, "");

    EXPECT_TRUE(c.remove(beans[0]));
    EXPECT_TRUE(c.remove(QString("")));
    EXPECT_TRUE(c.beans().isEmpty());

    // A topic take whose writer fails keeps that payload and the later ones.
    c.store(QString("t"), QByteArray("1"));
    c.store(QString("t"), QByteArray("2"));
    EXPECT_EQ(c.take(QString("t"), [](const QByteArray &d) { return d == "1"; }), 1);
    ASSERT_EQ(c.beans().size(), 1);
    EXPECT_EQ(c.beans()[0].data, "2");
}

TEST_F(CacheTest, BeanWithItsOwnIdAndDuplicateIds)
{
    Cache c(path());
    Bean b;
    b.id = 42;
    b.topic = "t";
    b.data = "payload";
    b.timestamp = 1000;
    EXPECT_TRUE(c.store(b));
    StdoutCapture cap;
    b.data = "changed";
    EXPECT_FALSE(c.store(b));
    const QByteArray log = cap.finish();
    EXPECT_TRUE(log.startsWith("[D][../share/cache, ")) << log.constData();
    EXPECT_TRUE(log.contains(", store] driver ")) << log.constData();
    EXPECT_TRUE(log.contains("exec(\"INSERT INTO comm_i_cache (id, topic, data, timestamp) values (:id, :topic, "
                             ":data, :timestamp)\") error "))
        << log.constData();
    const QList<Bean> beans = c.beans();
    ASSERT_EQ(beans.size(), 1);
    EXPECT_EQ(beans[0].id, 42);
    EXPECT_EQ(beans[0].data, "payload");
    EXPECT_EQ(beans[0].timestamp, 1000);
}

TEST_F(CacheTest, CheckDeletesOnlyOlderRows)
{
    Cache c(path());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    c.store(Bean{1, "t", "old", now - 100});
    c.store(Bean{2, "t", "recent", now - 10});
    c.store(5, QByteArray("frame"));
    EXPECT_TRUE(c.check("comm_i_cache", 50));
    ASSERT_EQ(c.beans().size(), 1);
    EXPECT_EQ(c.beans()[0].data, "recent");

    StdoutCapture cap;
    EXPECT_FALSE(c.check("comm_i_cache; DROP TABLE comm_ii_cache", 0));
    const QByteArray log = cap.finish();
    EXPECT_TRUE(log.contains(", check] ")) << log.constData();
    EXPECT_EQ(takeAll(c, 5), QList<QByteArray>{"frame"});

    c.store(5, QByteArray("frame"));
    c.store(QString("t"), QByteArray("fresh"));
    EXPECT_TRUE(c.check(0));  // rows of the current second stay
    EXPECT_EQ(c.beans().size(), 1);
    EXPECT_TRUE(c.check(-1000));
    EXPECT_TRUE(c.beans().isEmpty());
    EXPECT_TRUE(takeAll(c, 5).isEmpty());
}

TEST_F(CacheTest, FileInAMissingDirectory)
{
    const QString bad = dir.filePath("missing/dir/cache.db");
    StdoutCapture cap;
    Cache c(bad);
    const QByteArray openLog = cap.finish();
    EXPECT_FALSE(c.isOpen());
    EXPECT_TRUE(openLog.contains(", Cache] QSqlDatabase::open(" + bad.toUtf8() + ") create error\n"))
        << openLog.constData();
    StdoutCapture cap2;
    EXPECT_FALSE(c.store(1, QByteArray("x")));
    EXPECT_FALSE(c.store(QString("t"), QByteArray("x")));
    EXPECT_EQ(c.take(1, [](const QByteArray &) { return true; }), -1);
    EXPECT_TRUE(c.beans().isEmpty());
    EXPECT_FALSE(c.remove(qint64(1)));
    const QByteArray log = cap2.finish();
    EXPECT_TRUE(log.contains(", store] ")) << log.constData();
    EXPECT_TRUE(log.contains(", take] ")) << log.constData();
    EXPECT_TRUE(log.contains(", beans] ")) << log.constData();
    EXPECT_TRUE(log.contains(", remove] ")) << log.constData();
}

TEST_F(CacheTest, SecondInstanceReopensTheFile)
{
    {
        Cache first(path());
        first.store(2, QByteArray("kept"));
        first.store(QString("topic"), QByteArray("message"));
    }
    Cache second(path());
    Cache third(path());  // two live instances on one file, each its own connection
    EXPECT_NE(second.connectionName(), third.connectionName());
    EXPECT_TRUE(second.connectionName().startsWith("ovak-"));
    EXPECT_EQ(takeAll(second, 2), QList<QByteArray>{"kept"});
    ASSERT_EQ(third.beans().size(), 1);
    EXPECT_EQ(third.beans()[0].data, "message");
    EXPECT_TRUE(takeAll(third, 2).isEmpty());
}

TEST_F(CacheTest, InstancesOnSeveralThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> stored{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &stored] {
            Cache own(path(QString("own-%1.db").arg(t)));
            Cache shared(path("shared.db"));
            for (int i = 0; i < 50; ++i) {
                stored += own.store(t, QByteArray::number(i)) ? 1 : 0;
                stored += shared.store(t, QByteArray::number(i)) ? 1 : 0;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(stored.load(), 400);
    Cache check(path("shared.db"));
    for (int t = 0; t < 4; ++t) {
        const QList<QByteArray> frames = takeAll(check, t);
        ASSERT_EQ(frames.size(), 50);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(frames[i], QByteArray::number(i));
    }
}

TEST_F(CacheTest, NothingIsLostWhenTheProcessDiesMidway)
{
    const QString file = path();
    {
        Cache c(file);
        ASSERT_TRUE(c.store(1, numbered(0, 1000)));
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child stores a burst, then dies while writing frames out.
        Cache c(file);
        if (!c.store(1, numbered(1000, 1100)))
            ::_exit(3);
        int n = 0;
        c.take(1, [&n](const QByteArray &) {
            if (++n == 300)
                ::_exit(7);
            return true;
        });
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);

    Cache c(file);
    const QList<QByteArray> left = takeAll(c, 1);
    // Frames 0..298 were written; the ones from 299 on were not and must all
    // be there, followed by the whole burst. Written frames whose deletion
    // was not committed may come again (never fewer).
    ASSERT_GE(left.size(), 1100 - 299);
    const int first = left.first().toInt();
    EXPECT_LE(first, 299);
    for (int i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i].toInt(), first + i);
    EXPECT_EQ(left.last().toInt(), 1099);
}

// A resend after a long outage reads the store a page at a time: the caller
// gets control between pages, can end the take there, and what it did not
// reach stays in order. Both row kinds, frames and topic payloads.
TEST_F(CacheTest, TakeReadsPagesAndStopsBetweenThem)
{
    Cache c(path());
    ASSERT_TRUE(c.store(1, numbered(0, 10)));
    ASSERT_TRUE(c.store(2, numbered(100, 103)));  // another channel, passed over
    QList<QPair<QString, QByteArray>> messages;
    for (const QByteArray &d : numbered(0, 10))
        messages.append(qMakePair(QStringLiteral("t"), d));
    ASSERT_TRUE(c.store(messages));

    struct Case
    {
        const char *name;
        int pageRows;
        int stopAfterPages;  // betweenPages answers false at this call (0: never)
        int expectTaken;
        int expectCalls;
    };
    const Case cases[] = {
        {"whole store in pages of 3", 3, 0, 10, 3},
        {"ended after the first page", 4, 1, 4, 1},
        {"one page holds everything", 100, 0, 10, 0},
        {"pages that divide evenly", 5, 0, 10, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int kind = 0; kind < 2; ++kind) {
            QList<QByteArray> out;
            int calls = 0;
            const auto writer = [&out](const QByteArray &d) {
                out << d;
                return true;
            };
            const auto between = [&calls, &k] { return ++calls != k.stopAfterPages; };
            const int taken = kind == 0 ? c.take(1, writer, between, k.pageRows)
                                        : c.take(QStringLiteral("t"), writer, between, k.pageRows);
            EXPECT_EQ(taken, k.expectTaken);
            EXPECT_EQ(calls, k.expectCalls);
            EXPECT_EQ(out, numbered(0, k.expectTaken));
            // Put back what was taken, so that every case starts from the same store.
            QList<QByteArray> rest;
            if (kind == 0) {
                rest = takeAll(c, 1);
                ASSERT_TRUE(c.store(1, out + rest));
            } else {
                c.take(QStringLiteral("t"), [&rest](const QByteArray &d) {
                    rest << d;
                    return true;
                });
                QList<QPair<QString, QByteArray>> back;
                for (const QByteArray &d : out + rest)
                    back.append(qMakePair(QStringLiteral("t"), d));
                ASSERT_TRUE(c.store(back));
            }
            EXPECT_EQ(out + rest, numbered(0, 10));
        }
    }
    EXPECT_EQ(takeAll(c, 2), numbered(100, 103));
}

TEST_F(CacheTest, BeanPagesFollowTheIdOrder)
{
    Cache c(path());
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(c.store(QStringLiteral("t%1").arg(i % 2), QByteArray::number(i)));
    QList<QByteArray> seen;
    qint64 after = -1;
    int pages = 0;
    for (;;) {
        const QList<Bean> page = c.beans(after, 3);
        if (page.isEmpty())
            break;
        ++pages;
        EXPECT_LE(page.size(), 3);
        for (const Bean &b : page) {
            EXPECT_GT(b.id, after);
            after = b.id;
            seen << b.data;
        }
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, numbered(0, 7));
    EXPECT_EQ(c.beans().size(), 7);  // reading pages deletes nothing
}

// Frames taken for a connection that ended before the device acknowledged
// them go back under their rows: ahead of the rows not yet taken, and ahead
// of the frames that never had a row (put back under new rows after every
// row). A row id given to another frame meanwhile is never overwritten; a
// row that is still there (its deletion did not last) is not doubled.
TEST_F(CacheTest, TakenFramesGoBackUnderTheirRows)
{
    Cache c(path());
    ASSERT_TRUE(c.store(1, numbered(0, 10)));
    QList<qint64> ids;
    EXPECT_EQ(c.takeRows(1, [&ids](qint64 id, const QByteArray &) {
        ids << id;
        return ids.size() <= 6;
    }), 6);
    ASSERT_EQ(ids.size(), 7);
    EXPECT_EQ(ids.mid(0, 6), (QList<qint64>{1, 2, 3, 4, 5, 6}));

    // 3, 4 and 5 were not acknowledged; "a" was written between them and
    // never stored; "b" was not written at all.
    EXPECT_TRUE(c.putBack(1, {{4, "3"}, {0, "a"}, {5, "4"}, {6, "5"}, {0, "b"}}));
    Inspector db(path());
    EXPECT_EQ(db.rows("select id from comm_ii_cache where nid = 1 and data in (x'33', x'61', x'62') order by id"),
              (QList<QVariantList>{{4}, {11}, {12}}));
    EXPECT_EQ(takeAll(c, 1), QList<QByteArray>({"3", "4", "5", "6", "7", "8", "9", "a", "b"}));

    // The ids were given out again after the take emptied the store.
    ASSERT_TRUE(c.store(1, numbered(0, 3)));     // rows 1, 2, 3
    EXPECT_EQ(c.takeRows(1, [](qint64, const QByteArray &) { return true; }), 3);
    ASSERT_TRUE(c.store(1, QByteArray("newer")));  // row 1 again
    ASSERT_TRUE(c.store(1, QByteArray("2")));      // row 2 again, the same bytes as the frame taken from it
    StdoutCapture cap;
    EXPECT_TRUE(c.putBack(1, {{1, "0"}, {0, "x"}, {2, "1"}, {3, "2"}}));
    const QByteArray log = cap.finish();
    EXPECT_TRUE(log.contains(", putBack] 3 frames put back under new ids")) << log.constData();
    // Nothing overwritten, nothing lost, the order of the frames put back
    // kept; the frame that never had a row last.
    EXPECT_EQ(db.rows("select id, data from comm_ii_cache where nid = 1 order by id"),
              (QList<QVariantList>{{1, QByteArray("newer")}, {2, QByteArray("2")}, {3, QByteArray("0")},
                                   {4, QByteArray("1")}, {5, QByteArray("2")}, {6, QByteArray("x")}}));

    // A frame whose row is still there, on the same channel with the same
    // bytes, is not stored twice.
    EXPECT_TRUE(c.putBack(1, {{5, "2"}}));
    EXPECT_EQ(db.count("comm_ii_cache"), 6);

    // All or none.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON comm_ii_cache WHEN NEW.data = X'626164' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    StdoutCapture quiet;
    EXPECT_FALSE(c.putBack(1, {{7, "x"}, {0, "bad"}}));
    quiet.finish();
    EXPECT_EQ(db.count("comm_ii_cache"), 6);
}
