#pragma once
// Memory, disk, defunct-process and listening-port metrics of the status
// service. The tool outputs are taken apart by these pure functions; every
// line and field is checked before it is used, and a line that does not have
// what is needed is refused (StatusInfo logs it and stores nothing for it).
#include <QString>

namespace resourcemetrics {

// Words are the non-empty parts of a line split at single blanks, counted
// from 1; fields are all parts, empty ones included, counted from 0.

// Memory percentage from "free -m": the 3rd word of the second line (used)
// over its 2nd (total), times 100, no decimals. False when that line is
// missing or its two words are not numbers. A total of 0 gives "0".
bool memoryPercent(const QString &freeOutput, QString *percent);

// Disk percentage from "df -m": used (3rd word) over size (2nd word) summed
// over every line after the heading, "g" form with 6 significant digits; a
// word that is no number adds 0. False when there is no line after the
// heading. A total of 0 gives "0".
bool diskPercent(const QString &dfOutput, QString *percent);

// One line of "ps -ef" for a defunct process.
struct DefunctProcess {
    QString pid;  // 2nd word
    QString ppid; // 3rd word
    QString name; // 8th word without its first and last character ("[sh]" -> "sh")
};
// False for a line with fewer than eight words, a pid or parent pid that is
// not a plain decimal number, or a name word shorter than its two brackets.
bool parseDefunctLine(const QString &line, DefunctProcess *out);

// One socket line as the port command prints it ("proto local foreign state
// pid/program", addresses as address:port).
struct PortSocket {
    QString proto, localAddr, localPort, foreignAddr, foreignPort;
    QString state; // "none" for a UDP socket without a state
    QString pid;   // text before the first "/" of the PID/Program column ("-" when not visible)
};
enum class PortLine {
    Reported,  // a listening TCP socket or any UDP socket
    Skipped,   // a TCP socket in another state
    Malformed, // fewer fields than the layout needs
};
PortLine parsePortLine(const QString &line, PortSocket *out);

} // namespace resourcemetrics
