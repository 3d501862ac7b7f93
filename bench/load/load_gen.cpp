// ovak_load_gen: runs a short program at a fixed rate, as a busy host does,
// so that every start is one execve for the kernel audit to record.
//
//   ovak_load_gen [--rate N] [--seconds S] [--max-children K] PROGRAM [ARG...]
//
// Start i is due at start + i / N; a start that falls behind its time goes
// at once, so the count per second catches up when the machine lets it.
// The load ends after S seconds, also when the machine could not start
// N * S programs in that time.
// Children are reaped without waiting for each, at most K run at once.
// Each start is a fork and exec through posix_spawn, which shares the
// generator's memory until the exec instead of copying its page tables: on
// a virtual machine, where a copy is dear, that lets one generator start
// about half as many programs again.
// At the end one line of key=value figures goes to stdout:
//   launched, failed (not started or exit status != 0), seconds, rate,
//   max_late_ms (worst delay of a start behind its due time) and
//   late_over_10ms (starts that many ms or more behind).
// The exit status is 0 when every program was started and ended well.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

void usage()
{
    std::fprintf(stderr, "usage: ovak_load_gen [--rate N] [--seconds S] [--max-children K] PROGRAM [ARG...]\n");
}

long long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleepUntil(long long ns)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// A positive number with nothing after it, at most max.
bool parsePositive(const char *text, double max, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > max)
        return false;
    *out = v;
    return true;
}

struct Children
{
    long running = 0;
    long failed = 0;

    void account(int status)
    {
        --running;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    // Takes every child that has ended.
    void reap()
    {
        int status;
        pid_t p;
        while (running > 0 && (p = waitpid(-1, &status, WNOHANG)) > 0)
            account(status);
    }
    // Waits for one child.
    void reapOne()
    {
        int status;
        pid_t p;
        do {
            p = waitpid(-1, &status, 0);
        } while (p < 0 && errno == EINTR);
        if (p > 0)
            account(status);
        else
            running = 0; // no child left to wait for
    }
};

} // namespace

int main(int argc, char *argv[])
{
    double rate = 1600;
    double seconds = 60;
    double maxChildren = 64;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        double *target = std::strcmp(argv[i], "--rate") == 0           ? &rate
                         : std::strcmp(argv[i], "--seconds") == 0      ? &seconds
                         : std::strcmp(argv[i], "--max-children") == 0 ? &maxChildren
                                                                        : nullptr;
        if (!target || i + 1 >= argc || !parsePositive(argv[i + 1], 1e6, target)) {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    char *const *program = argv + i;

    const long long total = static_cast<long long>(rate * seconds + 0.5);
    const double intervalNs = 1e9 / rate;
    const long limit = static_cast<long>(maxChildren);
    Children children;
    long long launched = 0;
    long long lateOver10ms = 0;
    long long maxLateNs = 0;

    const long long start = nowNs();
    const long long end = start + static_cast<long long>(seconds * 1e9);
    for (long long n = 0; n < total; ++n) {
        children.reap();
        while (children.running >= limit)
            children.reapOne();
        const long long due = start + static_cast<long long>(n * intervalNs);
        long long now = nowNs();
        if (now < due) {
            sleepUntil(due);
            now = due;
        }
        if (now >= end)
            break;
        const long long late = now - due;
        if (late > maxLateNs)
            maxLateNs = late;
        if (late >= 10000000LL)
            ++lateOver10ms;

        pid_t pid;
        if (posix_spawn(&pid, program[0], nullptr, nullptr, program, environ) != 0) {
            ++children.failed;
            continue;
        }
        ++children.running;
        ++launched;
    }
    while (children.running > 0)
        children.reapOne();
    const double elapsed = (nowNs() - start) / 1e9;

    std::printf("launched=%lld failed=%ld seconds=%.3f rate=%.1f max_late_ms=%.1f late_over_10ms=%lld\n", launched,
                children.failed, elapsed, elapsed > 0 ? launched / elapsed : 0.0, maxLateNs / 1e6, lateOver10ms);
    return children.failed == 0 && launched == total ? 0 : 1;
}
