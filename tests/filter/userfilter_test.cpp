// UserFilter on hand-made audit records against fixture account files.
#include "daemon/filter/accountfiles.h"
#include "daemon/filter/userfilter.h"
#include "filter/accountcmdfixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace accountcmd;

namespace {

// bob has root as primary group, carol is listed in root's group; ro is a
// part of the word "root" and dave a part of the member "daveb"; uid 0 has
// two names, toor coming last.
const QByteArray kPasswd = "root:x:0:0:root:/root:/bin/bash\n"
                           "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                           "alice:x:500:500::/home/alice:/bin/bash\n"
                           "bob:x:501:0::/home/bob:/bin/bash\n"
                           "ro:x:502:502::/home/ro:/bin/bash\n"
                           "carol:x:503:503::/home/carol:/bin/bash\n"
                           "dave:x:504:504::/home/dave:/bin/bash\n"
                           "toor:x:0:0::/root:/bin/bash\n";
// root's member list holds carol and daveb and rootish holds dave, so only a whole-field
// comparison keeps dave out of root's group.
const QByteArray kGroup = "root:x:0:carol,daveb\n"
                          "daemon:x:1:\n"
                          "rootish:x:10:dave,alice\n"
                          "alice:x:500:\n"
                          "ro:x:502:\n";

// The action texts that close each body: user added, user deleted, password information changed
// and group changed to root.
const QString kAdded = QStringLiteral("新增用户");
const QString kDeleted = QStringLiteral("删除用户");
const QString kPassword = QStringLiteral("修改用户密码信息");
const QString kRootGroup = QStringLiteral("修改用户所属的组为root组");

// The lines the account tools write, as the parser hands them over.
AuditRecord addUser(const QString &rawId, const QString &res = QStringLiteral("success"),
                    const QString &op = QStringLiteral("adding user"))
{
    // The id is interpreted only as unknown(id), so the filter has to find the name in the passwd
    // file; the parsed op keeps its first word while the raw line keeps the whole phrase.
    return record("ADD_USER",
                  {f("pid", "13815"), f("uid", "0", "root"), f("op", op.section(' ', 0, 0)),
                   f("id", rawId, "unknown(" + rawId + ")"), f("exe", "\"/usr/sbin/useradd\"", "/usr/sbin/useradd"),
                   f("res", res)},
                  "type=ADD_USER msg=audit(1700000000.337:4): pid=13815 uid=0 auid=4294967295 ses=4294967295 "
                  "msg='op=" + op + " id=" + rawId + " exe=\"/usr/sbin/useradd\" hostname=? addr=? terminal=? res=" +
                      res + "'");
}

// Here the interpretation of id is the account itself, and the filter reports it as given:
// unknown(1001) appears unchanged in the body, though 1001 is in no passwd line.
AuditRecord delUser(const QString &account, const QString &res = QStringLiteral("success"),
                    const QString &op = QStringLiteral("deleting user entries"))
{
    return record("DEL_USER",
                  {f("pid", "13860"), f("uid", "0", "root"), f("op", op.section(' ', 0, 0)), f("id", "1001", account),
                   f("exe", "\"/usr/sbin/userdel\"", "/usr/sbin/userdel"), f("res", res)},
                  "type=DEL_USER msg=audit(1700000000.301:7): pid=13860 uid=0 auid=4294967295 ses=4294967295 "
                  "msg='op=" + op + " id=1001 exe=\"/usr/sbin/userdel\" hostname=? addr=? terminal=? res=" + res +
                      "'");
}

// usermod and gpasswd: "op=changing primary group id=N", with the account as
// the interpretation of id.
AuditRecord groupChange(const QString &phrase, const QString &account, const QString &acct = QString())
{
    // With an empty account the id field is empty too, leaving acct as the only source of the
    // name; the raw line keeps id=1001 either way.
    return record("USER_CHAUTHTOK",
                  {f("pid", "13830"), f("uid", "0", "root"), f("op", phrase.section(' ', 0, 0)),
                   f("id", account.isEmpty() ? QString() : QStringLiteral("1001"), account), f("acct", acct),
                   f("exe", "\"/usr/sbin/usermod\"", "/usr/sbin/usermod"), f("res", "success")},
                  "type=USER_CHAUTHTOK msg=audit(1700000000.689:5): pid=13830 uid=0 auid=4294967295 "
                  "ses=4294967295 msg='op=" + phrase + " id=1001 exe=\"/usr/sbin/usermod\" res=success'");
}

// passwd and chpasswd through PAM: "op=PAM:chauthtok acct=NAME".
AuditRecord passwordChange(const QString &acct, const QString &res = QStringLiteral("success"))
{
    // The acting user is uid 1000 interpreted as alice, so that body names alice twice: as the
    // actor and as acct.
    return record("USER_CHAUTHTOK",
                  {f("pid", "13841"), f("uid", "1000", "alice"), f("op", "PAM:chauthtok"),
                   f("acct", "\"" + acct + "\"", acct), f("exe", "\"/usr/bin/passwd\"", "/usr/bin/passwd"),
                   f("res", res)},
                  "type=USER_CHAUTHTOK msg=audit(1700000000.165:6): pid=13841 uid=1000 auid=1000 ses=3 "
                  "msg='op=PAM:chauthtok grantors=pam_unix acct=\"" + acct + "\" exe=\"/usr/bin/passwd\" res=" +
                      res + "'");
}

class UserFilterTest : public ::testing::Test
{
protected:
    // Points the account lookups at fixture files, so the results never depend on the host's own
    // accounts.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(testutil::writeFile(dir.filePath("passwd"), kPasswd));
        ASSERT_TRUE(testutil::writeFile(dir.filePath("group"), kGroup));
        accountfiles::setPasswdPath(dir.filePath("passwd"));
        accountfiles::setGroupPath(dir.filePath("group"));
    }
    // Empty paths bring back the default files, as the AccountFiles test shows, so later tests see
    // no fixture paths.
    void TearDown() override
    {
        accountfiles::setPasswdPath(QString());
        accountfiles::setGroupPath(QString());
    }

    // Declared first so it is destroyed last, after TearDown has reset the paths that point into
    // it.
    QTemporaryDir dir;
    HostIdentity host;
    Config config{0};
    UserFilter filter;
};

// One row of the table: the filter's expected return and the body fields of the one stored record.
struct Case {
    const char *what;
    AuditRecord rec;
    bool result;
    QStringList body; // empty: nothing stored
};

TEST_F(UserFilterTest, AccountChangesBecomeRecordsByTheirOwnRules)
{
    // Add, delete and group rows are written by uid 0, interpreted as root, so their bodies begin
    // with the local address and root.
    const QStringList rootUid{kLocalIp, "root"};
    // The expected return is set per row and does not follow whether a record is stored: a
    // successful deletion stores one yet gives false, while a failed one stores nothing and gives
    // true.
    const std::vector<Case> cases = {
        {"user added: name by its numeric id", addUser("500"), false, rootUid + QStringList{"alice", kAdded}},
        {"user added: ids compare as numbers", addUser("0500"), false, rootUid + QStringList{"alice", kAdded}},
        {"user added: of two names for one id the newest", addUser("0"), false, rootUid + QStringList{"toor", kAdded}},
        {"user added: id not in the file", addUser("777"), false, {}},
        {"user added: id that is no number", addUser("500 || touch /tmp/x"), false, {}},
        {"user added: failed", addUser("500", "failed"), true, {}},
        {"user added: other operation", addUser("500", "success", "add-user"), true, {}},
        {"user deleted", delUser("alice"), false, rootUid + QStringList{"alice", kDeleted}},
        {"user deleted: id as the log interprets it", delUser("unknown(1001)"), false,
         rootUid + QStringList{"unknown(1001)", kDeleted}},
        {"user deleted: failed", delUser("alice", "failed"), true, {}},
        {"user deleted: other operation", delUser("alice", "success", "deleting mail file"), true, {}},
        {"password changed", passwordChange("alice"), true, {kLocalIp, "alice", "alice", kPassword}},
        {"password change failed", passwordChange("alice", "failed"), true, {}},
        {"primary group becomes root", groupChange("changing primary group", "bob"), true,
         rootUid + QStringList{"bob", kRootGroup}},
        {"member of root's group", groupChange("changing primary group", "carol"), true,
         rootUid + QStringList{"carol", kRootGroup}},
        {"added to the shadow group, member of root's", groupChange("adding user to shadow group", "carol"), true,
         rootUid + QStringList{"carol", kRootGroup}},
        {"account from acct when id is empty", groupChange("changing primary group", QString(), "bob"), true,
         rootUid + QStringList{"bob", kRootGroup}},
        {"neither primary group 0 nor member", groupChange("changing primary group", "alice"), true, {}},
        {"a part of the group's name is no member", groupChange("changing primary group", "ro"), true, {}},
        {"a part of a member's name is no member", groupChange("changing primary group", "dave"), true, {}},
        {"account not in the file", groupChange("changing primary group", "ghost"), true, {}},
        {"no account at all", groupChange("changing primary group", QString()), true, {}},
        {"other account change", groupChange("changing home directory", "bob"), true, {}},
        {"log-in", record("USER_LOGIN", {f("res", "success"), f("id", "500", "alice")}), false, {}},
        {"group added", record("ADD_GROUP", {f("res", "success")}, "op=adding group acct=\"alice\""), false, {}},
    };
    // One filter runs every row and fetch empties its queue each pass. Worked ids: 0500 is read as
    // the number 500 and names alice, 0 matches both root and toor and gives toor, the later line,
    // and 777 matches nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AuditEvent ev = event({c.rec});
        EXPECT_EQ(filter.filter(&ev), c.result);
        const QList<QByteArray> out = filter.fetch();
        if (c.body.isEmpty()) {
            EXPECT_TRUE(out.isEmpty()) << out.value(0).constData();
            continue;
        }
        ASSERT_EQ(out.size(), 1);
        expectAlarm(out.at(0), 2, kAddressForm, 5, 35, c.body);
    }
}

TEST_F(UserFilterTest, OnlyTheFirstRecordCountsAndNothingIsNoEvent)
{
    // A null event and an event with no records both give false and store nothing.
    EXPECT_FALSE(filter.filter(nullptr));
    AuditEvent empty(1);
    EXPECT_FALSE(filter.filter(&empty));
    // Only the first record is judged: the log-in in front hides the user addition behind it.
    AuditEvent ev = event({record("USER_LOGIN", {}), addUser("500")});
    EXPECT_FALSE(filter.filter(&ev));
    EXPECT_TRUE(filter.fetch().isEmpty());
}

TEST_F(UserFilterTest, HostFollowsTheModeReadForEveryEvent)
{
    AuditEvent ev = event({delUser("alice")});
    // The filter reads the mode at each call, so one event filtered three times yields three host
    // forms: mode 1 the bare name, mode 0 the address form.
    ASSERT_TRUE(Setting::getInstance()->setValue(MODE, 1));
    filter.filter(&ev);
    ASSERT_TRUE(Setting::getInstance()->setValue(MODE, 0));
    filter.filter(&ev);
    Setting::releaseInstance(); // nothing loaded: the address form, local_addr empty
    filter.filter(&ev);
    const QList<QByteArray> out = filter.fetch();
    ASSERT_EQ(out.size(), 3);
    const QStringList body{kLocalIp, "root", "alice", kDeleted};
    expectAlarm(out.at(0), 2, kHostName, 5, 35, body);
    expectAlarm(out.at(1), 2, kAddressForm, 5, 35, body);
    // With the setting released and local_addr empty, the address form shrinks to a hash mark
    // before the host name.
    expectAlarm(out.at(2), 2, "#" + kHostName, 5, 35, body);
}

TEST_F(UserFilterTest, StoredRecordIsPrintedAsAnInfoLine)
{
    AuditEvent ev = event({addUser("500")});
    // Stored records are also printed as an info line carrying the source file and function; the
    // captured text after that prefix must equal the record byte for byte.
    testing::internal::CaptureStdout();
    filter.filter(&ev);
    const QString printed = QString::fromLocal8Bit(testing::internal::GetCapturedStdout().c_str());
    const QList<QByteArray> out = filter.fetch();
    ASSERT_EQ(out.size(), 1);
    const QRegularExpression line(
        QStringLiteral("^\\[I\\]\\[\\.\\./daemon/filter/userfilter, \\d+, filter\\] (.*)\\n$"));
    const QRegularExpressionMatch m = line.match(printed);
    ASSERT_TRUE(m.hasMatch()) << printed.toStdString();
    EXPECT_EQ(m.captured(1).toLocal8Bit().toStdString(), out.at(0).toStdString());
}

TEST_F(UserFilterTest, UnreadableAccountFilesGiveNoRecordAndALogLine)
{
    // Neither fixture file exists: the lookups fail, no record is stored, and an error line names
    // the missing passwd path, while each record type keeps its usual return value.
    accountfiles::setPasswdPath(dir.filePath("missing-passwd"));
    accountfiles::setGroupPath(dir.filePath("missing-group"));
    AuditEvent added = event({addUser("500")});
    AuditEvent group = event({groupChange("changing primary group", "carol")});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter.filter(&added));
    EXPECT_TRUE(filter.filter(&group));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(filter.fetch().isEmpty());
    EXPECT_NE(printed.find("[E]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("missing-passwd"), std::string::npos) << printed;
}

TEST(AccountFiles, LookUpsCompareWholeFields)
{
    QTemporaryDir dir;
    // Adds a line with no fields, a blank line and a line starting with a hash mark whose uid 9
    // must not be found.
    ASSERT_TRUE(testutil::writeFile(dir.filePath("passwd"), kPasswd + "broken-line-without-fields\n\n#x:x:9:9\n"));
    ASSERT_TRUE(testutil::writeFile(dir.filePath("group"), kGroup));
    accountfiles::setPasswdPath(dir.filePath("passwd"));
    accountfiles::setGroupPath(dir.filePath("group"));
    EXPECT_EQ(accountfiles::nameByUid("501"), "bob");
    EXPECT_TRUE(accountfiles::nameByUid("9").isNull());
    // Negative, empty and over-long ids give a null name rather than a match.
    EXPECT_TRUE(accountfiles::nameByUid("-1").isNull());
    EXPECT_TRUE(accountfiles::nameByUid("").isNull());
    EXPECT_TRUE(accountfiles::nameByUid("99999999999999999999999").isNull());
    EXPECT_EQ(accountfiles::primaryGroupOf("bob"), "0");
    EXPECT_EQ(accountfiles::primaryGroupOf("root"), "0");
    // A prefix of an account name finds nothing; bob's primary group comes back as the numeric 0.
    EXPECT_TRUE(accountfiles::primaryGroupOf("bo").isNull());
    EXPECT_TRUE(accountfiles::isGroupMember("root", "carol"));
    // Members compare as whole names: daveb counts, dave does not, and the group's own name is no
    // member of it.
    EXPECT_TRUE(accountfiles::isGroupMember("root", "daveb"));
    EXPECT_FALSE(accountfiles::isGroupMember("root", "dave"));
    EXPECT_FALSE(accountfiles::isGroupMember("root", "root"));
    EXPECT_FALSE(accountfiles::isGroupMember("root", "x"));
    EXPECT_FALSE(accountfiles::isGroupMember("root", ""));
    EXPECT_TRUE(accountfiles::isGroupMember("rootish", "alice"));
    // Empty paths fall back to the system account files.
    accountfiles::setPasswdPath(QString());
    accountfiles::setGroupPath(QString());
    EXPECT_EQ(accountfiles::passwdPath(), "/etc/passwd");
    EXPECT_EQ(accountfiles::groupPath(), "/etc/group");
}

} // namespace
