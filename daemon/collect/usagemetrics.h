#pragma once
// Usage metrics of the status service: CPU usage over a short sample, the
// byte counters and link state of every network interface, and the count of
// TCP connections in CLOSE_WAIT. The parsing of the procfs texts is kept in
// these pure functions; StatusInfo reads the files and stores the records.
#include <QByteArray>
#include <QString>
#include <functional>

namespace usagemetrics {

// Usage in percent between two first lines of /proc/stat ("cpu  user nice
// system idle ..."), fixed with two decimals: 1 - idle/total over every
// counter from the first one on, differences taken modulo 2^64. No
// difference at all (identical samples) gives "0.00".
QString cpuUsageText(const QString &first, const QString &second);

// Link state of an interface: "1" when it exists, is up and running.
QString linkState(const QString &name);

// The interface list of a /proc/net/dev text: for each interface line after
// the two headings, "name state received transmitted " (bytes as the kernel
// prints them). Lines without ':' are skipped; lines with fewer than nine
// counters are skipped with a log line.
QString netUsageList(const QByteArray &procNetDev,
                     const std::function<QString(const QString &)> &state = linkState);

} // namespace usagemetrics
