/*
 * Reports listening TCP ports and open UDP ports that are not allowed. filter() takes one
 * socket-table poll, skips the pass when fewer than `period` seconds have passed since the last
 * one, and stores one record for each disallowed port not yet reported. After each pass the
 * reported sets are cut down to the ports still open, so a port that closes and opens again is
 * reported again.
 */
#include "daemon/filter/portfilter.h"

#include <QDateTime>
#include <QStringList>

#include "share/gbt31992.h"
#include "share/log.h"
#include "share/rangeparser.h"

namespace {
qint64 systemSeconds() { return QDateTime::currentSecsSinceEpoch(); }
} // namespace

PortFilter::PortFilter(qint64 period) : period(period), clock(systemSeconds) {}

// An empty function restores the system clock.
void PortFilter::setClock(Clock c) { clock = c ? std::move(c) : Clock(systemSeconds); }

void PortFilter::clear()
{
    allowTcp.clear();
    allowUdp.clear();
}

void PortFilter::setPortWhiteList(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        const PortListLine r = parsePortListLine(line);
        if (!r.ok()) {
            // A line the parser refuses without giving a reason is skipped silently.
            if (!r.refusal.isEmpty()) {
                const QByteArray l = line.left(128).toLocal8Bit();
                const QByteArray why = r.refusal.toLocal8Bit();
                LOG_E("port-list line '%s' skipped: %s\n", l.constData(), why.constData());
            }
            continue;
        }
        // At most 65536 ports: the range is bounded by the parser.
        for (int p = r.first; p <= r.last; ++p) {
            allowTcp.insert(p);
            allowUdp.insert(p);
        }
    }
}

bool PortFilter::filter(void *data)
{
    const qint64 now = clock();
    // A last pass at or after now (the clock was set back) lets this one run.
    if (lastCheck != 0 && lastCheck < now && now - lastCheck < period)
        return false;
    // The time is recorded before the null test, so a null poll still uses up the period.
    lastCheck = now;
    if (!data)
        return false;
    const QList<LinkInfo> &links = *static_cast<const QList<LinkInfo> *>(data);

    const AlarmCode &kind = AlarmCodes::PortNotAllowed;
    const QString header = alarmHeader(kind.priority, kind.form, kind.category, kind.code);
    QSet<int> openTcp, openUdp;
    bool result = false;
    for (const LinkInfo &link : links) {
        const bool udp = link.proto == QLatin1String("udp");
        const bool tcp = link.proto == QLatin1String("tcp");
        // UDP ports count in any state; TCP ports count only when in LISTEN.
        if (!udp && !(tcp && link.state == QLatin1String("LISTEN")))
            continue;
        const int port = link.localPort;
        QSet<int> &open = udp ? openUdp : openTcp;
        const QSet<int> &allowed = udp ? allowUdp : allowTcp;
        QSet<int> &reported = udp ? reportedUdp : reportedTcp;
        // Every port seen goes into the open set before the tests, so a reported port stays
        // reported while it remains open.
        open.insert(port);
        if (allowed.contains(port) || reported.contains(port))
            continue;
        reported.insert(port);
        const QString record = header + QLatin1Char(' ') + link.proto + QLatin1Char(' ') + QString::number(port);
        store(record.toLocal8Bit());
        result = true;
    }
    // Ports missing from this poll leave the reported sets, so they are reported again when they
    // reappear.
    reportedTcp.intersect(openTcp);
    reportedUdp.intersect(openUdp);
    return result;
}
