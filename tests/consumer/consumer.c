/* A C99 guest built against the installed library: registers every callback, is refused with the
   documented code and text for invalid login arguments, cannot send without a connection. Exits 0 when
   every check holds, 1 otherwise, naming each failed check on standard error. */
#include <stdio.h>
#include <string.h>

#include "qor_monitor_guest_api.h"

/* Written without a lock: check is called only from main, and the callbacks below never touch the
   count. */
static int failures = 0;

/* Returns after a failure instead of exiting, so one run reports each check that fails. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* C99 requires parameter names in a definition, so the casts to void mark them as deliberately
   unused. */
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

    check(RegisterMonitorClientLoginFunc(on_login), "RegisterMonitorClientLoginFunc");
    check(RegisterStartFunc(on_start), "RegisterStartFunc");
    check(RegisterStopFunc(on_stop), "RegisterStopFunc");
    check(RegisterDisconnectedFunc(on_disconnected), "RegisterDisconnectedFunc");
    check(RegisterSetParameterFunc(on_set_param), "RegisterSetParameterFunc");

    check(ConnectToMonitor("127.0.0.1", 0, "consumer", false) == -1, "ConnectToMonitor with port 0 is -1");
    memset(&info, 0, sizeof info);
    GetApiLastError(&info);
    check(info.error_id == QOE_API_HOST_ERROR_LOGIN_INPUT_NULL,
          "last error is QOE_API_HOST_ERROR_LOGIN_INPUT_NULL");
    check(info.error_id == 10230003, "QOE_API_HOST_ERROR_LOGIN_INPUT_NULL is 10230003");
    check(strstr(info.error_msg, "Login to host server failed: invalid parameters.") != NULL,
          "last error text names the invalid parameters");
    check(info.error_msg[sizeof info.error_msg - 1] == '\0', "last error text is NUL-terminated");

    check(SendMsg(QOR_HOST_LOG_LEVEL_INFO, "consumer", "no connection yet", 0) == -1,
          "SendMsg without a connection is -1");
    check(strcmp(QOR_API_VERSION_TEXT, "1.1.18.17") == 0, "version text");
    check(strcmp(GetLibraryVersion(), "1.2.0") == 0, "the loaded library is version 1.2.0");
    check(sizeof(QORHostLoginUserInfo) == 112 && sizeof(QORHostLogHeadInfo) == 40, "record sizes");

    if (failures == 0)
        printf("C guest against the installed library: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
