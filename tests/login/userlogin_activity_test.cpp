// Userlogin as a thread: link-activity records of every registered session,
// the switch, the period and stopping.
#include "daemon/station/userlogin.h"
#include "layout.h"
#include "loginfixture.h"

#include <QElapsedTimer>
#include <atomic>

using namespace loginfixture;
using layout::i64;
using layout::u;

namespace {

class UserloginActivity : public LoginTest
{
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        QObject::connect(&ul, &Userlogin::event, &ul, [this] { ++emitted; }, Qt::DirectConnection);
        ul.setPidSearchWait([](unsigned long) {});
    }

    void TearDown() override
    {
        ul.stop();
        EXPECT_TRUE(ul.wait(10000));
        LoginTest::TearDown();
    }

    // Registers sessions as log-ins do, without log-in records.
    void registerSessions(std::initializer_list<const char *> ids)
    {
        setSwitch(EVENT_I_LOGIN_SSH_LOGIN_EVENT, false);
        for (const char *sid : ids) {
            AuditEvent ev = event({userLogin(sid, "/usr/sbin/sshd", "ssh")});
            ul.filter(&ev);
        }
        setSwitch(EVENT_I_LOGIN_SSH_LOGIN_EVENT, true);
    }

    qint64 timeOf(qint32 sid) { return SessionManager::getInstance()->get(sid, false)->getTimestamp(); }

    // Starts the thread and lets it enter its first wait.
    void startAndSettle()
    {
        ul.start();
        ASSERT_TRUE(testutil::waitUntil([this] { return ul.isRunning(); }));
        QThread::msleep(50);
    }

    QList<QByteArray> collect(int n)
    {
        QList<QByteArray> got;
        testutil::waitUntil([&] {
            got += ul.fetch();
            return got.size() >= n;
        });
        return got;
    }

    Userlogin ul;
    std::atomic<int> emitted{0};
};

} // namespace

TEST_F(UserloginActivity, OneRecordPerSessionInIdOrder)
{
    registerSessions({"7", "5", "6"});
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    startAndSettle();
    ul.reload(); // ends the hour-long wait at once

    QList<QByteArray> recs = collect(3);
    ASSERT_EQ(recs.size(), 3);
    EXPECT_EQ(emitted.load(), 3);
    layout::expect(recs[0], 19, {
        u(0, 1, 5, "type"),
        u(1, 4, kSshClient, "source IPv4"),
        u(5, 2, 50000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, timeOf(5), "session time"),
    });
    layout::expect(recs[1], 19, {
        u(0, 1, 16, "type"),
        u(1, 4, kX11Display, "source IPv4"),
        u(5, 2, 6000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, timeOf(6), "session time"),
    });
    layout::expect(recs[2], 13, {
        u(0, 1, 19, "type"),
        u(1, 4, kHost, "host IPv4"),
        i64(5, timeOf(7), "session time"),
    });

    // The next pass reports the same sessions with the same (creation) times.
    ul.reload();
    const QList<QByteArray> again = collect(3);
    ASSERT_EQ(again.size(), 3);
    EXPECT_EQ(again, recs);
}

TEST_F(UserloginActivity, ConsoleLines)
{
    registerSessions({"6", "7", "5"});
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    startAndSettle();
    // The line of a record is printed before its signal.
    const std::vector<ConsoleLine> lines = consoleLines([this] {
        ul.reload();
        ASSERT_TRUE(testutil::waitUntil([this] { return emitted.load() >= 3; }));
    });
    const std::vector<std::string> texts = {
        "SSH链路活跃信息: session=5 type=5 src_addr=3232235620(192.168.0.100) src_port=50000 "
        "dst_addr=167772175(10.0.0.15) timestamp=" + std::to_string(timeOf(5)),
        "X11活跃信息: session=6 type=16 src_addr=3232235781(192.168.1.5) src_port=6000 "
        "dst_addr=167772175(10.0.0.15) timestamp=" + std::to_string(timeOf(6)),
        "本机活跃信息: session=7 type=19 addr=167772175(10.0.0.15) timestamp=" + std::to_string(timeOf(7)),
    };
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(lines[i].function, "do_run");
        EXPECT_EQ(lines[i].text, texts[i]);
    }
}

TEST_F(UserloginActivity, SwitchOffMakesNothingUntilTurnedOn)
{
    registerSessions({"5"});
    startAndSettle();
    ul.reload();
    QThread::msleep(200);
    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted.load(), 0);

    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    ul.wakeUp();
    const QList<QByteArray> recs = collect(1);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0][0], char(5));
}

TEST_F(UserloginActivity, EmptyRegistryMakesNothing)
{
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    startAndSettle();
    ul.reload();
    QThread::msleep(200);
    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted.load(), 0);
    // The registry lock was not left taken: a log-in still creates its session.
    AuditEvent ev = event({userLogin("7", "/usr/bin/login", "tty2")});
    ul.filter(&ev);
    EXPECT_EQ(ul.fetch().size(), 1);
}

TEST_F(UserloginActivity, StopEndsTheThreadWhileTheSwitchIsOff)
{
    startAndSettle();
    ul.stop();
    EXPECT_TRUE(ul.wait(5000));
    EXPECT_FALSE(ul.isRunning());
    // And it can be started again.
    startAndSettle();
    ul.stop();
    EXPECT_TRUE(ul.wait(5000));
}

TEST_F(UserloginActivity, StopEndsTheThreadWhileTheSwitchIsOn)
{
    registerSessions({"5"});
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    startAndSettle();
    ul.stop();
    EXPECT_TRUE(ul.wait(5000));
    EXPECT_TRUE(ul.fetch().isEmpty()) << "a stop is no pass";
}

TEST_F(UserloginActivity, ZeroOrMissingPeriodDoesNotSpin)
{
    registerSessions({"7"});
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    // An explicit 0, and a value that reads as 0 like a missing key.
    for (const QVariant &period : {QVariant(0), QVariant(QStringLiteral("none"))}) {
        setSwitch(CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD, period);
        emitted = 0;
        ul.fetch();
        QElapsedTimer timer;
        timer.start();
        startAndSettle();
        // Without a reload the first pass comes after the smallest period.
        const QList<QByteArray> first = collect(1);
        ASSERT_EQ(first.size(), 1);
        QThread::msleep(1500);
        const int passes = first.size() + ul.fetch().size();
        const qint64 elapsedSec = timer.elapsed() / 1000;
        // One pass per second at most (a spinning loop makes thousands).
        EXPECT_LE(passes, elapsedSec + 1);
        ul.stop();
        ASSERT_TRUE(ul.wait(5000));
    }
}

TEST_F(UserloginActivity, PassesRaceLogInsAndLogOuts)
{
    // The activity pass walks the registry while the audit side creates and
    // removes sessions: no deadlock, no freed session in use, only whole records.
    setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, true);
    startAndSettle();
    std::atomic_bool done{false};
    QThread *kicker = QThread::create([&] {
        while (!done.load()) {
            ul.reload();
            QThread::usleep(200);
        }
    });
    kicker->start();
    for (int i = 0; i < 60; ++i) {
        for (const char *sid : {"5", "6", "7"}) {
            AuditEvent in = event({userLogin(sid, "/usr/sbin/sshd", "ssh")});
            ul.filter(&in);
        }
        for (const char *sid : {"5", "6", "7"}) {
            AuditEvent out = event({userEnd(sid)});
            ul.filter(&out);
        }
    }
    done = true;
    kicker->wait();
    delete kicker;

    const QMap<int, int> sizes{{0, 315}, {1, 281}, {4, 19}, {5, 19}, {9, 55}, {11, 27},
                               {12, 45}, {15, 53}, {16, 19}, {19, 13}};
    int logins = 0;
    for (const QByteArray &r : ul.fetch()) {
        ASSERT_FALSE(r.isEmpty());
        const int type = static_cast<unsigned char>(r[0]);
        ASSERT_TRUE(sizes.contains(type)) << type;
        EXPECT_EQ(r.size(), sizes[type]) << type;
        if (type == 1 || type == 9 || type == 12)
            ++logins;
    }
    EXPECT_EQ(logins, 180);
    EXPECT_EQ(SessionManager::getInstance()->count(), 0);
}
