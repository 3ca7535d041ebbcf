/*
 * Puts its own clock_gettime, gettimeofday and time in front of the C library's, so callers get
 * the real result plus a shift. The real functions are found with dlsym(RTLD_NEXT), which needs
 * _GNU_SOURCE. The shift comes from a mapped file if the constructor could map one, and otherwise
 * from a variable that qor_wall_shift_set writes. It is read again on each shifted reading, so a
 * change takes effect without a restart.
 */
#define _GNU_SOURCE
#include "wall_shift.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef time_t (*time_fn)(time_t*);
typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static int64_t g_shift_ms;
static const volatile int64_t* g_shift_file; /* mapped shift file, when one is named */

static gettimeofday_fn next_gettimeofday(void) {
    static gettimeofday_fn fn;
    if (fn == NULL)
        fn = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    return fn;
}

static clock_gettime_fn next_clock_gettime(void) {
    static clock_gettime_fn fn;
    if (fn == NULL)
        fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return fn;
}

/* Maps the shift file before main, while the process has one thread. */
__attribute__((constructor)) static void wall_shift_init(void) {
    const char* path = getenv("QOR_WALL_SHIFT_FILE");
    next_gettimeofday();
    next_clock_gettime();
    if (path == NULL || *path == '\0')
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    /* The mapping outlives the descriptor, and MAP_SHARED lets a later write to the file show
       through it. */
    close(fd);
    if (map != MAP_FAILED)
        g_shift_file = (const volatile int64_t*)map;
}

void qor_wall_shift_set(int64_t ms) {
    __atomic_store_n(&g_shift_ms, ms, __ATOMIC_RELAXED);
}

int64_t qor_wall_shift_get(void) {
    /* A mapped file wins over the variable, so qor_wall_shift_set then has no effect. */
    if (g_shift_file != NULL)
        return __atomic_load_n(g_shift_file, __ATOMIC_RELAXED);
    return __atomic_load_n(&g_shift_ms, __ATOMIC_RELAXED);
}

static void shift_timespec(struct timespec* ts) {
    /* Summing in nanoseconds carries into the seconds: 10 s 900000000 ns plus 200 ms gives 11 s
       100000000 ns. */
    int64_t ns = (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec + qor_wall_shift_get() * 1000000LL;
    ts->tv_sec = (time_t)(ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    int rc = next_clock_gettime()(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        shift_timespec(ts);
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
    int rc = next_gettimeofday()(tv, tz);
    if (rc == 0) {
        int64_t us = (int64_t)tv->tv_sec * 1000000LL + tv->tv_usec + qor_wall_shift_get() * 1000LL;
        tv->tv_sec = (time_t)(us / 1000000LL);
        tv->tv_usec = (suseconds_t)(us % 1000000LL);
    }
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    /* Calls the next clock_gettime, not the one above, which would add the shift a second time. */
    next_clock_gettime()(CLOCK_REALTIME, &ts);
    shift_timespec(&ts);
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
