// Userlogin as an audit filter: hand-made USER_LOGIN, USER_END and USER_AUTH
// events against the fixture host, each record checked byte by byte.
#include "daemon/station/userlogin.h"
#include "layout.h"
#include "loginfixture.h"

#include <QDateTime>

using namespace loginfixture;
using layout::i32;
using layout::i64;
using layout::name;
using layout::u;

namespace {

class UserloginFilter : public LoginTest
{
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        // A functor connection with no context object runs directly at emit, so emitted is already
        // current when filter returns.
        QObject::connect(&ul, &Userlogin::event, [this] { ++emitted; });
        // The real pause is replaced by a counter: each call adds one to waits and its
        // milliseconds to waitedMs, so a search that pauses three times at 100 ms each leaves
        // waits 3 and waitedMs 300 without sleeping.
        ul.setPidSearchWait([this](unsigned long ms) {
            ++waits;
            waitedMs += ms;
        });
    }

    // The returned bool is filter's answer to whether it handled the event, which tests check
    // apart from whether any record or signal came out.
    bool offer(const AuditRecord &r)
    {
        AuditEvent ev = event({r});
        return ul.filter(&ev);
    }

    // A session that was never registered, or was removed by a log-out, reads as an empty pointer,
    // which the tests use to check registration and removal.
    SessionPtr session(qint32 sid) { return SessionManager::getInstance()->get(sid, false); }

    Userlogin ul;
    // Counts signals; tests reset it to 0 before the step whose signals they count.
    int emitted = 0;
    int waits = 0;
    unsigned long waitedMs = 0;
};

// The signed 64-bit time stored at an offset of a record.
qint64 timeAt(const QByteArray &rec, int offset)
{
    // t stays 0 when the record is too short for eight bytes at the offset, so a short record
    // yields 0 instead of reading past its end; memcpy also avoids an unaligned read and keeps
    // native byte order.
    qint64 t = 0;
    if (offset + 8 <= rec.size())
        std::memcpy(&t, rec.constData() + offset, 8);
    return t;
}

// The time of a session record: local-time microseconds in whole milliseconds,
// eight hours ahead of UTC on this host.
void expectLocalTime(qint64 t)
{
    // Microseconds with the last three digits zero: a time like 1700000000123000 passes,
    // 1700000000123456 fails.
    EXPECT_EQ(t % 1000, 0);
    const qint64 utcNowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    // The difference from UTC now must match kUtcOffsetUs within 60e6 microseconds, one minute of
    // slack.
    EXPECT_NEAR(double(t - utcNowUs), double(kUtcOffsetUs), 60e6);
}

} // namespace

TEST_F(UserloginFilter, SshLoginGivesTypeOneThenTypeZero)
{
    // One signal covers both records of an SSH log-in: emitted is 1 while fetch returns two
    // records, type 1 first and type 0 second.
    EXPECT_TRUE(offer(userLogin("5", "/usr/sbin/sshd", "ssh")));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(emitted, 1);
    // Session 5 already has its shell (pid 101 in the type-0 record), so the pid search returns
    // without calling the pause hook.
    EXPECT_EQ(waits, 0) << "the shell was there at once";

    const SessionPtr s = session(5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getTty(), QStringLiteral("ssh")) << "an sshd terminal is kept as it is";
    const qint64 t = s->getTimestamp();
    expectLocalTime(t);

    // Host byte order, spelled out once: 192.168.0.100 as a native 32-bit number.
    EXPECT_EQ(recs[0].mid(1, 4).toHex(),
              QByteArray(Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "6400a8c0" : "c0a80064"));
    // Fields of the type-1 record end at byte 19 and the 256-byte user field starts at byte 20;
    // the type-0 record below shares the same timestamp t.
    layout::expect(recs[0], 281, {
        u(0, 1, 1, "type"),
        u(1, 4, kSshClient, "source IPv4"),
        u(5, 2, 50000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, t, "session time"),
        name(20, 256, "alice", "user"),
    });
    // The type-0 record repeats the connection at offset 19 and adds the shell pid at 55 and the
    // user at 59, 315 bytes in all.
    layout::expect(recs[1], 315, {
        u(0, 1, 0, "type"),
        u(19, 4, kSshClient, "connection source IPv4"),
        u(23, 2, 50000, "connection source port"),
        u(25, 4, kHost, "connection destination IPv4"),
        i64(29, t, "connection time"),
        i32(55, 101, "log-in shell pid"),
        name(59, 256, "alice", "user"),
    });
}

TEST_F(UserloginFilter, RemoteX11LoginGivesTypeNine)
{
    // A lightdm log-in whose terminal is an IPv4 address with a display number is reported as
    // remote X11: the display address becomes the source, with port 6000.
    EXPECT_TRUE(offer(userLogin("6", "/usr/sbin/lightdm", "192.168.1.5:0")));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(emitted, 1);
    const qint64 t = session(6)->getTimestamp();
    layout::expect(recs[0], 55, {
        u(0, 1, 9, "type"),
        u(1, 4, kX11Display, "source IPv4 (the display)"),
        u(5, 2, 6000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, t, "session time"),
        i32(19, 201, "log-in shell pid"),
        name(23, 32, "bob", "user"),
    });
}

TEST_F(UserloginFilter, LocalLoginThroughLoginGivesTypeTwelveAndDevicePath)
{
    // Through /usr/bin/login the terminal "tty2" is stored as "/dev/tty2", while the sshd terminal
    // "ssh" above is kept as given.
    EXPECT_TRUE(offer(userLogin("7", "/usr/bin/login", "tty2")));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(session(7)->getTty(), QStringLiteral("/dev/tty2"));
    const qint64 t = session(7)->getTimestamp();
    expectLocalTime(t);
    // The local record carries no pid and no peer: host address, time and a 32-byte user field, 45
    // bytes.
    layout::expect(recs[0], 45, {
        u(0, 1, 12, "type"),
        u(1, 4, kHost, "host IPv4"),
        i64(5, t, "session time"),
        name(13, 32, "carol", "user"),
    });
}

TEST_F(UserloginFilter, UserNamesThatDoNotFitLeaveTheFieldZero)
{
    // 40 bytes fit the 256-byte fields of an SSH log-in; 32 bytes do not fit
    // the 32-byte field of a local log-in or log-out, 31 bytes do.
    const QByteArray forty(40, 'x');
    const QByteArray thirtyTwo(32, 'y');
    const QByteArray thirtyOne(31, 'z');
    // Session files are KEY=VALUE lines; these replace the users of sessions 5 and 7 and add a
    // session 8.
    testutil::writeFile(sessions() + "/5", "TYPE=tty\nREMOTE=1\nLEADER=100\nUSER=" + forty + "\n");
    testutil::writeFile(sessions() + "/7", "TYPE=tty\nREMOTE=0\nLEADER=300\nUSER=" + thirtyTwo + "\n");
    testutil::writeFile(sessions() + "/8", "TYPE=tty\nREMOTE=0\nLEADER=400\nUSER=" + thirtyOne + "\n");
    // Session 8 gets a bash process at once so its log-in needs no pauses in the shell search.
    host->process(801, "bash\n", "8", QByteArray("LANG=C\0", 7));
    offer(userLogin("5", "/usr/sbin/sshd", "ssh"));
    offer(userLogin("7", "/usr/bin/login", "tty2"));
    offer(userLogin("8", "/usr/bin/login", "tty3"));
    offer(userEnd("7", "/usr/bin/login"));
    const QList<QByteArray> recs = ul.fetch();
    // Five records in order: type 1 and type 0 for session 5, type 12 for sessions 7 and 8, and
    // type 15 for the log-out of 7.
    ASSERT_EQ(recs.size(), 5);
    EXPECT_EQ(recs[0].mid(20, 256), forty + QByteArray(216, '\0'));      // type 1
    EXPECT_EQ(recs[1].mid(59, 256), forty + QByteArray(216, '\0'));      // type 0
    EXPECT_EQ(recs[2].mid(13, 32), QByteArray(32, '\0'));                // type 12
    // A name shorter than the field is copied with zero padding: 31 bytes plus one zero byte fill
    // the 32-byte field.
    EXPECT_EQ(recs[3].mid(13, 32), thirtyOne + QByteArray(1, '\0'));     // type 12
    ASSERT_EQ(recs[4].size(), 53);
    // The log-out record of session 7 has its 32-byte user field at offset 21; the 32-byte name
    // still does not fit there.
    EXPECT_EQ(recs[4].mid(21, 32), QByteArray(32, '\0'));                // type 15
}

TEST_F(UserloginFilter, LocalAddressThatIsNoIPv4GivesZero)
{
    // A host address that does not parse as dotted IPv4 is written as four zero bytes, not as a
    // partial value.
    setSwitch(LOCAL_ADDR, QStringLiteral("host.example"));
    offer(userLogin("7", "/usr/bin/login", "tty2"));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].mid(1, 4), QByteArray(4, '\0'));
}

TEST_F(UserloginFilter, PidSearchWaitsForTheShell)
{
    // Session 8 has no process: the shell appears after the third pause.
    ul.setPidSearchWait([this](unsigned long ms) {
        ++waits;
        waitedMs += ms;
        // Only the third pause starts the shell, so the search must pause exactly three times
        // before it sees pid 812.
        if (waits == 3)
            host->process(812, "bash\n", "8", QByteArray("XDG_SESSION_TYPE=tty\0XDG_VTNR=3\0", 32));
    });
    // The record's own pid 77 is not what the session keeps: the shell found by the search, 812,
    // is.
    offer(userLogin("8", "/usr/bin/login", "tty3", "success", "77"));
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(waitedMs, 300u);
    // The local record carries no pid; the session holds the shell found.
    EXPECT_EQ(session(8)->getMaxPidByName("bash"), 812);
    ul.fetch();

    // A remote X11 session whose shell shows up late: its record carries the
    // shell found, not the audit record's pid.
    QFile::remove(proc() + "/201/comm");
    waits = 0;
    ul.setPidSearchWait([this](unsigned long) {
        if (++waits == 3)
            host->process(833, "bash\n", "6", QByteArray("A=1\0", 4));
    });
    offer(userLogin("6", "/usr/sbin/lightdm", "192.168.1.5:0", "success", "4321"));
    EXPECT_EQ(waits, 3);
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    // The pid is written in native byte order, so it is compared with layout::native instead of a
    // fixed byte string.
    EXPECT_EQ(recs[0].mid(19, 4), layout::native(833, 4));
}

TEST_F(UserloginFilter, PidSearchFallsBackToTheRecordPid)
{
    // A remote X11 session without a shell: the record's pid after five pauses.
    QFile::remove(proc() + "/201/comm");
    // With no shell ever found, the search gives up after five pauses of 100 ms and uses the audit
    // record's pid 4321.
    offer(userLogin("6", "/usr/sbin/lightdm", "192.168.1.5:0", "success", "4321"));
    EXPECT_EQ(waits, 5);
    EXPECT_EQ(waitedMs, 500u);
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].mid(19, 4), layout::native(4321, 4));
}

TEST_F(UserloginFilter, LogoutRecordsByKind)
{
    // All three log-ins come from sshd; the kind of each session, and so its log-out record,
    // follows that session's file, giving types 4, 11 and 15.
    for (const char *sid : {"5", "6", "7"})
        offer(userLogin(sid, "/usr/sbin/sshd", "ssh"));
    const qint64 t5 = session(5)->getTimestamp();
    const qint64 t6 = session(6)->getTimestamp();
    const qint64 t7 = session(7)->getTimestamp();
    ul.fetch();
    emitted = 0;

    // The log-out time is read while USER_END is filtered, so it must fall between these two
    // readings.
    const qint64 before = Session::currentTimestamp();
    for (const char *sid : {"5", "6", "7"})
        EXPECT_TRUE(offer(userEnd(sid)));
    const qint64 after = Session::currentTimestamp();
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 3);
    EXPECT_EQ(emitted, 3);
    // Each log-out also removes its session from the registry.
    EXPECT_EQ(SessionManager::getInstance()->count(), 0);

    layout::expect(recs[0], 19, {
        u(0, 1, 4, "type"),
        u(1, 4, kSshClient, "source IPv4"),
        u(5, 2, 50000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, t5, "session time"),
    });

    // The X11 log-out record is the SSH one plus an eight-byte log-out time at offset 19, 27 bytes
    // in all.
    ASSERT_EQ(recs[1].size(), 27);
    const qint64 logout = timeAt(recs[1], 19);
    EXPECT_GE(logout, before);
    EXPECT_LE(logout, after);
    layout::expect(recs[1], 27, {
        u(0, 1, 11, "type"),
        u(1, 4, kX11Display, "source IPv4"),
        u(5, 2, 6000, "source port"),
        u(7, 4, kHost, "destination IPv4"),
        i64(11, t6, "session time"),
        i64(19, logout, "log-out time"),
    });

    // The local log-out record has no peer fields: start time at 5, end time at 13 and the user at
    // 21, 53 bytes.
    ASSERT_EQ(recs[2].size(), 53);
    const qint64 end = timeAt(recs[2], 13);
    EXPECT_GE(end, before);
    EXPECT_LE(end, after);
    layout::expect(recs[2], 53, {
        u(0, 1, 15, "type"),
        u(1, 4, kHost, "host IPv4"),
        i64(5, t7, "start time"),
        i64(13, end, "end time"),
        name(21, 32, "carol", "user"),
    });
}

TEST_F(UserloginFilter, LocalDisplayLogoutAfterLogindRemovedItsFile)
{
    // A local X11 session: logind removes its file at log-out, often before
    // the USER_END line is read. The log-out is still a local one.
    testutil::writeFile(sessions() + "/9", "TYPE=x11\nREMOTE=0\nLEADER=400\nUSER=erin\nDISPLAY=:0\n");
    offer(userLogin("9", "/usr/sbin/lightdm", ":0"));
    QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0][0], char(12));
    const qint64 t = session(9)->getTimestamp();

    // The file is removed between log-in and USER_END; the log-out must still come out as type 15
    // with the user erin.
    ASSERT_TRUE(QFile::remove(sessions() + "/9"));
    offer(userEnd("9", "/usr/sbin/lightdm"));
    recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    ASSERT_EQ(recs[0].size(), 53);
    const qint64 end = timeAt(recs[0], 13);
    layout::expect(recs[0], 53, {
        u(0, 1, 15, "type"),
        u(1, 4, kHost, "host IPv4"),
        i64(5, t, "start time"),
        i64(13, end, "end time"),
        name(21, 32, "erin", "user"),
    });
}

TEST_F(UserloginFilter, OnlyTheLoginProgramEndsTheSession)
{
    // sudo and su close PAM sessions of their own under the session id of
    // the SSH log-in they run in: no log-out, the session stays registered.
    offer(userLogin("5", "/usr/sbin/sshd", "ssh"));
    offer(userLogin("7", "/usr/bin/login", "tty2"));
    ul.fetch();
    emitted = 0;
    for (const char *exe : {"/usr/bin/sudo", "/usr/bin/su", "/usr/bin/login"}) {
        SCOPED_TRACE(exe);
        EXPECT_TRUE(offer(userEnd("5", exe)));
        EXPECT_TRUE(ul.fetch().isEmpty());
        EXPECT_EQ(emitted, 0);
        EXPECT_TRUE(session(5));
    }
    EXPECT_TRUE(offer(userEnd("7", "/usr/bin/sudo")));
    EXPECT_TRUE(session(7));

    EXPECT_TRUE(offer(userEnd("5", "/usr/sbin/sshd")));
    QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0][0], char(4));
    EXPECT_FALSE(session(5));
    EXPECT_TRUE(offer(userEnd("7", "/usr/bin/login")));
    recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0][0], char(15));
    EXPECT_FALSE(session(7));

    // A session id used again after its log-out belongs to its new log-in.
    offer(userLogin("5", "/usr/bin/login", "tty1"));
    ul.fetch();
    EXPECT_TRUE(offer(userEnd("5", "/usr/sbin/sshd")));
    EXPECT_TRUE(session(5));
    EXPECT_TRUE(offer(userEnd("5", "/usr/bin/login")));
    EXPECT_FALSE(session(5));
}

TEST_F(UserloginFilter, AnotherProgramsLoginInAnOwnedSessionIsIgnored)
{
    offer(userLogin("5", "/usr/sbin/sshd", "ssh"));
    ul.fetch();
    emitted = 0;
    // A second log-in under an owned id is handled (true) but makes no record or signal and does
    // not change the owner, so sshd's USER_END below still ends session 5 with type 4.
    EXPECT_TRUE(offer(userLogin("5", "/usr/bin/login", "tty1", "success", "4343")));
    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted, 0);
    EXPECT_TRUE(offer(userEnd("5", "/usr/sbin/sshd")));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0][0], char(4));
    EXPECT_FALSE(session(5));
}

TEST_F(UserloginFilter, LogoutOfUnknownSessionDoesNothing)
{
    offer(userLogin("5", "/usr/sbin/sshd", "ssh"));
    ul.fetch();
    emitted = 0;
    // A USER_END for an id that is not registered is still handled but leaves the registry as it
    // was.
    EXPECT_TRUE(offer(userEnd("7")));
    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(SessionManager::getInstance()->all(), QList<qint32>{5});
}

TEST_F(UserloginFilter, SessionIdsThatNameNoSession)
{
    // Raw "ses" values that are no session: unset, interpreted text, garbage,
    // zero, empty, beyond the range of an id.
    SessionManager::getInstance()->create(0); // a log-out of "0" must not touch it
    for (const QString &ses : {QStringLiteral("4294967295"), QStringLiteral("unset"), QStringLiteral("abc"),
                               QStringLiteral("0"), QString(), QStringLiteral("-5"), QStringLiteral("2147483648")}) {
        SCOPED_TRACE(ses.toStdString());
        EXPECT_TRUE(offer(userLogin(ses, "/usr/sbin/sshd", "ssh")));
        EXPECT_TRUE(offer(userEnd(ses)));
        EXPECT_TRUE(ul.fetch().isEmpty());
        EXPECT_EQ(emitted, 0);
        EXPECT_EQ(SessionManager::getInstance()->all(), QList<qint32>{0});
    }
    // The interpreted value is not used for the id: raw 5 with interp "unset".
    AuditRecord r = userLogin("5", "/usr/sbin/sshd", "ssh");
    AuditField ses = r.field("ses");
    ses.interp = QStringLiteral("unset");
    // Only the interp part of the field changes; the raw value 5 still opens session 5 and gives
    // both SSH records.
    r.addField(ses);
    offer(r);
    EXPECT_EQ(ul.fetch().size(), 2);
}

TEST_F(UserloginFilter, SwitchOffStillTracksSessions)
{
    // With the report switch off the session is still registered and normalised, but no shell
    // search, record or signal follows.
    setSwitch(EVENT_I_LOGIN_SSH_LOGIN_EVENT, false);
    EXPECT_TRUE(offer(userLogin("7", "/usr/bin/login", "tty2")));
    ASSERT_TRUE(session(7));
    EXPECT_EQ(session(7)->getTty(), QStringLiteral("/dev/tty2"));
    EXPECT_EQ(session(7)->getMaxPidByName("bash"), 301) << "processes refreshed";
    EXPECT_EQ(waits, 0) << "no shell search when nothing is reported";
    EXPECT_TRUE(offer(userEnd("7", "/usr/bin/login")));
    EXPECT_FALSE(session(7));
    // Failed authentications are also silent while this switch is off.
    EXPECT_TRUE(offer(userAuth("/usr/sbin/sshd", "ssh", "root", "10.0.0.7")));
    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted, 0);
}

TEST_F(UserloginFilter, DispatchByFirstRecord)
{
    // Null and empty events are not handled: false, with nothing recorded.
    EXPECT_FALSE(ul.filter(nullptr));
    AuditEvent empty(1);
    EXPECT_FALSE(ul.filter(&empty));

    // A failed USER_LOGIN is handled (true) but makes nothing.
    EXPECT_TRUE(offer(userLogin("5", "/usr/sbin/sshd", "ssh", "failed")));
    EXPECT_FALSE(session(5));

    // Another first record: false, even with a USER_LOGIN after it.
    AuditEvent ev = event({record("USER_START", {f("ses", "5")}), userLogin("5", "/usr/sbin/sshd", "ssh")});
    EXPECT_FALSE(ul.filter(&ev));
    EXPECT_FALSE(session(5));
    // Type names compare case-sensitively.
    AuditRecord lower = userLogin("5", "/usr/sbin/sshd", "ssh");
    lower.typeName = QStringLiteral("user_login");
    EXPECT_FALSE(offer(lower));

    EXPECT_TRUE(ul.fetch().isEmpty());
    EXPECT_EQ(emitted, 0);
}

TEST_F(UserloginFilter, FailedSshLogin)
{
    const qint64 before = localNowMs();
    // A failed sshd authentication gives type 22 with port 0; its time is taken during filter, so
    // it falls between the two clock readings.
    EXPECT_TRUE(offer(userAuth("/usr/sbin/sshd", "ssh", "root", "10.0.0.7")));
    const qint64 after = localNowMs();
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(emitted, 1);
    const qint64 now = timeAt(recs[0], 11);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    expectLocalTime(now);
    // 275 bytes: the 256-byte account field starts right after the time, at offset 19.
    layout::expect(recs[0], 275, {
        u(0, 1, 22, "type"),
        u(1, 4, 0x0A000007, "peer IPv4"),
        u(5, 2, 0, "port"),
        u(7, 4, kHost, "host IPv4"),
        i64(11, now, "time"),
        name(19, 256, "root", "account"),
    });
}

TEST_F(UserloginFilter, FailedRemoteX11Login)
{
    // The address part of a remote display terminal becomes the peer address, with port 6000 and a
    // 32-byte account field, 51 bytes in all.
    offer(userAuth("/usr/sbin/lightdm", "192.168.122.5:0", "bob", "?"));
    const QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 1);
    const qint64 now = timeAt(recs[0], 11);
    expectLocalTime(now);
    layout::expect(recs[0], 51, {
        u(0, 1, 25, "type"),
        u(1, 4, 0xC0A87A05, "display IPv4"),
        u(5, 2, 6000, "port"),
        u(7, 4, kHost, "host IPv4"),
        i64(11, now, "time"),
        name(19, 32, "bob", "account"),
    });
}

TEST_F(UserloginFilter, FailedLocalLogins)
{
    struct Case {
        const char *exe;
        const char *terminal;
        const char *acct;
        QByteArray user;
    };
    const Case cases[] = {
        {"/usr/sbin/lightdm", ":0", "bob", "bob"},
        {"/usr/bin/login", "tty3", "carol", "carol"},
        {"/usr/bin/login", "tty3", "", "root"}, // no account: the uid's name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exe + std::string(" ") + c.terminal);
        emitted = 0;
        offer(userAuth(c.exe, c.terminal, c.acct));
        const QList<QByteArray> recs = ul.fetch();
        ASSERT_EQ(recs.size(), 1);
        EXPECT_EQ(emitted, 1);
        const qint64 now = timeAt(recs[0], 5);
        expectLocalTime(now);
        // Failed local log-ins through lightdm on a local display and through login share type 24
        // and this 45-byte layout.
        layout::expect(recs[0], 45, {
            u(0, 1, 24, "type"),
            u(1, 4, kHost, "host IPv4"),
            i64(5, now, "time"),
            name(13, 32, c.user, "user"),
        });
    }
}

TEST_F(UserloginFilter, FailuresThatMakeNoRecord)
{
    struct Case {
        AuditRecord rec;
        int emitted;
    };
    const Case cases[] = {
        // Other programs, and login on a remote display: signalled, no record.
        {userAuth("/usr/bin/su", "pts/0", "root"), 1},
        {userAuth("/usr/bin/login", "10.1.1.1:0", "root"), 1},
        // Not a failed authentication: nothing at all.
        {userAuth("/usr/sbin/sshd", "ssh", "root", "10.0.0.7", "success"), 0},
        {userAuth("/usr/sbin/sshd", "ssh", "root", "10.0.0.7", "failed", "PAM:accounting"), 0},
    };
    for (const Case &c : cases) {
        emitted = 0;
        EXPECT_TRUE(offer(c.rec));
        EXPECT_TRUE(ul.fetch().isEmpty());
        EXPECT_EQ(emitted, c.emitted);
    }
}

TEST_F(UserloginFilter, IsIpPort)
{
    // True when an IPv4 address followed by a colon and a number appears anywhere in the text, so
    // surrounding text is allowed; a bare display, an address without a port and a host name are
    // rejected.
    EXPECT_TRUE(Userlogin::isIpPort("192.168.122.5:0"));
    EXPECT_TRUE(Userlogin::isIpPort("x 10.0.0.1:6000 y"));
    EXPECT_FALSE(Userlogin::isIpPort(":0"));
    EXPECT_FALSE(Userlogin::isIpPort("10.0.0.1"));
    EXPECT_FALSE(Userlogin::isIpPort("host:0"));
    EXPECT_FALSE(Userlogin::isIpPort(QString()));
}

// The operator-facing console line of every record, to the character.
TEST_F(UserloginFilter, ConsoleLines)
{
    // Addresses are printed as the decimal 32-bit value followed by the dotted form in
    // parentheses.
    const std::string ssh = "src_addr=3232235620(192.168.0.100) src_port=50000 dst_addr=167772175(10.0.0.15)";
    const std::string x11 = "src_addr=3232235781(192.168.1.5) src_port=6000 dst_addr=167772175(10.0.0.15)";
    // Checks that every line comes from the named function, with its text in order and nothing
    // extra.
    auto expectLines = [](const std::vector<ConsoleLine> &got, const char *function,
                          const std::vector<std::string> &texts) {
        ASSERT_EQ(got.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(got[i].function, function);
            EXPECT_EQ(got[i].text, texts[i]);
        }
    };

    std::vector<ConsoleLine> lines = consoleLines([&] {
        for (const char *sid : {"5", "6", "7"})
            offer(userLogin(sid, "/usr/sbin/sshd", "ssh"));
    });
    const std::string t5 = std::to_string(session(5)->getTimestamp());
    const std::string t6 = std::to_string(session(6)->getTimestamp());
    const std::string t7 = std::to_string(session(7)->getTimestamp());
    // Lines come in record order: the SSH log-in prints its type-1 and type-0 lines, and only the
    // local line has no pid.
    expectLines(lines, "handleUserLoginSuccessEvent",
                {"SSH认证信息: session=5 type=1 " + ssh + " timestamp=" + t5 + " usr=alice",
                 "SSH链路信息: session=5 type=0 " + ssh + " timestamp=" + t5 + " usr=alice pid=101",
                 "X11登录信息: session=6 type=9 " + x11 + " timestamp=" + t6 + " usr=bob pid=201",
                 "本机登录信息: session=7 type=12 addr=167772175(10.0.0.15) timestamp=" + t7 + " usr=carol"});
    ul.fetch();

    lines = consoleLines([&] {
        for (const char *sid : {"5", "6", "7"})
            offer(userEnd(sid));
    });
    QList<QByteArray> recs = ul.fetch();
    ASSERT_EQ(recs.size(), 3);
    // Log-out lines drop the port; the local one prints start and end time, and its end time is
    // read from the record because it is taken at log-out.
    expectLines(lines, "handleUserEndEvent",
                {"SSH链路退出信息: session=5 type=4 src_addr=3232235620(192.168.0.100) "
                 "dst_addr=167772175(10.0.0.15) timestamp=" + t5,
                 "X11退出信息: session=6 type=11 src_addr=3232235781(192.168.1.5) "
                 "dst_addr=167772175(10.0.0.15) timestamp=" + t6,
                 "本机退出信息: session=7 type=15 addr=167772175(10.0.0.15) stime=" + t7 +
                     " etime=" + std::to_string(timeAt(recs[2], 13))});

    lines = consoleLines([&] {
        offer(userAuth("/usr/sbin/sshd", "ssh", "root", "10.0.0.7"));
        offer(userAuth("/usr/sbin/lightdm", "192.168.122.5:0", "bob"));
        offer(userAuth("/usr/bin/login", "tty3", ""));
        // The su failure makes no record, so three records and three lines come out of four
        // events.
        offer(userAuth("/usr/bin/su", "pts/0", "root")); // no record, no line
    });
    recs = ul.fetch();
    ASSERT_EQ(recs.size(), 3);
    expectLines(lines, "handleUserLoginFailureEvent",
                {"SSH登录失败: type=22 src_addr=167772167(10.0.0.7) dst_addr=167772175(10.0.0.15) timestamp=" +
                     std::to_string(timeAt(recs[0], 11)) + " usr=root",
                 "X11登录失败: type=25 src_addr=3232266757(192.168.122.5) src_port=6000 "
                 "dst_addr=167772175(10.0.0.15) timestamp=" + std::to_string(timeAt(recs[1], 11)) + " usr=bob",
                 "本机登录失败: type=24 addr=167772175(10.0.0.15) timestamp=" + std::to_string(timeAt(recs[2], 5)) + " usr=root"});
}
