#pragma once
// Look-ups in the local account files /etc/passwd and /etc/group, read
// directly: no NSS (the audit thread must not wait on a directory service)
// and no shell. Names and ids come from audit records and are compared as
// whole fields, never as patterns or substrings.
//
// The paths are settable for tests; setting them while another thread reads
// is safe (each look-up reads the path once).
#include <QString>
#include <QtGlobal>

namespace accountfiles {

QString passwdPath();                     // "/etc/passwd" by default
void setPasswdPath(const QString &path);  // an empty text restores the default
QString groupPath();                      // "/etc/group" by default
void setGroupPath(const QString &path);   // an empty text restores the default

// Largest account file read; the lines after the limit are not looked at
// (logged), so a file grown without bound cannot exhaust the agent.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// Name of the account whose numeric user id is uid. uid must be a plain
// decimal number; ids are compared as numbers ("0500" is 500). When several
// lines carry the id, the last one wins: account tools append new accounts,
// so that is the newest. A null string when the file cannot be read, uid is
// not a number or no line carries it.
QString nameByUid(const QString &uid);

// The primary group id field of the named account, as written in the file
// (the first line of that name, as the system's own look-up takes it). A null
// string when the file cannot be read or no line has the name.
QString primaryGroupOf(const QString &account);

// True when account is one of the comma-separated members of the named group
// (exact, whole-name comparison). False when the file cannot be read.
bool isGroupMember(const QString &group, const QString &account);

} // namespace accountfiles
