#pragma once
// One message of the platform channel: the topic it travels on and its
// payload, opaque to the transport. The unit that the platform controller
// and the Kafka transport hand to each other.
#include <QByteArray>
#include <QString>

struct TopicMessage
{
    TopicMessage() = default;
    TopicMessage(const QString &topic, const QByteArray &payload) : topic(topic), payload(payload) {}

    QString topic;
    QByteArray payload;
};
