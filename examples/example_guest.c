/* The example guest: a small "strategy server" that lets operators steer it through the host server.
   It registers its callbacks, logs in to the host server, reports its state with SendMsg (log lines and
   an alarm), and ends once the link to the host server has been down for five seconds.
     qor_example_guest                    prints the version and its last error, then exits
     qor_example_guest IP PORT USER       logs in and serves (IP: dotted IPv4, IPv6 or a host name)
   The library reads config.ini beside this program (HOST_PASSWORD, HOST_PUBLIC_KEY, LOG_LEVEL, HEART_BEAT,
   CLIENT_ID, and AUTO_RECONNECT=1 so that the library logs in again by itself when the link ends, for
   example at a restart of the host server) and writes its log files into the folder "log" beside it. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qor_monitor_guest_api.h"

/* What the callbacks report to the main thread; they run on the library's session thread, so the state
   is shared under a mutex. */
static pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
static int started_changes = 0;
static int is_started = 0;
static int param_changes = 0;
static int link_ended = 0;
static int logins = 0;
static char last_param[128];

struct state {
    int started_changes, is_started, param_changes, link_ended, logins;
    char last_param[128];
};

static struct state read_state(void) {
    struct state s;
    pthread_mutex_lock(&state_mutex);
    s.started_changes = started_changes;
    s.is_started = is_started;
    s.param_changes = param_changes;
    s.link_ended = link_ended;
    s.logins = logins;
    memcpy(s.last_param, last_param, sizeof s.last_param);
    pthread_mutex_unlock(&state_mutex);
    return s;
}

static void say(const char* text) {
    printf("[guest] %s\n", text);
    fflush(stdout);
}

static int32_t on_login(const char* username, const char* password, const char* mac_add, const char* ip) {
    char line[256];
    /* A real guest checks the password against its own users; this one knows a single operator. Never
       print a password. */
    int ok = strcmp(username, "operator") == 0 && strcmp(password, "op-pass") == 0;
    snprintf(line, sizeof line, "monitor login check: user %s from %s (MAC %s): %s", username, ip, mac_add,
             ok ? "accepted" : "refused");
    say(line);
    return ok ? 0 : 1001;
}

static int32_t on_start(void) {
    say("start requested: strategy started");
    pthread_mutex_lock(&state_mutex);
    is_started = 1;
    started_changes++;
    pthread_mutex_unlock(&state_mutex);
    return 0;
}

static int32_t on_stop(void) {
    say("stop requested: strategy stopped");
    pthread_mutex_lock(&state_mutex);
    is_started = 0;
    started_changes++;
    pthread_mutex_unlock(&state_mutex);
    return 0;
}

static int32_t on_set_param(const char* key, const char* value) {
    char line[256];
    snprintf(line, sizeof line, "set parameter %s = %s", key ? key : "(none)", value ? value : "(none)");
    say(line);
    pthread_mutex_lock(&state_mutex);
    snprintf(last_param, sizeof last_param, "%s=%s", key ? key : "", value ? value : "");
    param_changes++;
    pthread_mutex_unlock(&state_mutex);
    return 0;
}

static void on_disconnected(void) {
    say("disconnected callback: the link to the host server has ended (with AUTO_RECONNECT=1 the library "
        "logs in again by itself)");
    pthread_mutex_lock(&state_mutex);
    link_ended = 1;
    pthread_mutex_unlock(&state_mutex);
}

/* Runs after every successful login, the library's own re-logins included; SendMsg works from here. */
static void on_connected(void) {
    say("connected callback: logged in to the host server");
    pthread_mutex_lock(&state_mutex);
    link_ended = 0;
    logins++;
    pthread_mutex_unlock(&state_mutex);
}

static void print_last_error(void) {
    QORHRI info;
    char line[200];
    GetApiLastError(&info);
    snprintf(line, sizeof line, "last error: %d \"%s\"", (int)info.error_id, info.error_msg);
    say(line);
}

static void forward(int level, const char* topic, const char* text, int alarm) {
    char line[256];
    int32_t sent = SendMsg(level, topic, text, alarm);
    snprintf(line, sizeof line, "SendMsg(level %d, \"%s\", \"%s\", alarm %d): %d", level, topic, text, alarm,
             (int)sent);
    say(line);
}

static void pause_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
    int ok = RegisterMonitorClientLoginFunc(on_login) && RegisterStartFunc(on_start) &&
             RegisterStopFunc(on_stop) && RegisterDisconnectedFunc(on_disconnected) &&
             RegisterSetParameterFunc(on_set_param) && RegisterConnectedFunc(on_connected);
    char line[256];
    /* The version of the header this guest was compiled with; the library has no call that reports its
       own, its log file names it ("api version: ..."). */
    snprintf(line, sizeof line, "callbacks registered: %s; header version %s", ok ? "yes" : "no",
             QOR_API_VERSION_TEXT);
    say(line);
    if (argc < 4) {
        print_last_error();
        return ok ? 0 : 1;
    }

    int32_t result = ConnectToMonitor(argv[1], atoi(argv[2]), argv[3], false);
    snprintf(line, sizeof line, "ConnectToMonitor(%s, %s, %s, not started): %d", argv[1], argv[2], argv[3],
             (int)result);
    say(line);
    if (result != 0) {
        print_last_error();
        return 1;
    }
    forward(QOR_HOST_LOG_LEVEL_INFO, "status", "example guest is up", 0);

    /* The guest's own work: report every change the operators make (at most a minute here), until the
       link has been down for five seconds. */
    int seen_started = 0, seen_params = 0, seen_logins = 1, down_rounds = 0;
    struct state now = read_state();
    for (int round = 0; round < 600 && down_rounds < 50; ++round, now = read_state()) {
        if (now.link_ended) {
            if (down_rounds++ == 0) {
                /* Without the send queue a line sent while the link is down is refused (-1). */
                forward(QOR_HOST_LOG_LEVEL_INFO, "status", "sent while the link is down", 0);
            }
        } else {
            down_rounds = 0;
        }
        if (now.logins > seen_logins) {
            seen_logins = now.logins;
            forward(QOR_HOST_LOG_LEVEL_INFO, "status", "example guest is back", 0);
        }
        if (now.started_changes != seen_started) {
            seen_started = now.started_changes;
            if (now.is_started) {
                forward(QOR_HOST_LOG_LEVEL_INFO, "strategy", "strategy running", 0);
            } else {
                /* Stopping is worth an operator's attention: an alarm with sound 2. */
                forward(QOR_HOST_LOG_LEVEL_WARNING, "alarm", "strategy stopped by an operator", 2);
            }
        }
        if (now.param_changes != seen_params) {
            seen_params = now.param_changes;
            char text[160];
            snprintf(text, sizeof text, "parameter now %s", now.last_param);
            forward(QOR_HOST_LOG_LEVEL_DEBUG, "params", text, 0);
        }
        pause_ms(100);
    }
    say("exiting");
    return 0;
}
