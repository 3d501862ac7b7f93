#include "share/cache.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <initializer_list>

#include "share/log.h"

namespace {

const char kCreateCommII[] =
    "CREATE TABLE IF NOT EXISTS comm_ii_cache (id INTEGER PRIMARY KEY, nid INTEGER, data BLOB, timestamp INTEGER);";
const char kCreateCommI[] =
    "CREATE TABLE IF NOT EXISTS comm_i_cache (id INTEGER PRIMARY KEY, topic TEXT, data BLOB, timestamp INTEGER);";
const char kInsertFrame[] = "INSERT INTO comm_ii_cache (nid, data, timestamp) VALUES (:nid, :data, :timestamp)";
const char kInsertMessage[] = "INSERT INTO comm_i_cache (topic, data, timestamp) values (:topic, :data, :timestamp)";
const char kInsertBean[] =
    "INSERT INTO comm_i_cache (id, topic, data, timestamp) values (:id, :topic, :data, :timestamp)";
const char kSelectBeans[] = "select id, topic, data, timestamp from comm_i_cache;";
// Pages of a take or a resend: rows after the last one read, in id order.
const char kSelectFramePage[] =
    "select id, data from comm_ii_cache where nid == :nid and id > :after order by id limit :limit;";
const char kSelectTopicPage[] =
    "select id, data from comm_i_cache where topic == :topic and id > :after order by id limit :limit;";
const char kSelectBeanPage[] =
    "select id, topic, data, timestamp from comm_i_cache where id > :after order by id limit :limit;";
// A taken frame put back: under its old id, or under a new one (id NULL).
const char kPutBackFrame[] =
    "INSERT OR IGNORE INTO comm_ii_cache (id, nid, data, timestamp) VALUES (:id, :nid, :data, :timestamp)";
const char kSelectFrame[] = "select nid, data from comm_ii_cache where id == :id;";
const char kDeleteFrame[] = "DELETE FROM comm_ii_cache where id == :id;";
const char kDeleteTopic[] = "DELETE FROM comm_i_cache where topic == :topic;";
const char kDeleteBean[] = "DELETE FROM comm_i_cache where id == :id;";
const char kDeleteOlder[] = "DELETE FROM %1 where timestamp < :timestamp;";

// Deletions of a take are committed in groups: a crash in between sends the
// rows of the open group again instead of losing them.
const int kDeleteGroup = 256;

std::atomic<quint64> g_nextConnection{1};
QMutex g_instanceMutex;
std::atomic<Cache *> g_instance{nullptr};

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// The failure line of a statement, attributed to the operation that ran it.
void logQueryError(const QSqlError &e, const QString &statement, int line, const char *func)
{
    if (e.isValid())
        std::printf("[D][%s, %d, %s] driver %s, database %s, exec(\"%s\") error %s\n",
                    ovaklog::sourcePath(__FILE__), line, func, e.driverText().toUtf8().constData(),
                    e.databaseText().toUtf8().constData(), statement.toUtf8().constData(),
                    e.text().toUtf8().constData());
    else
        std::printf("[D][%s, %d, %s] exec(\"%s\") error\n", ovaklog::sourcePath(__FILE__), line, func,
                    statement.toUtf8().constData());
    std::fflush(stdout);
}

// Prepares a statement; a failed preparation is logged and the caller goes
// on to bind and execute (which then fails and is logged as well).
void prepareLogged(QSqlQuery &q, const QString &statement, int line, const char *func)
{
    if (!q.prepare(statement))
        logQueryError(q.lastError(), statement, line, func);
}

// One named input value of a statement.
struct Bind
{
    const char *name;
    QVariant value;
};

// Binds the values to a prepared query and executes it; a failure is logged
// under the operation's name.
bool execBound(QSqlQuery &q, const QString &statement, std::initializer_list<Bind> values, int line,
               const char *func)
{
    for (const Bind &b : values)
        q.bindValue(QLatin1String(b.name), b.value);
    if (q.exec())
        return true;
    logQueryError(q.lastError(), statement, line, func);
    return false;
}

// The whole road of one statement: prepare, bind, execute.
bool runStatement(QSqlDatabase &db, const QString &statement, std::initializer_list<Bind> values, int line,
                  const char *func)
{
    QSqlQuery q(db);
    prepareLogged(q, statement, line, func);
    return execBound(q, statement, values, line, func);
}
#define RUN(statement, ...) runStatement(m_db, QLatin1String(statement), {__VA_ARGS__}, __LINE__, __func__)

// Commits the open transaction; a commit that fails is rolled back, so that
// no transaction is left open to swallow the statements that follow.
bool commitOrRollback(QSqlDatabase &db, int line, const char *func)
{
    if (db.commit())
        return true;
    logQueryError(db.lastError(), QStringLiteral("COMMIT"), line, func);
    db.rollback();
    return false;
}

// Runs work() in one transaction: committed when it returns true, rolled
// back (false) when it returns false or the commit fails.
template <typename Work>
bool inTransaction(QSqlDatabase &db, Work work, int line, const char *func)
{
    if (!db.transaction()) {
        logQueryError(db.lastError(), QStringLiteral("BEGIN"), line, func);
        return false;
    }
    if (!work()) {
        db.rollback();
        return false;
    }
    return commitOrRollback(db, line, func);
}

// Inserts every item with one prepared statement in one transaction: all of
// them, or none (false). bindItem binds the values of one item.
template <typename List, typename BindItem>
bool insertAll(QSqlDatabase &db, const QString &statement, const List &items, BindItem bindItem, int line,
               const char *func)
{
    if (items.isEmpty())
        return true;
    return inTransaction(
        db,
        [&] {
            QSqlQuery q(db);
            prepareLogged(q, statement, line, func);
            for (const auto &item : items) {
                bindItem(q, item);
                if (!q.exec()) {
                    logQueryError(q.lastError(), statement, line, func);
                    return false;
                }
            }
            return true;
        },
        line, func);
}

} // namespace

Cache::Cache(const QString &path, QObject *parent)
    : QObject(parent), m_name(QStringLiteral("ovak-%1").arg(g_nextConnection.fetch_add(1)))
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    m_db.setDatabaseName(path);
    // Another instance on the same file may hold the write lock for a moment.
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open()) {
        LOG_D("QSqlDatabase::open(%s) create error\n", path.toUtf8().constData());
        return;
    }
    {
        QSqlQuery q(m_db);
        // Write-ahead log with a full sync at each commit: a committed row
        // survives a crash, and a burst in one transaction costs one sync.
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
        q.exec(QStringLiteral("PRAGMA synchronous=FULL;"));
        q.exec(QLatin1String(kCreateCommII));
        q.exec(QLatin1String(kCreateCommI));
    }
}

Cache::~Cache()
{
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

Cache *Cache::getInstance()
{
    Cache *c = g_instance.load(std::memory_order_acquire);
    if (c)
        return c;
    QMutexLocker lock(&g_instanceMutex);
    c = g_instance.load(std::memory_order_relaxed);
    if (!c) {
        c = new Cache(QStringLiteral("/usr/local/ovak/cache.sqlite.db"));
        g_instance.store(c, std::memory_order_release);
    }
    return c;
}

bool Cache::isOpen() const { return m_db.isOpen(); }

bool Cache::store(qint32 nid, const QByteArray &data)
{
    return RUN(kInsertFrame, {":nid", nid}, {":data", data}, {":timestamp", nowSeconds()});
}

bool Cache::store(const QByteArray &data) { return store(qint32(0), data); }

bool Cache::store(const QString &topic, const QByteArray &data)
{
    return RUN(kInsertMessage, {":topic", topic}, {":data", data}, {":timestamp", nowSeconds()});
}

bool Cache::store(const Bean &bean)
{
    return RUN(kInsertBean, {":id", bean.id}, {":topic", bean.topic}, {":data", bean.data},
               {":timestamp", bean.timestamp});
}

bool Cache::store(qint32 nid, const QList<QByteArray> &frames)
{
    const qint64 now = nowSeconds();
    return insertAll(
        m_db, QLatin1String(kInsertFrame), frames,
        [nid, now](QSqlQuery &q, const QByteArray &data) {
            q.bindValue(QStringLiteral(":nid"), nid);
            q.bindValue(QStringLiteral(":data"), data);
            q.bindValue(QStringLiteral(":timestamp"), now);
        },
        __LINE__, __func__);
}

bool Cache::store(const QList<QPair<QString, QByteArray>> &messages)
{
    const qint64 now = nowSeconds();
    return insertAll(
        m_db, QLatin1String(kInsertMessage), messages,
        [now](QSqlQuery &q, const QPair<QString, QByteArray> &m) {
            q.bindValue(QStringLiteral(":topic"), m.first);
            q.bindValue(QStringLiteral(":data"), m.second);
            q.bindValue(QStringLiteral(":timestamp"), now);
        },
        __LINE__, __func__);
}

namespace {

// Prepares and executes a selection read front to back; false (logged under
// the caller's name) when it failed.
bool runSelection(QSqlQuery &q, const QString &statement, std::initializer_list<Bind> values, int line,
                  const char *func)
{
    q.setForwardOnly(true);
    prepareLogged(q, statement, line, func);
    return execBound(q, statement, values, line, func);
}

// Reads the (id, data) rows of a selection; false when the selection failed.
bool selectRows(QSqlDatabase &db, const QString &statement, std::initializer_list<Bind> values, FrameRows &rows,
                int line, const char *func)
{
    QSqlQuery q(db);
    if (!runSelection(q, statement, values, line, func))
        return false;
    while (q.next())
        rows.append({q.value(0).toLongLong(), q.value(1).toByteArray()});
    return true;
}

// Hands rows to the writer in order and deletes each written one with the
// given statement; deletions are committed in groups. A group whose commit
// fails is rolled back: its rows stay and are written again later.
int writeAndDelete(QSqlDatabase &db, const FrameRows &rows, const Cache::RowWriter &write,
                   const QString &deleteStatement, const char *func)
{
    int written = 0;
    bool inTransaction = false;
    QSqlQuery del(db);
    prepareLogged(del, deleteStatement, __LINE__, func);
    for (const FrameRow &row : rows) {
        if (!write || !write(row.id, row.data))
            break;
        ++written;
        if (!inTransaction)
            inTransaction = db.transaction();
        // A row whose deletion fails stays and is written again later.
        execBound(del, deleteStatement, {{":id", row.id}}, __LINE__, func);
        if (inTransaction && written % kDeleteGroup == 0) {
            commitOrRollback(db, __LINE__, func);
            inTransaction = false;
        }
    }
    if (inTransaction)
        commitOrRollback(db, __LINE__, func);
    return written;
}

} // namespace

namespace {

// The road of both takes: a page of rows after the last one read, handed to
// the writer and deleted once written; the next page only when the whole
// page was written and betweenPages() lets the take go on.
int takePaged(QSqlDatabase &db, const QString &selectPage, const Bind &key, const Cache::RowWriter &write,
              const Cache::BetweenPages &betweenPages, int pageRows, const QString &deleteStatement,
              const char *func)
{
    pageRows = qMax(pageRows, 1);
    int total = 0;
    qint64 after = -1;
    for (bool first = true;; first = false) {
        if (!first && betweenPages && !betweenPages())
            return total;
        FrameRows rows;
        if (!selectRows(db, selectPage, {key, {":after", after}, {":limit", pageRows}}, rows, __LINE__, func))
            return first ? -1 : total;
        if (rows.isEmpty())
            return total;
        const int written = writeAndDelete(db, rows, write, deleteStatement, func);
        total += written;
        if (written < rows.size() || rows.size() < pageRows)
            return total;
        after = rows.last().id;
    }
}

} // namespace

namespace {

// A writer of messages as a writer of rows.
Cache::RowWriter ignoringIds(const Cache::Writer &write)
{
    if (!write)
        return {};
    return [write](qint64, const QByteArray &data) { return write(data); };
}

} // namespace

int Cache::take(qint32 nid, const Writer &write, const BetweenPages &betweenPages, int pageRows)
{
    return takePaged(m_db, QLatin1String(kSelectFramePage), {":nid", nid}, ignoringIds(write), betweenPages,
                     pageRows, QLatin1String(kDeleteFrame), __func__);
}

int Cache::takeRows(qint32 nid, const RowWriter &write, const BetweenPages &betweenPages, int pageRows)
{
    return takePaged(m_db, QLatin1String(kSelectFramePage), {":nid", nid}, write, betweenPages, pageRows,
                     QLatin1String(kDeleteFrame), __func__);
}

bool Cache::putBack(qint32 nid, const FrameRows &frames)
{
    if (frames.isEmpty())
        return true;
    const qint64 now = nowSeconds();
    const QString insert = QLatin1String(kPutBackFrame);
    const QString select = QLatin1String(kSelectFrame);
    const char *const func = __func__;
    int moved = 0;  // frames that could not have their own row back
    const bool ok = inTransaction(
        m_db,
        [&] {
            QSqlQuery q(m_db);
            prepareLogged(q, insert, __LINE__, func);
            // id 0: a new row, after every row present.
            const auto put = [&](qint64 id, const QByteArray &data) {
                const QVariant rowId = id > 0 ? QVariant(id) : QVariant(QVariant::LongLong);
                return execBound(q, insert, {{":id", rowId}, {":nid", nid}, {":data", data}, {":timestamp", now}},
                                 __LINE__, func);
            };
            // The frames with a row first, each under its own, in order. Once
            // one finds its row given to another frame, it and every later
            // one go under new rows, so that they keep their order.
            bool own = true;
            for (const FrameRow &f : frames) {
                if (f.id <= 0)
                    continue;
                if (!own) {
                    ++moved;
                    if (!put(0, f.data))
                        return false;
                    continue;
                }
                if (!put(f.id, f.data))
                    return false;
                if (q.numRowsAffected() > 0)
                    continue;
                QSqlQuery held(m_db);
                if (!runSelection(held, select, {{":id", f.id}}, __LINE__, func))
                    return false;
                // Still there: its deletion did not last.
                if (held.next() && held.value(0).toInt() == nid && held.value(1).toByteArray() == f.data)
                    continue;
                held.finish();
                own = false;
                ++moved;
                if (!put(0, f.data))
                    return false;
            }
            // Then the frames that never had a row, in order.
            for (const FrameRow &f : frames) {
                if (f.id <= 0 && !put(0, f.data))
                    return false;
            }
            return true;
        },
        __LINE__, func);
    if (ok && moved > 0)
        LOG_D("%d frames put back under new ids: their rows had been given to other frames\n", moved);
    return ok;
}

int Cache::take(const QString &topic, const Writer &write, const BetweenPages &betweenPages, int pageRows)
{
    if (topic.isEmpty())
        return 0;
    return takePaged(m_db, QLatin1String(kSelectTopicPage), {":topic", topic}, ignoringIds(write), betweenPages,
                     pageRows, QLatin1String(kDeleteBean), __func__);
}

namespace {

QList<Bean> readBeans(QSqlQuery &q)
{
    QList<Bean> list;
    while (q.next()) {
        Bean b;
        b.id = q.value(0).toLongLong();
        b.topic = q.value(1).toString();
        b.data = q.value(2).toByteArray();
        b.timestamp = q.value(3).toLongLong();
        list.append(b);
    }
    return list;
}

} // namespace

QList<Bean> Cache::beans()
{
    QSqlQuery q(m_db);
    if (!runSelection(q, QLatin1String(kSelectBeans), {}, __LINE__, __func__))
        return {};
    return readBeans(q);
}

QList<Bean> Cache::beans(qint64 afterId, int limit)
{
    QSqlQuery q(m_db);
    if (!runSelection(q, QLatin1String(kSelectBeanPage), {{":after", afterId}, {":limit", qMax(limit, 1)}},
                      __LINE__, __func__))
        return {};
    return readBeans(q);
}

bool Cache::remove(qint64 id)
{
    return RUN(kDeleteFrame, {":id", id});
}

bool Cache::remove(const QString &topic)
{
    return RUN(kDeleteTopic, {":topic", topic});
}

bool Cache::remove(const Bean &bean)
{
    return RUN(kDeleteBean, {":id", bean.id});
}

bool Cache::check(const QString &table, qint64 seconds)
{
    const QString statement = QLatin1String(kDeleteOlder).arg(table);
    // Only the two tables of the store: any other name would put caller
    // text into the statement.
    if (table != QLatin1String("comm_i_cache") && table != QLatin1String("comm_ii_cache")) {
        logQueryError(QSqlError(), statement, __LINE__, __func__);
        return false;
    }
    return runStatement(m_db, statement, {{":timestamp", nowSeconds() - seconds}}, __LINE__, __func__);
}

bool Cache::check(qint64 seconds)
{
    const bool first = check(QStringLiteral("comm_i_cache"), seconds);
    const bool second = check(QStringLiteral("comm_ii_cache"), seconds);
    return first && second;
}
