#pragma once
// Fixture hosts of the session model's tests, shared with the log-in record
// tests: a temporary copy of a procfs tree and a logind folder.
#include "daemon/session/sessionpaths.h"
#include "testutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

// A writable copy of one area's fixture host (<area>/fixtures/proc and
// <area>/fixtures/sessions), installed as the session model's procfs root and
// logind folder for the life of the object. The fd symlinks that git cannot
// hold are added with fd().
class FixtureHost
{
public:
    explicit FixtureHost(const QString &area)
    {
        EXPECT_TRUE(dir.isValid());
        copyTree(testutil::dataPath(area + QStringLiteral("/fixtures/proc")), proc());
        copyTree(testutil::dataPath(area + QStringLiteral("/fixtures/sessions")), sessions());
        sessionpaths::setProcRoot(proc());
        sessionpaths::setLogindDir(sessions());
    }
    ~FixtureHost()
    {
        sessionpaths::setProcRoot(QString());
        sessionpaths::setLogindDir(QString());
    }
    FixtureHost(const FixtureHost &) = delete;
    FixtureHost &operator=(const FixtureHost &) = delete;

    QString proc() const { return dir.path() + "/proc"; }
    QString sessions() const { return dir.path() + "/sessions"; }

    void fd(int pid, int num, const QByteArray &target)
    {
        const QString d = proc() + QStringLiteral("/%1/fd").arg(pid);
        QDir().mkpath(d);
        ASSERT_TRUE(QFile::link(QString::fromUtf8(target), d + QStringLiteral("/%1").arg(num)));
    }
    // A process directory with the given files (absent when the value is null).
    void process(int pid, const QByteArray &comm, const QByteArray &sid, const QByteArray &environ,
                 int ppid = 1)
    {
        const QString d = proc() + QStringLiteral("/%1").arg(pid);
        QDir().mkpath(d);
        if (!comm.isNull())
            testutil::writeFile(d + "/comm", comm);
        if (!sid.isNull())
            testutil::writeFile(d + "/sessionid", sid);
        if (!environ.isNull())
            testutil::writeFile(d + "/environ", environ);
        testutil::writeFile(d + "/stat", QByteArray::number(pid) + " (" + comm.trimmed() + ") S " +
                                             QByteArray::number(ppid) + " 1 1 0 -1\n");
    }
    void removeProcess(int pid) { QDir(proc() + QStringLiteral("/%1").arg(pid)).removeRecursively(); }
    void logind(int sid, const QByteArray &content)
    {
        testutil::writeFile(sessions() + QStringLiteral("/%1").arg(sid), content);
    }

private:
    static void copyTree(const QString &from, const QString &to)
    {
        QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString src = it.next();
            const QString dst = to + src.mid(from.size());
            QDir().mkpath(QFileInfo(dst).path());
            QFile::copy(src, dst);
        }
    }

    QTemporaryDir dir;
};

// The session model's own fixture host (see fixtures/README).
class SessionTree : public FixtureHost
{
public:
    SessionTree() : FixtureHost(QStringLiteral("session"))
    {
        fd(1000, 3, "socket:[31337]");
        fd(1000, 4, "/dev/null");
        fd(1000, 5, "pipe:[77]");
        fd(1000, 6, "socket:[31337]"); // the same socket on two descriptors
        fd(2000, 7, "socket:[40000]");
        fd(6000, 3, "socket:[50001]");
        fd(6000, 4, "socket:[50002]");
        fd(6000, 5, "anon_inode:[eventpoll]");
        QDir().mkpath(proc() + "/1005/fd"); // a process without sockets
    }
};
