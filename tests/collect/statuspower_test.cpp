// Power-failure warnings: the power supplies through ipmitool (x86 only) and
// the boot history through last, against fake tools and a fixed clock.
#include "daemon/collect/powerfailure.h"
#include "statusfixture.h"

#include <cstdlib>
#include <ctime>

using namespace statusfixture;

namespace {

// Distances across the year and at the hour are checked in a zone without
// clock changes.
const bool kUtc = [] {
    // Runs during static initialisation, before any test. Local time then equals UTC, so distances
    // across a year or an hour see no clock change.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

QDateTime at(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// Mimics a "last -x" reboot line whose date column is taken from `when`.
QByteArray bootLine(const char *when) // e.g. "Sun Mar 10 11:30"
{
    return QByteArray("reboot   system boot  6.1.0-18-amd64   ") + when + "   still running\n";
}

// The shutdown line placed after the newest boot marks it as a clean restart. The other lines are
// a runlevel entry, an earlier boot and the wtmp trailer.
const QByteArray kShutdownLine = "shutdown system down  6.1.0-18-amd64   Sat Mar  9 22:00 - 22:05  (00:05)\n";
const QByteArray kOlderBoot = "reboot   system boot  6.1.0-18-amd64   Fri Mar  8 09:00 - 22:00 (1+13:00)\n";
const QByteArray kRunlevel = "runlevel (to lvl 5)   6.1.0-18-amd64   Sun Mar 10 11:31 - 12:00  (00:29)\n";
const QByteArray kWtmpEnd = "\nwtmp begins Fri Mar  8 09:00:00 2024\n";

// Every test rearms the process-wide reboot check on entry and exit, since one warning disarms it
// for all status objects.
class PowerTest : public StatusTest
{
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        rearmRebootCheck();
    }
    void TearDown() override
    {
        rearmRebootCheck();
        StatusTest::TearDown();
    }
};

} // namespace

TEST(RebootDistance, SecondsFromAHistoryEntry)
{
    // Worked distances: 11:01 to 12:00:59 is 3599 s. 13:00 lies 3541 s ahead, counted as a
    // positive distance. "12:00:30" counts as 12:00, giving 59. The entry takes the year from now:
    // 29 February against 2023 gives -1. "Dec 31 23:30" against 1 January 2025 is dated in 2025,
    // 364 days 23:20 ahead.
    const QDateTime now = at(2024, 3, 10, 12, 0, 59);
    struct Case {
        const char *month, *day, *time;
        QDateTime now;
        qint64 seconds;
    } cases[] = {
        {"Mar", "10", "11:01", now, 3599},
        {"Mar", "10", "11:00", now, 3659},
        {"Mar", "10", "13:00", now, 3541}, // ahead of now: the distance still counts
        {"Mar", "10", "12:00:30", now, 59},  // seconds of the entry are not read
        {"Feb", "29", "10:00", at(2024, 3, 1, 10, 0), 86400},
        {"Dec", "31", "23:30", at(2025, 1, 1, 0, 10), 364 * 86400 + 23 * 3600 + 20 * 60}, // dated in the new year
        // Nothing that names a valid date and time.
        {"Feb", "29", "10:00", at(2023, 3, 1, 10, 0), -1},
        {"M\xc3\xa4r", "10", "11:00", now, -1},
        {"mar", "10", "11:00", now, -1},
        {"", "10", "11:00", now, -1},
        {"Apr", "31", "11:00", now, -1},
        {"Mar", "0", "11:00", now, -1},
        {"Mar", "x", "11:00", now, -1},
        {"Mar", "+9", "11:00", now, -1},
        {"Mar", "10", "24:00", now, -1},
        {"Mar", "10", "11:60", now, -1},
        {"Mar", "10", "1100", now, -1},
        {"Mar", "10", "", now, -1},
        {"Mar", "10", "11:x", now, -1},
        {"Mar", "99999999999", "11:00", now, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(secondsSinceLastEntry(QString::fromUtf8(c.month), c.day, c.time, c.now), c.seconds)
            << c.month << " " << c.day << " " << c.time;
    // The overload without a time uses the real clock.
    EXPECT_GE(secondsSinceLastEntry("Jan", "1", "00:00"), 0);
}

TEST_F(PowerTest, RebootHistory)
{
    struct Case {
        const char *what;
        QByteArray history;
        QDateTime now;
        bool warns;
        bool unreadable = false; // the newest boot names no date: said in a log line
    } cases[] = {
        {"two boots, newest 3599 s ago", bootLine("Sun Mar 10 11:01") + kRunlevel + kOlderBoot + kWtmpEnd,
         at(2024, 3, 10, 12, 0, 59), true},
        {"two boots, newest 3600 s ago", bootLine("Sun Mar 10 11:01") + kOlderBoot + kWtmpEnd,
         at(2024, 3, 10, 12, 1, 0), false},
        {"boot after a shutdown", bootLine("Sun Mar 10 11:30") + kShutdownLine + kOlderBoot, fixedNow(), false},
        {"a single boot", bootLine("Sun Mar 10 11:30") + kWtmpEnd, fixedNow(), false},
        {"an empty history", kWtmpEnd, fixedNow(), false},
        {"boot on 31 December seen on 1 January", bootLine("Tue Dec 31 23:30") + kOlderBoot,
         at(2025, 1, 1, 0, 10), false},
        {"a localised month", bootLine("So M\xc3\xa4r 10 11:30") + kOlderBoot, fixedNow(), false, true},
        {"29 February of a common year", bootLine("Wed Feb 29 11:30") + kOlderBoot, at(2023, 3, 1, 0, 10), false,
         true},
        {"a boot line cut short", "reboot system boot\n" + kOlderBoot, fixedNow(), false, true},
        {"a boot line of one word", "reboot\nreboot\n", fixedNow(), false, true},
    };
    for (const Case &c : cases) {
        // Each case rearms, because a warning would leave the check disarmed for the next one.
        rearmRebootCheck();
        toolPrinting("last", c.history);
        const QDateTime now = c.now;
        status.setClock([now] { return now; });
        testing::internal::CaptureStdout();
        // A stored warning makes the call return false and disarms the check. Otherwise the call
        // returns true and the check stays armed.
        EXPECT_EQ(status.getElectricityFailure(), !c.warns) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rebootCheckArmed(), !c.warns) << c.what;
        const QList<QByteArray> records = status.fetch();
        if (c.warns) {
            // Built from the case's own clock, because header() assumes the fixed 2024-03-10
            // 12:00:00.
            const QByteArray want = "W<1> " + now.toString("yyyy-MM-dd hh:mm:ss").toLatin1() + " " + kHost +
                                    " SVR 5 32";
            EXPECT_EQ(records, QList<QByteArray>{want}) << c.what;
        } else {
            EXPECT_TRUE(records.isEmpty()) << c.what << "\n" << show(records);
        }
        // A boot line that names no date is said, never taken for a recent boot.
        EXPECT_EQ(out.find("[E][../daemon/collect/powerfailure, ") != std::string::npos, c.unreadable) << c.what;
    }
    EXPECT_EQ(toolCalls().value(0), "last -x");
}

TEST_F(PowerTest, RebootWarningOncePerProcess)
{
    toolPrinting("last", bootLine("Sun Mar 10 11:30") + kOlderBoot);
    EXPECT_FALSE(status.getElectricityFailure());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::PowerFailure)});
    EXPECT_FALSE(rebootCheckArmed());

    // Disarmed for every status object of the process: no command runs again.
    clearCalls();
    StatusInfo other;
    EXPECT_FALSE(other.getElectricityFailure());
    EXPECT_FALSE(status.getElectricityFailure());
    EXPECT_TRUE(toolCalls().isEmpty());
    EXPECT_TRUE(status.fetch().isEmpty());
    EXPECT_TRUE(other.fetch().isEmpty());
}

TEST_F(PowerTest, RebootCheckStaysArmedWhileNothingIsFound)
{
    // The newest boot is three hours old, so no warning is stored. The check stays armed, and each
    // call runs last again.
    toolPrinting("last", bootLine("Sun Mar 10 09:00") + kOlderBoot); // three hours ago
    EXPECT_TRUE(status.getElectricityFailure());
    EXPECT_TRUE(status.getElectricityFailure());
    EXPECT_EQ(toolCalls(), (QStringList{"last -x", "last -x"}));
    EXPECT_TRUE(status.fetch().isEmpty());
}

TEST_F(PowerTest, PowerSupplies)
{
    const QByteArray table = "PS1 Status       | C8h | ok  | 10.1 | Presence detected\n"
                             "PS2 Status       | C9h | ok  | 10.2 | Presence detected, ";
    // The fake refuses any other arguments with exit 2. Otherwise it prints the table joined with
    // PS_TEXT, so each case's text finishes the cut-off last row.
    tool("ipmitool", "[ \"$1 $2 $3\" = 'sdr type Power Supply' ] || exit 2\nprintf '%s\\n' \"$PS_TEXT\"");
    struct Case {
        const char *text;
        int warnings;
    } cases[] = {
        {"Failure detected", 1},
        {"Power Supply AC lost", 1},
        {"failure detected", 0},
        {"Power Supply AC Lost", 0},
        {"", 0},
    };
    tool("uname", "echo x86_64");
    for (const Case &c : cases) {
        qputenv("PS_TEXT", table + c.text);
        // Every pass with the condition stores another warning.
        EXPECT_TRUE(status.getOneElectricityFailure());
        EXPECT_TRUE(status.getOneElectricityFailure());
        QList<QByteArray> want;
        for (int i = 0; i < 2 * c.warnings; ++i)
            want << header(AlarmCodes::PowerFailure);
        EXPECT_EQ(status.fetch(), want) << c.text;
    }
    EXPECT_EQ(toolCalls().mid(0, 2), (QStringList{"uname -m", "ipmitool sdr type Power Supply"}));

    // Not an x86 machine: ipmitool is not asked.
    clearCalls();
    // Without x86_64 from "uname -m", ipmitool is never run, even when its output would warn.
    tool("uname", "echo aarch64");
    qputenv("PS_TEXT", table + "Failure detected");
    EXPECT_TRUE(status.getOneElectricityFailure());
    EXPECT_TRUE(status.fetch().isEmpty());
    EXPECT_EQ(toolCalls(), QStringList{"uname -m"});
    qunsetenv("PS_TEXT");
}

TEST_F(PowerTest, BothChecksInOnePassPowerSupplyFirst)
{
    tool("uname", "echo x86_64");
    toolPrinting("ipmitool", "PS1 Status | C8h | ok | 10.1 | Failure detected\n");
    toolPrinting("last", bootLine("Sun Mar 10 11:30") + kOlderBoot);
    setValue(EVENT_I_WARNING_POWER_FAULT_EVENT, "true");
    EXPECT_TRUE(status.collect());
    // The power-supply warning comes before the reboot warning, in the order of the tool calls.
    EXPECT_EQ(status.fetch(), (QList<QByteArray>{header(AlarmCodes::PowerFailure), header(AlarmCodes::PowerFailure)}));
    EXPECT_EQ(toolCalls(), (QStringList{"uname -m", "ipmitool sdr type Power Supply", "last -x"}));

    // Switch off: neither check runs.
    clearCalls();
    rearmRebootCheck();
    setValue(EVENT_I_WARNING_POWER_FAULT_EVENT, "false");
    EXPECT_TRUE(status.collect());
    EXPECT_TRUE(status.fetch().isEmpty());
    EXPECT_TRUE(toolCalls().isEmpty());
}
