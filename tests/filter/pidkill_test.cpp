// "Kill this pid only if it is still the process we mean": pid texts, the
// pids that are never signalled (probed with signal 0, so a fault here
// kills nothing), the caller's test made just before the signal, and a real
// child that is killed or spared.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "share/pidkill.h"

namespace {

TEST(PidKill, PidTexts)
{
    struct Case
    {
        const char *text;
        pid_t pid;
    };
    const Case cases[] = {
        {"1234", 1234}, {"1", 1},       {"4194304", 4194304}, {"0", 0},     {"-1", 0},       {"-", 0},
        {"", 0},        {" 12", 0},     {"12 ", 0},           {"+12", 0},   {"4194305", 0},  {"99999999999", 0},
        {"12a", 0},     {"0x10", 0},    {"\xd9\xa1", 0},      {"0012", 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parsePidText(QString::fromUtf8(c.text)), c.pid) << c.text;
}

TEST(PidKill, ProtectedPidsAreNeverSignalled)
{
    // The caller's test must not even be asked.
    bool asked = false;
    const PidCheck yes = [&](pid_t) {
        asked = true;
        return true;
    };
    // Written by the thread, polled here.
    std::atomic<pid_t> ownThread{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        ownThread = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (ownThread == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    for (pid_t pid : {pid_t(1), ::getpid(), ::getppid(), ownThread.load()}) {
        EXPECT_TRUE(isProtectedPid(pid)) << pid;
        EXPECT_EQ(killIfStillOurs(pid, 0, yes), KillResult::Protected) << pid;
        // The agent itself is the process and its threads, nothing else.
        EXPECT_EQ(isAgentPid(pid), pid == ::getpid() || pid == ownThread) << pid;
    }
    EXPECT_FALSE(isAgentPid(0));
    for (pid_t pid : {pid_t(0), pid_t(-1), pid_t(-1234)})
        EXPECT_EQ(killIfStillOurs(pid, 0, yes), KillResult::BadPid) << pid;
    for (const char *text : {"1", "0", "-1", "-", "", "abc"})
        EXPECT_NE(killIfStillOurs(QString::fromLatin1(text), 0, yes), KillResult::Killed) << text;
    EXPECT_EQ(killIfStillOurs(QString::number(::getpid()), 0, yes), KillResult::Protected);
    EXPECT_FALSE(asked);
    stop = true;
    t.join();
}

// A child that waits to be killed; reaped by the test.
pid_t sleepingChild()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid;
}

// How the child ended: the signal that killed it, or 0 while it runs.
int endSignal(pid_t pid, bool wait)
{
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (w == pid && WIFSIGNALED(status))
        return WTERMSIG(status);
    return w == pid ? -1 : 0;
}

TEST(PidKill, KillsOnlyWhileStillOurs)
{
    const pid_t child = sleepingChild();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(isProtectedPid(child));

    // The caller's test says no: nothing is sent.
    pid_t askedFor = 0;
    EXPECT_EQ(killIfStillOurs(child, SIGKILL,
                              [&](pid_t p) {
                                  askedFor = p;
                                  return false;
                              }),
              KillResult::NotOurs);
    EXPECT_EQ(askedFor, child);
    EXPECT_EQ(endSignal(child, false), 0);

    // The test says yes: the signal goes out.
    EXPECT_EQ(killIfStillOurs(QString::number(child), SIGKILL, [](pid_t) { return true; }), KillResult::Killed);
    EXPECT_EQ(endSignal(child, true), SIGKILL);

    // Reaped and gone: not an error, the test is not asked.
    bool asked = false;
    EXPECT_EQ(killIfStillOurs(child, SIGKILL,
                              [&](pid_t) {
                                  asked = true;
                                  return true;
                              }),
              KillResult::Gone);
    EXPECT_FALSE(asked);
}

// A process that ends after the caller's test but before the signal is not
// confused with whatever takes its number: the signal goes to the pinned
// process, which is gone.
TEST(PidKill, ProcessEndingDuringTheTest)
{
    const pid_t child = sleepingChild();
    ASSERT_GT(child, 0);
    const KillResult r = killIfStillOurs(child, SIGTERM, [&](pid_t p) {
        ::kill(p, SIGKILL);
        int status = 0;
        ::waitpid(p, &status, 0); // reaped: the number is free again
        return true;
    });
    EXPECT_EQ(r, KillResult::Gone);
}

} // namespace
