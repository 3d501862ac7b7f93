// Kafka transport: settings, broker probe, client set-up and life cycle.
#include "share/kafka/kafka.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <librdkafka/rdkafka.h>

#include <list>
#include <thread>

#include "share/cache.h"
#include "share/log.h"

const char Kafka::kDefaultStorePath[] = "../cache.sqlite3.db";

namespace {

// Pause after a failed probe or a failed set-up before the next attempt.
const unsigned long kRetryWaitMs = 1000;
// Longest topic name the broker accepts.
const int kMaxTopicNameLength = 249;
// Longest wait for the consumer to leave its group on the service thread,
// and in the background after that.
const int kConsumerCloseMs = 3000;
const int kConsumerReleaseMs = 60000;

struct Property
{
    const char *name;
    std::string value;
    bool tested;  // a failure ends the set-up
};

// Sets the properties in order; false at the first tested one that fails.
bool setProperties(RdKafka::Conf *conf, const std::list<Property> &properties)
{
    std::string error;
    for (const Property &p : properties) {
        if (conf->set(p.name, p.value, error) != RdKafka::Conf::CONF_OK && p.tested)
            return false;
    }
    return true;
}

// Serves the close of a consumer (its group's farewell and last offset
// commit) until it is done or the deadline passes; true when it is closed.
bool serveClose(rd_kafka_t *rk, rd_kafka_queue_t *queue, QDeadlineTimer deadline)
{
    while (!rd_kafka_consumer_closed(rk) && !deadline.hasExpired()) {
        rd_kafka_event_t *event = rd_kafka_queue_poll(queue, 100);
        if (!event)
            continue;
        // Without a rebalance callback of its own, a closing consumer
        // gives up its partitions here.
        if (rd_kafka_event_type(event) == RD_KAFKA_EVENT_REBALANCE &&
            rd_kafka_event_error(event) == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS)
            rd_kafka_assign(rk, nullptr);
        rd_kafka_event_destroy(event);
    }
    return rd_kafka_consumer_closed(rk);
}

} // namespace

QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray Kafka::shownName(const QString &name)
{
    return name.left(64).toUtf8();
}

Kafka::Kafka(QObject *parent) : BaseService(QStringLiteral("kafka"), parent) {}

Kafka::~Kafka()
{
    uninitialize();
    storeQueued();
    delete mCache;
    mCache = nullptr;
}

void Kafka::storeQueued()
{
    const QList<TopicMessage> left = takeSendQueue();
    if (left.isEmpty())
        return;
    const bool opened = !mCache;
    if (opened)
        mCache = new Cache(storePath());
    if (storeMessages(left, true)) {
        LOG_I("%d queued message(s) written to the store after the stop\n", left.size());
        settleTaken();
    }
    if (opened) {
        delete mCache;
        mCache = nullptr;
    }
}

// ---- Settings ------------------------------------------------------------

void Kafka::setBroker(const QString &broker)
{
    QMutexLocker lock(&mSettingsMutex);
    if (mBroker != broker) {
        mBroker = broker;
        ++mSettingsVersion;
    }
}

QString Kafka::broker() const
{
    QMutexLocker lock(&mSettingsMutex);
    return mBroker;
}

void Kafka::setGroupId(const QString &groupId)
{
    QMutexLocker lock(&mSettingsMutex);
    if (mGroupId != groupId) {
        mGroupId = groupId;
        ++mSettingsVersion;
    }
}

void Kafka::setTimeout(int ms)
{
    QMutexLocker lock(&mSettingsMutex);
    if (mTimeout != ms) {
        mTimeout = ms;
        ++mSettingsVersion;
    }
}

int Kafka::timeout() const
{
    QMutexLocker lock(&mSettingsMutex);
    return mTimeout;
}

void Kafka::setTopics(const QStringList &topics)
{
    std::vector<std::string> list;
    for (const QString &topic : topics) {
        if (topic.isEmpty())
            continue;
        if (!isValidTopicName(topic)) {
            LOG_E("topic \"%s\" (%d characters) refused: a topic name is 1 to %d letters, digits, '.', '_' or '-'\n",
                  shownName(topic).constData(), int(topic.size()), kMaxTopicNameLength);
            continue;
        }
        list.push_back(topic.toUtf8().toStdString());
    }
    QMutexLocker lock(&mSettingsMutex);
    if (mTopics != list) {
        mTopics = list;
        ++mSettingsVersion;
    }
}

void Kafka::setStorePath(const QString &path)
{
    QMutexLocker lock(&mSettingsMutex);
    mStorePath = path;
}

QString Kafka::storePath() const
{
    QMutexLocker lock(&mSettingsMutex);
    return mStorePath;
}

void Kafka::setStopDeadline(QDeadlineTimer deadline)
{
    QMutexLocker lock(&mSettingsMutex);
    mStopDeadline = deadline;
}

QDeadlineTimer Kafka::stopDeadline() const
{
    QMutexLocker lock(&mSettingsMutex);
    return mStopDeadline;
}

QDeadlineTimer Kafka::boundedByStop(QDeadlineTimer own) const
{
    if (running.load())
        return own;
    const QDeadlineTimer stop = stopDeadline();
    if (stop.isForever())
        return own;
    const QDeadlineTimer last(qMax<qint64>(0, stop.remainingTime() - kStopReserveMs), Qt::PreciseTimer);
    return last < own ? last : own;
}

bool Kafka::isValidTopicName(const QString &topic)
{
    if (topic.isEmpty() || topic.size() > kMaxTopicNameLength)
        return false;
    for (const QChar c : topic) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

// ---- Set-up --------------------------------------------------------------

bool Kafka::probe()
{
    // A stop, or new settings from the owner, end a probe that waits for
    // a resolver that does not answer or for an unreachable host.
    const auto keepGoing = [this] { return !mustRestart(); };
    return probeBrokers(parseBrokerList(mActiveBroker, keepGoing), kBrokerProbeTimeoutMs, keepGoing);
}

bool Kafka::mustRestart() const
{
    return !running.load() || mSettingsVersion.load() != mAppliedVersion;
}

bool Kafka::initialize()
{
    std::string error;
    const std::string servers = mActiveBroker.toUtf8().toStdString();
    const auto failed = [this] {
        reload();
        return false;
    };

    mConsumerConf = RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL);
    if (mConsumerConf) {
        const std::list<Property> consumer = {
            {"group.id", mActiveGroupId.toUtf8().toStdString(), true},
            {"bootstrap.servers", servers, true},
            {"enable.auto.commit", "true", true},
            {"session.timeout.ms", "30000", true},
            {"heartbeat.interval.ms", "3000", true},
            {"metadata.request.timeout.ms", "60000", false},
            {"socket.keepalive.enable", "true", false},
            {"socket.nagle.disable", "true", false},
            {"retry.backoff.ms", "1000", false},
            {"message.send.max.retries", "5", false},
            {"max.in.flight.requests.per.connection", "5", false},
            {"reconnect.backoff.jitter.ms", "60000", false},
            {"log.connection.close", "false", false},
            {"socket.timeout.ms", std::to_string(mActiveTimeout), true},
        };
        if (!setProperties(mConsumerConf, consumer))
            return failed();
        std::string readBack;
        if (mConsumerConf->get("socket.timeout.ms", readBack) != RdKafka::Conf::CONF_OK)
            return failed();
    }
    LOG_I("mConsumerConf:\n");
    dump_conf(mConsumerConf);

    if (!mActiveTopics.empty()) {
        mConsumer = mConsumerConf ? RdKafka::KafkaConsumer::create(mConsumerConf, error) : nullptr;
        if (!mConsumer) {
            LOG_E("create mConsumerConf error: %s\n", error.c_str());
            return failed();
        }
        const RdKafka::ErrorCode err = mConsumer->subscribe(mActiveTopics);
        if (err != RdKafka::ERR_NO_ERROR) {
            LOG_E("subscribe error: %d, %s\n", int(err), RdKafka::err2str(err).c_str());
            return failed();
        }
    }

    mProducerConf = RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL);
    if (!mProducerConf) {
        LOG_E("producer configuration could not be created\n");
        return failed();
    }
    const std::list<Property> producer = {
        {"bootstrap.servers", servers, true},
        {"socket.timeout.ms", "30000", true},
        {"message.send.max.retries", "5", true},
        {"retry.backoff.ms", "1000", true},
        {"socket.nagle.disable", "true", false},
        {"socket.keepalive.enable", "true", false},
        {"log.connection.close", "false", false},
        {"metadata.max.age.ms", "300000", false},
        {"fetch.error.backoff.ms", "1000", true},
        {"max.in.flight.requests.per.connection", "5", true},
    };
    if (!setProperties(mProducerConf, producer))
        return failed();
    // Delivery is known only from the reports: a flush that returns without
    // error says nothing about the messages that failed on the way.
    if (mProducerConf->set("dr_cb", &mDelivery, error) != RdKafka::Conf::CONF_OK) {
        LOG_E("delivery report callback refused: %s\n", error.c_str());
        return failed();
    }
    LOG_I("mProducerConf:\n");
    dump_conf(mProducerConf);

    mProducer = RdKafka::Producer::create(mProducerConf, error);
    if (!mProducer)
        return failed();
    return true;
}

void Kafka::uninitialize()
{
    for (RdKafka::Topic *topic : qAsConst(mTopicMap))
        delete topic;
    mTopicMap.clear();
    delete mProducer;
    mProducer = nullptr;
    if (mConsumer)
        closeConsumer(mConsumer);
    mConsumer = nullptr;
    delete mConsumerConf;
    mConsumerConf = nullptr;
    delete mProducerConf;
    mProducerConf = nullptr;
}

void Kafka::closeConsumer(RdKafka::KafkaConsumer *consumer)
{
    // The plain close waits for an absent group coordinator until the
    // session time-out (30 s). Give it a few seconds here (at a stop, no
    // more than what is left of its bound); past that it is finished and
    // released on a thread of its own that nobody waits for, so that
    // neither a stop nor a rebuild is held up. That thread uses nothing but
    // the consumer it owns: the process may end while it runs.
    rd_kafka_t *rk = consumer->c_ptr();
    rd_kafka_queue_t *queue = rd_kafka_queue_new(rk);
    const QDeadlineTimer bound = boundedByStop(QDeadlineTimer(kConsumerCloseMs));
    const qint64 allowedMs = bound.remainingTime();
    if (rd_kafka_error_t *error = rd_kafka_consumer_close_queue(rk, queue)) {
        LOG_E("consumer close error: %s\n", rd_kafka_error_string(error));
        rd_kafka_error_destroy(error);
    } else if (!serveClose(rk, queue, bound)) {
        LOG_E("consumer did not leave its group within %lld ms, released in the background\n",
              static_cast<long long>(allowedMs));
        std::thread([consumer, rk, queue] {
            serveClose(rk, queue, QDeadlineTimer(kConsumerReleaseMs));
            rd_kafka_queue_destroy(queue);
            delete consumer;
        }).detach();
        return;
    }
    rd_kafka_queue_destroy(queue);
    delete consumer;
}

RdKafka::Topic *Kafka::getTopic(const QString &topic)
{
    if (!mProducer || !isValidTopicName(topic))
        return nullptr;
    auto it = mTopicMap.constFind(topic);
    if (it != mTopicMap.constEnd())
        return it.value();
    std::string error;
    RdKafka::Topic *handle = RdKafka::Topic::create(mProducer, topic.toUtf8().toStdString(), nullptr, error);
    if (!handle)
        return nullptr;
    mTopicMap.insert(topic, handle);
    return handle;
}

void Kafka::dump_conf(RdKafka::Conf *conf)
{
    if (!conf)
        return;
    std::list<std::string> *dump = conf->dump();
    if (!dump)
        return;
    for (auto it = dump->begin(); it != dump->end();) {
        const std::string &key = *it++;
        if (it == dump->end())
            break;
        const std::string &value = *it++;
        LOG_I("Key: %s  Value: %s\n", key.c_str(), value.c_str());
    }
    delete dump;
}

void Kafka::do_reload()
{
    {
        QMutexLocker lock(&mSettingsMutex);
        mAppliedVersion = mSettingsVersion.load();
        mActiveTimeout = mTimeout;
        mActiveBroker = mBroker;
        mActiveGroupId = mGroupId;
        mActiveTopics = mTopics;
        if (!mCache) {
            mCache = new Cache(mStorePath);
            mStoreHasWork = true;
        }
    }
    if (probe()) {
        LOG_D("check broker done\n");
        uninitialize();
        mReady = initialize();
        // A broker that answers but cannot be used is retried at the pace
        // of an unreachable one.
        if (!mReady && !mustRestart())
            waitFor(kRetryWaitMs);
        return;
    }
    mReady = false;
    reload();
    if (!mustRestart())
        waitFor(kRetryWaitMs);
}

void Kafka::do_stop()
{
    // Nothing queued is lost at stop: it waits in the store for the next
    // run. A stop that comes before the first pass finds no store open yet.
    if (!mCache)
        mCache = new Cache(storePath());
    if (storeMessages(takeSendQueue(), true))
        settleTaken();
    uninitialize();
    delete mCache;
    mCache = nullptr;
    setStopDeadline(QDeadlineTimer(QDeadlineTimer::Forever));
}
