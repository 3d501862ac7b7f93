// The critical-file list and its audit analysis on real files of a temporary
// folder (real inode numbers), fed with hand-made audit events.
#include "daemon/filter/pathfilter.h"
#include "pathfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pathfixture;

namespace {

class PathFilterTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_TRUE(tmp.isValid());
        d = tmp.path() + "/watched";
        file = tmp.path() + "/passwd";
        ASSERT_TRUE(QDir().mkpath(d + "/sub"));
        ASSERT_TRUE(testutil::writeFile(d + "/a.conf", "a\n"));
        ASSERT_TRUE(testutil::writeFile(file, "root:x:0:0\n"));
        ASSERT_TRUE(testutil::writeFile(d + "/.hidden", "h\n"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(d + "/fifo").constData(), 0600), 0);
        ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(d + "/broken").constData()), 0);
    }

    static quint64 ino(const QString &path) { return get_inode(path); }
    static QStringList childPaths(const CriticalFile &item)
    {
        QStringList out;
        for (const FileEntry &e : item.children)
            out << e.path;
        return out;
    }
    // "<host ip> alice <path> <tail>"
    static QString rec(const QString &path, const QString &tail)
    {
        return kHostIp + " alice " + path + " " + tail;
    }
    QStringList offer(const AuditEvent &ev, bool *result = nullptr)
    {
        AuditEvent copy = ev;
        const bool r = pf.filter(&copy);
        if (result)
            *result = r;
        return bodies(pf.fetch());
    }

    QTemporaryDir tmp;
    QString d;
    QString file;
    PathFilter pf;
};

// ---- the list ---------------------------------------------------------------

TEST_F(PathFilterTest, ListFromTextSkipsEmptyMissingAndCarriageReturns)
{
    const QString other = tmp.path() + "/group";
    const QString otherDir = tmp.path() + "/cron.d";
    ASSERT_TRUE(testutil::writeFile(other, "g\n"));
    ASSERT_TRUE(QDir().mkpath(otherDir));
    const QString missing = tmp.path() + "/missing";

    testing::internal::CaptureStdout();
    pf.setList(file + "\n\n" + d + "/\n/\n" + missing + "\n" + other + "\r\n" + otherDir + "/\r\n\r\n");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(pf.roots(), (QStringList{file, d, other, otherDir}));
    EXPECT_NE(out.find("critical file " + missing.toStdString() + " does not exist"), std::string::npos) << out;
    // Directories and files directly in the folder; no dot names, FIFOs or
    // broken links. A file has no children.
    EXPECT_EQ(childPaths(pf.item(d)), (QStringList{d + "/a.conf", d + "/sub"}));
    EXPECT_TRUE(pf.item(file).children.isEmpty());
    EXPECT_EQ(pf.item(file).root.inode, ino(file));

    // The items after the missing line are found; a name outside every item
    // matches nothing (an item without a root would match every name).
    EXPECT_EQ(pf.pathOfInode(ino(other)), other);
    EXPECT_TRUE(pf.isWatched(ino(other), QString()));
    EXPECT_FALSE(pf.isWatched(ino(tmp.path()), "/nowhere/else"));
    EXPECT_EQ(pf.pathOfInode(ino(tmp.path())), QString());
    // The name pre-test is a plain prefix.
    EXPECT_TRUE(pf.isWatched(0, file + "-"));
    EXPECT_EQ(pf.pathOfInode(0), QString());
}

TEST_F(PathFilterTest, EmptyTextEmptiesTheList)
{
    pf.setList(file + "\n" + d);
    ASSERT_EQ(pf.roots().size(), 2);
    pf.setList(QString());
    EXPECT_TRUE(pf.roots().isEmpty());
    EXPECT_FALSE(pf.isWatched(ino(file), file));
    EXPECT_EQ(pf.pathOfInode(ino(file)), QString());
    EXPECT_FALSE(pf.delItem(file));
}

TEST_F(PathFilterTest, EntriesOfAWatchedFolder)
{
    pf.setList(d);
    // Created after the list was set: found through a fresh listing.
    ASSERT_TRUE(testutil::writeFile(d + "/new", "n\n"));
    EXPECT_TRUE(pf.isWatched(ino(d + "/new"), "new"));
    EXPECT_EQ(pf.pathOfInode(ino(d + "/new")), d + "/new");
    // A dot name is never listed; a file one level down is no entry.
    ASSERT_TRUE(testutil::writeFile(d + "/.new", "n\n"));
    ASSERT_TRUE(testutil::writeFile(d + "/sub/deep", "n\n"));
    for (const QString &p : {d + "/.new", d + "/sub/deep"}) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_FALSE(pf.isWatched(ino(p), "relative"));
        EXPECT_EQ(pf.pathOfInode(ino(p)), QString());
    }
    EXPECT_FALSE(pf.addCreated(d + "/sub/deep"));
    EXPECT_FALSE(pf.addCreated(tmp.path() + "/nodir/x"));
    EXPECT_EQ(childPaths(pf.item(d)), (QStringList{d + "/a.conf", d + "/sub"}));

    EXPECT_TRUE(pf.addCreated(d + "/new"));
    EXPECT_EQ(childPaths(pf.item(d)), (QStringList{d + "/a.conf", d + "/sub", d + "/new"}));
    EXPECT_TRUE(pf.removeInode(ino(d + "/new")));
    EXPECT_FALSE(pf.removeInode(ino(d + "/new")));
    EXPECT_EQ(childPaths(pf.item(d)), (QStringList{d + "/a.conf", d + "/sub"}));
}

TEST_F(PathFilterTest, ChildrenOfAnItem)
{
    CriticalFile item(d);
    EXPECT_TRUE(item.addChild("x"));
    EXPECT_TRUE(item.addChild("/tmp/x"));
    EXPECT_FALSE(item.addChild(QString()));
    EXPECT_EQ(childPaths(item).mid(2), (QStringList{d + "/x", "/tmp/x"}));

    // No duplicate test; a removal takes the first of equal inodes only.
    EXPECT_TRUE(item.addChild("a.conf"));
    const quint64 a = ino(d + "/a.conf");
    auto count = [&] {
        int n = 0;
        for (const FileEntry &e : item.children)
            n += e.inode == a;
        return n;
    };
    ASSERT_EQ(count(), 2);
    EXPECT_TRUE(item.removeChild(a));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(item.children.last().path, d + "/a.conf");
    EXPECT_FALSE(item.removeChild(item.root.inode)); // the root stays

    // An item without a root matches nothing.
    const CriticalFile none(tmp.path() + "/missing");
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.matches(0, "/anything"));
    EXPECT_FALSE(CriticalFile().matches(0, QString()));
}

// A controller sets the list while the audit thread analyses events.
TEST_F(PathFilterTest, ListRebuiltWhileEventsAreAnalysed)
{
    const QString text = d + "\n" + file;
    pf.setList(text);
    std::atomic<bool> done{false};
    std::thread controller([&] {
        for (int i = 0; i < 300; ++i)
            pf.setList(i % 7 == 0 ? QString() : text);
        done = true;
    });
    const AuditEvent ev = event({syscall(), pathRec(d, ino(d), "PARENT", "040755"),
                                 pathRec(d + "/a.conf", ino(d + "/a.conf"), "NORMAL")});
    int analysed = 0;
    while (!done || analysed == 0) {
        AuditEvent copy = ev;
        copy.records[0] = syscall(); // a new pid: never a repeat
        pf.filter(&copy);
        ++analysed;
    }
    controller.join();
    EXPECT_EQ(pf.roots(), (QStringList{d, file}));
    for (const QString &b : bodies(pf.fetch()))
        EXPECT_TRUE(b == rec(d, "1 0 0") || b == rec(d + "/a.conf", "1 0 0")) << b.toStdString();
}

// ---- the analysis -------------------------------------------------------------

TEST_F(PathFilterTest, CreateAndDeleteInAWatchedFolder)
{
    pf.setList(d);
    const QString nf = d + "/f";
    ASSERT_TRUE(testutil::writeFile(nf, "x\n"));
    const quint64 fi = ino(nf);
    bool result = false;
    EXPECT_EQ(offer(event({syscall(), record("CWD", {f("cwd", "/")}), pathRec(d, ino(d), "PARENT", "040755"),
                           pathRec(nf, fi, "CREATE")}),
                    &result),
              (QStringList{rec(d, "1 0 0"), rec(nf, "0 0 0")}));
    EXPECT_TRUE(result);
    EXPECT_TRUE(childPaths(pf.item(d)).contains(nf));

    ASSERT_TRUE(QFile::remove(nf));
    EXPECT_EQ(offer(event({syscall(), pathRec(d, ino(d), "PARENT", "040755"), pathRec(nf, fi, "DELETE")})),
              (QStringList{rec(d, "1 0 0"), rec(nf, "2 0 0")}));
    EXPECT_FALSE(childPaths(pf.item(d)).contains(nf));
}

TEST_F(PathFilterTest, OnlyPathRecordsOfASyscallGroup)
{
    pf.setList(file);
    const AuditRecord p = pathRec(file, ino(file), "NORMAL");
    EXPECT_FALSE(pf.filter(nullptr));
    bool result = true;
    EXPECT_TRUE(offer(event({p}), &result).isEmpty());
    EXPECT_FALSE(result);
    // A program started: its SYSCALL, EXECVE and PATH records.
    EXPECT_TRUE(offer(event({syscall(), record("EXECVE", {f("argc", "1")}), p}), &result).isEmpty());
    EXPECT_FALSE(result);
    // A later SYSCALL opens a new group.
    EXPECT_EQ(offer(event({syscall(), record("EXECVE", {f("argc", "1")}), p, syscall(), p}), &result),
              QStringList{rec(file, "1 0 0")});
    EXPECT_TRUE(result);
    // Not watched at all.
    EXPECT_TRUE(offer(event({syscall(), pathRec("/etc/hostname", ino(tmp.path()), "NORMAL")}), &result).isEmpty());
    EXPECT_FALSE(result);
}

TEST_F(PathFilterTest, ImmediateRepeatsAreSuppressed)
{
    pf.setList(file + "\n" + d);
    const quint64 pid = nextPid();
    const AuditEvent a = event({syscall(pid), pathRec(file, ino(file), "NORMAL")});
    const AuditEvent b = event({syscall(pid), pathRec(d, ino(d), "PARENT", "040755")});
    EXPECT_EQ(offer(a).size() + offer(a).size(), 1);
    EXPECT_EQ(offer(b).size() + offer(a).size(), 2);

    // UNKNOWN stores nothing but is remembered.
    const quint64 pid2 = nextPid();
    bool result = true;
    EXPECT_TRUE(offer(event({syscall(pid2), pathRec(file, ino(file), "UNKNOWN")}), &result).isEmpty());
    EXPECT_FALSE(result);
    const PathFilter::LastPathRecord last = PathFilter::lastPathRecord();
    EXPECT_EQ(last.inode, ino(file));
    EXPECT_EQ(last.pid, pid2);
    EXPECT_EQ(last.nametype, "UNKNOWN");

    // Without a nametype the object type counts.
    AuditRecord noType = pathRec(file, ino(file), "NORMAL");
    noType.fields.remove("nametype");
    noType.addField(AuditField{0, "objtype", "NORMAL", "NORMAL"});
    EXPECT_EQ(offer(event({syscall(), noType})), QStringList{rec(file, "1 0 0")});
}

struct PermissionCase {
    const char *name;
    mode_t fileMode; // 0: the file is gone
    const char *auditMode;
    const char *tail;
};

TEST_F(PathFilterTest, PermissionsComparedAsModeBits)
{
    const PermissionCase cases[] = {
        {"unchanged", 0600, "0100600", "1 0 0"},
        {"changed", 0644, "0100600", "3 600 644"},
        {"owner digit 0", 0044, "0100044", "1 0 0"},
        {"owner digit 0 changed", 0004, "0100044", "3 044 004"},
        {"set-uid kept", 04755, "0104755", "1 0 0"},
        {"set-uid added", 04755, "0100755", "3 755 4755"},
        {"file gone", 0, "0100600", "3 600 0"},
    };
    for (const PermissionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = tmp.path() + "/perm-" + QString::fromLatin1(c.name).replace(' ', '-');
        ASSERT_TRUE(testutil::writeFile(p, "x\n"));
        const quint64 pi = ino(p);
        pf.setList(p);
        if (c.fileMode)
            ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), c.fileMode), 0);
        else
            ASSERT_TRUE(QFile::remove(p));
        EXPECT_EQ(offer(event({syscall(), pathRec(p, pi, "NORMAL", c.auditMode)})), QStringList{rec(p, c.tail)});
    }
}

TEST_F(PathFilterTest, HostFieldFollowsTheMode)
{
    pf.setList(file);
    const AuditRecord p = pathRec(file, ino(file), "NORMAL");
    AuditEvent ev = event({syscall(), p});
    pf.filter(&ev);
    setValue(MODE, 0);
    ev = event({syscall(), p});
    pf.filter(&ev);
    const QList<QByteArray> recs = pf.fetch();
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(body(recs[0], kHostName), rec(file, "1 0 0"));
    EXPECT_EQ(body(recs[1], kLocalAddr + "#" + kHostName), rec(file, "1 0 0"));
}

TEST_F(PathFilterTest, RelativeNameReportedWithTheListedPath)
{
    pf.setList(file);
    EXPECT_EQ(offer(event({syscall(), pathRec("passwd", ino(file), "NORMAL")})), QStringList{rec(file, "1 0 0")});
}

TEST_F(PathFilterTest, RenameInsideAWatchedFolder)
{
    pf.setList(d);
    const QString from = d + "/a.conf";
    const QString to = d + "/b.conf";
    const quint64 x = ino(from);
    ASSERT_TRUE(QFile::rename(from, to));
    const quint64 pid = nextPid();
    const AuditRecord parent = pathRec(d, ino(d), "PARENT", "040755");
    EXPECT_EQ(offer(event({syscall(pid), parent, parent, pathRec(from, x, "DELETE"), pathRec(to, x, "CREATE")})),
              (QStringList{rec(d, "1 0 0"), rec(from, "2 0 0"), rec(to, "0 0 0")}));
    EXPECT_EQ(childPaths(pf.item(d)), (QStringList{d + "/sub", to}));
}

TEST_F(PathFilterTest, DeletedFilesThatCannotBeNamed)
{
    pf.setList(d + "\n" + file);
    // A dot file is no entry: once gone, nothing names it.
    ASSERT_TRUE(testutil::writeFile(d + "/.swp", "s\n"));
    const quint64 swp = ino(d + "/.swp");
    ASSERT_TRUE(QFile::remove(d + "/.swp"));
    EXPECT_EQ(offer(event({syscall(), pathRec(d, ino(d), "PARENT", "040755"), pathRec(d + "/.swp", swp, "DELETE")})),
              QStringList{rec(d, "1 0 0")});

    // A deleted root is reported; the item stays with its old inode.
    const quint64 old = ino(file);
    ASSERT_TRUE(QFile::remove(file));
    EXPECT_EQ(offer(event({syscall(), pathRec(file, old, "DELETE")})), QStringList{rec(file, "2 0 0")});
    EXPECT_EQ(pf.roots(), (QStringList{d, file}));
    EXPECT_EQ(pf.item(file).root.inode, old);
}

// passwd, shadow and group are rewritten as "<name>+" and renamed over the
// old file: the new object under the watched name is watched from then on.
TEST_F(PathFilterTest, FileReplacedByRenameStaysWatched)
{
    pf.setList(file);
    const QString temp = file + "+";
    const quint64 old = ino(file);
    ASSERT_TRUE(testutil::writeFile(temp, "root:x:0:0\nnew:x:1:1\n"));
    const quint64 fresh = ino(temp);
    ASSERT_TRUE(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file).constData()) == 0);

    // The records of the rename, in the kernel's order; the name relative to
    // the working directory, as a program in that folder gives it.
    const AuditRecord parent = pathRec(tmp.path(), ino(tmp.path()), "PARENT", "040700");
    EXPECT_EQ(offer(event({syscall(), parent, parent, pathRec("passwd+", fresh, "DELETE"),
                           pathRec("passwd", old, "DELETE"), pathRec("passwd", fresh, "CREATE")})),
              (QStringList{rec(file, "2 0 0"), rec(file, "0 0 0")}));
    EXPECT_EQ(pf.item(file).root.inode, fresh);

    // Written later: still reported.
    EXPECT_EQ(offer(event({syscall(), pathRec(file, fresh, "NORMAL")})), QStringList{rec(file, "1 0 0")});
}

} // namespace
