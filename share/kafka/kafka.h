#pragma once
// Kafka transport of the platform channel: one consumer-group consumer for
// the request topics, one producer for records and answers, and a resend
// store for what could not be delivered.
//
// A message leaves the transport only when the broker acknowledged it (its
// delivery report came back without error) or when it is written to the
// store. Stored rows leave the store only after their own delivery was
// acknowledged. A stored row that can never be delivered (too large, a topic
// name the broker can never accept) is logged once and left in the store,
// out of the way of the others.
//
// The owner's calls (setters, send, takeMessages) are safe from any thread;
// everything else runs on the service thread.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>
#include <atomic>
#include <string>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "daemon/frame/baseservice.h"
#include "share/kafka/broker.h"
#include "share/kafka/delivery.h"
#include "share/kafka/topicmessage.h"

class Cache;
struct Bean;

// SHA-256 of the data as lowercase hexadecimal text.
QString sha256Hex(const QByteArray &data);

class Kafka : public BaseService
{
    Q_OBJECT
public:
    // Production store, relative to the working directory.
    static const char kDefaultStorePath[];

    explicit Kafka(QObject *parent = nullptr);
    // Releases the clients and writes what is still queued to the store
    // (storeQueued). The thread must have ended.
    ~Kafka() override;

    // Settings. Each takes effect at the next reload; a changed value also
    // makes the service reload by itself at its next pass, so a change that
    // arrives while a reload is in progress is not lost.
    void setBroker(const QString &broker);  // "host[:port],..."
    QString broker() const;
    void setGroupId(const QString &groupId);
    void setTimeout(int ms);                // flush time-out; a tenth of it paces consuming
    int timeout() const;
    // Topics to subscribe to. Empty items are dropped; so is a name that is
    // not a valid topic name (logged).
    void setTopics(const QStringList &topics);
    // The resend store's file; set before the first start.
    void setStorePath(const QString &path);
    QString storePath() const;
    // The time by which the next stop must be done. The last flush then
    // gets what is left of it (less a moment to store what it could not
    // deliver), and a consumer still leaving its group is left to finish on
    // its own rather than waited for. Without it a stop takes the flush
    // time-out and the consumer's usual farewell.
    void setStopDeadline(QDeadlineTimer deadline);
    QDeadlineTimer stopDeadline() const;

    // Queues a message for the service thread. Empty topic or payload:
    // nothing is queued.
    void send(const QString &topic, const QByteArray &payload);
    // Queues each non-empty payload, in order, for the topic.
    void send(const QString &topic, const QList<QByteArray> &payloads);
    // Received messages held at most until the owner takes them; while the
    // queue is full nothing more is consumed (the rest waits in the broker).
    static constexpr int kMaxReceived = 1024;
    // Takes every received message, oldest first.
    QList<TopicMessage> takeMessages();
    // Waits until every message queued before the call has left the send
    // queue and its pass has ended: acknowledged by the broker or written
    // to the store (a message the store could not take does not count). At
    // most ms; false when the time ran out (as it does while the service
    // thread is not running).
    bool waitSent(int ms);
    // Writes what the owner queued after the thread's last pass to the
    // store. Only while the thread is not running (the owner's call after a
    // stop; the destructor does it too).
    void storeQueued();

    static QList<Broker> parseBrokers(const QString &broker) { return parseBrokerList(broker); }
    // 1 to 249 characters of letters, digits, '.', '_' and '-'. Anything else
    // is refused before it reaches the client library (which takes a leading
    // "^" as a pattern and cannot cope with very long names).
    static bool isValidTopicName(const QString &topic);
    // The text dumpMessage prints for a received message.
    static QString dumpText(qint64 offset, const QString &topic, const QByteArray &payload, bool duplicate);

signals:
    // Emitted on the service thread once per message added to the receive queue.
    void messageReceived();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

    bool initialize();
    void uninitialize();
    RdKafka::Topic *getTopic(const QString &topic);
    void dump_conf(RdKafka::Conf *conf);

    void pushMessage(const TopicMessage &message);
    QList<TopicMessage> takeSendQueue();
    void checkSendEvent();
    void retrans();
    // Queues every message that comes within the consume time-out.
    void checkRecvEvent();
    // Queues every message that comes within timeoutMs (0: what is there),
    // while the receive queue has room and the loop is not ending.
    void receive(int timeoutMs);
    void dumpMessage(RdKafka::Message *message, bool duplicate);

private:
    // Produces the messages, waits (one flush for all of them) for their
    // delivery reports and returns one outcome per message.
    QVector<RdKafka::ErrorCode> deliver(const QList<TopicMessage> &messages);
    // At a stop with a deadline nothing waits later than this long before
    // it (neither the flush, nor the reports of purged messages, nor the
    // consumer's farewell): what is left is time to store what was not
    // acknowledged, to release the clients and to end the thread.
    static constexpr int kStopReserveMs = 1000;
    // The earlier of own and, while the loop is ending, the stop deadline
    // less kStopReserveMs.
    QDeadlineTimer boundedByStop(QDeadlineTimer own) const;
    // Writes messages to the store in one transaction. When that fails they
    // go back to the front of the send queue (unless atStop) rather than
    // being dropped. True when they are in the store.
    bool storeMessages(const QList<TopicMessage> &messages, bool atStop = false);
    // Deletes delivered rows from the store in one transaction.
    void removeStored(const QList<Bean> &rows);
    bool probe();
    // The loop is ending, or the owner changed a setting since the last reload.
    bool mustRestart() const;
    // Closes and deletes a consumer without holding up this thread for long.
    void closeConsumer(RdKafka::KafkaConsumer *consumer);
    // How much of a name a log line shows.
    static QByteArray shownName(const QString &name);
    // A tenth of the time-out; never so short that an idle pass spins.
    int consumeTimeout() const { return qMax(10, mActiveTimeout / 10); }

    // Owner's settings, guarded by mSettingsMutex; mSettingsVersion counts
    // changes, mAppliedVersion is the version the clients were built with.
    mutable QMutex mSettingsMutex;
    int mTimeout = 10000;
    QString mBroker = QStringLiteral("localhost");
    QString mGroupId = QStringLiteral("ovak");
    std::vector<std::string> mTopics;
    QString mStorePath = QString::fromLatin1(kDefaultStorePath);
    QDeadlineTimer mStopDeadline{QDeadlineTimer::Forever};
    std::atomic<quint64> mSettingsVersion{0};

    // Service thread only.
    quint64 mAppliedVersion = 0;
    int mActiveTimeout = 10000;
    QString mActiveBroker;
    QString mActiveGroupId;
    std::vector<std::string> mActiveTopics;

    QMap<QString, RdKafka::Topic *> mTopicMap;
    RdKafka::Producer *mProducer = nullptr;
    RdKafka::KafkaConsumer *mConsumer = nullptr;
    RdKafka::Conf *mConsumerConf = nullptr;
    RdKafka::Conf *mProducerConf = nullptr;
    int32_t mPartition = RdKafka::Topic::PARTITION_UA;
    DeliveryTracker mDelivery;

    QList<TopicMessage> mRecvQueue;
    bool mReceiveHeld = false;  // the queue was found full; logged once (service thread)
    QList<TopicMessage> mSendQueue;
    QMutex mRecvMutex;
    QMutex mSendMutex;
    // What waitSent waits for: messages queued so far (mSendMutex), queued
    // up to the last taking of the queue (service thread) and settled by
    // the passes that have ended (mSentMutex).
    quint64 mQueuedCount = 0;
    quint64 mTakenCount = 0;
    quint64 mSettledCount = 0;
    QMutex mSentMutex;
    QWaitCondition mSentCondition;
    // The messages of the last taking are delivered or stored.
    void settleTaken();

    bool mReady = false;
    Cache *mCache = nullptr;
    // Stored rows that can never be delivered: tried once per run, then left.
    QSet<qint64> mUndeliverable;
    // False once a resend found nothing but undeliverable rows; set again by
    // every store, so an idle store is not read on every pass.
    bool mStoreHasWork = true;
};
