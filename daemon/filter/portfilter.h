#pragma once
// The listening-port filter: every listening TCP port and every open UDP
// port of the socket table that is not in the allowed list is reported
// once, and again only after it was closed and opened anew. It looks at the
// socket table at most once per period, whatever the poll rate.
//
// clear() and setPortWhiteList() run on the controller thread while the
// filter is not registered; filter() runs on the socket-table thread.
#include <QSet>
#include <QString>
#include <functional>

#include "daemon/frame/filter.h"
#include "daemon/frame/netmanager.h"

class PortFilter : public Filter
{
public:
    // Whole seconds since the epoch; tests install their own clock.
    using Clock = std::function<qint64()>;

    // period: least number of seconds between two passes.
    explicit PortFilter(qint64 period);

    // Empties both allowed sets; the reported sets and lastCheck stay.
    void clear();
    // Adds the ports of a port-list text ("port[-port],name" lines) to both
    // allowed sets. Lines with a port field that is not a port or a range
    // of ports from 0 to 65535 running upwards are skipped with a log line.
    void setPortWhiteList(const QString &text);

    // data: the QList<LinkInfo> of one socket-table poll, or null. True when
    // at least one record was stored in this call.
    bool filter(void *data) override;

    void setClock(Clock clock);

    QSet<int> allowTcp;
    QSet<int> allowUdp;
    qint64 lastCheck = 0; // second of the last pass that ran; 0: never
    const qint64 period;
    QSet<int> reportedTcp; // reported and still listening at the last pass
    QSet<int> reportedUdp; // reported and still open at the last pass

private:
    Clock clock;
};
