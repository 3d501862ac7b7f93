#pragma once
// librdkafka's mock cluster in the test process: a real Kafka protocol server
// on loopback, with fault injection, plus the helpers the tests use to look
// at what reached it and what waits in the transport's store.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <QDeadlineTimer>

#include <atomic>
#include <map>
#include <memory>
#include <unistd.h>

#include "share/cache.h"

namespace kafkatest {

// Request key of a produce request in the Kafka protocol.
const int16_t kProduceRequest = 0;

// A name no other test binary running at the same time uses.
inline QString uniqueName(const char *prefix)
{
    static std::atomic<int> counter{0};
    return QStringLiteral("%1-%2-%3").arg(QLatin1String(prefix)).arg(::getpid()).arg(++counter);
}

class MockCluster
{
public:
    MockCluster()
    {
        char error[512];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        m_rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
        if (m_rk)
            m_cluster = rd_kafka_mock_cluster_new(m_rk, 1);
        if (!m_cluster)
            return;
        // The handle that hosts the cluster is not its client: the test's
        // own messages go through a producer of their own.
        rd_kafka_conf_t *pconf = rd_kafka_conf_new();
        rd_kafka_conf_set(pconf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(m_cluster), error, sizeof error);
        m_producer = rd_kafka_new(RD_KAFKA_PRODUCER, pconf, error, sizeof error);
    }
    ~MockCluster()
    {
        m_readers.clear();
        if (m_producer) {
            rd_kafka_flush(m_producer, 1000);
            rd_kafka_destroy(m_producer);
        }
        if (m_cluster)
            rd_kafka_mock_cluster_destroy(m_cluster);
        if (m_rk)
            rd_kafka_destroy(m_rk);
    }
    MockCluster(const MockCluster &) = delete;
    MockCluster &operator=(const MockCluster &) = delete;

    bool isValid() const { return m_cluster && m_producer; }
    QString bootstraps() const { return QString::fromLatin1(rd_kafka_mock_cluster_bootstraps(m_cluster)); }

    void createTopic(const QString &topic, int partitions = 1)
    {
        rd_kafka_mock_topic_create(m_cluster, topic.toUtf8().constData(), partitions, 1);
    }
    void setDown(bool down)
    {
        if (down)
            rd_kafka_mock_broker_set_down(m_cluster, 1);
        else
            rd_kafka_mock_broker_set_up(m_cluster, 1);
    }
    // The next count produce requests are answered with err.
    void refuseProduce(int count, rd_kafka_resp_err_t err)
    {
        for (int i = 0; i < count; ++i)
            rd_kafka_mock_push_request_errors(m_cluster, kProduceRequest, 1, err);
    }
    void clearErrors() { rd_kafka_mock_clear_request_errors(m_cluster, kProduceRequest); }

    // Produces one message from the test side (for the consumer tests).
    bool produce(const QString &topic, const QByteArray &payload)
    {
        const QByteArray name = topic.toUtf8();
        const rd_kafka_resp_err_t err = rd_kafka_producev(
            m_producer, RD_KAFKA_V_TOPIC(name.constData()), RD_KAFKA_V_VALUE((void *)payload.constData(), size_t(payload.size())),
            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
        return err == RD_KAFKA_RESP_ERR_NO_ERROR && rd_kafka_flush(m_producer, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR;
    }

    // Produces many messages from the test side with one flush for all.
    bool produceMany(const QString &topic, const QList<QByteArray> &payloads)
    {
        const QByteArray name = topic.toUtf8();
        for (const QByteArray &payload : payloads) {
            for (;;) {
                const rd_kafka_resp_err_t err = rd_kafka_producev(
                    m_producer, RD_KAFKA_V_TOPIC(name.constData()),
                    RD_KAFKA_V_VALUE((void *)payload.constData(), size_t(payload.size())),
                    RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
                if (err == RD_KAFKA_RESP_ERR_NO_ERROR)
                    break;
                if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL)
                    return false;
                rd_kafka_poll(m_producer, 10);
            }
        }
        return rd_kafka_flush(m_producer, 30000) == RD_KAFKA_RESP_ERR_NO_ERROR;
    }

    // Every payload on partition 0 of the topic, from the first offset, up
    // to the topic's end at the time of the call. One reader per topic keeps
    // what it has read, so each call fetches only what is new.
    QList<QByteArray> messages(const QString &topic)
    {
        Reader &r = m_readers[topic];
        if (!r.consumer && !r.open(bootstraps(), topic))
            return {};
        int64_t low = 0, high = 0;
        if (r.consumer->query_watermark_offsets(topic.toStdString(), 0, &low, &high, 5000) != RdKafka::ERR_NO_ERROR)
            return r.seen;
        QDeadlineTimer deadline(10000);
        while (r.next < high && !deadline.hasExpired()) {
            std::unique_ptr<RdKafka::Message> m(r.consumer->consume(100));
            if (m->err() != RdKafka::ERR_NO_ERROR)
                continue;
            r.seen.append(QByteArray(static_cast<const char *>(m->payload()), int(m->len())));
            r.next = m->offset() + 1;
        }
        return r.seen;
    }

private:
    struct Reader
    {
        bool open(const QString &servers, const QString &topic)
        {
            std::string error;
            std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
            conf->set("bootstrap.servers", servers.toStdString(), error);
            conf->set("group.id", uniqueName("reader").toStdString(), error);
            conf->set("enable.auto.commit", "false", error);
            consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), error));
            if (!consumer)
                return false;
            std::unique_ptr<RdKafka::TopicPartition> tp(
                RdKafka::TopicPartition::create(topic.toStdString(), 0, RdKafka::Topic::OFFSET_BEGINNING));
            std::vector<RdKafka::TopicPartition *> parts{tp.get()};
            return consumer->assign(parts) == RdKafka::ERR_NO_ERROR;
        }
        ~Reader()
        {
            if (consumer)
                consumer->close();
        }
        std::shared_ptr<RdKafka::KafkaConsumer> consumer;
        QList<QByteArray> seen;
        int64_t next = 0;
    };

    rd_kafka_t *m_rk = nullptr;
    rd_kafka_mock_cluster_t *m_cluster = nullptr;
    rd_kafka_t *m_producer = nullptr;
    std::map<QString, Reader> m_readers;
};

// The rows of the transport's store, read through a connection of the test's own.
inline QList<Bean> storedRows(const QString &path)
{
    Cache cache(path);
    return cache.beans();
}

inline QList<QByteArray> storedPayloads(const QString &path)
{
    QList<QByteArray> out;
    for (const Bean &b : storedRows(path))
        out.append(b.data);
    return out;
}

} // namespace kafkatest
