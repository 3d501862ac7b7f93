// Kafka transport: the messages that pass through it. Produce with delivery
// reports, store what was not acknowledged, resend the store after a clean
// pass, consume the request topics.
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QPair>
#include <QSqlDatabase>

#include <climits>
#include <limits>
#include <cstdio>
#include <memory>

#include "share/cache.h"
#include "share/kafka/kafka.h"
#include "share/log.h"

namespace {

// Stored messages are resent in pages of this many rows, in the order
// stored, one flush each; a page with a failure that a later pass may mend
// ends the resend. Only one page is in memory at a time.
const int kResendPageRows = 1000;
// How long the reports of purged messages are awaited after a flush ran out.
const int kPurgeDrainMs = 1000;
// A flush waits in slices of this length, so that a stop that comes
// meanwhile cuts it short.
const int kFlushSliceMs = 100;
// Bytes per line of a message dump.
const int kDumpLineBytes = 16;

} // namespace

// ---- Owner's side --------------------------------------------------------

void Kafka::send(const QString &topic, const QByteArray &payload)
{
    if (topic.isEmpty() || payload.isEmpty())
        return;
    QMutexLocker lock(&mSendMutex);
    mSendQueue.append(TopicMessage(topic, payload));
    ++mQueuedCount;
}

void Kafka::send(const QString &topic, const QList<QByteArray> &payloads)
{
    if (topic.isEmpty())
        return;
    for (const QByteArray &payload : payloads)
        send(topic, payload);
}

QList<TopicMessage> Kafka::takeMessages()
{
    QList<TopicMessage> taken;
    QMutexLocker lock(&mRecvMutex);
    taken.swap(mRecvQueue);
    return taken;
}

// ---- Service thread ------------------------------------------------------

void Kafka::pushMessage(const TopicMessage &message)
{
    QMutexLocker lock(&mRecvMutex);
    mRecvQueue.append(message);
}

QList<TopicMessage> Kafka::takeSendQueue()
{
    QList<TopicMessage> taken;
    QMutexLocker lock(&mSendMutex);
    taken.swap(mSendQueue);
    mTakenCount = mQueuedCount;
    return taken;
}

void Kafka::settleTaken()
{
    QMutexLocker lock(&mSentMutex);
    mSettledCount = mTakenCount;
    mSentCondition.wakeAll();
}

bool Kafka::waitSent(int ms)
{
    quint64 target;
    {
        QMutexLocker lock(&mSendMutex);
        target = mQueuedCount;
    }
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&mSentMutex);
    while (mSettledCount < target) {
        if (!mSentCondition.wait(&mSentMutex, deadline))
            break;
    }
    return mSettledCount >= target;
}

void Kafka::do_run()
{
    if (!mReady) {
        if (storeMessages(takeSendQueue()))
            settleTaken();
        reload();
        return;
    }
    // Settings changed while the clients were being built: build them anew.
    if (mustRestart()) {
        reload();
        return;
    }
    checkSendEvent();
    if (reloadRequested.load())
        return;
    if (mConsumer)
        checkRecvEvent();
    else
        waitFor(static_cast<unsigned long>(consumeTimeout()));
}

bool Kafka::storeMessages(const QList<TopicMessage> &messages, bool atStop)
{
    if (messages.isEmpty())
        return true;
    QList<QPair<QString, QByteArray>> rows;
    rows.reserve(messages.size());
    for (const TopicMessage &m : messages)
        rows.append(qMakePair(m.topic, m.payload));
    if (mCache && mCache->store(rows)) {
        mStoreHasWork = true;
        return true;
    }
    if (atStop) {
        LOG_E("%d message(s) could not be written to the store and are lost\n", messages.size());
        return false;
    }
    // Kept in memory: the next pass delivers or stores them.
    LOG_E("%d message(s) could not be written to the store, kept for the next pass\n", messages.size());
    QMutexLocker lock(&mSendMutex);
    mSendQueue = messages + mSendQueue;
    return false;
}

QVector<RdKafka::ErrorCode> Kafka::deliver(const QList<TopicMessage> &messages)
{
    const int count = messages.size();
    mDelivery.begin(count);
    const QDeadlineTimer timeout(mActiveTimeout);
    int produced = 0;
    RdKafka::ErrorCode stopped = RdKafka::ERR_NO_ERROR;
    for (int i = 0; i < count; ++i) {
        if (stopped != RdKafka::ERR_NO_ERROR) {
            mDelivery.fail(i, stopped);
            continue;
        }
        const TopicMessage &m = messages.at(i);
        RdKafka::Topic *topic = getTopic(m.topic);
        if (!topic) {
            mDelivery.fail(i, isValidTopicName(m.topic) ? RdKafka::ERR__UNKNOWN_TOPIC : RdKafka::ERR_TOPIC_EXCEPTION);
            continue;
        }
        RdKafka::ErrorCode err;
        for (;;) {
            err = mProducer->produce(topic, mPartition, RdKafka::Producer::RK_MSG_COPY,
                                     const_cast<char *>(m.payload.constData()), size_t(m.payload.size()), nullptr,
                                     mDelivery.opaque(i));
            if (err != RdKafka::ERR__QUEUE_FULL || boundedByStop(timeout).hasExpired())
                break;
            // Serving the reports makes room in the client's queue.
            mProducer->poll(10);
        }
        if (err != RdKafka::ERR_NO_ERROR) {
            LOG_E("Produder::produce() error %d, %s\n", int(err), RdKafka::err2str(err).c_str());
            mDelivery.fail(i, err);
            // A message that can never go does not hold up the others.
            if (!isPermanentDeliveryError(err))
                stopped = err;
            continue;
        }
        ++produced;
    }
    if (produced > 0) {
        // In slices: a stop that comes meanwhile leaves the flush only what
        // is left of its bound.
        RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
        while (mDelivery.pendingCount() > 0) {
            const qint64 left = boundedByStop(timeout).remainingTime();
            if (left == 0) {
                err = RdKafka::ERR__TIMED_OUT;
                break;
            }
            err = mProducer->flush(int(qMin<qint64>(left, kFlushSliceMs)));
            if (err == RdKafka::ERR_NO_ERROR)
                break;
        }
        if (err != RdKafka::ERR_NO_ERROR)
            LOG_E("Produder::flush() error %d, %s\n", int(err), RdKafka::err2str(err).c_str());
        if (mDelivery.pendingCount() > 0) {
            // Not acknowledged in time: take the messages back from the
            // client, so that it does not go on delivering what is stored.
            mProducer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
            // Reports already there are served even when no time is left.
            const QDeadlineTimer drain = boundedByStop(QDeadlineTimer(kPurgeDrainMs));
            do
                mProducer->poll(int(qMin<qint64>(drain.remainingTime(), 50)));
            while (mDelivery.pendingCount() > 0 && !drain.hasExpired());
        }
    }
    QVector<RdKafka::ErrorCode> results(count);
    for (int i = 0; i < count; ++i)
        results[i] = mDelivery.result(i);
    return results;
}

void Kafka::checkSendEvent()
{
    const QList<TopicMessage> messages = takeSendQueue();
    if (messages.isEmpty())
        return;
    if (!mProducer) {
        if (storeMessages(messages))
            settleTaken();
        reload();
        return;
    }
    const QVector<RdKafka::ErrorCode> results = deliver(messages);
    QList<TopicMessage> failed;
    RdKafka::ErrorCode first = RdKafka::ERR_NO_ERROR;
    bool retry = false;
    for (int i = 0; i < messages.size(); ++i) {
        const RdKafka::ErrorCode err = results.at(i);
        if (err == RdKafka::ERR_NO_ERROR)
            continue;
        failed.append(messages.at(i));
        if (first == RdKafka::ERR_NO_ERROR)
            first = err;
        if (!isPermanentDeliveryError(err))
            retry = true;
    }
    bool settled = true;
    if (!failed.isEmpty()) {
        LOG_E("%d of %d message(s) not delivered (%d, %s), kept in the store\n", failed.size(), messages.size(),
              int(first), RdKafka::err2str(first).c_str());
        settled = storeMessages(failed);
    }
    // Messages the store could not take are back in the queue: not settled.
    if (settled)
        settleTaken();
    if (retry) {
        reload();
        return;
    }
    retrans();
}

void Kafka::removeStored(const QList<Bean> &rows)
{
    if (rows.isEmpty() || !mCache)
        return;
    // One transaction for the lot: a crash before the commit keeps the rows,
    // which are then sent once more rather than lost.
    QSqlDatabase db = QSqlDatabase::database(mCache->connectionName(), false);
    const bool grouped = db.isValid() && db.transaction();
    for (const Bean &row : rows)
        mCache->remove(row);
    if (grouped && !db.commit()) {
        LOG_E("store: removing %d delivered message(s) failed, they will be sent again\n", rows.size());
        db.rollback();
    }
}

void Kafka::retrans()
{
    if (!mProducer || !mCache || !mStoreHasWork)
        return;
    // Page after page in the order stored; delivered rows leave the store
    // with their page, so a store of millions of rows never sits in memory.
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        // A stop or new settings end the resend between two pages; the rows
        // not yet sent stay stored for the next run.
        if (mustRestart())
            return;
        const QList<Bean> page = mCache->beans(after, kResendPageRows);
        if (page.isEmpty())
            break;
        after = page.last().id;
        QList<Bean> rows;
        for (const Bean &row : page) {
            if (!mUndeliverable.contains(row.id))
                rows.append(row);
        }
        if (rows.isEmpty())
            continue;
        QList<TopicMessage> messages;
        messages.reserve(rows.size());
        for (const Bean &row : rows)
            messages.append(TopicMessage(row.topic, row.data));
        const QVector<RdKafka::ErrorCode> results = deliver(messages);
        QList<Bean> delivered;
        RdKafka::ErrorCode stop = RdKafka::ERR_NO_ERROR;
        int waiting = 0;
        for (int i = 0; i < rows.size(); ++i) {
            const RdKafka::ErrorCode err = results.at(i);
            const Bean &row = rows.at(i);
            if (err == RdKafka::ERR_NO_ERROR) {
                delivered.append(row);
            } else if (isPermanentDeliveryError(err)) {
                mUndeliverable.insert(row.id);
                LOG_E("stored message %lld (%d bytes, topic \"%s\") can never be delivered: %d, %s; it stays in the "
                      "store and is passed over\n",
                      static_cast<long long>(row.id), int(row.data.size()), shownName(row.topic).constData(), int(err),
                      RdKafka::err2str(err).c_str());
            } else {
                ++waiting;
                if (stop == RdKafka::ERR_NO_ERROR)
                    stop = err;
            }
        }
        removeStored(delivered);
        // The platform's requests do not wait for the end of a resend that
        // may take minutes: what has come is taken between two pages (which
        // also keeps the consumer within its poll interval).
        receive(0);
        if (stop != RdKafka::ERR_NO_ERROR) {
            LOG_E("resend stopped (%d, %s): %d stored message(s) of this page and every later one wait for a later "
                  "pass\n",
                  int(stop), RdKafka::err2str(stop).c_str(), waiting);
            return;
        }
    }
    mStoreHasWork = false;
}

void Kafka::checkRecvEvent()
{
    receive(consumeTimeout());
}

void Kafka::receive(int timeoutMs)
{
    if (!mConsumer)
        return;
    // A backlog on the request topics neither holds up a stop nor fills
    // memory: the loop ends when asked, and a full queue waits for the owner.
    while (!mustRestart()) {
        int queued = 0;
        {
            QMutexLocker lock(&mRecvMutex);
            queued = mRecvQueue.size();
        }
        if (queued >= kMaxReceived) {
            if (!mReceiveHeld)
                LOG_E("接收队列已满(%d 条): 暂停接收, 等待处理\n", queued);
            mReceiveHeld = true;
            if (timeoutMs > 0)
                waitFor(static_cast<unsigned long>(timeoutMs));
            return;
        }
        mReceiveHeld = false;
        std::unique_ptr<RdKafka::Message> message(mConsumer->consume(timeoutMs));
        if (!message) {
            LOG_I("%s:%s:%d\n", ovaklog::sourcePath(__FILE__), __func__, __LINE__);
            return;
        }
        switch (message->err()) {
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
            return;
        case RdKafka::ERR_NO_ERROR: {
            const size_t length = message->len();
            if (length == 0)
                break;
            if (length > size_t(INT_MAX) || !message->payload()) {
                LOG_E("received message of %zu bytes on topic \"%s\" dropped: too large\n", length,
                      message->topic_name().substr(0, 64).c_str());
                break;
            }
            const TopicMessage received(QString::fromStdString(message->topic_name()),
                                        QByteArray(static_cast<const char *>(message->payload()), int(length)));
            dumpMessage(message.get(), false);
            pushMessage(received);
            emit messageReceived();
            break;
        }
        default:
            LOG_E("消息队列 接收信息 失败: %d, %s\n", int(message->err()), message->errstr().c_str());
            // Errors come back at once while a broker is away: pace them
            // (not between two pages of a resend, which ends on its own).
            if (timeoutMs > 0)
                waitFor(static_cast<unsigned long>(timeoutMs));
            return;
        }
    }
}

QString Kafka::dumpText(qint64 offset, const QString &topic, const QByteArray &payload, bool duplicate)
{
    const QString head = duplicate ? QStringLiteral("Receive dumplicate message, Offset : %1 topic : %2\n")
                                   : QStringLiteral("Offset : %1 topic : %2\n");
    QString out = head.arg(QString::number(offset), topic);
    static const char digits[] = "0123456789abcdef";
    for (int pos = 0; pos < payload.size(); pos += kDumpLineBytes) {
        const int n = qMin(kDumpLineBytes, payload.size() - pos);
        QString hex;
        QString text;
        for (int i = 0; i < n; ++i) {
            const uchar b = uchar(payload.at(pos + i));
            hex += QLatin1Char(digits[b >> 4]);
            hex += QLatin1Char(digits[b & 0xf]);
            hex += QLatin1Char(' ');
            text += (b >= 0x20 && b <= 0x7e) ? QLatin1Char(char(b)) : QLatin1Char('.');
        }
        out += hex.trimmed();
        out += QString(3 * (kDumpLineBytes - n), QLatin1Char(' '));
        out += QLatin1String(" | ");
        out += text.trimmed();
        out += QLatin1Char('\n');
    }
    out += QLatin1Char('\n');
    return out;
}

void Kafka::dumpMessage(RdKafka::Message *message, bool duplicate)
{
    if (!message)
        return;
    const QByteArray payload = QByteArray::fromRawData(static_cast<const char *>(message->payload()),
                                                       int(qMin(message->len(), size_t(INT_MAX))));
    const QString text =
        dumpText(message->offset(), QString::fromStdString(message->topic_name()), payload, duplicate);
    std::printf("%s", text.toLocal8Bit().constData());
    std::fflush(stdout);
}
