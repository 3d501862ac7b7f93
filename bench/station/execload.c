/* Load generator: starts a short program (/bin/true) at a fixed rate for a
 * number of seconds and reports the rate it reached.
 *   execload RATE SECONDS */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? atof(argv[1]) : 1600;
    const double seconds = argc > 2 ? atof(argv[2]) : 60;
    char *args[] = {"/bin/true", NULL};
    const double start = now();
    long started = 0, running = 0;
    while (now() - start < seconds) {
        const long due = (long)((now() - start) * rate);
        while (started < due) {
            pid_t pid;
            if (posix_spawn(&pid, args[0], NULL, NULL, args, environ) == 0) {
                ++started;
                ++running;
            } else {
                break;
            }
        }
        while (running > 0 && waitpid(-1, NULL, WNOHANG) > 0)
            --running;
        struct timespec pause = {0, 200000};
        nanosleep(&pause, NULL);
    }
    while (running > 0 && waitpid(-1, NULL, 0) > 0)
        --running;
    const double took = now() - start;
    printf("started %ld programs in %.1f s: %.0f/s\n", started, took, started / took);
    return 0;
}
