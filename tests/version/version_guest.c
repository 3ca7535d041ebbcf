/* A guest whose first calls into the library are GetLibraryVersion, made by eight threads at once from a
   folder of its own (the test copies the program there, beside a config.ini). The version must be the
   package's (EXPECTED_VERSION, argv[1]), the same static text for every thread, and the calls must set
   nothing up: no log folder appears beside the executable and no thread of the library starts. Then one
   other function is called, and the log folder and the maintenance thread must appear, which shows that
   the first checks would see a start-up had one happened. Exits 0 when every check holds, 1 otherwise,
   naming each failed check on standard error. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "qor_monitor_guest_api.h"

#define CALLERS 8

static int failures = 0;
static pthread_barrier_t start_line;
static const char* seen[CALLERS];

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static void* do_nothing(void* unused) {
    return unused;
}

static void* ask_version(void* slot) {
    pthread_barrier_wait(&start_line);
    *(const char**)slot = GetLibraryVersion();
    return NULL;
}

/* Threads of the process, from /proc/self/status; -1 when it cannot be read. */
static int thread_count(void) {
    char line[256];
    int threads = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "Threads: %d", &threads) == 1)
            break;
    fclose(status);
    return threads;
}

/* True when <executable's folder>/log exists. */
static int log_folder_exists(void) {
    char exe[1024];
    char path[1100];
    struct stat info;
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    char* slash;
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    slash = strrchr(exe, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    snprintf(path, sizeof path, "%s/log", exe);
    return stat(path, &info) == 0;
}

/* Waits up to five seconds for the process to have `threads` threads. */
static int wait_for_threads(int threads) {
    int round;
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (round = 0; round < 500; ++round) {
        if (thread_count() >= threads)
            return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(int argc, char** argv) {
    pthread_t callers[CALLERS];
    int i;
    int baseline;
    const char* expected = argc > 1 ? argv[1] : "";
    QORHRI info;

    check(!log_folder_exists(), "the test starts without a log folder beside the executable");
    /* A sanitizer's runtime may start a thread of its own with the process's first pthread_create: one
       thread made and ended first lets the count below hold only what the library starts. */
    pthread_create(&callers[0], NULL, do_nothing, NULL);
    pthread_join(callers[0], NULL);
    baseline = thread_count();
    pthread_barrier_init(&start_line, NULL, CALLERS);
    for (i = 0; i < CALLERS; ++i)
        pthread_create(&callers[i], NULL, ask_version, (void*)&seen[i]);
    for (i = 0; i < CALLERS; ++i)
        pthread_join(callers[i], NULL);
    pthread_barrier_destroy(&start_line);

    for (i = 0; i < CALLERS; ++i) {
        check(seen[i] != NULL && strcmp(seen[i], expected) == 0, "every thread gets the package's version");
        check(seen[i] == seen[0], "every thread gets the same static text");
    }
    check(strcmp(GetLibraryVersion(), QOR_API_VERSION_TEXT) != 0,
          "the library's version is not the header's API version");
    check(thread_count() == baseline, "GetLibraryVersion started no thread");
    check(!log_folder_exists(), "GetLibraryVersion made no log folder (no start-up ran)");
    printf("library version %s, header version %s\n", GetLibraryVersion(), QOR_API_VERSION_TEXT);

    /* Any other function sets the library up: the checks above would have seen it. */
    GetApiLastError(&info);
    check(log_folder_exists(), "GetApiLastError's start-up made the log folder");
    check(wait_for_threads(baseline + 1), "GetApiLastError's start-up started the maintenance thread");
    check(strcmp(GetLibraryVersion(), expected) == 0, "the version is unchanged after the start-up");

    if (failures == 0)
        printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
