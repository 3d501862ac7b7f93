// The controller's record routing and reload, against the mock platform:
// every queue reaches the topic of its kind in the fixed order, the
// inventory goes out once, an empty topic drops what is meant for it, and
// each reload flushes and installs the firewall and audit rules anew.
#include "stationfixture.h"

#include <QHostAddress>
#include <QProcess>

namespace {

// The subsequence of the messages that are among the markers, in order.
QList<QByteArray> only(const QList<QByteArray> &messages, const QList<QByteArray> &markers)
{
    QList<QByteArray> out;
    for (const QByteArray &m : messages)
        if (markers.contains(m))
            out.append(m);
    return out;
}

int countContaining(const QList<QByteArray> &messages, const QByteArray &part)
{
    int n = 0;
    for (const QByteArray &m : messages)
        n += m.contains(part) ? 1 : 0;
    return n;
}

bool ipLink(const QStringList &args)
{
    int rc = -1;
    platform::run(QStringLiteral("ip"), QStringList{QStringLiteral("link")} + args, &rc);
    return rc == 0;
}

} // namespace

class StationRouting : public StationFixture
{
};

TEST_F(StationRouting, EveryQueueReachesItsTopicInTheFixedOrderAndTheInventoryOnce)
{
    configure({{"event_i/config_cpu_event", "true"},
               {"event_i/config_os_version_event", "true"},
               {"event_i/warning_net_interface_event", "true"},
               {"event_i/status_cpu_usage_event", "true"},
               {"config_i/status_check_period", "1"}});
    Station &s = makeStation();
    // Queued before the first pass: all of it leaves in that pass, in the
    // controller's order, whatever order the producers used.
    s.userFilter().store("user-1");
    s.usbFilter().store("usb-1");
    s.portFilter().store("port-1");
    s.linkFilter().store("link-1");
    s.cdEventFilter().store("cd-1");
    s.hostCmdCall().store("cmd-1");
    s.systemServiceFilter().store("svc-1");
    s.pathFilter().store("path-1");
    s.serialPort().store("serial-1");
    s.netInterface().store("nic-1");
    s.statusInfo().store("Wwarn-1");
    s.statusInfo().store("");
    s.statusInfo().store("mon-1");
    s.ttyEcho().store("tty-1");
    s.userlogin().store(QByteArray("login\0binary", 12));
    s.sshFilter().store("ssh-1");
    startStation();

    const QList<QByteArray> warningMarkers = {"warn-1", "serial-1", "path-1", "svc-1", "cmd-1", "cd-1",
                                              "link-1", "port-1", "usb-1",  "user-1", "nic-1"};
    QList<QByteArray> warning;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            warning = only(p.all(p.topics.platWarning), warningMarkers);
            return warning.size() >= warningMarkers.size();
        },
        15000));
    EXPECT_EQ(warning, warningMarkers);

    const QList<QByteArray> operMarkers = {"ssh-1", QByteArray("login\0binary", 12), "tty-1"};
    QList<QByteArray> oper;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            oper = only(p.all(p.topics.platOper), operMarkers);
            return oper.size() >= operMarkers.size();
        },
        15000));
    EXPECT_EQ(oper, operMarkers);

    // The monitor topic: the inventory first (code 1, then code 10), then
    // the plain status record; the W record went to the warning topic only.
    QList<QByteArray> monitor;
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            monitor = p.all(p.topics.platMonitor);
            return monitor.contains("mon-1");
        },
        15000));
    ASSERT_GE(monitor.size(), 3);
    EXPECT_TRUE(monitor.at(0).startsWith("<5> ")) << monitor.at(0).constData();
    EXPECT_TRUE(monitor.at(0).contains(" SVR 3 1 ")) << monitor.at(0).constData();
    EXPECT_TRUE(monitor.at(1).contains(" SVR 3 10 ")) << monitor.at(1).constData();
    EXPECT_EQ(monitor.at(2), QByteArray("mon-1"));
    EXPECT_EQ(countContaining(monitor, "warn-1"), 0);

    // Real producers: the status service on the monitor topic, an interface
    // made in the test's namespace on the warning topic.
    EXPECT_TRUE(testutil::waitUntil([&] { return countContaining(p.all(p.topics.platMonitor), " SVR 4 1 ") > 0; },
                                    15000));
    ASSERT_TRUE(ipLink({"add", "dmi21r", "type", "veth", "peer", "name", "dmi21q"}));
    ASSERT_TRUE(ipLink({"set", "dmi21r", "up"}));
    EXPECT_TRUE(testutil::waitUntil([&] { return countContaining(p.all(p.topics.platWarning), "dmi21r") > 0; },
                                    15000));

    // A reload sends no second inventory.
    s.reload();
    EXPECT_TRUE(testutil::waitUntil([&] { return auditctlCalls().count(QStringLiteral("-D")) >= 2; }, 15000));
    QThread::msleep(2500);
    monitor = p.all(p.topics.platMonitor);
    EXPECT_EQ(countContaining(monitor, " SVR 3 1 "), 1);
    EXPECT_EQ(countContaining(monitor, " SVR 3 10 "), 1);
    ipLink({"del", "dmi21r"});
}

TEST_F(StationRouting, AnEmptyTopicDropsWhatIsMeantForIt)
{
    configure({{"mode_i/comm_platform_warning_topic", ""}, {"event_i/config_cpu_event", "true"}});
    Station &s = makeStation();
    s.statusInfo().store("Wwarn-2");
    s.pathFilter().store("path-2");
    s.sshFilter().store("ssh-2");
    startStation();

    // With no warning topic a W status record goes to the monitor topic as
    // it stands; the warning-topic queues are emptied and their records lost.
    EXPECT_TRUE(testutil::waitUntil([&] { return p.all(p.topics.platMonitor).contains("Wwarn-2"); }, 15000));
    EXPECT_TRUE(testutil::waitUntil([&] { return p.all(p.topics.platOper).contains("ssh-2"); }, 15000));
    EXPECT_TRUE(s.pathFilter().isEmpty());
    for (const QString &t : p.topics.all())
        EXPECT_FALSE(p.all(t).contains("path-2")) << t.toStdString();
    stopStation();
    EXPECT_TRUE(kafkatest::storedPayloads(path("cache.sqlite3.db")).isEmpty());
}

TEST_F(StationRouting, NoMonitorTopicAtTheFirstPassMeansNoInventoryEver)
{
    configure({{"mode_i/comm_platform_monitor_topic", ""}, {"event_i/config_cpu_event", "true"}});
    startStation();
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("mode_i/comm_platform_monitor_topic"),
                                                 p.topics.platMonitor));
    station->reload();
    // Records stored before the reload has run are dropped (no topic yet):
    // store until one arrives.
    int n = 0;
    EXPECT_TRUE(testutil::waitUntil(
        [&] {
            station->statusInfo().store("mon-3-" + QByteArray::number(n++));
            for (const QByteArray &m : p.all(p.topics.platMonitor))
                if (m.startsWith("mon-3-"))
                    return true;
            return false;
        },
        30000));
    EXPECT_EQ(countContaining(p.all(p.topics.platMonitor), " SVR 3 "), 0);
}

TEST_F(StationRouting, EveryReloadFlushesAndInstallsTheRulesAgain)
{
    const QString watched = path("critical.conf");
    ASSERT_TRUE(testutil::writeFile(watched, "x\n"));
    const QString brokerHost = p.broker().section(QLatin1Char(':'), 0, 0);
    configure({{"event_i/warning_ip_white_list_event", "true"},
               {"config_i/warning_ip_white_list_cutoff", "true"},
               {"config_i/warning_ip_white_list_config", "tcp,10.9.9.9,22"},
               {"event_i/warning_critical_file_event", "true"},
               {"config_i/warning_critical_file_list", watched}});
    // A rule from before the agent: the first reload flushes it.
    int rc = -1;
    platform::run(QStringLiteral("iptables"), {"-A", "INPUT", "-s", "10.7.7.7", "-j", "DROP"}, &rc);
    ASSERT_EQ(rc, 0);
    startStation();

    QStringList rules = platform::inputRules();
    EXPECT_FALSE(rules.join('\n').contains("10.7.7.7")) << rules.join('\n').toStdString();
    EXPECT_TRUE(rules.join('\n').contains("-s 10.9.9.9/32 -p tcp -m tcp --dport 22 -j ACCEPT"))
        << rules.join('\n').toStdString();
    // The broker's own host is always let through.
    EXPECT_TRUE(rules.join('\n').contains("-s " + brokerHost + "/32")) << rules.join('\n').toStdString();
    EXPECT_TRUE(station->linkFilter().whiteList.allows(QStringLiteral("tcp"), brokerHost,
                                                       quint16(p.broker().section(QLatin1Char(':'), 1).toUInt())));

    // "-D" comes before every watch; SSH's watch and the file's follow it.
    QStringList calls = auditctlCalls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first(), QStringLiteral("-D"));
    EXPECT_TRUE(calls.contains(QStringLiteral("-w %1 -p wa").arg(watched))) << calls.join('|').toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("-w /usr/bin/ssh -p x"))) << calls.join('|').toStdString();

    // Everything off: the reload still flushes the firewall, deletes the
    // audit rules and installs the SSH watch again.
    QFile::remove(path("auditctl.log"));
    Setting *cfg = Setting::getInstance();
    for (const char *key : {"event_i/warning_ip_white_list_event", "config_i/warning_ip_white_list_cutoff",
                            "event_i/warning_critical_file_event"})
        ASSERT_TRUE(cfg->setValue(QString::fromLatin1(key), QStringLiteral("false")));
    station->reload();
    const QStringList expected{QStringLiteral("-D"), QStringLiteral("-w /usr/bin/ssh -p x")};
    EXPECT_TRUE(testutil::waitUntil([&] { return auditctlCalls() == expected; }, 15000))
        << auditctlCalls().join('|').toStdString();
    EXPECT_TRUE(platform::inputRules().isEmpty()) << platform::inputRules().join('\n').toStdString();
}

TEST_F(StationRouting, StopForwardsWhatIsQueuedAndLosesNothing)
{
    configure({});
    startStation();
    // The broker goes away; what is queued at stop is stored, not lost.
    p.cluster.setDown(true);
    for (int i = 0; i < 20; ++i)
        station->pathFilter().store("late-" + QByteArray::number(i));
    EXPECT_TRUE(station->shutdown());
    // Back up before the transport is destroyed, so that its consumer can
    // leave the group at once.
    p.cluster.setDown(false);
    stopStation();
    QSet<QByteArray> seen;
    for (const QByteArray &m : p.all(p.topics.platWarning))
        seen.insert(m);
    for (const QByteArray &m : kafkatest::storedPayloads(path("cache.sqlite3.db")))
        seen.insert(m);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(seen.contains("late-" + QByteArray::number(i))) << i;
}
