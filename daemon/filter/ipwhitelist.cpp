#include "daemon/filter/ipwhitelist.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>
#include <vector>

#include "share/common.h"
#include "share/log.h"

namespace {

const quint32 kLoopback = 0x7f000001u; // 127.0.0.1

qint64 systemSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// A host name as a resolver takes it: letters, digits, "-" and "." only, and
// a last label that is not a number (so "10.0.0.1-10.0.0.3" is no name); one
// final "." allowed.
bool isHostName(const QString &text)
{
    const QString name = text.endsWith(QLatin1Char('.')) ? text.chopped(1) : text;
    if (name.isEmpty() || name.size() > 253 || name.startsWith(QLatin1Char('-')))
        return false;
    bool lastLabelNumeric = true;
    for (QChar c : name) {
        const ushort u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || digit || u == '-' || u == '.';
        if (!ok)
            return false;
        if (u == '.')
            lastLabelNumeric = true;
        else if (!digit)
            lastLabelNumeric = false;
    }
    return !lastLabelNumeric;
}

// The host of a peer item: "host" alone or "host:port" with a port from 1 to
// 65535 (a broker list's items, where a missing port means 9092); empty for
// anything else.
QString peerHost(const QString &item)
{
    const int colon = item.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return item;
    if (colon == 0)
        return QString();
    bool ok = false;
    const uint port = item.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || port == 0 || port > 65535)
        return QString();
    return item.left(colon);
}

// The ranges of one key folded in one sort and one sweep, however many
// lines name the address: ranges that overlap joined, touching ones (1-5,
// 6-10) kept apart, one inside another dropped, so every port allowed
// before is allowed after and no other. The ranges come newest first; a
// folded range takes the place of the newest range it holds, so ranges that
// join nothing keep their order. A range whose end lies below its start
// holds no port and is left out; a list of only such ranges is returned as
// it is.
QList<PortRange> foldRanges(const QList<PortRange> &ranges)
{
    struct Placed
    {
        PortRange range;
        int place;
    };
    std::vector<Placed> sorted;
    sorted.reserve(size_t(ranges.size()));
    for (int i = 0; i < ranges.size(); ++i)
        if (ranges.at(i).from <= ranges.at(i).to)
            sorted.push_back(Placed{ranges.at(i), i});
    if (sorted.empty())
        return ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const Placed &a, const Placed &b) { return a.range.from < b.range.from; });
    std::vector<Placed> folded;
    for (const Placed &p : sorted) {
        if (!folded.empty() && p.range.from <= folded.back().range.to) {
            Placed &last = folded.back();
            last.range.to = std::max(last.range.to, p.range.to);
            last.place = std::min(last.place, p.place);
        } else {
            folded.push_back(p);
        }
    }
    std::sort(folded.begin(), folded.end(), [](const Placed &a, const Placed &b) { return a.place < b.place; });
    QList<PortRange> out;
    out.reserve(int(folded.size()));
    for (const Placed &p : folded)
        out.append(p.range);
    return out;
}

} // namespace

// ---- IpRule --------------------------------------------------------------

IpRule::IpRule(const QString &proto, const QString &ip, quint16 from, quint16 to) : ip(ip), proto(proto)
{
    addPort(from, to);
}

void IpRule::addPort(quint16 from, quint16 to)
{
    if (to != 0 && to < from)
        return;
    if (from == 0 && to == 0) {
        ports = {PortRange{0, 65535}};
        return;
    }
    if (to == 0)
        to = from;
    if (ports.isEmpty()) {
        ports.append(PortRange{from, to});
        return;
    }
    bool covered = false;
    for (int i = 0;; ++i) {
        if (i == ports.size() || ports.at(i).from > to || ports.at(i).to < from) {
            if (covered)
                mergePorts();
            else
                ports.append(PortRange{from, to});
            return;
        }
        PortRange &q = ports[i];
        if (q.from < from) {
            if (q.to > to) {
                mergePorts();
                return;
            }
            if (q.to < to) {
                q.to = to;
                mergePorts();
                return;
            }
            continue; // same end: the next range may take it
        }
        if (q.from == from) {
            if (q.to < to) {
                q.to = to;
                mergePorts();
                return;
            }
            continue;
        }
        // q starts above the new range
        if (q.to >= to) {
            q.from = from;
            mergePorts();
            return;
        }
        q = PortRange{from, to};
        covered = true;
    }
}

void IpRule::addPorts(const QList<PortRange> &ranges)
{
    for (const PortRange &r : ranges)
        addPort(r.from, r.to);
}

void IpRule::mergePorts()
{
    QList<PortRange> result;
    for (const PortRange &s : qAsConst(ports)) {
        if (result.isEmpty()) {
            result.append(s);
            continue;
        }
        bool covered = false;
        bool taken = false;
        for (PortRange &q : result) {
            if (q.from > s.to || q.to < s.from)
                continue;
            if (q.from <= s.from) {
                if (q.to < s.to)
                    q.to = s.to;
                taken = true;
                break;
            }
            if (q.to >= s.to) {
                q.from = s.from;
                taken = true;
                break;
            }
            q = s;
            covered = true;
        }
        if (!taken && !covered)
            result.append(s);
    }
    ports = result;
}

bool IpRule::containsPort(quint16 port) const
{
    if (ports.isEmpty())
        return true;
    for (const PortRange &r : ports)
        if (r.from <= port && port <= r.to)
            return true;
    return false;
}

QString IpRule::toString() const
{
    QString ranges;
    for (int i = 0; i < ports.size(); ++i) {
        if (i > 0)
            ranges += QLatin1Char(',');
        ranges += QString::number(ports.at(i).from) + QLatin1Char(':') + QString::number(ports.at(i).to);
    }
    return proto + QLatin1String(" - ") + ip + QLatin1String(": (") + ranges + QLatin1Char(')');
}

// ---- Free functions ------------------------------------------------------

QStringList expandIpRange(const QString &text)
{
    const AddressField f = parseAddressField(text);
    if (!f.ok() && f.status != RangeStatus::Malformed) {
        const QByteArray t = text.left(64).toLocal8Bit();
        LOG_E("address range '%s' skipped: %s\n", t.constData(), rangeStatusText(f.status));
    }
    return f.addresses();
}

bool parsePortRange(const QString &text, quint16 &from, quint16 &to)
{
    const PortField f = parsePortField(text);
    from = f.from;
    to = f.to;
    if (!f.ok()) {
        const QByteArray t = text.left(64).toLocal8Bit();
        LOG_E("port field '%s' skipped: %s\n", t.constData(), rangeStatusText(f.status));
        from = to = 0;
        return false;
    }
    return true;
}

QList<IpRule> parseRules(const QString &text)
{
    const IpWhiteListText list = readIpWhiteList(text);
    for (const SkippedLine &skipped : list.skipped) {
        const QByteArray l = skipped.line.left(128).toLocal8Bit();
        const QByteArray why = skipped.reason.toLocal8Bit();
        LOG_E("white-list line %d '%s' skipped: %s\n", skipped.number, l.constData(), why.constData());
    }
    if (list.overBound > 0)
        LOG_E("white list: %d lines past the bound of %u addresses skipped, %u addresses kept\n", list.overBound,
              kMaxWhiteListAddresses, list.addresses);
    QList<IpRule> rules;
    rules.reserve(static_cast<int>(list.addresses));
    for (const IpRuleLine &r : list.rules) {
        const QStringList addresses = r.address.addresses();
        for (const QString &a : addresses)
            rules.append(IpRule(r.proto, a, r.port.from, r.port.to));
    }
    return rules;
}

bool passesUnchecked(const QString &ip)
{
    quint32 value = 0;
    // Fast path for the dotted quads the socket table prints; anything else
    // is read the general way (IPv6, short forms).
    if (!ipValue(ip, &value)) {
        QHostAddress h;
        if (ip.isEmpty() || !h.setAddress(ip))
            return true;
        bool ok = false;
        value = h.toIPv4Address(&ok);
        if (!ok)
            return true; // no IPv4 form
    }
    return value == 0 || value == kLoopback;
}

// ---- IpWhiteList ---------------------------------------------------------

IpWhiteList::IpWhiteList() : clock(systemSeconds) {}

void IpWhiteList::setClock(Clock c) { clock = c ? std::move(c) : Clock(systemSeconds); }

void IpWhiteList::merge(const IpRule &rule)
{
    const QString key = rule.proto + QLatin1Char('-') + rule.ip;
    auto it = rules.find(key);
    if (it == rules.end()) {
        it = rules.insert(key, rule);
    } else {
        const QList<PortRange> held = it->ports;
        *it = rule;
        it->ports += held;
    }
    if (it->ports.size() > 1)
        it->ports = foldRanges(it->ports);
}

void IpWhiteList::addRules(const QString &text)
{
    // The lines of one address are gathered first and folded once: merged
    // line by line, each line would fold again every range the address
    // already has, and a list naming one address thousands of times would
    // hold the reload for minutes. Newest line first, as it would be merged,
    // and the ranges already held after the text's.
    const QList<IpRule> parsed = parseRules(text);
    QMap<QString, IpRule> gathered;
    for (auto r = parsed.crbegin(); r != parsed.crend(); ++r) {
        const QString key = r->proto + QLatin1Char('-') + r->ip;
        auto it = gathered.find(key);
        if (it == gathered.end())
            gathered.insert(key, *r);
        else
            it->ports += r->ports;
    }
    for (auto it = gathered.begin(); it != gathered.end(); ++it) {
        auto held = rules.constFind(it.key());
        if (held != rules.constEnd())
            it->ports += held->ports;
        if (it->ports.size() > 1)
            it->ports = foldRanges(it->ports);
    }
    if (rules.isEmpty()) {
        rules.swap(gathered); // as at every reload: the list was just emptied
        return;
    }
    for (auto it = gathered.constBegin(); it != gathered.constEnd(); ++it)
        rules.insert(it.key(), it.value());
}

void IpWhiteList::clear()
{
    rules.clear();
    peerAddresses = 0;
    peerNames.clear();
    lookups.reset();
}

void IpWhiteList::setResolveTimeout(int ms) { lookups.setLimit(ms > 0 ? ms : kResolveTimeoutMs); }

QStringList IpWhiteList::peerAddressesOf(const QString &item)
{
    const QString host = peerHost(item);
    if (host.isEmpty() || host == QLatin1String("0"))
        return QStringList();
    if (isValidIp(host))
        return QStringList{host};
    if (!isHostName(host))
        return QStringList();
    const QByteArray i = item.left(128).toLocal8Bit();
    // Each name is resolved once per fill, whatever the number of items
    // naming it, and only so many names: each may cost the whole time limit.
    auto known = peerNames.constFind(host);
    if (known != peerNames.constEnd())
        return known.value();
    if (peerNames.size() >= kMaxPeerNames) {
        LOG_E("peer '%s': more than %d host names in the white list's peers, not resolved\n", i.constData(),
              kMaxPeerNames);
        return QStringList();
    }
    bool timedOut = false;
    qint64 left = 0;
    const QStringList addresses = lookups.resolve(host, &timedOut, {}, &left);
    peerNames.insert(host, addresses);
    if (timedOut)
        LOG_E("peer '%s': no answer from the resolver within %lld ms, not added to the white list\n", i.constData(),
              static_cast<long long>(left));
    else if (addresses.isEmpty())
        LOG_E("peer '%s': no IPv4 address found, not added to the white list\n", i.constData());
    return addresses;
}

void IpWhiteList::addIpList(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        const QStringList items = line.split(QLatin1Char(','), Qt::KeepEmptyParts);
        for (const QString &item : items) {
            // A peer written with its port or as a host name: the agent's
            // own link to it must never be refused, so its host is allowed.
            const bool plain = isValidIp(item);
            const QStringList addresses = plain ? QStringList{item} : peerAddressesOf(item);
            if (addresses.isEmpty())
                continue;
            const QByteArray i = item.left(128).toLocal8Bit();
            if (peerAddresses + addresses.size() > kMaxPeerAddresses) {
                LOG_E("peer '%s': the white list's peers already name %d addresses, not added\n", i.constData(),
                      peerAddresses);
                continue;
            }
            peerAddresses += addresses.size();
            if (!plain) {
                const QByteArray list = addresses.join(QLatin1Char(' ')).toLocal8Bit();
                LOG_I("peer '%s': %s allowed on every port\n", i.constData(), list.constData());
            }
            for (const QString &a : addresses) {
                merge(IpRule(QStringLiteral("tcp"), a, 0, 65535));
                merge(IpRule(QStringLiteral("udp"), a, 0, 65535));
            }
        }
    }
}

const IpRule *IpWhiteList::decidingRule(const QString &proto, const QString &ip, QString *key) const
{
    *key = proto + QLatin1Char('-') + ip;
    auto it = rules.constFind(*key);
    if (it != rules.constEnd())
        return &it.value();
    *key = proto + QLatin1String("-0");
    it = rules.constFind(*key);
    if (it != rules.constEnd())
        return &it.value();
    return nullptr;
}

bool IpWhiteList::allows(const QString &proto, const QString &ip, quint16 port) const
{
    if (passesUnchecked(ip))
        return true;
    QString key;
    const IpRule *rule = decidingRule(proto, ip, &key);
    return rule && rule->containsPort(port);
}

bool IpWhiteList::check(const QString &proto, const QString &ip, quint16 port)
{
    if (passesUnchecked(ip))
        return true;
    QString key;
    const IpRule *rule = decidingRule(proto, ip, &key);
    if (rule && rule->containsPort(port))
        return true;
    const qint64 now = clock();
    auto it = lastAlarm.find(key);
    if (it != lastAlarm.end()) {
        const qint64 age = now - it.value();
        if (age >= 1 && age <= 4)
            return true; // held back: the last refusal is recent
    }
    lastAlarm.insert(key, now);
    return false;
}

QList<IpRule> IpWhiteList::allRules() const { return rules.values(); }

void IpWhiteList::show() const
{
    for (auto it = rules.constBegin(); it != rules.constEnd(); ++it) {
        const QByteArray key = it.key().toLocal8Bit();
        const QByteArray text = it.value().toString().toLocal8Bit();
        LOG_D("%s -> %s\n", key.constData(), text.constData());
    }
}
