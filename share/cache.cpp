#include "share/cache.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cstdio>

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
const char kSelectFrames[] = "select id, data from comm_ii_cache where nid == :nid;";
const char kSelectTopic[] = "select id, data from comm_i_cache where topic == :topic;";
const char kSelectBeans[] = "select id, topic, data, timestamp from comm_i_cache;";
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

#define QUERY_ERROR(query, statement) logQueryError((query).lastError(), (statement), __LINE__, __func__)

// Prepares a statement; a failed preparation is logged and the caller goes
// on to bind and execute (which then fails and is logged as well).
void prepareLogged(QSqlQuery &q, const QString &statement, int line, const char *func)
{
    if (!q.prepare(statement))
        logQueryError(q.lastError(), statement, line, func);
}
#define PREPARE(query, statement) prepareLogged((query), (statement), __LINE__, __func__)

struct Row
{
    qint64 id;
    QByteArray data;
};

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
    const QString statement = QLatin1String(kInsertFrame);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":nid"), nid);
    q.bindValue(QStringLiteral(":data"), data);
    q.bindValue(QStringLiteral(":timestamp"), nowSeconds());
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::store(const QByteArray &data) { return store(qint32(0), data); }

bool Cache::store(const QString &topic, const QByteArray &data)
{
    const QString statement = QLatin1String(kInsertMessage);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":topic"), topic);
    q.bindValue(QStringLiteral(":data"), data);
    q.bindValue(QStringLiteral(":timestamp"), nowSeconds());
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::store(const Bean &bean)
{
    const QString statement = QLatin1String(kInsertBean);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":id"), bean.id);
    q.bindValue(QStringLiteral(":topic"), bean.topic);
    q.bindValue(QStringLiteral(":data"), bean.data);
    q.bindValue(QStringLiteral(":timestamp"), bean.timestamp);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::store(qint32 nid, const QList<QByteArray> &frames)
{
    if (frames.isEmpty())
        return true;
    if (!m_db.transaction()) {
        logQueryError(m_db.lastError(), QStringLiteral("BEGIN"), __LINE__, __func__);
        return false;
    }
    const QString statement = QLatin1String(kInsertFrame);
    const qint64 now = nowSeconds();
    bool ok = true;
    {
        QSqlQuery q(m_db);
        PREPARE(q, statement);
        for (const QByteArray &data : frames) {
            q.bindValue(QStringLiteral(":nid"), nid);
            q.bindValue(QStringLiteral(":data"), data);
            q.bindValue(QStringLiteral(":timestamp"), now);
            if (!q.exec()) {
                QUERY_ERROR(q, statement);
                ok = false;
                break;
            }
        }
    }
    if (ok && m_db.commit())
        return true;
    if (ok)
        logQueryError(m_db.lastError(), QStringLiteral("COMMIT"), __LINE__, __func__);
    m_db.rollback();
    return false;
}

bool Cache::store(const QList<QPair<QString, QByteArray>> &messages)
{
    if (messages.isEmpty())
        return true;
    if (!m_db.transaction()) {
        logQueryError(m_db.lastError(), QStringLiteral("BEGIN"), __LINE__, __func__);
        return false;
    }
    const QString statement = QLatin1String(kInsertMessage);
    const qint64 now = nowSeconds();
    bool ok = true;
    {
        QSqlQuery q(m_db);
        PREPARE(q, statement);
        for (const auto &m : messages) {
            q.bindValue(QStringLiteral(":topic"), m.first);
            q.bindValue(QStringLiteral(":data"), m.second);
            q.bindValue(QStringLiteral(":timestamp"), now);
            if (!q.exec()) {
                QUERY_ERROR(q, statement);
                ok = false;
                break;
            }
        }
    }
    if (ok && m_db.commit())
        return true;
    if (ok)
        logQueryError(m_db.lastError(), QStringLiteral("COMMIT"), __LINE__, __func__);
    m_db.rollback();
    return false;
}

namespace {

// Reads (id, data) rows of a selection with one bound value; false when the
// selection failed (logged under the caller's name).
bool selectRows(QSqlDatabase &db, const QString &statement, const QString &name, const QVariant &value,
                QList<Row> &rows, int line, const char *func)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    prepareLogged(q, statement, line, func);
    q.bindValue(name, value);
    if (!q.exec()) {
        logQueryError(q.lastError(), statement, line, func);
        return false;
    }
    while (q.next())
        rows.append({q.value(0).toLongLong(), q.value(1).toByteArray()});
    return true;
}

// Hands rows to the writer in order and deletes each written one with the
// given statement; deletions are committed in groups.
int writeAndDelete(QSqlDatabase &db, const QList<Row> &rows, const Cache::Writer &write,
                   const QString &deleteStatement, const char *func)
{
    int written = 0;
    bool inTransaction = false;
    QSqlQuery del(db);
    prepareLogged(del, deleteStatement, __LINE__, func);
    for (const Row &row : rows) {
        if (!write || !write(row.data))
            break;
        ++written;
        if (!inTransaction)
            inTransaction = db.transaction();
        del.bindValue(QStringLiteral(":id"), row.id);
        // A row whose deletion fails stays and is written again later.
        if (!del.exec())
            logQueryError(del.lastError(), deleteStatement, __LINE__, func);
        if (inTransaction && written % kDeleteGroup == 0) {
            if (!db.commit())
                logQueryError(db.lastError(), QStringLiteral("COMMIT"), __LINE__, func);
            inTransaction = false;
        }
    }
    if (inTransaction && !db.commit()) {
        logQueryError(db.lastError(), QStringLiteral("COMMIT"), __LINE__, func);
        db.rollback();
    }
    return written;
}

} // namespace

int Cache::take(qint32 nid, const Writer &write)
{
    QList<Row> rows;
    if (!selectRows(m_db, QLatin1String(kSelectFrames), QStringLiteral(":nid"), nid, rows, __LINE__, __func__))
        return -1;
    return writeAndDelete(m_db, rows, write, QLatin1String(kDeleteFrame), __func__);
}

int Cache::take(const QString &topic, const Writer &write)
{
    if (topic.isEmpty())
        return 0;
    QList<Row> rows;
    if (!selectRows(m_db, QLatin1String(kSelectTopic), QStringLiteral(":topic"), topic, rows, __LINE__, __func__))
        return -1;
    return writeAndDelete(m_db, rows, write, QLatin1String(kDeleteBean), __func__);
}

QList<Bean> Cache::beans()
{
    QList<Bean> list;
    const QString statement = QLatin1String(kSelectBeans);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    PREPARE(q, statement);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return list;
    }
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

bool Cache::remove(qint64 id)
{
    const QString statement = QLatin1String(kDeleteFrame);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::remove(const QString &topic)
{
    const QString statement = QLatin1String(kDeleteTopic);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":topic"), topic);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::remove(const Bean &bean)
{
    const QString statement = QLatin1String(kDeleteBean);
    QSqlQuery q(m_db);
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":id"), bean.id);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::check(const QString &table, qint64 seconds)
{
    const QString statement = QLatin1String(kDeleteOlder).arg(table);
    QSqlQuery q(m_db);
    // Only the two tables of the store: any other name would put caller
    // text into the statement.
    if (table != QLatin1String("comm_i_cache") && table != QLatin1String("comm_ii_cache")) {
        QUERY_ERROR(q, statement);
        return false;
    }
    PREPARE(q, statement);
    q.bindValue(QStringLiteral(":timestamp"), nowSeconds() - seconds);
    if (!q.exec()) {
        QUERY_ERROR(q, statement);
        return false;
    }
    return true;
}

bool Cache::check(qint64 seconds)
{
    const bool first = check(QStringLiteral("comm_i_cache"), seconds);
    const bool second = check(QStringLiteral("comm_ii_cache"), seconds);
    return first && second;
}
