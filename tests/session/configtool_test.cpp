// Which processes are the configuration tool: the rule on one process's comm
// and cmdline, and the count over a procfs tree made by the test.
#include "daemon/session/configtool.h"
#include "daemon/session/sessionpaths.h"
#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Each row gives a process's comm file, its NUL-separated cmdline and the expected verdict. The
// tool is recognised when comm is exactly the name, ignoring one line end, or when the last path
// part of the first cmdline argument is exactly the name. So "/usr/local/bin/ovak-cli" with comm
// "sleep" counts, but "/tmp/ovak-cli/sleep" does not, because its last part is "sleep". Matching
// is case-sensitive and takes no prefixes, no trailing blanks and no trailing slash.
TEST(ConfigTool, OnlyTheToolItselfIsTheTool)
{
    struct Case {
        const char *what;
        QByteArray comm, cmdline;
        bool tool;
    };
    const Case cases[] = {
        {"the tool", "ovak-cli\n", QByteArray("/usr/bin/ovak-cli\0--set\0", 24), true},
        {"its command name alone", "ovak-cli\n", QByteArray("tool-wrapper\0", 13), true},
        {"command name without line end", "ovak-cli", QByteArray(), true},
        {"its first argument alone", "sleep\n", QByteArray("/usr/local/bin/ovak-cli\0" "60\0", 27), true},
        {"first argument without a folder", "sleep\n", QByteArray("ovak-cli\0", 9), true},
        {"first argument without NUL", "sleep\n", "ovak-cli", true},
        {"an editor on its configuration", "vim\n", QByteArray("vim\0/etc/ovak-cli.conf\0", 23), false},
        {"its manual page", "man\n", QByteArray("man\0ovak-cli\0", 13), false},
        {"a compiler given its folder", "cc1plus\n", QByteArray("cc1plus\0-I/src/ovak-cli\0", 24), false},
        {"sleep started from a folder named after it", "sleep\n",
         QByteArray("/tmp/ovak-cli/sleep\0" "60\0", 23), false},
        {"first argument a folder of that name", "sleep\n", QByteArray("/opt/ovak-cli/\0", 15), false},
        {"another tool's name", "ovak-cli-old\n", QByteArray("ovak-cli-old\0", 13), false},
        {"a longer name cut in comm", "ovak-clientxyz1\n", QByteArray("ovak-clientxyz123\0", 18), false},
        {"the name in capitals", "OVAK-CLI\n", QByteArray("OVAK-CLI\0", 9), false},
        {"the name with a blank", "ovak-cli \n", QByteArray("ovak-cli \0", 10), false},
        {"a kernel thread", "kworker/0:1\n", QByteArray(), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(configtool::isConfigTool(c.comm, c.cmdline), c.tool) << c.what;
}

// Each Uid line of a status file carries four numbers: real, effective, saved and filesystem uid.
// Only the second one is returned, so "1000 0 0 0" gives 0 and "0 1000 0 1000" gives 1000. A
// missing line, too few numbers or a non-number makes the call fail.
TEST(ConfigTool, EffectiveUidFromStatus)
{
    struct Case {
        const char *what;
        QByteArray status;
        bool ok;
        uint uid;
    };
    const Case cases[] = {
        {"root", "Name:\tovak-cli\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true, 0},
        {"nobody", "Name:\tovak-cli\nUid:\t65534\t65534\t65534\t65534\n", true, 65534},
        {"set-uid root from a user", "Uid:\t1000\t0\t0\t0\n", true, 0},
        {"root dropped to a user", "Uid:\t0\t1000\t0\t1000\n", true, 1000},
        {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0},
        {"one number only", "Uid:\t0\n", false, 0},
        {"not a number", "Uid:\t0\tx\t0\t0\n", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case &c : cases) {
        // The out value starts at a marker so that a success which writes nothing still shows. It
        // is checked only when the call succeeds, so what a failure leaves in it is not tested.
        uint uid = 12345;
        EXPECT_EQ(configtool::effectiveUid(c.status, &uid), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(uid, c.uid) << c.what;
    }
}

// Builds a procfs-shaped tree in a temporary directory and points the proc root at it. Only pids
// 10, 11, 15 and 19 pass both the name rule and the effective-uid-0 check, which gives the
// expected 4.
TEST(ConfigTool, CountsTheToolsUnderTheProcRoot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A null QByteArray skips that file, so a process can lack comm, cmdline or status. The
    // default status makes the process run as root, so only the name rule decides for it.
    const auto process = [&](const QString &pid, const QByteArray &comm, const QByteArray &cmdline,
                             const QByteArray &status = "Name:\tx\nUid:\t0\t0\t0\t0\n") {
        ASSERT_TRUE(QDir(dir.path()).mkpath(pid));
        if (!comm.isNull()) {
            ASSERT_TRUE(testutil::writeFile(dir.filePath(pid + "/comm"), comm));
        }
        if (!cmdline.isNull()) {
            ASSERT_TRUE(testutil::writeFile(dir.filePath(pid + "/cmdline"), cmdline));
        }
        if (!status.isNull()) {
            ASSERT_TRUE(testutil::writeFile(dir.filePath(pid + "/status"), status));
        }
    };
    process("10", "ovak-cli\n", QByteArray("ovak-cli\0", 9));
    process("11", "sleep\n", QByteArray("/usr/bin/ovak-cli\0" "60\0", 21));
    process("12", "vim\n", QByteArray("vim\0ovak-cli.conf\0", 18));
    // Ended while the tree was read: no comm left.
    process("13", QByteArray(), QByteArray("ovak-cli\0", 9));
    // A first argument longer than what is read is not judged by its name.
    process("14", "sleep\n", QByteArray(5000, 'a') + "/ovak-cli");
    // No cmdline to read (a kernel thread): comm alone decides.
    process("15", "ovak-cli\n", QByteArray());
    // Directory names that are not all digits are not process ids, so "self" and "1x" are never
    // counted, even though their files look like the tool.
    process("self", "ovak-cli\n", QByteArray("ovak-cli\0", 9));
    process("1x", "ovak-cli\n", QByteArray("ovak-cli\0", 9));
    // Named as the tool, but without root rights: any user could start one.
    process("16", "ovak-cli\n", QByteArray("ovak-cli\0", 9), "Uid:\t65534\t65534\t65534\t65534\n");
    // The real uid is 0 but the effective uid is 65534, and only the effective one counts, so this
    // process is left out.
    process("17", "sleep\n", QByteArray("ovak-cli\0" "20\0", 12), "Uid:\t0\t65534\t0\t65534\n");
    // Its status could not be read (ended meanwhile).
    process("18", "ovak-cli\n", QByteArray("ovak-cli\0", 9), QByteArray());
    // A set-uid root tool started by a user has root rights.
    process("19", "ovak-cli\n", QByteArray("ovak-cli\0", 9), "Uid:\t1000\t0\t0\t0\n");

    // Setting an empty root afterwards turns the redirection off again, so later tests that read
    // /proc are not pointed at this temporary tree.
    sessionpaths::setProcRoot(dir.path());
    EXPECT_EQ(configtool::countRunning(), 4);
    sessionpaths::setProcRoot(QString());
}
