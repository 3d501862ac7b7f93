// The firewall side of a session cut-off without a firewall: the rule a
// link gets (or does not get), its exact argument lists, the expiry of a
// timed cut-off, and the session test made just before a kill.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <climits>
#include <csignal>

#include "daemon/session/sessionpaths.h"
#include "daemon/station/cutoffrule.h"
#include "testutil.h"

// Each row pins down forLink. SSH drops TCP to the link's own port. X11 drops UDP 177 whatever
// port is passed, even 0. Refused: a source that is not a plain dotted IPv4 address, such as a
// name, an option, IPv6 or text that would add iptables words, and an SSH link with port 0.
TEST(CutoffRule, RulesForLinks)
{
    const struct {
        const char *what;
        const LinkKind &kind;
        const char *source;
        quint16 port;
        bool ok;
        const char *args;
    } rows[] = {
        {"SSH on its link's port", LinkKind::ssh(), "10.0.0.9", 2222, true,
         "-A INPUT -s 10.0.0.9 -p tcp --dport 2222 -j DROP"},
        {"X11 always on 177", LinkKind::x11(), "10.0.0.9", 6000, true, "-A INPUT -s 10.0.0.9 -p udp --dport 177 -j DROP"},
        {"X11 without a port of its own", LinkKind::x11(), "10.0.0.9", 0, true,
         "-A INPUT -s 10.0.0.9 -p udp --dport 177 -j DROP"},
        {"SSH without a port", LinkKind::ssh(), "10.0.0.9", 0, false, ""},
        {"no address", LinkKind::ssh(), "", 22, false, ""},
        {"a name, not an address", LinkKind::ssh(), "evil.example", 22, false, ""},
        {"an option", LinkKind::ssh(), "-F", 22, false, ""},
        {"IPv6", LinkKind::ssh(), "::1", 22, false, ""},
        {"text after the address", LinkKind::ssh(), "10.0.0.9 -j ACCEPT", 22, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        CutoffRule rule;
        // ASSERT rather than EXPECT, so a row whose result differs never goes on to compare
        // arguments.
        ASSERT_EQ(CutoffRule::forLink(r.kind, QString::fromLatin1(r.source), r.port, &rule), r.ok);
        if (r.ok)
            EXPECT_EQ(rule.arguments("-A").join(' '), QString::fromLatin1(r.args));
    }
    CutoffRule rule;
    ASSERT_TRUE(CutoffRule::forLink(LinkKind::ssh(), QStringLiteral("10.0.0.9"), 22, &rule));
    // The action word is passed in, so the same rule text serves both adding with -A and deleting
    // with -D, behind the iptables command name.
    EXPECT_EQ(rule.commandText("-D"), QStringLiteral("iptables -D INPUT -s 10.0.0.9 -p tcp --dport 22 -j DROP"));
    // The kill signal belongs to the link kind: SIGKILL for SSH, SIGTERM for X11.
    EXPECT_EQ(LinkKind::ssh().signal, SIGKILL);
    EXPECT_EQ(LinkKind::x11().signal, SIGTERM);
}

// expiryFor adds whole minutes as seconds: 2 gives now + 120. Zero, negative and INT_MIN minutes
// all give now, and INT_MAX is multiplied in 64 bits, so the result stays above now.
TEST(CutoffRule, ExpiryIsNeverNegativeNorOverflows)
{
    const qint64 now = 1800000000;
    EXPECT_EQ(TimedCutoff::expiryFor(now, 2), now + 120);
    EXPECT_EQ(TimedCutoff::expiryFor(now, 0), now);
    EXPECT_EQ(TimedCutoff::expiryFor(now, -5), now);
    EXPECT_EQ(TimedCutoff::expiryFor(now, INT_MIN), now);
    EXPECT_EQ(TimedCutoff::expiryFor(now, INT_MAX), now + qint64(INT_MAX) * 60);
    EXPECT_GT(TimedCutoff::expiryFor(now, INT_MAX), now);
    // A now of -1 with one minute gives 60, not 59, so a negative now counts as zero.
    EXPECT_EQ(TimedCutoff::expiryFor(-1, 1), 60);
}

// Fake sessionid files under a temporary folder stand in for /proc, and the proc root is pointed
// at it.
TEST(CutoffRule, ProcessInSessionReadsItsSessionFile)
{
    QTemporaryDir proc;
    ASSERT_TRUE(proc.isValid());
    const struct {
        int pid;
        const char *content;
    } files[] = {{100, "7\n"}, {101, "4294967295\n"}, {102, "seven\n"}, {103, "7 8\n"}};
    for (const auto &f : files) {
        QDir(proc.path()).mkpath(QString::number(f.pid));
        ASSERT_TRUE(testutil::writeFile(proc.filePath(QStringLiteral("%1/sessionid").arg(f.pid)), f.content));
    }
    sessionpaths::setProcRoot(proc.path());
    EXPECT_TRUE(processInSession(100, 7));
    EXPECT_FALSE(processInSession(100, 8));
    EXPECT_FALSE(processInSession(101, -1)); // "no session" matches nothing
    // Text that is not one whole number is refused, not read up to its first number: "seven" and
    // "7 8" both fail.
    EXPECT_FALSE(processInSession(102, 7));
    EXPECT_FALSE(processInSession(103, 7));
    EXPECT_FALSE(processInSession(104, 7)); // gone
    // Pid 0 and negative pids never match, with or without a file.
    EXPECT_FALSE(processInSession(0, 7));
    EXPECT_FALSE(processInSession(-100, 7));
    // Resets the proc root override before the temporary folder is removed at the end of the
    // scope.
    sessionpaths::setProcRoot(QString());
}
