#pragma once
// The connection filter: checks every socket of the socket table against the
// IP white list, reports each refused connection once while it lasts and,
// with cut-off on, blocks it with an iptables DROP rule and kills the
// process that owns it, on every pass that finds it again. With cut-off on
// it also installs an ACCEPT rule pair for every white-list rule at each
// reload. This is the part of the agent that changes the host's firewall on
// its own, so:
//  - iptables runs with an argument list and a time limit, never a shell,
//    and the ACCEPT rules of a reload go in one iptables-restore run;
//  - a rule check that cannot run or does not end is a failure, never "the
//    rule is there";
//  - the agent's own connections get neither a DROP rule nor a kill;
//  - the kill goes through killIfStillOurs: never the agent, its parent or
//    pid 1, and only while the pid still holds the refused socket.
//
// The configuration operations run on the controller thread while the
// filter is not registered; filter() runs on the socket-table thread.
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
    // reported set, not the cut-off flag) and flushes the filter table
    // ("iptables -F").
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

    enum class RuleResult {
        Present,     // the check found the rule
        Added,       // the rule was missing and has been appended
        AddFailed,   // the rule was missing and iptables could not append it
        CheckFailed, // the check could not run, did not end or failed otherwise
        Refused,     // the arguments are not a rule this filter writes
    };
    // Makes sure one rule exists: checked with "iptables -C", appended with
    // "iptables -A" when the check says it is missing (exit code 1). output
    // true: chain OUTPUT with the address as destination ("-d"); false:
    // chain INPUT with "-s". ip "0" matches every address (no address
    // option). Single-port form "--dport F" when to == from or (from != 0 and
    // to == 0); range form "--dport F:T" otherwise; to != 0 and to < from
    // does nothing.
    RuleResult generateAddRule(const QString &proto, const QString &ip, quint16 from, quint16 to,
                               const QString &target, bool output);

    // data: the QList<LinkInfo> of one socket-table poll, or null. True when
    // at least one connection was refused in this pass.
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
    // The words of one rule after "-A"/"-C": chain, match and target; false
    // (logged) for arguments that are not a rule this filter writes.
    static bool ruleWords(const QString &proto, const QString &ip, quint16 from, quint16 to, const QString &target,
                          bool output, QStringList *words);
    // Runs iptables with the arguments; the exit code, or -1 when it could
    // not start or was stopped (logged).
    int runIptables(const QStringList &args, QString *output = nullptr);
    void cutOff(const LinkInfo &link, const QString &text, bool incoming);

    bool cutoffOn = false;
    int timeoutSec = 30;
};
