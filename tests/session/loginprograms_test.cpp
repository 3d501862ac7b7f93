// The rule for which program may end a log-in session, and the session id
// read from an audit record's raw "ses" value.
#include "daemon/session/loginprograms.h"

#include <gtest/gtest.h>

TEST(LoginPrograms, SessionIdFromTheRawValue)
{
    const struct {
        const char *raw;
        qint32 id;
    } cases[] = {{"5", 5}, {"2147483647", 2147483647}, {"4294967295", -1}, {"2147483648", -1}, {"0", -1},
                 {"", -1}, {"unset", -1}, {"-3", -1}, {" 5", -1}, {"+5", -1}, {"5x", -1}, {"99999999999999999999999", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(LoginPrograms::sessionIdOf(QString::fromLatin1(c.raw)), c.id) << c.raw;
}

TEST(LoginPrograms, OnlyTheOwnerLogsInAndEnds)
{
    LoginPrograms rule;
    // Nothing known: any program logs in and ends.
    EXPECT_TRUE(rule.isLogin(5, "/usr/bin/su"));
    EXPECT_TRUE(rule.mayEnd(5, "/usr/bin/su"));

    rule.loggedIn(5, "/usr/sbin/sshd");
    rule.loggedIn(5, "/usr/bin/sudo"); // the first owner stays
    EXPECT_EQ(rule.ownerOf(5), "/usr/sbin/sshd");
    EXPECT_TRUE(rule.isLogin(5, "/usr/sbin/sshd"));
    EXPECT_FALSE(rule.isLogin(5, "/usr/bin/sudo"));
    EXPECT_FALSE(rule.mayEnd(5, "/usr/bin/su"));
    EXPECT_TRUE(rule.mayEnd(5, "/usr/sbin/sshd"));
    EXPECT_TRUE(rule.isLogin(6, "/usr/bin/sudo")); // another session

    rule.loggedOut(5);
    EXPECT_TRUE(rule.ownerOf(5).isNull());
    EXPECT_TRUE(rule.mayEnd(5, "/usr/bin/su"));
}

TEST(LoginPrograms, OldestOwnersDroppedAtTheBound)
{
    LoginPrograms rule;
    const int n = LoginPrograms::kMaxSessions;
    for (int id = n + 2; id >= 3; --id) // ids come in any order
        rule.loggedIn(id, "/usr/sbin/sshd");
    EXPECT_EQ(rule.count(), n);
    rule.loggedIn(1, "/usr/bin/login");
    EXPECT_EQ(rule.count(), n);
    EXPECT_TRUE(rule.ownerOf(3).isNull()); // the lowest id went first
    EXPECT_EQ(rule.ownerOf(1), "/usr/bin/login");
    EXPECT_EQ(rule.ownerOf(n + 2), "/usr/sbin/sshd");
}
