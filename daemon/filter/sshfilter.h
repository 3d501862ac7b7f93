#pragma once
// Outgoing SSH connections: every execve of /usr/bin/ssh from inside a known
// log-in session becomes one 315-byte session record of type 0
// (loginrecord::SshLoginInfo) that ties the new connection to the session it
// was started from: the session's own link (SSH or remote X11 block), the ssh
// process's first TCP connection, its pid and the session's user.
//
// Looks at every record of an event and never asks for the event signal.
#include "daemon/frame/filter.h"

class SSHFilter : public Filter
{
public:
    SSHFilter();

    // data: an AuditEvent, or null. Stores one record for each qualifying
    // record of the event; always returns false.
    bool filter(void *data) override;
};
