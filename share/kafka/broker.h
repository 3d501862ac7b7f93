#pragma once
// The broker list of the platform channel and the reachability probe run
// before the Kafka clients are built.
#include <QList>
#include <QString>
#include <functional>

// One probe target: a dotted IPv4 address and a TCP port.
struct Broker
{
    QString host;
    quint16 port = 0;
};

inline bool operator==(const Broker &a, const Broker &b) { return a.host == b.host && a.port == b.port; }

// Splits a broker list ("host[:port],..."; port 9092 when missing) into probe
// targets, in the order of the items. A dotted IPv4 address is taken as it
// is; any other name is resolved (within a time limit) and gives one target
// per IPv4 address. An item with an empty name, a port that is not a 16-bit
// decimal number or a name that does not resolve in time gives no target.
// Nothing is trimmed.
QList<Broker> parseBrokerList(const QString &list);

// Time the probe gives one target to accept the connection.
constexpr int kBrokerProbeTimeoutMs = 30000;

// Tries the targets in order and returns true at the first that accepts a
// TCP connection within timeoutMs; nothing is sent. keepGoing is asked about
// ten times a second while a connection is pending: false ends the probe at
// once (as a failure), so that a stop is not held up by an unreachable host.
bool probeBrokers(const QList<Broker> &brokers, int timeoutMs = kBrokerProbeTimeoutMs,
                  const std::function<bool()> &keepGoing = {});
