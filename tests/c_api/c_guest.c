/* A guest written in C99 that sees only the public header and links only the shared library: the first
   call registers a callback, then the thread's last error is empty and the version is 1.1.18.17. Exits
   0 when every check holds, 1 otherwise, naming each failed check on standard error. */
#include <stdio.h>
#include <string.h>

#include "qor_monitor_guest_api.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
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

    check(strcmp(QOR_API_VERSION_TEXT, "1.1.18.17") == 0, "the version is 1.1.18.17");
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
