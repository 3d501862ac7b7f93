// LoginFilter on the log-in fixture host (tests/login/fixtures): hand-made
// USER_LOGIN, USER_START, CRED_REFR, USER_END and USER_AUTH events, each
// record checked as text, in both modes (the records carry the host name
// alone in either).
#include "daemon/filter/loginfilter.h"
#include "login/loginfixture.h"
#include "share/gbt31992.h"

#include <QHostAddress>
#include <atomic>

using namespace loginfixture;

namespace {

// The name the host-name source returns in SetUp. parse gives code -1 to any record whose header
// carries another host, so a record stamped with the machine's real name fails every code check.
const QString kHostName = QStringLiteral("ovakhost");
const QString kSsh = QStringLiteral("/usr/sbin/sshd");
const QString kLogin = QStringLiteral("/usr/bin/login");
const QString kLightdm = QStringLiteral("/usr/sbin/lightdm");
// The second address the address source returns. Expected bodies put it first as the destination.
// It is also the source of console log-ins through login, where the record's addr field (kClient)
// is not what ends up in the body.
const QString kHostIp = QStringLiteral("10.0.0.15");
const QString kClient = QStringLiteral("192.168.0.100");

// A pid no earlier log-in of the process used: the last log-in pid is shared
// by the whole process.
QString freshPid()
{
    // Pre-increment makes the first call return 7001, and the atomic counter never hands out the
    // same number twice in the process. A reused pid would meet the process-wide last log-in pid
    // and only move a log-in time.
    static std::atomic<int> pid{7000};
    return QString::number(++pid);
}

// Every log-in record carries addr kClient and hostname "?". The expected source still differs by
// program: kClient for sshd, the display host for lightdm, and kHostIp for login, as the cases of
// LoginAndLogoutRecords show.
AuditRecord loginRec(const char *type, const QString &ses, const QString &exe, const QString &terminal,
                     const QString &pid, qint64 sec = 1700000000, const QString &acct = QStringLiteral("alice"),
                     const QString &res = QStringLiteral("success"))
{
    AuditRecord r = record(type, {f("pid", pid), f("uid", "0", "root"), f("auid", "1000", "alice"), f("ses", ses),
                                  f("op", "PAM:session_open"), q("acct", acct), q("exe", exe), f("hostname", "?"),
                                  f("addr", kClient), f("terminal", terminal), f("res", res)});
    // record() takes no time, so sec is set afterwards. This value is the log-in time that timeOf
    // turns into the expected body field.
    r.sec = sec;
    return r;
}

// The pid is always "1" and the terminal "ssh". op and acct can be changed so LogoutCases can
// offer other PAM stages and an empty account.
AuditRecord endRec(const QString &ses, const QString &exe, qint64 sec = 1700000600,
                   const QString &op = QStringLiteral("PAM:session_close"), const QString &acct = QStringLiteral("alice"))
{
    AuditRecord r = record("USER_END", {f("pid", "1"), f("uid", "0", "root"), f("auid", "1000", "alice"),
                                        f("ses", ses), f("op", op), q("acct", acct), q("exe", exe),
                                        f("hostname", "?"), f("addr", kClient), f("terminal", "ssh"),
                                        f("res", "success")});
    r.sec = sec;
    return r;
}

// The session id is the unset value 4294967295, and res defaults to "failed". FailedLogins varies
// res and op to show which failures are stored.
AuditRecord authRec(const QString &exe, const QString &acct, const QString &res = QStringLiteral("failed"),
                    const QString &op = QStringLiteral("PAM:authentication"))
{
    return record("USER_AUTH", {f("pid", "1"), f("uid", "0", "root"), f("auid", "1000", "alice"),
                                f("ses", "4294967295", "unset"), f("op", op), q("acct", acct), q("exe", exe),
                                f("hostname", "?"), f("addr", kClient), f("terminal", "ssh"), f("res", res)});
}

QString timeOf(qint64 sec)
{
    // Formats in local time with the same layout the header regex accepts. Expected bodies are
    // therefore built through this function rather than written as literals that depend on the
    // time zone.
    return QDateTime::fromSecsSinceEpoch(sec).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

struct Rec {
    // Left at -1 when the header does not match or names another host. A code check then fails
    // instead of reading a stray body.
    int code = -1;
    QString body; // the fields after the header
};

// "<5> <time> <host> SVR 5 <code> <body>"; code -1 when the header differs.
Rec parse(const QByteArray &bytes)
{
    // Compiled once. The time in the header is checked only by its shape. Capture 1 is the host, 2
    // the event code and 3 everything after it.
    static const QRegularExpression re(
        QStringLiteral("^<5> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (\\S+) SVR 5 (\\d+) (.*)$"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(bytes));
    Rec r;
    if (m.hasMatch() && m.captured(1) == kHostName) {
        r.code = m.captured(2).toInt();
        r.body = m.captured(3);
    }
    return r;
}

// Runs every test in both modes, 0 and 1, through the MODE switch. The log-in, log-out and
// log-in-failure switches are on unless a test turns them off.
class LoginFilterTest : public LoginTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        setSwitch(MODE, GetParam());
        setSwitch(EVENT_II_MANAGEVENT_LOGIN_EVENT, true);
        setSwitch(EVENT_II_MANAGEVENT_LOGOUT_EVENT, true);
        setSwitch(EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT, true);
        // Both sources are replaced so the records show fixed names and addresses. TearDown hands
        // nullptr back to both so no lambda outlives the fixture.
        setHostNameSource([] { return kHostName; });
        setAddressSource([] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(kHostIp)};
        });
        // The wait for a log-in shell only counts calls and adds up the requested milliseconds,
        // with no real sleep. The cases expect waitedMs to equal waits times kLoginShellWaitMs.
        lf.setLoginShellWait([this](unsigned long ms) {
            ++waits;
            waitedMs += ms;
        });
    }
    void TearDown() override
    {
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
        LoginTest::TearDown();
    }

    // Wraps one record into an event and returns the filter's verdict. true does not mean a record
    // was stored: several cases in EventsThatMakeNothing return true and fetch nothing.
    bool offer(const AuditRecord &r)
    {
        AuditEvent ev = event({r});
        return lf.filter(&ev);
    }
    // The tests call this after each step and expect only the new records. They also call
    // lf.fetch() alone to discard earlier log-ins.
    QList<Rec> records()
    {
        QList<Rec> out;
        for (const QByteArray &b : lf.fetch())
            out << parse(b);
        return out;
    }
    // A null pointer when the id is not registered. The log-out checks rely on that to prove the
    // session was removed.
    static SessionPtr session(qint32 sid) { return SessionManager::getInstance()->get(sid, false); }
    static int registered() { return SessionManager::getInstance()->count(); }

    LoginFilter lf;
    int waits = 0;
    unsigned long waitedMs = 0;
};

struct LoginCase {
    const char *type;
    const char *ses;
    QString exe;
    const char *terminal;
    QString dst;
    QString src;
    // The terminal as the registry keeps it. A bare "tty2" comes back as "/dev/tty2", while pts
    // paths and display names stay as given.
    const char *tty;
    int waits; // the session has no shell in procfs yet
};

TEST_P(LoginFilterTest, LoginAndLogoutRecords)
{
    // Only the CRED_REFR console log-in waits once for its shell. The other three expect no wait
    // at all.
    const LoginCase cases[] = {
        {"USER_START", "5", kSsh, "/dev/pts/0", kHostIp, kClient, "/dev/pts/0", 0},
        {"USER_LOGIN", "6", kLightdm, "192.168.1.5:0", kHostIp, "192.168.1.5", "192.168.1.5:0", 0},
        {"USER_LOGIN", "7", kLogin, "tty2", kHostIp, kHostIp, "/dev/tty2", 0},
        {"CRED_REFR", "8", kLogin, "tty3", kHostIp, kHostIp, "/dev/tty3", 1},
    };
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.ses);
        // Reset for each case, because waits and waitedMs belong to the fixture and would
        // otherwise add up across cases.
        waits = 0;
        waitedMs = 0;
        // Each session gets its own log-in time, for example 1700000300 for ses 5. A time carried
        // over from another case would show in the body.
        const qint64 in = 1700000000 + 60 * QString(c.ses).toInt();
        const QString pid = freshPid();
        EXPECT_TRUE(offer(loginRec(c.type, c.ses, c.exe, c.terminal, pid, in)));
        QList<Rec> recs = records();
        ASSERT_EQ(recs.size(), 1);
        EXPECT_EQ(recs[0].code, 15);
        EXPECT_EQ(recs[0].body, QStringList({c.dst, c.src, timeOf(in), "alice"}).join(' '));
        // lastPid is static and shared by the process. That is why freshPid must hand out new
        // numbers.
        EXPECT_EQ(LoginFilter::lastPid(), pid);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(waitedMs, c.waits * LoginFilter::kLoginShellWaitMs);
        const SessionPtr s = session(QString(c.ses).toInt());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getTty(), c.tty);
        EXPECT_EQ(s->getTimeString(), timeOf(in));

        const qint64 out = in + 3600;
        EXPECT_TRUE(offer(endRec(c.ses, c.exe, out)));
        recs = records();
        ASSERT_EQ(recs.size(), 1);
        EXPECT_EQ(recs[0].code, 16);
        // The log-out record repeats the log-in fields and adds the log-out time an hour later.
        // The session is then gone from the registry.
        EXPECT_EQ(recs[0].body, QStringList({c.dst, c.src, timeOf(in), "alice", timeOf(out)}).join(' '));
        EXPECT_FALSE(session(QString(c.ses).toInt()));
    }
}

TEST_P(LoginFilterTest, RepeatedLoginPidOnlyMovesTheLoginTime)
{
    const QString pid = freshPid();
    EXPECT_TRUE(offer(loginRec("USER_START", "5", kSsh, "/dev/pts/0", pid, 1700000000)));
    EXPECT_EQ(records().size(), 1);
    // The terminal is changed by hand, so the check below proves the repeated record's
    // "/dev/pts/1" was not applied.
    session(5)->setTty("/dev/pts/9");
    // The same pid again: false, nothing stored, and only the log-in time moves forward by five
    // seconds.
    EXPECT_FALSE(offer(loginRec("USER_LOGIN", "5", kSsh, "/dev/pts/1", pid, 1700000005)));
    EXPECT_TRUE(records().isEmpty());
    EXPECT_EQ(session(5)->getTimeString(), timeOf(1700000005));
    EXPECT_EQ(session(5)->getTty(), "/dev/pts/9"); // the terminal is not set again
}

TEST_P(LoginFilterTest, EventsThatMakeNothing)
{
    // A null event and an event with no records are both refused.
    EXPECT_FALSE(lf.filter(nullptr));
    AuditEvent empty(1);
    EXPECT_FALSE(lf.filter(&empty));

    struct Case {
        const char *what;
        AuditRecord rec;
        bool result;
    };
    // Cases marked true are taken but produce no record. Cases marked false, the lightdm and pcp
    // accounts and other record types, are refused outright.
    const Case cases[] = {
        {"failed log-in", loginRec("USER_LOGIN", "5", kSsh, "ssh", freshPid(), 1700000000, "alice", "failed"), true},
        {"ses unset", loginRec("USER_LOGIN", "4294967295", kSsh, "ssh", freshPid()), true},
        {"ses 0", loginRec("USER_START", "0", kSsh, "ssh", freshPid()), true},
        {"ses not a number", loginRec("USER_START", "5x", kSsh, "ssh", freshPid()), true},
        {"ses missing", loginRec("USER_START", "", kSsh, "ssh", freshPid()), true},
        {"lightdm account", loginRec("USER_LOGIN", "6", kLightdm, "ssh", freshPid(), 1700000000, "lightdm"), false},
        {"pcp account", endRec("5", kSsh, 1700000000, "PAM:session_close", "pcp"), false},
        {"lightdm failure", authRec(kLightdm, "lightdm"), false},
        {"other type", record("USER_ACCT", {f("ses", "5"), q("exe", kSsh), f("res", "success")}), false},
        {"log-out, ses unset", endRec("4294967295", kSsh), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(offer(c.rec), c.result);
        EXPECT_TRUE(lf.fetch().isEmpty());
        EXPECT_EQ(registered(), 0); // the registry was not even rebuilt
    }
}

TEST_P(LoginFilterTest, SwitchedOffRecordsKeepTheBookkeeping)
{
    setSwitch(EVENT_II_MANAGEVENT_LOGIN_EVENT, false);
    setSwitch(EVENT_II_MANAGEVENT_LOGOUT_EVENT, false);
    setSwitch(EVENT_II_MANAGEVENT_LOGIN_FAIL_EVENT, false);
    EXPECT_TRUE(offer(loginRec("USER_LOGIN", "7", kLogin, "tty2", freshPid())));
    ASSERT_TRUE(session(7));
    EXPECT_EQ(session(7)->getTty(), "/dev/tty2");
    // With the failure switch off, the failure is refused (false). In FailedLogins the same kind
    // of record is taken.
    EXPECT_FALSE(offer(authRec(kSsh, "bob")));
    // The log-out still removes session 7 even though no record is stored, so the bookkeeping goes
    // on with the switches off.
    EXPECT_TRUE(offer(endRec("7", kLogin)));
    EXPECT_FALSE(session(7));
    EXPECT_TRUE(lf.fetch().isEmpty());
}

TEST_P(LoginFilterTest, LogoutCases)
{
    const qint64 in = 1700000000;
    // Opens sessions 5 and 7 and throws away their log-in records, so later fetches show only
    // log-outs.
    offer(loginRec("USER_START", "5", kSsh, "/dev/pts/0", freshPid(), in));
    offer(loginRec("USER_LOGIN", "7", kLogin, "tty2", freshPid(), in));
    lf.fetch();

    // sshd closes other PAM stages too; only the session close ends it.
    EXPECT_FALSE(offer(endRec("5", kSsh, in + 1, "PAM:setcred")));
    // sshd's setcred close leaves session 5 in place, and false says nothing was taken.
    EXPECT_TRUE(session(5));
    // login ends its session whatever the stage; an empty account leaves two
    // blanks in a row.
    EXPECT_TRUE(offer(endRec("7", kLogin, in + 2, "PAM:setcred", "")));
    QList<Rec> recs = records();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].body, kHostIp + " " + kHostIp + " " + timeOf(in) + "  " + timeOf(in + 2));
    EXPECT_FALSE(session(7));

    // No such session: a debug line, nothing stored.
    testing::internal::CaptureStdout();
    // An unknown session is still taken (true). It leaves only a debug line whose session pointer
    // prints as (nil), and nothing is stored.
    EXPECT_TRUE(offer(endRec("9", kLogin)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(QString::fromStdString(out).contains(
        QRegularExpression("^\\[D\\]\\[\\.\\./daemon/filter/loginfilter, \\d+, filter\\] no session 9, \\(nil\\)\n$")))
        << out;
    EXPECT_TRUE(lf.fetch().isEmpty());
}

// sudo, su and cron open and close PAM sessions of their own under the id of
// the session they run in: no new log-in, no log-out.
TEST_P(LoginFilterTest, ProgramsInsideASessionNeitherLogInNorOut)
{
    const qint64 in = 1700000000;
    const QString sshdPid = freshPid();
    offer(loginRec("USER_START", "5", kSsh, "/dev/pts/0", sshdPid, in));
    ASSERT_EQ(records().size(), 1);

    const QString inside[] = {"/usr/bin/sudo", "/usr/bin/su", "/usr/sbin/cron"};
    for (const QString &exe : inside) {
        SCOPED_TRACE(exe.toStdString());
        for (const char *type : {"USER_START", "CRED_REFR", "USER_LOGIN"})
            EXPECT_FALSE(offer(loginRec(type, "5", exe, "/dev/pts/0", freshPid(), in + 30, "root")));
        EXPECT_FALSE(offer(endRec("5", exe, in + 40, "PAM:session_close", "root")));
        EXPECT_TRUE(lf.fetch().isEmpty());
        ASSERT_TRUE(session(5));
        EXPECT_EQ(session(5)->getTimeString(), timeOf(in));
        EXPECT_EQ(LoginFilter::lastPid(), sshdPid);
    }

    // Only sshd's own session close produces the log-out, code 16, carrying the original log-in
    // time.
    EXPECT_TRUE(offer(endRec("5", kSsh, in + 50)));
    QList<Rec> recs = records();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].code, 16);
    EXPECT_EQ(recs[0].body, kHostIp + " " + kClient + " " + timeOf(in) + " alice " + timeOf(in + 50));
    EXPECT_FALSE(session(5));

    // A session whose log-in was not seen (registered from procfs) is ended
    // by whichever program closes it.
    ASSERT_TRUE(session(7));
    // sudo may end session 7 because no log-in of it was offered. One record is stored.
    EXPECT_TRUE(offer(endRec("7", "/usr/bin/sudo")));
    EXPECT_EQ(records().size(), 1);
    EXPECT_FALSE(session(7));
}

// A console log-in whose shell procfs does not show (no bash) leaves the
// registry at its next rebuild; sudo inside it is still no log-in.
TEST_P(LoginFilterTest, OwnerOutlivesARegistryRebuild)
{
    EXPECT_TRUE(offer(loginRec("USER_LOGIN", "8", kLogin, "tty3", freshPid())));
    EXPECT_TRUE(offer(loginRec("USER_START", "5", kSsh, "/dev/pts/0", freshPid())));
    EXPECT_EQ(records().size(), 2);
    EXPECT_FALSE(session(8)); // dropped by the rebuild
    // Session 8 is already gone, yet sudo under its id is still refused and makes no new log-in.
    EXPECT_FALSE(offer(loginRec("USER_START", "8", "/usr/bin/sudo", "tty3", freshPid(), 1700000100, "root")));
    EXPECT_TRUE(records().isEmpty());
    EXPECT_FALSE(session(8));
}

TEST_P(LoginFilterTest, FailedLogins)
{
    struct Case {
        const char *what;
        AuditRecord rec;
        QString body; // empty: nothing stored
    };
    const QString t = timeOf(1700000000);
    // "no account" falls back to the auid name alice. A successful authentication and a failure at
    // another PAM stage are taken but store nothing.
    const Case cases[] = {
        {"sshd", authRec(kSsh, "bob"), QStringList{kHostIp, kClient, t, "bob"}.join(' ')},
        {"login", authRec(kLogin, "bob"), QStringList{kHostIp, kHostIp, t, "bob"}.join(' ')},
        {"no account", authRec(kSsh, ""), QStringList{kHostIp, kClient, t, "alice"}.join(' ')},
        {"success", authRec(kSsh, "bob", "success"), QString()},
        {"other stage", authRec(kSsh, "bob", "failed", "PAM:accounting"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(offer(c.rec));
        const QList<Rec> recs = records();
        if (c.body.isEmpty()) {
            EXPECT_TRUE(recs.isEmpty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1);
        // Code 14 marks a failed log-in, as 15 marks a log-in and 16 a log-out in the tests above.
        EXPECT_EQ(recs[0].code, 14);
        EXPECT_EQ(recs[0].body, c.body);
    }
}

// Names the instances after the mode so a failure shows which mode broke.
INSTANTIATE_TEST_SUITE_P(BothModes, LoginFilterTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param ? "DeviceMode" : "PlatformMode"; });

} // namespace
