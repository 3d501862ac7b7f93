#pragma once
// Power-failure checks of the status service: the power supplies as the
// board's management controller reports them (x86 only), and the boot
// history, where two boot entries in a row mean that the earlier boot ended
// without an orderly shutdown. Both raise the same warning (code 32).
#include <QDateTime>
#include <QString>

// Seconds between now and the moment a history entry names by its month
// abbreviation ("Jan".."Dec", case-sensitive), day of month and time of day
// ("hh:mm"), in the current year; never negative. -1 when the entry names no
// valid date and time (an unknown or localised month, a day the month does
// not have such as Feb 29 of a common year, an hour or minute out of range,
// a part that is not a number).
qint64 secondsSinceLastEntry(const QString &month, const QString &day, const QString &time);
qint64 secondsSinceLastEntry(const QString &month, const QString &day, const QString &time,
                             const QDateTime &now);

// A boot seen less than this long ago after an unclean end is reported.
constexpr qint64 kRecentBootSec = 3600;

// The reboot check's armed flag, one for the whole process: set at start,
// cleared by its first warning. Re-arming is for tests.
bool rebootCheckArmed();
void rearmRebootCheck();
