#pragma once
// The firewall side of a session link cut-off: the DROP rule
//   iptables -A INPUT -s <source> -p <tcp|udp> --dport <port> -j DROP
// and its "-D" twin, run with an argument list and a time limit. A cut-off
// keeps the rule it added, so that its recovery (or its expiry) deletes
// exactly that rule, whatever port the session used.
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What differs between an SSH and an X11 cut-off.
struct LinkKind
{
    const char *name;     // "SSH" / "X11", for log lines
    const char *protocol; // "tcp" / "udp"
    int signal;           // SIGKILL / SIGTERM
    quint16 fixedPort;    // 0: the session link's destination port (SSH); 177 for X11

    static const LinkKind &ssh();
    static const LinkKind &x11();
};

struct CutoffRule
{
    static constexpr int kDefaultTimeoutSec = 30;

    QString source;   // dotted IPv4 of the session's peer
    QString protocol; // "tcp" or "udp"
    quint16 port = 0;

    bool operator==(const CutoffRule &o) const
    {
        return source == o.source && protocol == o.protocol && port == o.port;
    }
    bool operator!=(const CutoffRule &o) const { return !(*this == o); }

    // The rule for a link: false when the link has no usable IPv4 source
    // address (or, for SSH, no port), so that no rule can be written.
    static bool forLink(const LinkKind &kind, const QString &sourceIp, quint16 destinationPort, CutoffRule *out);

    // Arguments of iptables with "-A", "-C" or "-D" in front.
    QStringList arguments(const char *action) const;
    // The command line as text, for log lines only.
    QString commandText(const char *action) const;

    enum class Result {
        Done,          // added (or already there), or deleted
        AlreadyThere,  // the check found the rule; nothing added
        Missing,       // delete: no such rule
        Failed,        // iptables could not run, timed out or failed
    };
    // Adds the rule unless the check finds it already there.
    Result add(int timeoutSec = kDefaultTimeoutSec) const;
    // Deletes one copy of the rule.
    Result remove(int timeoutSec = kDefaultTimeoutSec) const;
};

// A timed cut-off waiting for its end.
struct TimedCutoff
{
    qint64 expiry = 0; // seconds since the epoch, UTC, never negative
    QString command;   // the delete command, for the log
    CutoffRule rule;

    // now + 60 * minutes in 64-bit arithmetic; a negative number of minutes
    // ends the cut-off at once, and the result is never negative.
    static qint64 expiryFor(qint64 now, qint32 minutes);
};

// Whether the process's audit session (/proc/<pid>/sessionid under the
// session model's procfs root) is that session.
bool processInSession(qint32 pid, qint32 sessionId);
