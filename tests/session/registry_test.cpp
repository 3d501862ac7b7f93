// SessionManager: lookups, creation, removal, rebuild from procfs, ownership
// of sessions across removal and rebuild, and use from several threads.
#include "daemon/session/sessionmanager.h"
#include "sessionfixture.h"

#include <QAtomicInt>
#include <QSet>
#include <QThread>
#include <QWeakPointer>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

// Runs fn(i) on n threads started together and waits for all of them.
void onThreads(int n, const std::function<void(int)> &fn)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n)
                std::this_thread::yield();
            fn(i);
        });
    for (auto &t : threads)
        t.join();
}

} // namespace

TEST(SessionManager, LookupCreateRemove)
{
    SessionTree tree;
    SessionManager m;
    EXPECT_FALSE(m.get(1234, false));
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.sessionIdsString(), QString());
    const SessionPtr s = m.get(1234, true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getSessionId(), 1234);
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(m.get(1234, true), s); // present: never re-created
    EXPECT_EQ(m.all(), QList<qint32>({1234}));
    EXPECT_TRUE(m.toString().startsWith("Session Count: 1\nSessionId: 1234, ProcInfo Count: 0\n"));

    const SessionPtr second = m.create(1234);
    EXPECT_NE(second, s);
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(m.get(1234), second);

    m.remove(1234);
    EXPECT_EQ(m.count(), 0);
    m.remove(1234); // not registered: nothing happens
    EXPECT_EQ(s->getSessionId(), 1234); // still usable by its holder

    m.create(12);
    m.create(3);
    EXPECT_EQ(m.sessionIdsString(), QString("3 12"));
    EXPECT_EQ(m.all(), QList<qint32>({3, 12}));
}

TEST(SessionManager, RebuildFromProcfs)
{
    SessionTree tree;
    SessionManager m;
    m.create(100); // no process carries session 100
    m.refresh();
    EXPECT_EQ(m.all(), QList<qint32>({10, 20, 30, 40, 50}));
    EXPECT_FALSE(m.get(100));
    EXPECT_EQ(m.get(10)->getProcInfoCount(), 4);
    EXPECT_EQ(m.get(20)->getUser(), QString("bob"));
    EXPECT_TRUE(m.get(20)->isX11());

    EXPECT_EQ(m.getSessionByPid(6000), m.get(10));
    EXPECT_EQ(m.getSessionByPid(2002), m.get(20));
    EXPECT_FALSE(m.getSessionByPid(3000)); // login is not a session process
    EXPECT_FALSE(m.getSessionByPid(424242));

    const QString dump = m.toString();
    EXPECT_TRUE(dump.startsWith("Session Count: 5\nSessionId: 10, ProcInfo Count: 4\n"));
    EXPECT_TRUE(dump.contains("SessionId: 50, ProcInfo Count: 1\n\tbash(5003), sid(50) isValid(1)\n"));

    // An unreadable procfs root leaves the registry empty.
    sessionpaths::setProcRoot(tree.proc() + "/missing");
    m.refresh();
    EXPECT_EQ(m.count(), 0);
}

TEST(SessionManager, RebuildKeepsWhatWasLearnt)
{
    SessionTree tree;
    SessionManager m;
    const SessionPtr ssh = m.get(10, true);
    ASSERT_TRUE(ssh->refresh());
    EXPECT_EQ(ssh->getTty(), QString("/dev/pts/3"));
    ssh->setTimeString("2024-01-02 03:04:05");
    m.refresh();
    m.refresh();
    EXPECT_EQ(m.get(10), ssh);

    // The shell that gave the terminal ends: the session still exists, keeps
    // its terminal and time, and its process list is renewed.
    tree.removeProcess(1005);
    m.refresh();
    ASSERT_EQ(m.get(10), ssh);
    EXPECT_EQ(ssh->getTty(), QString("/dev/pts/3"));
    EXPECT_EQ(ssh->getTimeString(), QString("2024-01-02 03:04:05"));
    EXPECT_FALSE(ssh->hasProcInfo(1005));
    EXPECT_EQ(ssh->getProcInfoCount(), 3);
}

TEST(SessionManager, EndedSessionsAreFreedOnceNobodyHoldsThem)
{
    SessionTree tree;
    SessionManager m;
    m.refresh();
    QWeakPointer<Session> unheld = m.get(50);
    SessionPtr held = m.get(30);
    QWeakPointer<Session> heldWeak = held;
    ASSERT_TRUE(unheld && held);

    tree.removeProcess(5003);
    tree.removeProcess(3001);
    m.refresh();
    EXPECT_FALSE(m.get(50));
    EXPECT_FALSE(m.get(30));
    EXPECT_TRUE(unheld.isNull());
    // The holder goes on using its session after it left the registry.
    EXPECT_EQ(held->getUser(), QString("carol"));
    EXPECT_FALSE(held->refresh());
    held.reset();
    EXPECT_TRUE(heldWeak.isNull());

    QWeakPointer<Session> removed = m.get(10);
    m.remove(10);
    EXPECT_TRUE(removed.isNull());
}

TEST(SessionManager, WalkUnderLockWhileOthersLookUp)
{
    SessionTree tree;
    SessionManager m;
    m.refresh();
    const QList<qint32> ids = m.all();
    m.lock();
    int walked = 0;
    for (qint32 id : ids)
        walked += m.get(id, false) ? 1 : 0;
    EXPECT_EQ(walked, 5);
    EXPECT_EQ(m.count(), 5);
    EXPECT_EQ(m.sessionIdsString(), QString("10 20 30 40 50"));
    // Lookups of other threads are not held up by the walk; a creation
    // waits for its end.
    auto lookup = std::async(std::launch::async, [&] { return m.get(20, false); });
    EXPECT_EQ(lookup.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(lookup.get());
    auto creation = std::async(std::launch::async, [&] { return m.get(777, true); });
    m.unlock();
    EXPECT_TRUE(creation.get());
    EXPECT_EQ(m.count(), 6);
}

TEST(SessionManager, ConcurrentCreationGivesOneSession)
{
    SessionTree tree;
    for (int round = 0; round < 20; ++round) {
        SessionManager m;
        std::vector<SessionPtr> got(8);
        onThreads(8, [&](int i) { got[i] = m.get(10, true); });
        for (const SessionPtr &s : got)
            EXPECT_EQ(s, got[0]);
        EXPECT_EQ(m.count(), 1);
    }
}

TEST(SessionManager, ProcessWideInstance)
{
    SessionTree tree;
    std::vector<SessionManager *> seen(6);
    onThreads(6, [&](int i) { seen[i] = SessionManager::getInstance(); });
    for (SessionManager *p : seen)
        EXPECT_EQ(p, seen[0]);
    const SessionPtr kept = SessionManager::getInstance()->get(10, true);
    SessionManager::releaseInstance();
    EXPECT_EQ(kept->getUser(), QString("alice")); // sessions outlive the registry
    EXPECT_EQ(SessionManager::getInstance()->count(), 0);
    SessionManager::releaseInstance();
    SessionManager::releaseInstance(); // nothing to release
}

// Audit, terminal, link-activity and controller threads at once: every
// operation in a loop, each thread using the sessions it got while others
// remove them and rebuild the registry.
TEST(SessionManager, ConcurrentUse)
{
    SessionTree tree;
    SessionManager m;
    std::atomic<int> used{0};
    onThreads(8, [&](int t) {
        for (int i = 0; i < 150; ++i) {
            switch ((t + i) % 8) {
            case 0:
                m.refresh();
                break;
            case 1: {
                const SessionPtr s = m.get(10 * (1 + i % 5), true);
                s->refresh();
                s->setTty(QStringLiteral("/dev/pts/%1").arg(i));
                s->setTimeString(QString());
                used += s->getTty().isEmpty() ? 0 : 1;
                break;
            }
            case 2:
                m.remove(10 * (1 + i % 5));
                break;
            case 3:
                if (const SessionPtr s = m.getSessionByPid(i % 2 ? 1005 : 2002))
                    used += s->getProcInfos().size() + s->getLinkInfo().srcPort;
                break;
            case 4: {
                // the link-activity walk
                const QList<qint32> ids = m.all();
                m.lock();
                for (qint32 id : ids)
                    if (const SessionPtr s = m.get(id, false))
                        used += int(s->isSsh() || s->isX11()) + int(s->getTimestamp() > 0);
                m.unlock();
                break;
            }
            case 5:
                used += m.toString().size() + m.sessionIdsString().size() + m.count();
                break;
            case 6:
                m.create(60 + i % 3);
                break;
            default:
                if (const SessionPtr s = m.get(10, false)) {
                    used += s->getTty().size() + s->getMaxPidByName("bash") + s->toString().size();
                    s->setProcInfo(ProcInfo(1100, {"bash"}, true));
                }
                break;
            }
        }
    });
    EXPECT_GT(used.load(), 0);
    m.refresh();
    EXPECT_EQ(m.all(), QList<qint32>({10, 20, 30, 40, 50}));
}
