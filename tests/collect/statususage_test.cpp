// Usage, memory, disk, defunct-process, port, sensor and fan records of the
// status service, byte for byte, against fake tools and procfs fixtures.
#include "daemon/collect/deviceusage.h"
#include "daemon/collect/resourcemetrics.h"
#include "daemon/collect/sensors.h"
#include "daemon/collect/usagemetrics.h"
#include "statusfixture.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <unistd.h>

using namespace statusfixture;

namespace {

// Runs fn with standard output captured; returns what it printed.
template <typename Fn>
std::string printed(Fn fn)
{
    // Uses gtest's capture, so logs printed to stdout by the call can be checked.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// ---- CPU ------------------------------------------------------------------

TEST_F(StatusTest, CpuUsageOverTwoSamples)
{
    // Usage is the busy share of the change in the summed counters of the first cpu line, where
    // idle is the fourth counter. For "a fifth busy" the total goes from 900 to 1000 and idle from
    // 700 to 780, so busy is 100 - 80 = 20, giving 20.00%. For "counter going back" the sum goes
    // from 5 to 205 and idle rises by 100, giving 50.00%. Text after a NUL is ignored: the sums
    // there are 0 and 20, with idle 10, giving 50%.
    struct Case {
        const char *what;
        QByteArray first, second;
        QByteArray usage;
    } cases[] = {
        {"a fifth busy", "cpu  100 0 100 700 0 0 0 0 0 0\ncpu0 1 2 3 4\n", "cpu  110 0 110 780 0 0 0 0 0 0\n", "20.00%"},
        {"idle is the fourth counter", "cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  29 0 0 371 0 0 0 0 0 0\n", "7.25%"},
        {"all busy", "cpu  0 0 0 5\n", "cpu  50 50 0 5\n", "100.00%"},
        // Guest counters count in the total too.
        {"guest counters", "cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  0 0 0 50 0 0 0 0 25 25\n", "50.00%"},
        // A counter that goes back still leaves the sum right modulo 2^64.
        {"counter going back", "cpu  5 0 0 0\n", "cpu  3 0 102 100\n", "50.00%"},
        {"identical samples", "cpu  1 2 3 4 5 6 7 8 9 10\n", "cpu  1 2 3 4 5 6 7 8 9 10\n", "0.00%"},
        {"no counters", "cpu\n", "cpu\n", "0.00%"},
        {"NUL ends the line", QByteArray("cpu  0 0 0 0") + '\0' + " 9 9", QByteArray("cpu  10 0 0 10") + '\0' + " 1",
         "50.00%"},
    };
    useProcFixture();
    for (const Case &c : cases) {
        const QString stat = procFile("stat", c.first);
        const QByteArray second = c.second;
        // Replaces the pause between the two reads. The hook checks that the pause asked for is
        // kCpuSampleMs, then writes the second sample so the second read sees it.
        status.setSampleWait([&](unsigned long ms) {
            EXPECT_EQ(ms, StatusInfo::kCpuSampleMs);
            testutil::writeFile(stat, second);
        });
        EXPECT_TRUE(status.getCpuUsage()) << c.what;
        const QList<QByteArray> records = status.fetch();
        ASSERT_EQ(records.size(), 1) << c.what;
        EXPECT_EQ(records.at(0), header(AlarmCodes::StatusCpu) + " " + c.usage) << c.what;
    }
}

// With no stat file the call fails, stores no record, and logs an error naming the function and
// the path it tried to open.
TEST_F(StatusTest, CpuUsageWithoutStatFileLogsAndStoresNothing)
{
    useProcFixture();
    const std::string out = printed([&] { EXPECT_FALSE(status.getCpuUsage()); });
    EXPECT_TRUE(status.fetch().isEmpty());
    const std::string want = "[E][../daemon/collect/usagemetrics, ";
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_NE(out.find(", getCpuUsage] open(" + proc.filePath("stat").toStdString() + ") error: "),
              std::string::npos)
        << out;
}

// ---- Network cards ----------------------------------------------------------

TEST_F(StatusTest, NetUsageListsEveryInterfaceInFileOrder)
{
    // Each row gives name, link state, the first counter after the colon (received bytes) and the
    // ninth (sent bytes), each followed by a blank. Rows without a colon give nothing. Rows with
    // too few counters are logged and left out.
    const QByteArray heading = "Inter-|   Receive                                                |  Transmit\n"
                               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
    setProcNetDevPath(procFile("net/dev",
                               heading +
                                   "    lo: 1234       10    0    0    0     0          0         0     5678      10    0    0    0     0       0          0\n"
                                   "no-colon line\n"
                                   "nosuch0:   99 1 0 0 0 0 0 0   77 1 0 0 0 0 0 0\n"
                                   "short0: 1 2 3\n"));
    const std::string out = printed([&] { EXPECT_TRUE(status.getNetUsage()); });
    EXPECT_NE(out.find("short0: 1 2 3"), std::string::npos) << out;
    const QList<QByteArray> records = status.fetch();
    ASSERT_EQ(records.size(), 1);
    // The loopback is reported like any other card; an interface that does
    // not exist is down.
    EXPECT_EQ(records.at(0), header(AlarmCodes::StatusNetCard) + " lo 1 1234 5678 nosuch0 0 99 77 ");

    // Headings only: an empty list.
    setProcNetDevPath(procFile("net/dev", heading));
    EXPECT_TRUE(status.getNetUsage());
    // With no rows, the body is a single blank after the header.
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusNetCard) + " "});
}

// A missing file returns false, stores nothing, and logs at debug level.
TEST_F(StatusTest, NetUsageWithoutFileLogsAndStoresNothing)
{
    setProcNetDevPath(proc.filePath("net/missing"));
    const std::string out = printed([&] { EXPECT_FALSE(status.getNetUsage()); });
    EXPECT_TRUE(status.fetch().isEmpty());
    EXPECT_EQ(out.rfind("[D][../daemon/collect/usagemetrics, ", 0), 0u) << out;
    EXPECT_NE(out.find(", getNetUsage] open /proc/net/dev failed.\n"), std::string::npos) << out;
}

TEST(UsageMetrics, InterfaceStateFromItsFlags)
{
    EXPECT_EQ(usagemetrics::linkState("lo"), "1");
    EXPECT_EQ(usagemetrics::linkState("nosuch0"), "0");
    // The state lookup is passed in as a parameter, so the layout can be checked apart from real
    // interfaces. Here the first counter is 1 and the ninth is 9.
    EXPECT_EQ(usagemetrics::netUsageList("h1\nh2\neth9: 1 2 3 4 5 6 7 8 9\n",
                                         [](const QString &) { return QStringLiteral("0"); }),
              "eth9 0 1 9 ");
}

// ---- CLOSE_WAIT ---------------------------------------------------------------

TEST_F(StatusTest, CloseWaitCount)
{
    // Lines are counted when they are in CLOSE_WAIT, for tcp and tcp6 alike. The ESTABLISHED line
    // is not counted, so the count is 2.
    toolPrinting("netstat", "tcp 0 0 10.0.0.1:22 10.0.0.2:5000 CLOSE_WAIT\n"
                            "tcp6 0 0 ::1:80 ::1:6000 CLOSE_WAIT\n"
                            "tcp 0 0 10.0.0.1:22 10.0.0.3:5000 ESTABLISHED\n");
    EXPECT_TRUE(status.getTcpCloseWaitCount());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusCloseWait) + " 2"});
    EXPECT_EQ(toolCalls(), QStringList{"netstat -ant"});

    // A failing netstat still gives a record, with count 0, and the call still returns true.
    tool("netstat", "exit 1");
    EXPECT_TRUE(status.getTcpCloseWaitCount());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusCloseWait) + " 0"});
}

// ---- Memory and disk ------------------------------------------------------------

TEST_F(StatusTest, MemoryUsage)
{
    // The percentage is used over total, rounded to a whole number: 301/800 is 37.625, which gives
    // 38%, and 1/2 gives 50%. A total of 0 gives 0%. Output with fewer than two lines, a short Mem
    // line or values that are not numbers returns false, stores nothing and logs an error.
    struct Case {
        const char *what;
        QByteArray output;
        const char *body; // nullptr: no record
    } cases[] = {
        {"rounded", "              total        used        free\nMem:            800         301         499\nSwap: 0 0 0\n", "1 38%"},
        {"half rounds up", "h\nMem: 2 1 1\n", "1 50%"},
        {"nothing in total", "h\nMem: 0 0 0\n", "1 0%"},
        {"one line", "              total        used        free\n", nullptr},
        {"empty", "", nullptr},
        {"short memory line", "h\nMem: 800\n", nullptr},
        {"not numbers", "h\nMem: lots some\n", nullptr},
    };
    for (const Case &c : cases) {
        toolPrinting("free", c.output);
        const std::string out = printed([&] { EXPECT_EQ(status.getMemUsage(), c.body != nullptr) << c.what; });
        const QList<QByteArray> records = status.fetch();
        if (c.body) {
            EXPECT_EQ(records, QList<QByteArray>{header(AlarmCodes::StatusMemory) + " " + c.body}) << c.what;
        } else {
            EXPECT_TRUE(records.isEmpty()) << c.what;
            EXPECT_NE(out.find("[E][../daemon/collect/resourcemetrics, "), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(toolCalls().value(0), "free -m");
}

TEST_F(StatusTest, DiskUsage)
{
    // Used and size are summed over every row after the heading, and the share is printed with up
    // to six significant digits. For example (50 + 100) / (100 + 300) = 37.5%, and 1/3 gives
    // 33.3333%. Dashes add nothing to either sum, so 50/200 gives 25%. Output with no data row
    // fails and logs an error.
    const QByteArray heads = "Filesystem 1M-blocks Used Available Use% Mounted on\n";
    struct Case {
        const char *what;
        QByteArray output;
        const char *body; // nullptr: no record
    } cases[] = {
        {"two file systems", heads + "/dev/vda 100 50 50 50% /\ntmpfs 300 100 200 34% /run\n", "37.5%"},
        {"a third", heads + "a 3 1 2 33% /\n", "33.3333%"},
        {"dashes add nothing", heads + "a 100 50 50 50% /\nproc - - - - /proc\nb 100 - 0 0% /b\n", "25%"},
        {"short lines", heads + "a 100\nb\n", "0%"},
        {"nothing in total", heads + "proc 0 0 0 - /proc\n", "0%"},
        {"headings only", heads, nullptr},
        {"empty", "", nullptr},
    };
    for (const Case &c : cases) {
        toolPrinting("df", c.output);
        const std::string out = printed([&] { EXPECT_EQ(status.getDiskUsage(), c.body != nullptr) << c.what; });
        const QList<QByteArray> records = status.fetch();
        if (c.body) {
            EXPECT_EQ(records, QList<QByteArray>{header(AlarmCodes::StatusDisk) + " " + c.body}) << c.what;
        } else {
            EXPECT_TRUE(records.isEmpty()) << c.what;
            EXPECT_NE(out.find("[E][../daemon/collect/resourcemetrics, "), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(toolCalls().value(0), "df -m");
}

// ---- Defunct processes --------------------------------------------------------------

TEST_F(StatusTest, DefunctProcessesFromPsWithTheirParentsExecutable)
{
    // Parent pid 500 gets an exe link in the fake procfs. Its target is the last field of each
    // entry whose parent is 500.
    useProcFixture();
    QDir().mkpath(proc.filePath("500"));
    ASSERT_TRUE(QFile::link("/usr/sbin/parentd", proc.filePath("500/exe")));
    toolPrinting("ps", "UID        PID  PPID  C STIME TTY          TIME CMD\n"
                       "root       501   500  0 10:00 ?        00:00:00 [sh] <defunct>\n"
                       "root       502   500  0 10:00 ?        00:00:00 /bin/worker --mode=busy\n"
                       "alice      777   600  0 10:00 pts/1    00:00:00 [a.out] <defunct>\n"
                       "root       12 defunct\n"
                       "root       800  80x  0 10:00 ?        00:00:00 [x] <defunct>\n"
                       "root       801   500  0 10:00 ?        00:00:00 [ defunct\n");
    const std::string out = printed([&] { EXPECT_TRUE(status.getDefunctProCount()); });
    // The parent 600 has no readable executable: its entry ends in two blanks.
    EXPECT_EQ(status.fetch(),
              QList<QByteArray>{header(AlarmCodes::StatusZombie) +
                                " 2 #sh 501 500 2024-03-10 12:00:00 /usr/sbin/parentd "
                                "#a.out 777 600 2024-03-10 12:00:00  "});
    // Short lines, a parent pid that is no number and a name shorter than
    // its brackets are logged and left out.
    for (const char *odd : {"root       12 defunct", "80x", "[ defunct"})
        EXPECT_NE(out.find(odd), std::string::npos) << odd << "\n" << out;
    EXPECT_EQ(toolCalls(), QStringList{"ps -ef"});

    // With no defunct line the record is still stored, with count 0.
    tool("ps", "echo 'root 1 0 0 10:00 ? 00:00:00 /sbin/init'");
    EXPECT_TRUE(status.getDefunctProCount());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusZombie) + " 0"});
}

TEST(ResourceMetrics, DefunctLineFields)
{
    resourcemetrics::DefunctProcess p;
    // Empty brackets are accepted and give an empty name. A name without brackets, a pid
    // containing a path, or an empty line is rejected.
    ASSERT_TRUE(resourcemetrics::parseDefunctLine("root 9 8 0 10:00 ? 00:00:00 [] <defunct>", &p));
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.pid, "9");
    EXPECT_EQ(p.ppid, "8");
    EXPECT_FALSE(resourcemetrics::parseDefunctLine("root 9 8 0 10:00 ? 00:00:00 x <defunct>", &p));
    EXPECT_FALSE(resourcemetrics::parseDefunctLine("root ../9 8 0 10:00 ? 00:00:00 [x]", &p));
    EXPECT_FALSE(resourcemetrics::parseDefunctLine("", &p));
}

// ---- Listening ports -----------------------------------------------------------------------

TEST_F(StatusTest, PortRecordsEndWithTheRawCommandLine)
{
    // Command lines hold NULs and bytes that are not UTF-8; the record must carry them byte for
    // byte.
    useProcFixture();
    procFile("4321/cmdline", QByteArray("/usr/sbin/sshd\0-D\0", 18));
    procFile("99/cmdline", QByteArray("dhclient\0\xff\xfe\0", 13));
    // A pid that is not a plain number must not lead anywhere else.
    procFile("cmdline", "outside");
    // Only tcp LISTEN sockets and udp sockets are reported; tcp6 and udp6 lines give nothing. Each
    // address is split at its last colon into host and port. A udp line with no state shows
    // "none". A pid of "-" is kept with an empty command line.
    toolPrinting("netstat",
                 "Active Internet connections (servers and established)\n"
                 "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n"
                 "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      4321/sshd\n"
                 "tcp        0      0 10.0.0.1:22             10.0.0.2:5000           ESTABLISHED 4321/sshd\n"
                 "tcp        0      0 127.0.0.1:631           0.0.0.0:*               LISTEN      -\n"
                 "tcp6       0      0 :::22                   :::*                    LISTEN      4321/sshd\n"
                 "udp        0      0 0.0.0.0:68              0.0.0.0:*                           99/dhclient\n"
                 "udp        0      0 10.0.0.1:5353           10.0.0.9:53             ESTABLISHED 99/dhclient\n"
                 "udp6       0      0 :::546                  :::*                                99/dhclient\n"
                 "udp        0      0 10.0.0.1:9\n"
                 "udp        0      0 10.0.0.1:10             0.0.0.0:*                           ./99/x\n"
                 "udp        0      0 10.0.0.1:11             0.0.0.0:*                           /x\n");
    const std::string out = printed([&] { EXPECT_TRUE(status.getNetworkPortMonitor()); });
    const QByteArray h = header(AlarmCodes::StatusPorts);
    const QList<QByteArray> want{
        h + " tcp 0.0.0.0 22 0.0.0.0 * LISTEN 4321 " + QByteArray("/usr/sbin/sshd\0-D\0", 18),
        h + " tcp 127.0.0.1 631 0.0.0.0 * LISTEN - ",
        h + " udp 0.0.0.0 68 0.0.0.0 * none 99 " + QByteArray("dhclient\0\xff\xfe\0", 13),
        h + " udp 10.0.0.1 5353 10.0.0.9 53 ESTABLISHED 99 " + QByteArray("dhclient\0\xff\xfe\0", 13),
        h + " udp 10.0.0.1 10 0.0.0.0 * none . ",
        h + " udp 10.0.0.1 11 0.0.0.0 * none  ",
    };
    const QList<QByteArray> records = status.fetch();
    EXPECT_EQ(records, want) << show(records);
    // The line cut short is logged and gives no record.
    EXPECT_NE(out.find("udp 10.0.0.1:9"), std::string::npos) << out;
    EXPECT_EQ(toolCalls(), QStringList{"netstat -natpu"});

    // Output with no socket line returns false and stores nothing.
    tool("netstat", "exit 0");
    EXPECT_FALSE(status.getNetworkPortMonitor());
    EXPECT_TRUE(status.fetch().isEmpty());
}

TEST(ResourceMetrics, PortLineLayouts)
{
    using resourcemetrics::PortLine;
    resourcemetrics::PortSocket s;
    // Fields are split on single blanks, so a trailing blank adds an empty field. A udp line with
    // four words and a trailing blank is reported, with the fourth word as its state and an empty
    // pid. Without that blank the line is malformed. A tcp state other than LISTEN is skipped, not
    // malformed.
    EXPECT_EQ(resourcemetrics::parsePortLine("tcp 1.2.3.4:5 0.0.0.0:* LISTEN 7/x", &s), PortLine::Reported);
    EXPECT_EQ(s.pid, "7");
    EXPECT_EQ(s.state, "LISTEN");
    EXPECT_EQ(resourcemetrics::parsePortLine("tcp 1.2.3.4:5 0.0.0.0:* SYN_SENT 7/x", &s), PortLine::Skipped);
    EXPECT_EQ(resourcemetrics::parsePortLine("tcp 1.2.3.4:5 0.0.0.0:* LISTEN", &s), PortLine::Malformed);
    EXPECT_EQ(resourcemetrics::parsePortLine("udp 1.2.3.4:5 0.0.0.0:*", &s), PortLine::Malformed);
    EXPECT_EQ(resourcemetrics::parsePortLine("", &s), PortLine::Malformed);
    EXPECT_EQ(resourcemetrics::parsePortLine("udp 1.2.3.4:5 0.0.0.0:* 12", &s), PortLine::Malformed);
    EXPECT_EQ(resourcemetrics::parsePortLine("udp 1.2.3.4:5 0.0.0.0:* 12 ", &s), PortLine::Reported);
    EXPECT_EQ(s.pid, "");
    EXPECT_EQ(s.state, "12");
}

// ---- Board temperature -------------------------------------------------------------------

namespace {
// Readings are taken only from number values under keys such as temp1_input and input_temp2.
// Temp1_Input, the _max and _crit limits, voltage inputs, strings and values inside arrays are all
// ignored.
const QByteArray kSensorsJson = R"({
  "coretemp-isa-0000": {
    "Adapter": "ISA adapter",
    "Package id 0": {"temp1_input": 80.000, "temp1_max": 100.000, "temp1_crit": 100.000},
    "Core 0": {"temp2_input": 45.000, "temp2_max": 100.000}
  },
  "acpitz-acpi-0": {"Adapter": "ACPI interface", "temp1": {"temp1_input": 47.123456}},
  "nct-isa-0a20": {"in0": {"in0_input": 1.5}, "Temp1_Input": 99, "input_temp2": 12.5, "list": [{"temp3_input": 70}]}
})";
} // namespace

TEST_F(StatusTest, BoardTemperatureWarningsBeforeTheStatusRecord)
{
    toolPrinting("sensors", kSensorsJson);
    setValue(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, "true");
    setValue(EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT, "true");
    // The first reading, 47.123456, is shown as 47.1235. It warns against a threshold of 47.1235,
    // so the value reaches the threshold when it is equal to it. Each warning is "threshold index
    // value", with the index counted over all readings; the status body repeats " index value "
    // for each reading.
    setValue(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, "47.1235");
    EXPECT_TRUE(status.getMotherboardTemperature());
    // Keys in ascending order: acpitz (47.1235), coretemp "Core 0" (45) then
    // "Package id 0" (80), nct input_temp2 (12.5).
    const QByteArray w = header(AlarmCodes::BoardTemperatureWarning);
    const QList<QByteArray> records = status.fetch();
    EXPECT_EQ(records, (QList<QByteArray>{
                           w + " 47.1235 0 47.1235",
                           w + " 47.1235 2 80",
                           header(AlarmCodes::StatusBoardTemperature) + "  0 47.1235  1 45  2 80  3 12.5 ",
                       }))
        << show(records);
    EXPECT_EQ(toolCalls(), QStringList{"sensors -j"});
}

TEST_F(StatusTest, BoardTemperatureSwitchesAndOutputs)
{
    setValue(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, "75.5");
    toolPrinting("sensors", R"({"a": {"temp1_input": 45}, "b": {"temp1_input": 80}})");
    // Both off: no command.
    EXPECT_FALSE(status.getMotherboardTemperature());
    EXPECT_TRUE(toolCalls().isEmpty());

    setValue(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, "true");
    EXPECT_TRUE(status.getMotherboardTemperature());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::BoardTemperatureWarning) + " 75.5 1 80"});

    setValue(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, "false");
    setValue(EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT, "true");
    EXPECT_TRUE(status.getMotherboardTemperature());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusBoardTemperature) + "  0 45  1 80 "});

    // Nothing under a temperature input key: an empty body.
    toolPrinting("sensors", R"({"a": {"fan1_input": 1200}})");
    EXPECT_TRUE(status.getMotherboardTemperature());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusBoardTemperature) + " "});

    // Output that is a top-level array, is empty, is not JSON or is cut off returns false and
    // stores no record.
    for (const QByteArray &bad : {QByteArray("[{\"temp1_input\": 50}]"), QByteArray(""), QByteArray("No sensors found!"),
                                  QByteArray("{\"a\": ")}) {
        toolPrinting("sensors", bad);
        EXPECT_FALSE(status.getMotherboardTemperature()) << bad.constData();
        EXPECT_TRUE(status.fetch().isEmpty()) << bad.constData();
    }
}

TEST_F(StatusTest, BoardTemperatureUnsetThresholdWarnsForEveryReadingAndWarningIsUtf8)
{
    setHostNameSource([] { return QStringLiteral("h\u00f4te"); });
    toolPrinting("sensors", R"({"a": {"temp1_input": 0}, "b": {"temp1_input": -3}})");
    setValue(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, "true");
    setValue(EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT, "true");
    // An empty threshold counts as 0. The reading of 0 reaches it and -3 does not, so only one
    // warning comes before the status record.
    setValue(CONFIG_I_WARNING_BOARD_TEMPERATURE_THRESHOLD, "");
    EXPECT_TRUE(status.getMotherboardTemperature());
    const QList<QByteArray> records = status.fetch();
    setHostNameSource([] { return QStringLiteral("statushost"); });
    ASSERT_EQ(records.size(), 2) << show(records);
    // The warning record carries the host name as UTF-8, while the status record below is encoded
    // with toLocal8Bit.
    EXPECT_EQ(records.at(0),
              QByteArray("W<2> 2024-03-10 12:00:00 10.1.2.3#h\xc3\xb4te SVR 5 30 0 0 0"));
    EXPECT_EQ(records.at(1), QString::fromUtf8("<5> 2024-03-10 12:00:00 10.1.2.3#h\xc3\xb4te SVR 4 15  0 0  1 -3 ")
                                 .toLocal8Bit());
}

TEST(SensorTemps, WalkTakesTemperatureInputsOnly)
{
    const QJsonObject root = QJsonDocument::fromJson(kSensorsJson).object();
    // Readings come out in key order, each printed with six significant digits: 1234567 becomes
    // 1.23457e+06.
    EXPECT_EQ(parseSensorTemps("docRoot", root), (QStringList{"47.1235", "45", "80", "12.5"}));
    EXPECT_EQ(parseSensorTemps("temp9_input", QJsonValue(47.25)), QStringList{"47.25"});
    EXPECT_EQ(parseSensorTemps("temp9_input", QJsonValue(1234567.0)), QStringList{"1.23457e+06"});
    EXPECT_EQ(parseSensorTemps("temp9_max", QJsonValue(47.25)), QStringList());
    EXPECT_EQ(parseSensorTemps("temp9_input", QJsonValue("47")), QStringList());
}

// ---- Fans ------------------------------------------------------------------------------------

namespace {
const QByteArray kSdrList = "CPU Temp         | 45 degrees C      | ok\n"
                            "FAN1 Speed       | 5400 RPM          | ok\n"
                            "Fan2             |\t no reading      | ns\n"
                            "fan3 speed       | 5300 RPM          | ok\n"
                            "FAN4 Speed       | disabled          | ns\n"
                            "Fan5             | 900 RPM           | ok\n";
} // namespace

TEST_F(StatusTest, FanRecordsOnBothArchitectures)
{
    // The fake exits with an error unless it is called as "sdr list", so any other query would
    // show up as a failure.
    tool("ipmitool", "[ \"$1 $2\" = 'sdr list' ] || exit 2\ncat <<'EOF'\n" + kSdrList + "EOF");
    setValue(EVENT_I_WARNING_FAN_FAULT_EVENT, "true");
    setValue(EVENT_I_STATUS_FAN_SPEED_EVENT, "true");
    setValue(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, "5300");
    const QByteArray w = header(AlarmCodes::FanWarning);
    const QByteArray s = header(AlarmCodes::StatusFanSpeed);

    // x86: only the fan lines that name a speed; lines 0 5400, 1 5300,
    // 2 disabled, 3 the empty end.
    tool("uname", "echo x86_64");
    // The architecture is read first, then the list. The disabled line and the empty end give no
    // entry in either the warnings or the status.
    EXPECT_TRUE(status.getFanSpeedStatus());
    QList<QByteArray> records = status.fetch();
    EXPECT_EQ(records, (QList<QByteArray>{w + " 5300 0 5400", w + " 5300 1 5300", s + " 0 5400 1 5300"}))
        << show(records);
    EXPECT_EQ(toolCalls(), (QStringList{"uname -m", "ipmitool sdr list"}));

    // Elsewhere every fan line: 0 5400, 1 no reading, 2 5300, 3 disabled, 4 900.
    tool("uname", "echo aarch64");
    // On this path a "no reading" line warns with value 0 even under the 5300 threshold. The
    // "disabled" line and 900 RPM do not warn. The status lists only the numeric readings, each
    // under its own index.
    EXPECT_TRUE(status.getFanSpeedStatus());
    records = status.fetch();
    EXPECT_EQ(records, (QList<QByteArray>{w + " 5300 0 5400", w + " 5300 1 0", w + " 5300 2 5300",
                                          s + " 0 5400 2 5300 4 900"}))
        << show(records);
}

TEST_F(StatusTest, FanLineZeroWithoutSpeedAndUnsetThreshold)
{
    tool("uname", "echo aarch64");
    toolPrinting("ipmitool", "Fan1 | no reading | ns\nFan2 | 5300 RPM | ok\nFan3 | fast RPM | ok\n");
    setValue(EVENT_I_WARNING_FAN_FAULT_EVENT, "true");
    setValue(EVENT_I_STATUS_FAN_SPEED_EVENT, "true");
    setValue(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, "");
    EXPECT_TRUE(status.getFanSpeedStatus());
    const QByteArray w = header(AlarmCodes::FanWarning);
    const QList<QByteArray> records = status.fetch();
    // A reading that is no number counts as speed 0, which an unset
    // threshold (0) reaches.
    EXPECT_EQ(records, (QList<QByteArray>{w + " 0 0 0", w + " 0 1 5300", w + " 0 2 fast",
                                          header(AlarmCodes::StatusFanSpeed) + "  1 5300 2 fast"}))
        << show(records);
}

TEST_F(StatusTest, FanSwitchesAndEmptyOutput)
{
    tool("uname", "echo x86_64");
    toolPrinting("ipmitool", kSdrList);
    setValue(CONFIG_I_WARNING_FAN_SPEED_THRESHOLD, "6000");
    // With both switches off, the call returns false and runs no command.
    EXPECT_FALSE(status.getFanSpeedStatus());
    EXPECT_TRUE(toolCalls().isEmpty());

    setValue(EVENT_I_STATUS_FAN_SPEED_EVENT, "true");
    EXPECT_TRUE(status.getFanSpeedStatus());
    EXPECT_EQ(status.fetch(), QList<QByteArray>{header(AlarmCodes::StatusFanSpeed) + " 0 5400 1 5300"});

    setValue(EVENT_I_STATUS_FAN_SPEED_EVENT, "false");
    setValue(EVENT_I_WARNING_FAN_FAULT_EVENT, "true");
    EXPECT_TRUE(status.getFanSpeedStatus()); // below the threshold: nothing
    EXPECT_TRUE(status.fetch().isEmpty());

    setValue(EVENT_I_STATUS_FAN_SPEED_EVENT, "true");
    // When ipmitool fails, the call returns false and stores no record.
    tool("ipmitool", "echo 'no device' >&2; exit 1");
    EXPECT_FALSE(status.getFanSpeedStatus());
    EXPECT_TRUE(status.fetch().isEmpty());
}

// ---- USB counts ---------------------------------------------------------------------------

TEST(UsbCounts, StorageHidAndTheRest)
{
    using deviceusage::UsbEntry;
    // An interface list is a string of ":class subclass protocol:" groups. A match is a group that
    // starts with ":08" (storage) or ":03" (HID); that is why ":010803:" matches neither.
    auto device = [](const char *interfaces) {
        UsbEntry e;
        e.hasDevType = true;
        e.devType = "usb_device";
        if (interfaces) {
            e.hasInterfaces = true;
            e.interfaces = interfaces;
        }
        return e;
    };
    auto iface = [](const char *interfaces) {
        UsbEntry e;
        e.hasDevType = true;
        e.devType = "usb_interface";
        if (interfaces) {
            e.hasInterfaces = true;
            e.interfaces = interfaces;
        }
        return e;
    };
    const UsbEntry hub = device(":090000:");
    const UsbEntry gone; // could no longer be opened: counted as a device
    struct Case {
        const char *what;
        QList<UsbEntry> entries;
        const char *text;
    } cases[] = {
        {"nothing", {}, "0 0 0"},
        {"two root hubs", {hub, iface(nullptr), hub, iface(nullptr)}, "0 0 2"},
        {"a stick and a keyboard", {hub, device(":080650:"), iface(nullptr), device(":030101:"), iface(nullptr)}, "1 1 1"},
        {"storage and HID in one, twice", {hub, device(":080650:030102:"), device(":030102:080650:")}, "2 2 -1"},
        {"an interface carrying the list counts too", {hub, iface(":080650:")}, "1 0 0"},
        {"a device gone meanwhile", {gone}, "0 0 1"},
        {"class digits elsewhere do not match", {device(":010803:")}, "0 0 1"},
    };
    for (const Case &c : cases) {
        const int total = deviceusage::countWholeDevices(c.entries);
        const int storage = deviceusage::countWithInterface(c.entries, ":08");
        const int hid = deviceusage::countWithInterface(c.entries, ":03");
        EXPECT_EQ(deviceusage::usbUseText(total, storage, hid), c.text) << c.what;
    }
}

TEST_F(StatusTest, UsbUseOnThisHost)
{
    // The counts depend on the host, so only the shape is checked: three integers.
    EXPECT_TRUE(status.getUsbUse());
    const QList<QByteArray> records = status.fetch();
    ASSERT_EQ(records.size(), 1);
    const QByteArray prefix = header(AlarmCodes::StatusUsb) + " ";
    ASSERT_TRUE(records.at(0).startsWith(prefix)) << records.at(0).constData();
    const QList<QByteArray> counts = records.at(0).mid(prefix.size()).split(' ');
    ASSERT_EQ(counts.size(), 3) << records.at(0).constData();
    for (const QByteArray &n : counts) {
        bool ok = false;
        n.toInt(&ok);
        EXPECT_TRUE(ok) << records.at(0).constData();
    }
}

// ---- Operations without a caller -------------------------------------------------------------

TEST_F(StatusTest, ModemUsbStorageAndFanFailure)
{
    // All three calls succeed, but only two records appear, so getFanFailure stores nothing.
    EXPECT_TRUE(status.getModemStatus());
    EXPECT_TRUE(status.getUsbStoreStatus());
    EXPECT_TRUE(status.getFanFailure());
    EXPECT_EQ(status.fetch(), (QList<QByteArray>{header(AlarmCodes::StatusModem) + " 0 Modem",
                                                 header(AlarmCodes::UsbStorageWarning) + " 1"}));
}
