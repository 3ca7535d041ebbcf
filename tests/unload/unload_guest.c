/* A plug-in host in C that loads the library at run time, uses it and unloads it while the library's
   threads run:

     unload_guest LIBRARY PORT     dlopen, register the callbacks, log in to 127.0.0.1:PORT, dlclose
     unload_guest LIBRARY 0        dlopen, register the callbacks (which starts the runtime), dlclose

   Then it runs on for 3 seconds and exits 0. Each step prints one line ("loaded", "connect <result>",
   "unloaded", "alive"); a failure prints "error <what>" and exits 1. */
#define _POSIX_C_SOURCE 200112L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qor_monitor_guest_api.h"

typedef bool (*register_start_t)(StartFunc);
typedef bool (*register_disconnected_t)(DisconnectedFunc);
typedef int32_t (*connect_t)(const char*, int, const char*, bool);

static int32_t on_start(void) {
    return 0;
}
static void on_disconnected(void) {}

static void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

static int fail(const char* what) {
    printf("error %s\n", what);
    fflush(stdout);
    return 1;
}

/* Sleeps the whole time even when a signal interrupts the sleep. */
static void sleep_ms(long ms) {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0) {
    }
}

int main(int argc, char** argv) {
    void* library;
    register_start_t register_start;
    register_disconnected_t register_disconnected;
    connect_t connect;
    int port;
    char line[64];

    if (argc != 3)
        return fail("usage: unload_guest LIBRARY PORT");
    port = atoi(argv[2]);
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return fail(dlerror());
    /* POSIX allows the conversion from the object pointer that dlsym returns. */
    *(void**)&register_start = dlsym(library, "RegisterStartFunc");
    *(void**)&register_disconnected = dlsym(library, "RegisterDisconnectedFunc");
    *(void**)&connect = dlsym(library, "ConnectToMonitor");
    if (register_start == NULL || register_disconnected == NULL || connect == NULL)
        return fail("missing symbol");
    say("loaded");
    if (!register_start(on_start) || !register_disconnected(on_disconnected))
        return fail("register");
    if (port != 0) {
        snprintf(line, sizeof line, "connect %d", (int)connect("127.0.0.1", port, "plugin", false));
        say(line);
    }
    if (dlclose(library) != 0)
        return fail(dlerror());
    say("unloaded");
    sleep_ms(3000);
    say("alive");
    return 0;
}
