#pragma once
// Local SQLite store of messages that a channel failed to deliver.
//
// One table per channel kind: comm_ii_cache keeps the frames of the
// monitoring-device link by channel number, comm_i_cache the payloads of the
// platform link by topic. Rows leave the store only after the caller has
// written them (take with a writer, remove after a successful resend), so a
// failed write or a crash never loses a row; at worst a row is sent twice.
//
// An instance owns its own database connection and must be used on the
// thread that created it. Several instances (on the same or on different
// files) may live at once.
#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QVector>
#include <functional>

// One row of comm_i_cache.
struct Bean
{
    qint64 id = 0;
    QString topic;
    QByteArray data;
    qint64 timestamp = 0;  // seconds since the epoch at storing
};
Q_DECLARE_METATYPE(Bean)

// One frame of comm_ii_cache with the row it was taken from (0: a frame
// that was never stored).
struct FrameRow
{
    qint64 id = 0;
    QByteArray data;
};
using FrameRows = QVector<FrameRow>;

class Cache : public QObject
{
    Q_OBJECT
public:
    // Writes one stored message; returns true once it is written. A false
    // return keeps that message and every later one in the store.
    using Writer = std::function<bool(const QByteArray &data)>;

    // Opens (creating when missing) the database file and both tables.
    explicit Cache(const QString &path, QObject *parent = nullptr);
    ~Cache() override;

    // Process-wide store on "/usr/local/ovak/cache.sqlite.db".
    static Cache *getInstance();

    bool isOpen() const;
    QString connectionName() const { return m_name; }

    // Storing returns false (and logs) when the row could not be written.
    bool store(qint32 nid, const QByteArray &data);
    bool store(const QByteArray &data);  // channel 0
    bool store(const QString &topic, const QByteArray &data);
    bool store(const Bean &bean);        // with the bean's own id and time stamp
    // A burst in one transaction: all rows are stored, or none (false).
    bool store(qint32 nid, const QList<QByteArray> &frames);
    bool store(const QList<QPair<QString, QByteArray>> &messages);

    // A Writer that is also given the row id of each frame, for a caller
    // that may have to put it back under that id (putBack).
    using RowWriter = std::function<bool(qint64 id, const QByteArray &data)>;

    // Called between two pages of a take; false ends the take there (the
    // rows not yet read stay in the store).
    using BetweenPages = std::function<bool()>;
    // Rows a take reads into memory at once.
    static constexpr int kTakePageRows = 1000;

    // Hands the frames of channel nid to write() in the order stored; each
    // leaves the store once write() returned true. Stops at the first false.
    // Rows are read a page at a time (pageRows, in id order), so a store of
    // millions of rows never sits in memory whole; between two pages
    // betweenPages() runs, when given. Returns the number written, -1 when
    // the store could not be read.
    int take(qint32 nid, const Writer &write, const BetweenPages &betweenPages = {},
             int pageRows = kTakePageRows);
    // The same for the payloads of a topic; an empty topic takes nothing.
    int take(const QString &topic, const Writer &write, const BetweenPages &betweenPages = {},
             int pageRows = kTakePageRows);
    // take(nid, ...) handing each frame with its row id.
    int takeRows(qint32 nid, const RowWriter &write, const BetweenPages &betweenPages = {},
                 int pageRows = kTakePageRows);
    // Puts taken frames back, in one transaction (all or none, false): the
    // frames with a row each under its own, in order, so that they come
    // again before the rows stored after them; then the frames without one
    // (id 0) under new rows, in order, after every row. A row given to
    // another frame meanwhile is never overwritten: that frame and the later
    // ones go under new rows, in order (logged). A frame whose row is still
    // there with the same bytes (its deletion did not last) stays once.
    bool putBack(qint32 nid, const FrameRows &frames);

    // Every row of comm_i_cache in the order stored.
    QList<Bean> beans();
    // At most limit rows of comm_i_cache whose id is above afterId, in id
    // order: one page of a resend that must not read the whole store.
    QList<Bean> beans(qint64 afterId, int limit);

    bool remove(qint64 id);              // a comm_ii_cache row
    bool remove(const QString &topic);   // every comm_i_cache row of the topic
    bool remove(const Bean &bean);       // the comm_i_cache row with the bean's id

    // Deletes the rows of a table (comm_i_cache or comm_ii_cache) stored more
    // than that many seconds ago.
    bool check(const QString &table, qint64 seconds);
    bool check(qint64 seconds);

private:
    QString m_name;
    QSqlDatabase m_db;
};
