#pragma once
// "Kill this pid only if it is still the process we mean."
//
// A pid read from a tool's output or from a request names a process only for
// a moment: the process may have ended and its number been given to another
// one. Before a signal goes out, the caller's own test (does it still hold
// that socket, is it still in that session) is made against the live
// process, and the signal is sent through a handle to that very process
// (pidfd), so a process that ends between the test and the signal is never
// mistaken for a new one under the same number.
//
// Never signalled, whatever the caller asks: the agent itself (and any of
// its threads), its parent, pid 1, and anything that is not a plain
// positive number.
#include <QString>
#include <functional>
#include <sys/types.h>

enum class KillResult {
    Killed,    // the signal was delivered
    BadPid,    // not a plain positive decimal number
    Protected, // the agent, one of its threads, its parent or pid 1
    NotOurs,   // the caller's test said it is no longer the process meant
    Gone,      // no such process (already ended): not an error
    Failed,    // the signal could not be sent (logged)
};

// Short English text of a result, for log lines.
const char *killResultText(KillResult result);

// The pid of a plain positive decimal number (ASCII digits only, no sign, no
// blanks, at most 4194304, the kernel's largest pid); 0 for any other text.
pid_t parsePidText(const QString &text);

// True for the agent's own pid and the ids of its threads.
bool isAgentPid(pid_t pid);

// True for pids that are never signalled: 1 and below, the agent's own pid,
// a thread of the agent, and the agent's parent.
bool isProtectedPid(pid_t pid);

// The caller's test that the pid is still the process it means. It runs
// after the process was pinned (pidfd) and just before the signal.
using PidCheck = std::function<bool(pid_t pid)>;

// Sends signal to pid when the pid is not protected and stillOurs (when
// given) returns true. Signal 0 only probes. Every outcome other than
// Killed and Gone is logged with the reason, naming `what` (e.g. "owner of
// 10.0.0.9 51234 10.0.0.1 22").
KillResult killIfStillOurs(pid_t pid, int signal, const PidCheck &stillOurs, const QString &what = QString());
// The same for a pid given as text (parsePidText).
KillResult killIfStillOurs(const QString &pidText, int signal, const PidCheck &stillOurs,
                           const QString &what = QString());
