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

// Time the host-name look-ups of one broker list take together at most, in
// milliseconds: a resolver that does not answer holds up the transport's
// pass about this long, however many names the list has.
constexpr int kBrokerResolveTimeoutMs = 1500;
// A look-up once that time is spent still gets this long: a name of the
// hosts file answers at once.
constexpr int kBrokerResolveFloorMs = 100;

// Splits a broker list ("host[:port],..."; port 9092 when missing) into probe
// targets, in the order of the items. A dotted IPv4 address is taken as it
// is; any other name is resolved and gives one target per IPv4 address, each
// name once, all of them within one shared time limit (resolveTimeoutMs,
// each look-up given at least kBrokerResolveFloorMs). An item with an empty
// name, a port that is not a 16-bit decimal number or a name that does not
// resolve in time gives no target. Nothing is trimmed.
// keepGoing is asked about ten times a second while a name is being
// resolved: false ends the look-ups at once, and the names not resolved by
// then give no target, so that a stop or new settings are not held up by
// a resolver that does not answer.
QList<Broker> parseBrokerList(const QString &list, const std::function<bool()> &keepGoing = {},
                              int resolveTimeoutMs = kBrokerResolveTimeoutMs);

// Time the probe gives one target to accept the connection.
constexpr int kBrokerProbeTimeoutMs = 30000;

// Tries the targets in order and returns true at the first that accepts a
// TCP connection within timeoutMs; nothing is sent. keepGoing is asked about
// ten times a second while a connection is pending: false ends the probe at
// once (as a failure), so that a stop is not held up by an unreachable host.
bool probeBrokers(const QList<Broker> &brokers, int timeoutMs = kBrokerProbeTimeoutMs,
                  const std::function<bool()> &keepGoing = {});
