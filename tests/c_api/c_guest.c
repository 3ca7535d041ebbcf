/* A guest written in C99 that sees only the public header and links only the shared library: the first
   call registers a callback, then the thread's last error is empty and the instance reports version
   1.1.18.17 (the start-up line of its daily log, beside the executable, names the instance's version).
   Exits 0 when every check holds, 1 otherwise, naming each failed check on standard error. */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qor_monitor_guest_api.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* True when today's log file beside the executable holds `needle`. */
static int log_holds(const char* needle) {
    char exe[1024];
    char path[1200];
    char line[2048];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    char* slash;
    time_t now = time(NULL);
    struct tm day;
    FILE* file;
    int found = 0;
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    slash = strrchr(exe, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    localtime_r(&now, &day);
    snprintf(path, sizeof path, "%s/log/monitor.guest.log.%04d%02d%02d", exe, day.tm_year + 1900,
             day.tm_mon + 1, day.tm_mday);
    file = fopen(path, "r");
    if (file == NULL)
        return 0;
    while (!found && fgets(line, sizeof line, file) != NULL)
        found = strstr(line, needle) != NULL;
    fclose(file);
    return found;
}

static int32_t on_login(const char* username, const char* password, const char* mac_add, const char* ip) {
    (void)username;
    (void)password;
    (void)mac_add;
    (void)ip;
    return 0;
}
static int32_t on_start(void) {
    return 0;
}
static int32_t on_stop(void) {
    return 0;
}
static void on_disconnected(void) {}
static int32_t on_set_param(const char* key, const char* value) {
    (void)key;
    (void)value;
    return 0;
}

int main(void) {
    QORHRI info;
    size_t i;
    int zero_filled = 1;

    check(RegisterStartFunc(on_start), "RegisterStartFunc as the first call returns true");

    memset(&info, 0x5a, sizeof info);
    GetApiLastError(&info);
    check(info.error_id == 0, "error_id is 0 before anything failed");
    for (i = 0; i < sizeof info.error_msg; ++i)
        zero_filled = zero_filled && info.error_msg[i] == '\0';
    check(zero_filled, "error_msg is empty and zero-filled");
    GetApiLastError(NULL);

    check(strcmp(QOR_API_VERSION_TEXT, "1.1.18.17") == 0, "the header's version is 1.1.18.17");
    check(log_holds("api version: 1.1.18.17."), "the instance reports version 1.1.18.17 in its log");
    check(sizeof(QORHRI) == 128 && sizeof(QORHostLoginReq) == 64 && sizeof(QORHostLogHeadInfo) == 40,
          "the records have their C++ sizes in C");

    check(RegisterMonitorClientLoginFunc(on_login), "RegisterMonitorClientLoginFunc");
    check(RegisterStopFunc(on_stop), "RegisterStopFunc");
    check(RegisterDisconnectedFunc(on_disconnected), "RegisterDisconnectedFunc");
    check(RegisterSetParameterFunc(on_set_param), "RegisterSetParameterFunc");
    check(RegisterStartFunc(NULL), "registering null is accepted");
    check(SendMsg(QOR_HOST_LOG_LEVEL_INFO, "topic", "text", 0) == -1, "SendMsg without a connection is -1");

    printf("version %s, last error %d \"%s\", %d failed checks\n", QOR_API_VERSION_TEXT, (int)info.error_id,
           info.error_msg, failures);
    return failures == 0 ? 0 : 1;
}
