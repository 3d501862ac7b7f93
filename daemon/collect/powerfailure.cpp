/*
 * Detects power failures and stores the same PowerFailure record from two sources. One is the
 * power-supply status that ipmitool reports, read on x86 only. The other is the boot history from
 * "last -x": the two newest reboot or shutdown entries must both be reboots, and the newest must
 * be less than kRecentBootSec old. secondsSinceLastEntry turns the history's month, day and time
 * into a distance from now; its overload takes "now" as a parameter. A process-wide atomic flag
 * stops the history check after its first warning.
 */
#include "daemon/collect/powerfailure.h"

#include "daemon/collect/statusinfo.h"
#include "daemon/session/sessionpaths.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/log.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <atomic>

namespace {

// Starts armed. It is atomic, so the checks and rearmRebootCheck may touch it from any thread.
std::atomic_bool g_rebootCheckArmed{true};

const QHash<QString, int> &monthTable()
{
    // Built once, under the one-time guard of a function-local static.
    static const QHash<QString, int> table{
        {QStringLiteral("Jan"), 1}, {QStringLiteral("Feb"), 2},  {QStringLiteral("Mar"), 3},
        {QStringLiteral("Apr"), 4}, {QStringLiteral("May"), 5},  {QStringLiteral("Jun"), 6},
        {QStringLiteral("Jul"), 7}, {QStringLiteral("Aug"), 8},  {QStringLiteral("Sep"), 9},
        {QStringLiteral("Oct"), 10}, {QStringLiteral("Nov"), 11}, {QStringLiteral("Dec"), 12},
    };
    return table;
}

// A plain decimal number; false for anything else (signs, blanks, overflow).
bool decimalValue(const QString &text, int *value)
{
    if (!sessionpaths::isDecimal(text))
        return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

} // namespace

qint64 secondsSinceLastEntry(const QString &month, const QString &day, const QString &time)
{
    return secondsSinceLastEntry(month, day, time, QDateTime::currentDateTime());
}

qint64 secondsSinceLastEntry(const QString &month, const QString &day, const QString &time,
                             const QDateTime &now)
{
    // An unknown month maps to 0, which returns -1 below.
    const int m = monthTable().value(month, 0);
    int d = 0, hour = 0, minute = 0;
    // "08:30" gives hour "08" and minute "30"; leading zeros are accepted.
    if (m == 0 || !decimalValue(day, &d) || !decimalValue(time.section(QLatin1Char(':'), 0, 0), &hour) ||
        !decimalValue(time.section(QLatin1Char(':'), 1, 1), &minute))
        return -1;
    // The year is always the current one. If now is Jan 2 and the entry says "Dec 31 23:00", the
    // date lands about a year ahead, and qAbs turns that into a distance far above kRecentBootSec.
    const QDate date(now.date().year(), m, d);
    const QTime clock(hour, minute, 0, 0);
    if (!date.isValid() || !clock.isValid())
        return -1;
    const QDateTime entry(date, clock, Qt::LocalTime);
    if (!entry.isValid())
        return -1; // a local time that a clock change skips
    return qAbs(entry.secsTo(now));
}

bool rebootCheckArmed()
{
    return g_rebootCheckArmed.load();
}

void rearmRebootCheck()
{
    g_rebootCheckArmed.store(true);
}

bool StatusInfo::getOneElectricityFailure()
{
    // On anything but x86 nothing is checked, and the call still reports success.
    if (!getTerminalOutput(QStringLiteral("uname -m")).contains(QLatin1String("x86")))
        return true;
    const QString output = getTerminalOutput(
        QStringLiteral("ipmitool sdr type \"Power Supply\" | grep -i status | awk -F '|' '{print $5}'"));
    // However many supplies show "Failure" or "lost", one call stores at most one record.
    if (output.contains(QLatin1String("Failure")) || output.contains(QLatin1String("lost")))
        storeRecord(AlarmCodes::PowerFailure, {});
    return true;
}

bool StatusInfo::getElectricityFailure()
{
    if (!g_rebootCheckArmed.load())
        return false;
    QString output = getTerminalOutput(QStringLiteral("last -x | grep -E 'reboot|shutdown'"));
    // The trailing newline is removed so the split does not end in an empty line that would count
    // as a third entry.
    if (output.endsWith(QLatin1Char('\n')))
        output.chop(1);
    const QStringList lines = output.split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return true;
    // The newest entry comes first. A second "reboot" with no "shutdown" between them marks the
    // unclean end.
    if (!lines.at(0).contains(QLatin1String("reboot")) || !lines.at(1).contains(QLatin1String("reboot")))
        return true;

    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = lines.at(0).split(blanks);
    // Whitespace-separated parts 5, 6 and 7 are read as month, day and time. A line with fewer
    // than eight parts counts as unreadable.
    const qint64 distance = parts.size() < 8 ? -1 : secondsSinceLastEntry(parts.at(5), parts.at(6), parts.at(7), now());
    if (distance < 0) {
        // Said once per history line: the check looks again every pass.
        if (lines.at(0) != m_oddHistoryLine) {
            LOG_E("无法识别的开机记录时间, 不判断掉电: %s\n", lines.at(0).toUtf8().constData());
            m_oddHistoryLine = lines.at(0);
        }
        return true;
    }
    // An older boot stores nothing and leaves the flag armed, so the next pass looks again.
    if (distance >= kRecentBootSec)
        return true;
    storeRecord(AlarmCodes::PowerFailure, {});
    // Disarmed after the record is stored, so later calls return false at once.
    g_rebootCheckArmed.store(false);
    return false;
}
