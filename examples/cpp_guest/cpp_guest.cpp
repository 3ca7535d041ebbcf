// A fuller guest in C++17: a small "server" whose worker threads forward their log lines to the host
// server, whose parameters a monitor client can change at run time, and which reconnects with back-off
// whenever the link ends.
//
//   qor_cpp_guest IP PORT USER [--seconds N]
//
// The host login password and the host server's public key come from config.ini beside the executable
// (HOST_PASSWORD, HOST_PUBLIC_KEY). Monitor users are checked against QOR_EXAMPLE_MONITOR_USER and
// QOR_EXAMPLE_MONITOR_PASSWORD from the environment; without them every monitor login is refused.
// Stops on SIGINT or SIGTERM, or after N seconds.
//
// Threads: the library runs the callbacks on its own session thread, one at a time. They only touch
// atomics or take short locks and return at once; the slow work (ConnectToMonitor blocks for a whole
// handshake) is done by this program's own reconnect thread, which the disconnected callback wakes.
//
// Its own loop: with AUTO_RECONNECT=1 in config.ini the library logs in again by itself (with back-off
// and jitter) and this loop is not needed; it then only gets -2 from ConnectToMonitor and does no harm. A
// guest still wants a loop of its own when the first ConnectToMonitor may fail (the library keeps only a
// link that has been made once), when it must change the address, the user or the started flag between
// two logins, when it must give up after some time or number of attempts, or when it must run its own
// steps (re-reading its settings, telling its own users) before each new login.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_monitor_guest_api.h"

namespace {

// ---- the program's state, which monitor clients steer ---------------------------------------------

struct ProgramState {
    std::atomic<bool> started{false};        // start / stop requests
    std::atomic<int> work_interval_ms{500};  // parameter "interval_ms": pause between work items
    std::atomic<int> alarm_threshold{8};     // parameter "alarm_threshold": load that raises an alarm
    std::mutex text_mutex;                   // guards the text parameters below
    std::string label = "example";           // parameter "label": topic of the forwarded lines
};
ProgramState state;

// Result codes this guest sends back for a set-parameter request (0 means applied).
enum ParameterResult : int32_t { PARAM_APPLIED = 0, PARAM_UNKNOWN_KEY = 1, PARAM_BAD_VALUE = 2 };

bool parse_int(const char* text, int low, int high, int* out) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < low || v > high)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// ---- callbacks: run on the library's session thread ------------------------------------------------

int32_t on_monitor_login(const char* username, const char* password, const char* mac_add, const char* ip) {
    const char* want_user = std::getenv("QOR_EXAMPLE_MONITOR_USER");
    const char* want_password = std::getenv("QOR_EXAMPLE_MONITOR_PASSWORD");
    bool ok = want_user != nullptr && want_password != nullptr && username != nullptr &&
              password != nullptr && std::strcmp(username, want_user) == 0 &&
              std::strcmp(password, want_password) == 0;
    // Never print the password.
    std::printf("[guest] monitor login of %s from %s (%s): %s\n", username ? username : "?", ip ? ip : "?",
                mac_add ? mac_add : "?", ok ? "accepted" : "refused");
    return ok ? 0 : 1;
}

int32_t on_start() {
    state.started = true;
    std::printf("[guest] started by a monitor client\n");
    return 0;
}

int32_t on_stop() {
    state.started = false;
    std::printf("[guest] stopped by a monitor client\n");
    return 0;
}

int32_t on_set_parameter(const char* key, const char* value) {
    if (key == nullptr)
        return PARAM_UNKNOWN_KEY;
    int number = 0;
    int32_t result = PARAM_APPLIED;
    if (std::strcmp(key, "interval_ms") == 0) {
        if (parse_int(value, 10, 60000, &number))
            state.work_interval_ms = number;
        else
            result = PARAM_BAD_VALUE;
    } else if (std::strcmp(key, "alarm_threshold") == 0) {
        if (parse_int(value, 0, 10, &number))
            state.alarm_threshold = number;
        else
            result = PARAM_BAD_VALUE;
    } else if (std::strcmp(key, "label") == 0) {
        if (value != nullptr && std::strlen(value) < 32) {
            std::lock_guard<std::mutex> lock(state.text_mutex);
            state.label = value;
        } else {
            result = PARAM_BAD_VALUE;
        }
    } else {
        result = PARAM_UNKNOWN_KEY;
    }
    std::printf(
        "[guest] set %s = %s: %s\n", key, value ? value : "(none)",
        result == PARAM_APPLIED ? "applied" : (result == PARAM_BAD_VALUE ? "bad value" : "unknown key"));
    return result;
}

// ---- reconnection with back-off ---------------------------------------------------------------------

class Reconnector {
  public:
    Reconnector(std::string ip, int port, std::string user)
        : ip_(std::move(ip)), port_(port), user_(std::move(user)) {}

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }

    // Called by the disconnected callback: only records the request and wakes the thread.
    void LinkLost() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connect_wanted_ = true;
        }
        cv_.notify_one();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    bool connected() const { return connected_; }

  private:
    void Run() {
        const std::chrono::milliseconds first_delay(500), longest_delay(30000);
        std::chrono::milliseconds delay = first_delay;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            cv_.wait(lock, [this] { return stopping_ || connect_wanted_; });
            if (stopping_)
                break;
            connect_wanted_ = false;
            lock.unlock();
            connected_ = false;
            int32_t result = ConnectToMonitor(ip_.c_str(), port_, user_.c_str(), state.started);
            lock.lock();
            if (result == 0 || result == -2) {  // -2: a login of an earlier attempt is still up
                std::printf("[guest] logged in to %s:%d\n", ip_.c_str(), port_);
                connected_ = true;
                delay = first_delay;
                continue;
            }
            QORHRI error;
            GetApiLastError(&error);  // this thread's last error: the reason of this failure
            std::printf("[guest] login failed (%d: %s); next attempt in %lld ms\n",
                        static_cast<int>(error.error_id), error.error_msg,
                        static_cast<long long>(delay.count()));
            // Wait out the back-off, but wake at once for a stop.
            if (cv_.wait_for(lock, delay, [this] { return stopping_; }))
                break;
            delay = std::min(delay * 2, longest_delay);
            connect_wanted_ = true;
        }
    }

    const std::string ip_;
    const int port_;
    const std::string user_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool connect_wanted_ = true;  // the first login
    bool stopping_ = false;
    std::atomic<bool> connected_{false};
};
Reconnector* reconnector = nullptr;

void on_disconnected() {
    std::printf("[guest] link to the host server ended; reconnecting\n");
    if (reconnector != nullptr)
        reconnector->LinkLost();
}

// ---- the program's work: several threads that log ----------------------------------------------------

std::atomic<bool> quit{false};
std::atomic<long> lines_sent{0}, lines_dropped{0};

void forward(int level, const std::string& text, int alarm_sound) {
    std::string topic;
    {
        std::lock_guard<std::mutex> lock(state.text_mutex);
        topic = state.label;
    }
    // SendMsg may be called from any number of threads at once; -1 means no connection right now, and
    // the line is not queued.
    if (SendMsg(level, topic.c_str(), text.c_str(), alarm_sound) == 0)
        ++lines_sent;
    else
        ++lines_dropped;
}

void worker(int id) {
    unsigned seed = static_cast<unsigned>(id) * 2654435761u;
    long item = 0;
    while (!quit) {
        int interval = state.work_interval_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        if (!state.started)
            continue;
        seed = seed * 1103515245u + 12345u;
        int load = static_cast<int>((seed >> 16) % 11);
        ++item;
        if (load > state.alarm_threshold)
            forward(QOR_HOST_LOG_LEVEL_WARNING,
                    "worker " + std::to_string(id) + ": load " + std::to_string(load), 1);
        else
            forward(QOR_HOST_LOG_LEVEL_INFO,
                    "worker " + std::to_string(id) + " finished item " + std::to_string(item), 0);
    }
}

volatile std::sig_atomic_t signalled = 0;
void on_signal(int) {
    signalled = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IP PORT USER [--seconds N]\n", argv[0]);
        return 2;
    }
    int seconds = 0;
    if (argc >= 6 && std::strcmp(argv[4], "--seconds") == 0)
        seconds = std::atoi(argv[5]);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // Callbacks first, so no request finds a default; they may also be registered later.
    RegisterMonitorClientLoginFunc(on_monitor_login);
    RegisterStartFunc(on_start);
    RegisterStopFunc(on_stop);
    RegisterSetParameterFunc(on_set_parameter);
    RegisterDisconnectedFunc(on_disconnected);
    // The version of the header this guest was compiled with (the library's own is in its log file).
    std::printf("[guest] header version %s\n", QOR_API_VERSION_TEXT);

    // Lives until the process ends: the library's session thread may call on_disconnected until then.
    reconnector = new Reconnector(argv[1], std::atoi(argv[2]), argv[3]);
    reconnector->Start();

    std::vector<std::thread> workers;
    for (int i = 1; i <= 3; ++i)
        workers.emplace_back(worker, i);

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!signalled && (seconds == 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    quit = true;
    for (auto& t : workers)
        t.join();
    reconnector->Stop();
    std::printf("[guest] %ld lines forwarded, %ld dropped while not connected\n", lines_sent.load(),
                lines_dropped.load());
    // The library needs no shutdown call: its threads end with the process. A disconnected callback that
    // still arrives finds the reconnector stopped and only wakes nobody.
    return 0;
}
