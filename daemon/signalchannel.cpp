#include "daemon/signalchannel.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int wakeFds[2] = {-1, -1};
std::atomic<bool> reloadPending{false};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "flags must be usable from a signal handler");

void wake()
{
    const char c = 1;
    // Non-blocking: a full socket already holds a wake-up, nothing is lost.
    ssize_t n = ::write(wakeFds[1], &c, 1);
    (void)n;
}

void onSignal(int sig)
{
    const int saved = errno;
    if (sig == SIGUSR1) {
        if (!reloadPending.exchange(true))
            wake();
    } else {
        int none = 0;
        if (stopSignal.compare_exchange_strong(none, sig))
            wake();
    }
    errno = saved;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

SignalChannel::SignalChannel(QObject *parent) : QObject(parent) {}

SignalChannel::~SignalChannel()
{
    // Ignored, not back to their defaults: a late SIGQUIT must not dump core
    // in the middle of the clean stop, and the handler must not write to a
    // descriptor closed below (and perhaps reused).
    for (int sig : {SIGUSR1, SIGQUIT, SIGTERM, SIGINT})
        std::signal(sig, SIG_IGN);
    delete notifier;
    for (int &fd : wakeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool SignalChannel::install()
{
    if (wakeFds[0] >= 0) {
        errno = EBUSY;
        return false;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0)
        return false;
    if (!setNonBlocking(wakeFds[0]) || !setNonBlocking(wakeFds[1]))
        return false;
    notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read);
    connect(notifier, &QSocketNotifier::activated, this, &SignalChannel::drain);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // The handler shares its flags with the other control signals: keep
    // them out while it runs.
    for (int sig : {SIGUSR1, SIGQUIT, SIGTERM, SIGINT})
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGQUIT, SIGTERM, SIGINT}) {
        if (sigaction(sig, &sa, nullptr) != 0)
            return false;
    }
    return true;
}

void SignalChannel::drain()
{
    char buf[256];
    while (::read(wakeFds[0], buf, sizeof buf) > 0) {
    }
    if (const int sig = stopSignal.load()) {
        if (!stopSent) {
            stopSent = true;
            emit stopRequested(sig);
        }
        return;
    }
    // Cleared before the reload runs: a signal that arrives during it asks
    // for one more.
    if (reloadPending.exchange(false))
        emit reloadRequested();
}
