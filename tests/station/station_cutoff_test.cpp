// Session link cut-off and recovery for real: processes in audit sessions
// of their own, their logind files and registry entries, real iptables in
// the test's namespace, the platform's requests through the mock broker.
#include "livesession.h"
#include "stationfixture.h"

#include "daemon/station/messagei.h"

#include <atomic>

using namespace reqbytes;
using platform::utcMicros;

namespace {

quint16 u16(const QByteArray &a, int at)
{
    quint16 v = 0;
    messagei::readU16(a, at, &v);
    return v;
}
quint32 u32(const QByteArray &a, int at)
{
    quint32 v = 0;
    messagei::readU32(a, at, &v);
    return v;
}
qint64 i64(const QByteArray &a, int at)
{
    qint64 v = 0;
    messagei::readI64(a, at, &v);
    return v;
}

const char kDropRule[] = "-A INPUT -s 127.0.0.2/32 -p tcp -m tcp --dport 2222 -j DROP";

int dropRules() { return platform::inputRules().filter(QLatin1String(kDropRule)).size(); }

std::atomic<qint64> clockNow{0};

} // namespace

class StationCutOff : public StationFixture
{
protected:
    void SetUp() override
    {
        StationFixture::SetUp();
        if (HasFatalFailure())
            return;
        QDir(dir.path()).mkpath(QStringLiteral("sessions"));
        sessionpaths::setLogindDir(path("sessions"));
        clockNow = 0;
    }
    void TearDown() override
    {
        StationFixture::TearDown();
        sessionpaths::setLogindDir(QString());
    }
    void startWithClock()
    {
        configure({});
        // The controller's clock for expiry times: the system's until a test sets one.
        makeStation().setClock([] {
            const qint64 fixed = clockNow.load();
            return fixed ? fixed : qint64(::time(nullptr));
        });
        startStation();
    }
    // Sends the request and returns its answer.
    QByteArray ask(const QByteArray &request)
    {
        EXPECT_TRUE(p.operation(request));
        return p.answerFor(request);
    }
};

TEST_F(StationCutOff, PermanentSshCutOffAddsOneRuleKillsAndIsRecovered)
{
    LiveSession live;
    ASSERT_TRUE(live.start(path("sessions"), 1, true));
    startWithClock();

    const QByteArray cut = cutOff(0x80, id32("task-1"), utcMicros(), ip("9.9.9.9"), live.leader, 2, 0);
    const QByteArray a = ask(cut);
    ASSERT_EQ(a.size(), 61);
    EXPECT_EQ(quint8(a.at(0)), 0x81);
    EXPECT_EQ(a.mid(1, 32), id32("task-1"));
    EXPECT_EQ(u16(a, 33), 0);
    EXPECT_EQ(u32(a, 35), ip("9.9.9.9"));
    EXPECT_EQ(u16(a, 39), live.clientPort);
    EXPECT_EQ(u32(a, 41), ip("127.0.0.1"));
    EXPECT_EQ(i64(a, 45), live.session->getTimestamp());
    EXPECT_GT(i64(a, 53), i64(a, 45));
    EXPECT_EQ(live.waitEnd(live.leader), SIGKILL);
    EXPECT_EQ(dropRules(), 1) << platform::inputRules().join('\n').toStdString();

    // The same link again, through the session's other process: still one rule.
    EXPECT_EQ(u16(ask(cutOff(0x80, id32("task-2"), utcMicros(), 0, live.members.at(0), 2, 0)), 33), 0);
    EXPECT_EQ(live.waitEnd(live.members.at(0)), SIGKILL);
    EXPECT_EQ(dropRules(), 1);

    // Recovering one task leaves the rule the other still needs.
    QByteArray r = ask(recovery(0x82, id32("rec-1"), utcMicros(), ip("127.0.0.2"), id32("task-1")));
    ASSERT_EQ(r.size(), 83);
    EXPECT_EQ(u16(r, 65), 0);
    EXPECT_GT(i64(r, 75), 0);
    EXPECT_EQ(dropRules(), 1);
    r = ask(recovery(0x82, id32("rec-2"), utcMicros(), ip("127.0.0.2"), id32("task-2")));
    EXPECT_EQ(u16(r, 65), 0);
    EXPECT_EQ(dropRules(), 0);
    // Done with: a second recovery knows no such task.
    r = ask(recovery(0x82, id32("rec-3"), utcMicros(), ip("127.0.0.2"), id32("task-2")));
    EXPECT_EQ(u16(r, 65), 2);
    EXPECT_EQ(i64(r, 75), 0);
}

TEST_F(StationCutOff, TimedCutOffsEndWhenTheirTimeIsUp)
{
    LiveSession live;
    ASSERT_TRUE(live.start(path("sessions"), 1, true));
    startWithClock();

    const qint64 t0 = qint64(::time(nullptr));
    clockNow = t0;
    EXPECT_EQ(u16(ask(cutOff(0x80, id32("timed"), utcMicros(), 0, live.leader, 1, 2)), 33), 0);
    EXPECT_EQ(live.waitEnd(live.leader), SIGKILL);
    EXPECT_EQ(dropRules(), 1);
    clockNow = t0 + 119;
    QThread::msleep(2500);
    EXPECT_EQ(dropRules(), 1);
    clockNow = t0 + 120;
    EXPECT_TRUE(testutil::waitUntil([] { return dropRules() == 0; }, 5000));
    EXPECT_EQ(u16(ask(recovery(0x82, id32("rec"), utcMicros(), ip("127.0.0.2"), id32("timed"))), 65), 2);

    // A negative (or the most negative) number of minutes ends at once: the
    // same pass takes the rule away again; it never lasts for good.
    EXPECT_EQ(u16(ask(cutOff(0x80, id32("neg"), utcMicros(), 0, live.members.at(0), 1, INT32_MIN)), 33), 0);
    EXPECT_EQ(live.waitEnd(live.members.at(0)), SIGKILL);
    EXPECT_TRUE(testutil::waitUntil([] { return dropRules() == 0; }, 5000));
    EXPECT_EQ(u16(ask(recovery(0x82, id32("rec"), utcMicros(), ip("127.0.0.2"), id32("neg"))), 65), 2);
}

TEST_F(StationCutOff, X11OnceSendsSigtermAndLeavesNoRuleOrTask)
{
    LiveSession live;
    ASSERT_TRUE(live.start(path("sessions"), 0, false, "x11"));
    startWithClock();
    const QByteArray a = ask(cutOff(0x84, id32("x11"), utcMicros(), 0, live.leader, 0, 0));
    ASSERT_EQ(a.size(), 61);
    EXPECT_EQ(quint8(a.at(0)), 0x85);
    EXPECT_EQ(u16(a, 33), 0);
    EXPECT_EQ(live.waitEnd(live.leader), SIGTERM);
    EXPECT_TRUE(platform::inputRules().isEmpty());
    EXPECT_EQ(u16(ask(recovery(0x86, id32("rec"), utcMicros(), 0, id32("x11"))), 65), 2);
}

TEST_F(StationCutOff, WhatCannotBeDoneIsReportedAsNotDone)
{
    platform::Signer signer;
    ASSERT_TRUE(signer.isValid());
    ASSERT_EQ(Security::getInstance()->setCert(signer.certPath()), 0);
    LiveSession noLink;
    ASSERT_TRUE(noLink.start(path("sessions"), 0, false));
    LiveSession linked;
    ASSERT_TRUE(linked.start(path("sessions"), 0, true));
    configure({{"check_cert", "true"}});
    makeStation();
    startStation();

    // No link address to block: status 1, no rule, the process lives.
    EXPECT_EQ(u16(ask(signer.sign(cutOff(0x80, id32("nolink"), utcMicros(), 0, noLink.leader, 2, 0))), 33), 1);
    EXPECT_TRUE(platform::inputRules().isEmpty());
    EXPECT_TRUE(noLink.isAlive(noLink.leader));

    // Unsigned: the session's fields are filled, nothing is done.
    QByteArray a = ask(cutOff(0x80, id32("unsigned"), utcMicros(), 0, linked.leader, 2, 0));
    EXPECT_EQ(u16(a, 33), 1);
    EXPECT_EQ(u16(a, 39), linked.clientPort);
    EXPECT_EQ(dropRules(), 0);
    EXPECT_TRUE(linked.isAlive(linked.leader));

    // An unknown mode and a pid no session holds.
    EXPECT_EQ(u16(ask(signer.sign(cutOff(0x80, id32("mode3"), utcMicros(), 0, linked.leader, 3, 0))), 33), 1);
    a = ask(signer.sign(cutOff(0x80, id32("nopid"), utcMicros(), 0, 1, 2, 0)));
    EXPECT_EQ(u16(a, 33), 1);
    EXPECT_EQ(a.mid(39), QByteArray(22, '\0'));
    EXPECT_EQ(dropRules(), 0);
    EXPECT_TRUE(linked.isAlive(linked.leader));

    // Signed: done.
    EXPECT_EQ(u16(ask(signer.sign(cutOff(0x80, id32("signed"), utcMicros(), 0, linked.leader, 2, 0))), 33), 0);
    EXPECT_EQ(linked.waitEnd(linked.leader), SIGKILL);
    EXPECT_EQ(dropRules(), 1);

    // A reload flushes the table: the recovery's delete then fails (status
    // 1 in its answer) and the task stays known. Asked directly: after a
    // reload the transport rebuilds its consumer, which can take a broker
    // session time-out. Only reads of the cut-off maps, which the Station
    // thread does not change while no request comes.
    station->reload();
    EXPECT_TRUE(testutil::waitUntil([] { return dropRules() == 0; }, 10000));
    EXPECT_EQ(station->linkRecovery(id32("signed")), 1);
    EXPECT_TRUE(station->hasCutoffRecord(id32("signed")));
}

TEST_F(StationCutOff, NeverTheAgentItsParentOrAnotherSessionsProcess)
{
    LiveSession live;
    ASSERT_TRUE(live.start(path("sessions"), 0, true));
    LiveSession other;
    ASSERT_TRUE(other.start(path("sessions"), 0, false));
    configure({});
    Station &s = makeStation();
    TcpLink link = live.session->getLinkInfo();
    ASSERT_EQ(link.srcIp, QStringLiteral("127.0.0.2"));
    for (qint32 pid : {qint32(::getpid()), qint32(::getppid()), 1, other.leader}) {
        CutOffRequest r;
        ASSERT_TRUE(CutOffRequest::parse(cutOff(0x80, id32("guard"), 0, 0, pid, 2, 0), &r));
        EXPECT_EQ(s.setLinkCutOffRule(r, link, live.sid), 1) << pid;
        EXPECT_FALSE(s.hasCutoffRecord(id32("guard")));
    }
    EXPECT_TRUE(platform::inputRules().isEmpty());
    EXPECT_TRUE(other.isAlive(other.leader));
    EXPECT_TRUE(live.isAlive(live.leader));
}
