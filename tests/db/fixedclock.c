/* Preloaded into a child process: every reading of the wall clock answers
 * one fixed instant, so processes started together see the same time to the
 * nanosecond. The monotonic clocks stay real, so timers still run. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

static const time_t kFixedSeconds = 1700000000;

static int wallClock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec *when)
{
    typedef int (*Real)(clockid_t, struct timespec *);
    static Real real = NULL;
    if (wallClock(id)) {
        when->tv_sec = kFixedSeconds;
        when->tv_nsec = 0;
        return 0;
    }
    if (!real)
        real = (Real)dlsym(RTLD_NEXT, "clock_gettime");
    return real ? real(id, when) : -1;
}

int gettimeofday(struct timeval *when, void *zone)
{
    (void)zone;
    when->tv_sec = kFixedSeconds;
    when->tv_usec = 0;
    return 0;
}

time_t time(time_t *when)
{
    if (when)
        *when = kFixedSeconds;
    return kFixedSeconds;
}
