/* Load generator: starts a short program (/bin/true) at a fixed rate for a
 * number of seconds, spread over a few worker processes, and reports the
 * rate it reached.
 *   execload RATE SECONDS [WORKERS]      (WORKERS: 4) */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One worker: rate programs a second until the end time; returns how many. */
static long work(double rate, double end)
{
    char *args[] = {"/bin/true", NULL};
    const double start = now();
    long started = 0, running = 0;
    while (now() < end) {
        const long due = (long)((now() - start) * rate);
        while (started < due && now() < end) {
            pid_t pid;
            if (posix_spawn(&pid, args[0], NULL, NULL, args, environ) != 0)
                break;
            ++started;
            ++running;
            while (running > 0 && waitpid(-1, NULL, WNOHANG) > 0)
                --running;
        }
        while (running > 0 && waitpid(-1, NULL, WNOHANG) > 0)
            --running;
        struct timespec pause = {0, 200000};
        nanosleep(&pause, NULL);
    }
    while (running > 0 && waitpid(-1, NULL, 0) > 0)
        --running;
    return started;
}

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? atof(argv[1]) : 1600;
    const double seconds = argc > 2 ? atof(argv[2]) : 60;
    const int workers = argc > 3 ? atoi(argv[3]) : 4;
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const double start = now();
    const double end = start + seconds;
    for (int i = 0; i < workers; ++i) {
        if (fork() == 0) {
            close(fds[0]);
            const long n = work(rate / workers, end);
            if (write(fds[1], &n, sizeof n) != sizeof n)
                _exit(1);
            _exit(0);
        }
    }
    close(fds[1]);
    long total = 0, n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n)
        total += n;
    while (wait(NULL) > 0)
        ;
    const double took = now() - start;
    printf("started %ld programs in %.1f s: %.0f/s\n", total, took, total / took);
    return 0;
}
