// SSHFilter on hand-made execve records against the log-in fixture host
// (SSH session 5, remote X11 session 6, local session 7), with ssh client
// processes added to each session. Every record is checked as a table of
// offsets: fields not listed must stay zero.
#include "daemon/filter/sshfilter.h"
#include "filter/accountcmdfixture.h"
#include "login/layout.h"
#include "login/loginfixture.h"

#include <QFile>

#include <cstring>

using layout::i32;
using layout::i64;
using layout::u;

namespace {

// 2024-03-01 08:00:00 in UTC+8 as local-time microseconds.
constexpr qint64 kSessionTime = 1709280000000000LL;
// Written at offset 25 as a plain number; in the /proc/net/tcp lines below the same address
// appears as 0707A8C0:0016, the kernel's byte order, port 0x16 = 22.
constexpr quint32 kServer = 0xC0A80707; // 192.168.7.7, the ssh client's server

class SshFilterTest : public loginfixture::LoginTest
{
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        // ssh clients: 110 in the SSH session, 210 in the X11 session, 310 in
        // the local one, 311 there before it has connected; 910 outside any
        // session; 100 is sshd, not ssh.
        sshClient(110, "5", 4444);
        // Each client's socket inode matches one /proc/net/tcp line below, which is how the filter
        // finds its connection: inode 4444 for pid 110 gives local port 0xC738 = 51000.
        sshClient(210, "6", 5555);
        sshClient(310, "7", 6666);
        sshClient(311, "7", 0);
        // 4294967295 is the kernel's session id for a process with no audit session, so pid 910
        // has a live connection but no session.
        sshClient(910, "4294967295", 7777);
        // sshd's own socket (inode 8888) is listed too, so a record for pid 100 can only be
        // refused for being sshd, not for lacking a connection.
        host->fd(100, 9, "socket:[8888]");
        appendTcp("   3: 0F00000A:C738 0707A8C0:0016 01 00000000:00000000 00:00000000 00000000  1000 0 4444 1\n"
                  "   4: 0F00000A:C739 0707A8C0:0016 01 00000000:00000000 00:00000000 00000000  1001 0 5555 1\n"
                  "   5: 0F00000A:C73A 0707A8C0:0016 01 00000000:00000000 00:00000000 00000000  1002 0 6666 1\n"
                  "   6: 0F00000A:C73B 0707A8C0:0016 01 00000000:00000000 00:00000000 00000000  1000 0 7777 1\n"
                  "   7: 0F00000A:C73C 0707A8C0:0016 01 00000000:00000000 00:00000000 00000000     0 0 8888 1\n");
        // Builds the session registry from the fixture host; sessions added to the host after this
        // call are not in it until the next refresh.
        SessionManager::getInstance()->refresh();
        for (qint32 sid : {5, 6}) {
            const SessionPtr s = SessionManager::getInstance()->get(sid, false);
            ASSERT_TRUE(s) << sid;
            // Pins sessions 5 and 6 to one log-in time, so the session blocks must carry
            // kSessionTime.
            s->setTimeString(QStringLiteral("2024-03-01 08:00:00"));
        }
    }

    void sshClient(int pid, const QByteArray &sid, int socketInode)
    {
        host->process(pid, "ssh\n", sid + "\n", QByteArray("HOME=/home/x\0", 13), 101);
        // An inode of 0 gives the process no socket at all, the case of a client that has not
        // connected yet.
        if (socketInode)
            host->fd(pid, 3, "socket:[" + QByteArray::number(socketInode) + "]");
    }

    void appendTcp(const QByteArray &lines)
    {
        // Appends to the fixture's fake proc tree, keeping the lines the fixture already wrote
        // there.
        QFile f(proc() + "/net/tcp");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(lines);
    }

    // With the defaults the record qualifies; callers change exe or the syscall name to get one
    // that does not.
    static AuditRecord execve(const QString &pid, const QString &exe = QStringLiteral("/usr/bin/ssh"),
                              const QString &syscall = QStringLiteral("execve"))
    {
        using accountcmd::f;
        return accountcmd::record("SYSCALL", {f("arch", "c000003e", "x86_64"), f("syscall", "59", syscall),
                                              f("success", "yes"), f("ppid", "101"), f("pid", pid),
                                              f("comm", "\"ssh\"", "ssh"), f("exe", "\"" + exe + "\"", exe)});
    }

    // Runs the filter on one event; the records it stored, and the current
    // time before and after.
    QList<QByteArray> run(std::initializer_list<AuditRecord> records, qint64 *before = nullptr,
                          qint64 *after = nullptr)
    {
        AuditEvent ev = accountcmd::event(records);
        // The record's timestamp is taken inside filter(), so it can only be checked to lie
        // between these two readings.
        if (before)
            *before = Session::currentTimestamp();
        // The filter keeps its records for fetch() and never passes the event on.
        EXPECT_FALSE(filter.filter(&ev));
        if (after)
            *after = Session::currentTimestamp();
        return filter.fetch();
    }

    SSHFilter filter;
};

qint64 timeAt(const QByteArray &rec, int offset)
{
    qint64 t = 0;
    // Copies the 8 bytes in host byte order; memcpy avoids an unaligned read from the buffer.
    std::memcpy(&t, rec.constData() + offset, 8);
    return t;
}

struct Case {
    const char *what;
    int pid;
    // Rows the case expects besides those every record has; layout::expect requires every byte
    // outside the rows to be zero.
    std::vector<layout::Row> session; // rows of the session block (SSH or X11), if any
    bool connected;
    quint16 clientPort;
    const char *user;
};

TEST_F(SshFilterTest, RecordTiesTheConnectionToItsSession)
{
    const std::vector<Case> cases = {
        {"SSH session",
         110,
         {u(1, 4, loginfixture::kSshClient, "SSH block: peer"), u(5, 2, 50000, "SSH block: peer port"),
          u(7, 4, loginfixture::kHost, "SSH block: this host"), i64(11, kSessionTime, "SSH block: log-in time")},
         true,
         51000,
         "alice"},
        {"remote X11 session",
         210,
         {u(37, 4, loginfixture::kX11Display, "X11 block: display"), u(41, 2, 6000, "X11 block: display port"),
          u(43, 4, loginfixture::kHost, "X11 block: this host"), i64(47, kSessionTime, "X11 block: log-in time")},
         true,
         51001,
         "bob"},
        {"local session", 310, {}, true, 51002, "carol"},
        {"not connected yet", 311, {}, false, 0, "carol"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qint64 before = 0, after = 0;
        const QList<QByteArray> out = run({execve(QString::number(c.pid))}, &before, &after);
        ASSERT_EQ(out.size(), 1);
        const QByteArray &rec = out.at(0);
        // 315 bytes end with the 256-byte user field at offset 59: 59 + 256 = 315.
        ASSERT_EQ(rec.size(), 315);
        const qint64 now = timeAt(rec, 29);
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
        std::vector<layout::Row> rows = c.session;
        // Connection fields are expected only for a client with a socket; for pid 311 they stay
        // zero.
        if (c.connected) {
            rows.push_back(u(19, 4, loginfixture::kHost, "connection: this host"));
            rows.push_back(u(23, 2, c.clientPort, "connection: local port"));
            rows.push_back(u(25, 4, kServer, "connection: server"));
        }
        rows.push_back(i64(29, now, "connection: now"));
        rows.push_back(i32(55, c.pid, "pid"));
        rows.push_back(layout::name(59, 256, c.user, "user"));
        layout::expect(rec, 315, rows);
    }
}

TEST_F(SshFilterTest, OneRecordPerQualifyingExecveAndNeverTheSignal)
{
    EXPECT_FALSE(filter.filter(nullptr));
    // Of the four records, the one for scp and the one whose syscall is open give nothing, so only
    // 110 and 210 are stored, in that order.
    const QList<QByteArray> out =
        run({execve("110"), execve("110", "/usr/bin/scp"), execve("110", "/usr/bin/ssh", "open"), execve("210")});
    ASSERT_EQ(out.size(), 2);
    // Offset 11 is the SSH block's log-in time, 47 the X11 block's, so each record filled its own
    // block.
    EXPECT_EQ(timeAt(out.at(0), 11), kSessionTime); // SSH session
    EXPECT_EQ(timeAt(out.at(1), 47), kSessionTime); // X11 session
}

TEST_F(SshFilterTest, ProcessesThatDoNotQualifyGiveNothing)
{
    // A session that is not in the registry (not rebuilt by the filter).
    host->logind(9, "USER=erin\nTYPE=tty\nREMOTE=0\n");
    // Session 9 is added after SetUp's refresh, so pid 330's session is unknown to the registry.
    sshClient(330, "9", 0);
    AuditRecord notSyscall = execve("110");
    notSyscall.typeName = QStringLiteral("EXECVE");
    const struct {
        const char *what;
        AuditRecord rec;
    } cases[] = {
        {"sshd, not ssh", execve("100")},
        {"no audit session", execve("910")},
        {"ended", execve("4242")},
        {"session not registered", execve("330")},
        {"pid that is no plain number", execve("../110")},
        {"negative pid", execve("-110")},
        {"no pid", execve("")},
        {"not a SYSCALL record", notSyscall},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(run({c.rec}).isEmpty());
    }
}

TEST_F(SshFilterTest, UserNameThatDoesNotFitIsLeftOutAsInEveryRecord)
{
    // 300 bytes do not fit the 256-byte field, so the field stays all zero while the record keeps
    // its 315 bytes.
    const QByteArray longName(300, 'u');
    host->logind(9, "USER=" + longName + "\nTYPE=tty\nREMOTE=0\n");
    sshClient(330, "9", 0);
    SessionManager::getInstance()->refresh();
    const QList<QByteArray> out = run({execve("330")});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out.at(0).mid(59, 256), QByteArray(256, '\0'));
    EXPECT_EQ(out.at(0).size(), 315);
}

} // namespace
