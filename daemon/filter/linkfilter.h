#pragma once
// The connection filter: checks every socket of the socket table against the
// IP white list, reports each refused connection once while it lasts and,
// with cut-off on, blocks it with an iptables DROP rule and kills the
// process that owns it, on every pass that finds it again. With cut-off on
// it also installs an ACCEPT rule pair for every white-list rule at each
// reload. This is the part of the agent that changes the host's firewall on
// its own, so:
//  - iptables runs with an argument list and a time limit, never a shell;
//    the ACCEPT rules of a reload, and the new DROP rules of a pass, go in
//    one iptables-restore run each;
//  - a run that cannot start, fails or does not end has installed nothing
//    as far as the filter knows: it is logged, and DROP rules are tried
//    again at the next pass;
//  - the agent's own connections get neither a DROP rule nor a kill;
//  - the kill goes through killIfStillOurs: never the agent, its parent or
//    pid 1, and only while the pid still holds the refused socket.
//
// The DROP rules. Asking the firewall whether a rule exists ("iptables -C")
// reads the whole rule set: seconds per question behind a full white list.
// So the filter never asks: it keeps the DROP rules it has appended since
// the table was last flushed (clear() flushes at every reload and starts
// the set afresh) and appends only those it does not hold, the new rules of
// a pass together, in the order their connections come. A pass that meets
// only connections already cut off runs no iptables program. Between two
// flushes only this filter writes DROP rules for refused connections, so
// the set is the truth, but for one other writer: a platform cut-off
// appends "-A INPUT -s SRC -p tcp|udp --dport PORT -j DROP", the very rule
// of an incoming refused connection, unless its check finds one, and its
// recovery or expiry deletes one copy ("-D" takes the first). Hence:
//  - the filter appends its rule even when an equal one is there: deleting
//    an earlier platform copy leaves the filter's own in place;
//  - when a recovery deleted the filter's own copy (the platform's check
//    found it and took it for its own), the first connection that gets
//    through shows it: a TCP connection, established now and not at the
//    last pass, whose rule the set holds. While a DROP rule of its address
//    and port is in place no handshake completes (it stays in SYN_SENT or
//    never reaches the socket), so the rule is appended again. Rarely the
//    connection was only made while its rule went in; the extra copy goes
//    with the next flush. A connection that lasts, or a UDP one, is no
//    sign: its owner is still killed on every pass, and its rule comes back
//    at the next reload at the latest.
//
// The configuration operations run on the controller thread while the
// filter is not registered; filter() runs on the socket-table thread.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "daemon/filter/ipwhitelist.h"
#include "daemon/frame/filter.h"
#include "daemon/frame/netmanager.h"

class LinkFilter : public Filter
{
public:
    // Call interval 10, cut-off off, no rules.
    LinkFilter();

    void setcutoff(bool on);
    bool cutoff() const { return cutoffOn; }

    // Empties the white list's rules (not its refusal times, not the
    // reported set, not the cut-off flag) and the set of DROP rules, and
    // flushes the filter table ("iptables -F").
    void clear();
    void addRules(const QString &text);
    void addIpList(const QString &text);
    // With cut-off on: an OUTPUT and an INPUT ACCEPT rule for every range
    // of every rule (key order); a rule without ranges gets 0:65535. All of
    // them go in one "iptables-restore --noflush" run within the command
    // time limit, without checks: the table was flushed at the same reload.
    // False when that run failed (logged); nothing is then installed.
    bool apply();
    // The input of that run: "*filter", one "-A" line per rule (repeats
    // dropped), "COMMIT"; *count receives the number of rules.
    QByteArray acceptRules(int *count = nullptr) const;
    void show() const;

    // The "-A" line of one rule in an iptables-restore input; empty for
    // arguments that are not a rule this filter writes (logged, but for an
    // end below the start). output true:
    // chain OUTPUT with the address as destination ("-d"); false: chain
    // INPUT with "-s". ip "0" matches every address (no address option).
    // Single-port form "--dport F" when to == from or (from != 0 and to ==
    // 0); range form "--dport F:T" otherwise; to != 0 and to < from is no
    // rule.
    static QByteArray generateAddRule(const QString &proto, const QString &ip, quint16 from, quint16 to,
                                      const QString &target, bool output);

    // data: the QList<LinkInfo> of one socket-table poll, or null. True when
    // at least one connection was refused in this pass. With cut-off on, the
    // DROP rules the pass needs go in first (see above), then the owners
    // are killed.
    bool filter(void *data) override;

    // "src srcPort dst dstPort": the side with the lower port is the
    // destination (an incoming connection to a local service); equal ports
    // count as outgoing.
    static QString connectionText(const LinkInfo &link);
    // An incoming connection: its local port is below its foreign port.
    static bool isIncoming(const LinkInfo &link);

    // Socket inodes of the connection's rows in the socket tables of the
    // calling thread's network namespace ("<proc>/thread-self/net/tcp" or
    // "udp"); the procfs root is sessionpaths::procRoot().
    static QStringList socketInodes(const LinkInfo &link);
    // True when the process's descriptor table holds one of the inodes.
    static bool holdsSocket(pid_t pid, const QStringList &inodes);

    // Time limit of each iptables and iptables-restore run, in seconds (30 by
    // default).
    void setCommandTimeout(int seconds);
    int commandTimeout() const { return timeoutSec; }

    IpWhiteList whiteList;
    // Connection texts reported and refused again at the last pass.
    QSet<QString> reported;
    // Refused connections of the agent itself, spared from the cut-off and
    // logged once while they last.
    QSet<QString> spared;

private:
    // The words of one rule after "-A": chain, match and target; false
    // (logged) for arguments that are not a rule this filter writes.
    static bool ruleWords(const QString &proto, const QString &ip, quint16 from, quint16 to, const QString &target,
                          bool output, QStringList *words);
    // Runs iptables with the arguments; the exit code, or -1 when it could
    // not start or was stopped (logged).
    int runIptables(const QStringList &args, QString *output = nullptr);
    // Appends count rules of the target in one "iptables-restore --noflush"
    // run of input; true when it ended with 0, else false (logged).
    bool restore(const QByteArray &input, int count, const char *target);
    // Whether a pass appends the DROP rule of a refused connection:
    // establishedNow is true for a TCP connection in state ESTABLISHED.
    bool dropRuleNeeded(const QByteArray &rule, const QString &text, bool establishedNow) const;
    // Appends the DROP rules in one run and records them when it succeeded.
    void installDropRules(const QList<QByteArray> &rules);

    bool cutoffOn = false;
    int timeoutSec = 30;
    // DROP rules appended since the last flush, as their "-A" lines.
    QSet<QByteArray> dropRules;
    // Texts of the refused TCP connections that were established at the
    // last pass with cut-off on.
    QSet<QString> established;
};
