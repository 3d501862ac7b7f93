#pragma once
// The IP white list: which connections between the host and a remote IPv4
// address are allowed, by protocol ("tcp" or "udp"), remote address and
// port. Address ranges are expanded into one rule per address when the text
// is read, so every look-up is by exact key ("tcp-10.1.2.3"); the rule of
// address "0" ("tcp-0", "udp-0") stands for every address without a rule of
// its own.
//
// A plain value type: no thread, no lock. Its owner (LinkFilter) keeps the
// writer (the controller's reload) and the reader (the socket-table thread)
// apart.
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

#include "share/common.h"
#include "share/rangeparser.h"

// One inclusive range of ports.
struct PortRange
{
    quint16 from = 0;
    quint16 to = 0;
    bool operator==(const PortRange &o) const { return from == o.from && to == o.to; }
};

// The allowed ports of one protocol towards one address. An empty list
// allows every port. The list keeps its order and may hold overlapping or
// repeated ranges; they never change which ports are allowed.
class IpRule
{
public:
    IpRule() = default;
    // Stores proto and ip, then addPort(from, to).
    IpRule(const QString &proto, const QString &ip, quint16 from, quint16 to);

    // Adds one range: refused when to != 0 and to < from; 0/0 makes the
    // list exactly 0-65535; to == 0 means the single port from. Joins the
    // range with a stored one it overlaps, else appends it.
    void addPort(quint16 from, quint16 to);
    // addPort for each range, in order.
    void addPorts(const QList<PortRange> &ranges);
    // Rebuilds the list, joining ranges that overlap.
    void mergePorts();
    // True when the list is empty or a range holds the port.
    bool containsPort(quint16 port) const;
    // "tcp - 10.1.2.3: (22:22,8000:8080)"
    QString toString() const;

    QString ip;    // as written in the source text (or generated), or "0"
    QString proto; // "tcp" or "udp"
    QList<PortRange> ports;
};

// The addresses of one address field, ascending; nothing for an invalid
// field or a range out of bounds (logged).
QStringList expandIpRange(const QString &text);
// Reads a port field into from and to (the white list's terms: to 0 means
// the single port from, 0/0 every port). False, with both 0, for a field
// that is refused (logged): unreadable, above 65535 or reversed. "0", "0-0"
// and an empty field are every port.
bool parsePortRange(const QString &text, quint16 &from, quint16 &to);
// The rules of a rule text ("proto,address,port" lines), in line order, one
// per address: the lines up to kMaxWhiteListAddresses addresses over the
// whole text; every line left out is logged with the reason.
QList<IpRule> parseRules(const QString &text);

class IpWhiteList
{
public:
    // Whole seconds since the epoch; tests install their own clock.
    using Clock = std::function<qint64()>;

    IpWhiteList();

    // Adds the rules of a rule text. All the ranges under one key (of the
    // text's lines naming the address and of a rule already held) are
    // folded once, in time n log n: overlapping ones joined, touching ones
    // (1-5, 6-10) kept apart, one inside another dropped (so every port
    // gives exactly 0-65535). Newest line's range first, a joined range in
    // the place of its newest line, the ranges already held after the
    // text's. The ports each address allows are the union of its lines'.
    void addRules(const QString &text);
    // Adds every-port rules for tcp and udp for each address of an address
    // list (lines of ","-separated items): the agent's own peers, which are
    // never refused. A peer written "host" or "host:port" (a broker list's
    // items) adds its host, a host name through the IPv4 addresses it
    // resolves to; each name is resolved once until clear(), and all the
    // look-ups until clear() share one time limit (a reload that applies
    // the list is never held up longer, whatever the resolver does); a
    // failure is logged. Other items are passed over. The peers are few,
    // and bounded all the same: at most kMaxPeerAddresses addresses and
    // kMaxPeerNames names until clear().
    void addIpList(const QString &text);
    // Empties the rules and forgets the peers added (not lastAlarm).
    void clear();
    // Time all host-name look-ups until clear() may take together, in
    // milliseconds.
    void setResolveTimeout(int ms);

    static constexpr int kResolveTimeoutMs = 1500;
    // A look-up once the shared limit is spent still gets this long: a name
    // of the hosts file answers at once.
    static constexpr int kResolveFloorMs = 100;
    static constexpr int kMaxPeerAddresses = 1024;
    static constexpr int kMaxPeerNames = 16;

    // The connection's verdict with the repeat window: true when allowed or
    // when a refusal under the same key was counted one to four seconds
    // ago; false for a refusal, whose time is then stamped.
    bool check(const QString &proto, const QString &ip, quint16 port);
    // The plain verdict of the rules, with no window and no stamp.
    bool allows(const QString &proto, const QString &ip, quint16 port) const;

    // Copies of all rules in key order.
    QList<IpRule> allRules() const;
    // One debug console line per rule.
    void show() const;

    void setClock(Clock clock);

    // Rules by key (protocol, "-", address), in key order.
    QMap<QString, IpRule> rules;
    // Key to the second of the last counted refusal; never emptied.
    QMap<QString, qint64> lastAlarm;

private:
    // Puts rule under its key, folding its ranges and those of a rule
    // already held there (after the new ones) as addRules does.
    void merge(const IpRule &rule);
    // The addresses a peer item stands for (resolved once per name).
    QStringList peerAddressesOf(const QString &item);
    // The rule that decides for proto and ip, and its key; null when none.
    const IpRule *decidingRule(const QString &proto, const QString &ip, QString *key) const;

    Clock clock;
    LookupBudget lookups{kResolveTimeoutMs, kResolveFloorMs}; // spent by look-ups since clear()
    int peerAddresses = 0;               // added by addIpList since clear()
    QMap<QString, QStringList> peerNames; // resolved since clear()
};

// Addresses that pass without a look-up: text that is not an address, any
// address without an IPv4 value or with the value 0, and 127.0.0.1.
bool passesUnchecked(const QString &ip);
