/* A minimal guest: registers its callbacks, prints the library's version and its thread's last error,
   and, given a host server's address, logs in and reports the result.
     qor_example_guest [ip port user] */
#include <stdio.h>
#include <stdlib.h>

#include "qor_monitor_guest_api.h"

/* The callbacks run on the library's session thread; they only print here. */
static int32_t on_login(const char* username, const char* password, const char* mac_add, const char* ip) {
    (void)password; /* never print a password */
    printf("[guest] monitor login check: user %s from %s (%s): accepted\n", username, ip, mac_add);
    return 0;
}
static int32_t on_start(void) {
    printf("[guest] start\n");
    return 0;
}
static int32_t on_stop(void) {
    printf("[guest] stop\n");
    return 0;
}
static void on_disconnected(void) {
    printf("[guest] disconnected from the host server\n");
}
static int32_t on_set_param(const char* key, const char* value) {
    printf("[guest] set parameter %s = %s\n", key, value);
    return 0;
}

static void print_last_error(void) {
    QORHRI info;
    GetApiLastError(&info);
    printf("[guest] last error: %d \"%s\"\n", (int)info.error_id, info.error_msg);
}

int main(int argc, char** argv) {
    int ok = RegisterMonitorClientLoginFunc(on_login) && RegisterStartFunc(on_start) &&
             RegisterStopFunc(on_stop) && RegisterDisconnectedFunc(on_disconnected) &&
             RegisterSetParameterFunc(on_set_param);
    printf("[guest] callbacks registered: %s\n", ok ? "yes" : "no");
    printf("[guest] library version %s\n", QOR_API_VERSION_TEXT);
    print_last_error();

    if (argc >= 4) {
        int32_t result = ConnectToMonitor(argv[1], atoi(argv[2]), argv[3], false);
        printf("[guest] ConnectToMonitor(%s, %s, %s): %d\n", argv[1], argv[2], argv[3], (int)result);
        if (result != 0)
            print_last_error();
        if (result == 0) {
            int32_t sent = SendMsg(QOR_HOST_LOG_LEVEL_INFO, "example", "hello from the example guest", 0);
            printf("[guest] SendMsg: %d\n", (int)sent);
        }
    }
    return ok ? 0 : 1;
}
