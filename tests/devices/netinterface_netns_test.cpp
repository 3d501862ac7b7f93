// NetInterface against real interfaces: dummy and veth interfaces in a
// network namespace made by the test, brought up and down with "ip link".
// The checks run on a thread that has entered the namespace, so the entity
// reads the host's interface list exactly as in production.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sched.h>
#include <algorithm>
#include <thread>
#include <unistd.h>

#include "daemon/loopevent/entities/netinterface.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

bool ip(const QStringList &args, QString *err = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForStarted(5000) || !p.waitForFinished(15000))
        return false;
    if (err)
        *err = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The record texts after the time stamp, as "host SVR 5 code fields".
QStringList bodies(const QList<QByteArray> &records)
{
    static const QRegularExpression head(QStringLiteral("^<4> \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    QStringList out;
    for (const QByteArray &r : records) {
        QString t = QString::fromLocal8Bit(r);
        if (head.match(t).hasMatch())
            t.remove(head);
        else
            t.prepend(QStringLiteral("BAD HEADER: "));
        out.append(t);
    }
    return out;
}

class NetInterfaceNetns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        name = QStringLiteral("ovakdev%1x%2").arg(getpid()).arg(QRandomGenerator::global()->bounded(100000));
        QString err;
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name}, &err)) {
            GTEST_SKIP() << "cannot create a network namespace: " << err.toStdString();
        }
        created = true;
        nsFd = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nsFd, 0);

        ASSERT_TRUE(dir.isValid());
        const QString cfg = dir.filePath(QStringLiteral("OvakCfg.ini"));
        ASSERT_TRUE(testutil::writeFile(cfg, "[General]\nmode=0\nlocal_addr=10.1.2.3\n"));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(cfg);
        ASSERT_TRUE(Setting::getInstance()->reload());
        setHostNameSource([] { return QStringLiteral("node1"); });
    }
    void TearDown() override
    {
        if (nsFd >= 0)
            ::close(nsFd);
        if (created) {
            EXPECT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("del"), name}));
        }
        Setting::releaseInstance();
        setHostNameSource(HostNameSource());
    }
    bool link(const QStringList &args)
    {
        QString err;
        const bool ok = ip(QStringList{QStringLiteral("-n"), name, QStringLiteral("link")} + args, &err);
        if (!ok)
            ADD_FAILURE() << "ip link " << args.join(QLatin1Char(' ')).toStdString() << ": " << err.toStdString();
        settle();
        return ok;
    }
    // The kernel derives an interface's running state from its carrier on a
    // work queue of its own: wait until every interface's operational state
    // agrees with its flags, so a check sees the state the test just set.
    void settle()
    {
        static const QRegularExpression line(QStringLiteral("^\\d+: ([^:@]+)[^<]*<([^>]*)>.* state (\\S+)"));
        testutil::waitUntil([&] {
            QProcess p;
            p.start(QStringLiteral("ip"), {QStringLiteral("-n"), name, QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
            if (!p.waitForFinished(5000))
                return false;
            const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const QString &l : lines) {
                const auto m = line.match(l);
                if (!m.hasMatch())
                    continue;
                const QStringList flags = m.captured(2).split(QLatin1Char(','));
                const bool carrier = flags.contains(QLatin1String("UP")) && flags.contains(QLatin1String("LOWER_UP"));
                const QString state = m.captured(3);
                const bool operUp = state == QLatin1String("UP") || state == QLatin1String("UNKNOWN");
                if (carrier != operUp)
                    return false;
            }
            return true;
        }, 3000);
    }
    // One check on a thread inside the namespace; the records it stored.
    QStringList checkInNamespace(NetInterface &entity, bool *reported = nullptr)
    {
        bool entered = false, result = false;
        std::thread t([&] {
            if (setns(nsFd, CLONE_NEWNET) != 0)
                return;
            entered = true;
            result = entity.check();
        });
        t.join();
        EXPECT_TRUE(entered) << "setns failed";
        if (reported)
            *reported = result;
        return bodies(entity.fetch());
    }

    QString name;
    bool created = false;
    int nsFd = -1;
    QTemporaryDir dir;
};

} // namespace

// d0 is a dummy interface where the kernel has them; otherwise one end of a
// veth pair whose other end d0p stays administratively up. The kernel
// updates d0p's carrier on its own schedule, so records of d0p are left out
// of every comparison: the test is about d0.
TEST_F(NetInterfaceNetns, InterfacesGoingUpAndDown)
{
    bool dummy = ip({"-n", name, "link", "add", "d0", "type", "dummy"});
    const auto addD0 = [&] {
        if (dummy)
            return link({"add", "d0", "type", "dummy"});
        return link({"add", "d0", "type", "veth", "peer", "name", "d0p"}) && link({"set", "d0p", "up"});
    };
    if (!dummy) {
        ASSERT_TRUE(addD0());
    }
    ASSERT_TRUE(link({"add", "v0", "type", "veth", "peer", "name", "v1"}));
    const auto d0 = [&](const QString &record) { return QStringList{record.arg(QStringLiteral("d0"))}; };
    const auto sorted = [](QStringList l) {
        l.sort();
        return l;
    };
    const auto check = [&](NetInterface &e, bool *reported = nullptr) {
        QStringList l = checkInNamespace(e, reported);
        l.erase(std::remove_if(l.begin(), l.end(), [](const QString &r) { return r.contains(QLatin1String(" d0p ")) || r.endsWith(QLatin1String(" d0p")); }),
                l.end());
        return l;
    };

    NetInterface entity(1);
    bool reported = false;
    QStringList r = check(entity, &reported);
    EXPECT_TRUE(reported);
    EXPECT_EQ(sorted(r), sorted(d0("10.1.2.3#node1 SVR 5 26 %1 down")
                                + QStringList{"10.1.2.3#node1 SVR 5 26 lo down", "10.1.2.3#node1 SVR 5 26 v0 down",
                                              "10.1.2.3#node1 SVR 5 26 v1 down"}));

    EXPECT_TRUE(check(entity, &reported).isEmpty());
    EXPECT_FALSE(reported);

    ASSERT_TRUE(link({"set", "d0", "up"}));
    EXPECT_EQ(sorted(check(entity)), d0("10.1.2.3#node1 SVR 5 27 %1 up"));

    // Administratively up without a carrier (its peer is down) still counts as down.
    ASSERT_TRUE(link({"set", "v0", "up"}));
    EXPECT_TRUE(check(entity).isEmpty());
    ASSERT_TRUE(link({"set", "v1", "up"}));
    EXPECT_EQ(sorted(check(entity)),
              (QStringList{"10.1.2.3#node1 SVR 5 27 v0 up", "10.1.2.3#node1 SVR 5 27 v1 up"}));

    // The second mode, read from the file for the next record.
    ASSERT_TRUE(Setting::getInstance()->setValue(QStringLiteral("mode"), 1));
    ASSERT_TRUE(link({"set", "d0", "down"}));
    EXPECT_EQ(sorted(check(entity)), d0("node1 SVR 5 29 %1"));

    // A vanished interface makes no record; it comes back in its old state.
    ASSERT_TRUE(link({"del", "d0"}));
    EXPECT_TRUE(check(entity).isEmpty());
    ASSERT_TRUE(addD0());
    EXPECT_TRUE(check(entity).isEmpty());
    ASSERT_TRUE(link({"set", "d0", "up"}));
    EXPECT_EQ(sorted(check(entity)), d0("node1 SVR 5 28 %1"));
}
