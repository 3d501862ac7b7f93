#pragma once
// Shared set-up of the log-in record tests: the fixture host of this folder
// (procfs tree and logind folder, see fixtures/README) installed as the
// session model's roots, a temporary INI loaded into the process-wide Setting,
// a fresh session registry per test, hand-made audit records, and the host in
// UTC+8.
#include "daemon/frame/auditevent.h"
#include "daemon/session/sessionmanager.h"
#include "session/sessionfixture.h"
#include "share/setting.h"
#include "testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace loginfixture {

// Addresses of the fixture host as the records must carry them.
constexpr quint32 kHost = 0x0A00000F;       // 10.0.0.15, the configured local_addr
constexpr quint32 kSshClient = 0xC0A80064;  // 192.168.0.100
constexpr quint32 kX11Display = 0xC0A80105; // 192.168.1.5
constexpr qint64 kUtcOffsetUs = 8LL * 3600 * 1000000;

struct Field {
    const char *name;
    QString value;  // raw, as written in the log line
    QString interp; // interpreted
};

inline Field f(const char *name, const QString &value) { return Field{name, value, value}; }
inline Field f(const char *name, const QString &value, const QString &interp) { return Field{name, value, interp}; }
// A quoted text field: raw value in double quotes, interpreted without.
inline Field q(const char *name, const QString &text)
{
    return Field{name, QLatin1Char('"') + text + QLatin1Char('"'), text};
}

inline AuditRecord record(const char *typeName, std::initializer_list<Field> fields)
{
    AuditRecord r;
    r.typeName = QString::fromLatin1(typeName);
    r.type = r.typeName == QLatin1String("USER_AUTH") ? 1100 : r.typeName == QLatin1String("USER_LOGIN") ? 1112 : 1106;
    r.sec = 1700000000;
    r.serial = 42;
    for (const Field &x : fields) {
        AuditField af;
        af.type = 0;
        af.name = QString::fromLatin1(x.name);
        af.value = x.value;
        af.interp = x.interp;
        r.addField(af);
    }
    return r;
}

inline AuditEvent event(std::initializer_list<AuditRecord> records)
{
    AuditEvent ev(42);
    for (const AuditRecord &r : records)
        ev.append(r);
    return ev;
}

// USER_LOGIN as sshd, login or lightdm write it.
inline AuditRecord userLogin(const QString &ses, const QString &exe, const QString &terminal,
                             const QString &res = QStringLiteral("success"), const QString &pid = QStringLiteral("4242"))
{
    return record("USER_LOGIN", {f("pid", pid), f("uid", "0", "root"), f("auid", "1000", "alice"),
                                 f("ses", ses), f("op", "login"), f("id", "1000", "alice"), q("exe", exe),
                                 f("hostname", "?"), f("addr", "192.168.0.100"), f("terminal", terminal),
                                 f("res", res)});
}

// USER_END as the program that closes its PAM session writes it.
inline AuditRecord userEnd(const QString &ses, const QString &exe = QStringLiteral("/usr/sbin/sshd"))
{
    return record("USER_END", {f("pid", "4242"), f("uid", "0", "root"), f("ses", ses),
                               f("op", "PAM:session_close"), q("exe", exe), f("res", "success")});
}

inline AuditRecord userAuth(const QString &exe, const QString &terminal, const QString &acct,
                            const QString &addr = QStringLiteral("?"), const QString &res = QStringLiteral("failed"),
                            const QString &op = QStringLiteral("PAM:authentication"))
{
    return record("USER_AUTH", {f("pid", "4242"), f("uid", "0", "root"), f("auid", "4294967295", "unset"),
                                f("ses", "4294967295", "unset"), f("op", op), q("acct", acct), q("exe", exe),
                                f("hostname", "?"), f("addr", addr), f("terminal", terminal), f("res", res)});
}

// The configuration file, loaded once per test binary into Setting.
inline QString configPath()
{
    static QTemporaryDir dir;
    static bool loaded = false;
    const QString path = dir.path() + QStringLiteral("/OvakCfg.ini");
    if (!loaded) {
        loaded = true;
        testutil::writeFile(path, "[General]\n"
                                  "mode=0\n"
                                  "local_addr=10.0.0.15\n"
                                  "[event_i]\n"
                                  "login_ssh_login_event=true\n"
                                  "login_link_activity_event=false\n"
                                  "[config_i]\n"
                                  "login_link_activity_period=3600\n");
        Setting::getInstance()->setFilename(path);
        EXPECT_TRUE(Setting::getInstance()->reload());
    }
    return path;
}

// Console lines printed while fn runs, each split into the function named in
// its "[I][<source>, <line>, <function>] " prefix and the text after it.
struct ConsoleLine {
    std::string function;
    std::string text;
};
inline std::vector<ConsoleLine> consoleLines(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    const std::string out = testing::internal::GetCapturedStdout();
    static const QRegularExpression prefix(
        QStringLiteral("^\\[I\\]\\[\\.\\./daemon/station/userlogin, \\d+, (\\w+)\\] (.*)$"));
    std::vector<ConsoleLine> lines;
    for (const QString &line : QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = prefix.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        if (m.hasMatch())
            lines.push_back({m.captured(1).toStdString(), m.captured(2).toStdString()});
    }
    return lines;
}

inline void setSwitch(const QString &key, const QVariant &value)
{
    ASSERT_TRUE(Setting::getInstance()->setValue(key, value));
}

class LoginTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "CST-8", 1); // UTC+8 without a time-zone database
        tzset();
        configPath();
    }

    void SetUp() override
    {
        host.reset(new FixtureHost(QStringLiteral("login")));
        host->fd(100, 3, "socket:[1111]");
        host->fd(100, 4, "/dev/null");
        host->fd(199, 5, "socket:[2222]");
        SessionManager::releaseInstance();
        setSwitch(EVENT_I_LOGIN_SSH_LOGIN_EVENT, true);
        setSwitch(EVENT_I_LOGIN_LINK_ACTIVITY_EVENT, false);
        setSwitch(CONFIG_I_LOGIN_LINK_ACTIVITY_PERIOD, 3600);
        setSwitch(LOCAL_ADDR, QStringLiteral("10.0.0.15"));
    }

    void TearDown() override
    {
        SessionManager::releaseInstance();
        host.reset(); // restores the production roots
    }

    QString proc() const { return host->proc(); }
    QString sessions() const { return host->sessions(); }

    // Local-time microseconds of now, in whole milliseconds.
    static qint64 localNowMs()
    {
        const QDateTime now = QDateTime::currentDateTime();
        return (now.toMSecsSinceEpoch() + qint64(now.offsetFromUtc()) * 1000) * 1000;
    }

    std::unique_ptr<FixtureHost> host;
};

} // namespace loginfixture
