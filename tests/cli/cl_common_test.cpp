// Helpers of the configuration command-line tool: flag files in a run folder
// of the test's own, a fake systemctl first on PATH, the real shell.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include "ovak-cli/cl_common.h"
#include "share/setting.h"
#include "testutil.h"

namespace {

class CliFlags : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        setRunDir(dir.path());
        Setting::releaseInstance();
    }
    void TearDown() override
    {
        setRunDir(QString());
        Setting::releaseInstance();
    }
    // A new file each time: Qt keeps a parsed INI file per path and reads it
    // again only when its size or time stamp changed, which a rewrite of the
    // same size within the same millisecond does not show.
    void loadMode(const QByteArray &mode)
    {
        const QString ini = dir.filePath(QStringLiteral("OvakCfg-%1.ini").arg(++loads));
        ASSERT_TRUE(testutil::writeFile(ini, "[General]\nmode=" + mode + "\n"));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(ini);
        ASSERT_TRUE(Setting::getInstance()->reload());
    }
    QString modeFile() const { return dir.filePath(QStringLiteral("ovak-mode")); }

    QTemporaryDir dir;
    int loads = 0;
};

} // namespace

TEST(CliConstants, KeysPatternAndFlagFiles)
{
    EXPECT_EQ(configKeys().size(), 91);
    EXPECT_EQ(configKeys(), Setting::allKeys());
    EXPECT_TRUE(configKeys().contains(QStringLiteral("mode")));

    EXPECT_EQ(IPV4_PATTERN.size(), 105);
    EXPECT_EQ(IPV4_PATTERN, QStringLiteral("^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}"
                                           "([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$"));
    const QRegularExpression re(IPV4_PATTERN);
    for (const char *ok : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "192.168.0.1"})
        EXPECT_TRUE(re.match(QLatin1String(ok)).hasMatch()) << ok;
    for (const char *bad : {"01.2.3.4", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "a.b.c.d", ""})
        EXPECT_FALSE(re.match(QLatin1String(bad)).hasMatch()) << bad;

    EXPECT_EQ(RUN_DIR, QStringLiteral("/run"));
    setRunDir(QString());
    EXPECT_EQ(modeFlagFile(), QStringLiteral("/run/ovak-mode"));
    EXPECT_EQ(newInstallFlagFile(), QStringLiteral("/run/ovak-new-install"));
}

TEST_F(CliFlags, RecordedModeIsTheFirstOne)
{
    // No record: 255 stands against the configured mode (0 while nothing is loaded).
    EXPECT_TRUE(isModeChanged());
    recordMode(0);
    EXPECT_EQ(testutil::readFile(modeFile()), QByteArray("0\n"));
    EXPECT_FALSE(isModeChanged());
    recordMode(1);
    EXPECT_EQ(testutil::readFile(modeFile()), QByteArray("0\n"));
    loadMode("1");
    EXPECT_TRUE(isModeChanged());
}

TEST_F(CliFlags, ModeFileContents)
{
    struct Case {
        const char *name;
        QByteArray content;  // null: no file
        QByteArray configured;  // null: no configuration loaded
        bool changed;
    } cases[] = {
        {"no file, mode 1", QByteArray(), "1", true},
        {"no file, mode 255", QByteArray(), "255", false},
        {"not a number counts as 0", "abc\n", QByteArray(), false},
        {"empty counts as 0", "", "0", false},
        {"first line only", "1\nanything else\n", "1", false},
        {"first line only, other mode", "1\n0\n", "0", true},
        {"a line too long to be a mode", QByteArray(200, '1') + "\n", "0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(modeFile());
        Setting::releaseInstance();
        if (!c.content.isNull()) {
            ASSERT_TRUE(testutil::writeFile(modeFile(), c.content));
        }
        if (!c.configured.isNull()) {
            loadMode(c.configured);
        }
        EXPECT_EQ(isModeChanged(), c.changed);
    }

    // A record that cannot be read counts as 255.
    QFile::remove(modeFile());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("ovak-mode")));
    loadMode("255");
    EXPECT_FALSE(isModeChanged());
    recordMode(1);  // cannot be created: nothing happens
    EXPECT_TRUE(QFileInfo(modeFile()).isDir());
}

TEST_F(CliFlags, NewInstallFlagIsItsExistence)
{
    EXPECT_FALSE(isNewInstall());
    ASSERT_TRUE(testutil::writeFile(dir.filePath(QStringLiteral("ovak-new-install")), QByteArray()));
    EXPECT_TRUE(isNewInstall());
    ASSERT_TRUE(testutil::writeFile(dir.filePath(QStringLiteral("ovak-new-install")), "whatever"));
    EXPECT_TRUE(isNewInstall());
}

TEST(CliHelpers, ShellOutputIsUntrimmed)
{
    EXPECT_EQ(getShellOutput(QStringLiteral("printf 'one line\\n'")), QStringLiteral("one line\n"));
    EXPECT_EQ(getShellOutput(QStringLiteral("true")), QString());
    EXPECT_EQ(getShellOutput(QStringLiteral("echo to-stderr >&2")), QString());
    EXPECT_EQ(getShellOutput(QStringLiteral("printf 'a\\nb'; exit 3")), QStringLiteral("a\nb"));
}

// The effective user decides, not the real one (checked in a child, which
// may change its ids without touching the test process).
TEST(CliHelpers, RootIsTheEffectiveUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_TRUE(isRoot());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (::setresuid(65534, 0, 0) != 0 || !isRoot())
            code |= 1;
        if (::seteuid(65534) != 0 || isRoot())
            code |= 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CliHelpers, AuditdStateFromSystemctl)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString fake = bin.filePath(QStringLiteral("systemctl"));
    // Answers only the exact question; prints what the case asks for.
    ASSERT_TRUE(testutil::writeFile(fake, "#!/bin/sh\n"
                                          "[ \"$#\" = 2 ] && [ \"$1\" = is-active ] && [ \"$2\" = auditd.service ] || "
                                          "{ echo wrong-arguments; exit 1; }\n"
                                          "printf '%b' \"$FAKE_SYSTEMCTL_OUTPUT\"\n"
                                          "exit 3\n"));
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ":" + oldPath);

    struct Case {
        const char *output;
        bool active;
    } cases[] = {
        {"active\\n", true}, {"  active  \\n", true}, {"inactive\\n", false}, {"failed\\n", false},
        {"ACTIVE\\n", false}, {"", false}, {"active\\nactive\\n", false},
    };
    for (const Case &c : cases) {
        qputenv("FAKE_SYSTEMCTL_OUTPUT", c.output);
        EXPECT_EQ(isAuditdActive(), c.active) << c.output;
    }

    // No systemctl at all.
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    EXPECT_FALSE(isAuditdActive());
    qputenv("PATH", oldPath);
    qunsetenv("FAKE_SYSTEMCTL_OUTPUT");
}
