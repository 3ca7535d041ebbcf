// A scriptable guest for the scenario tests: it uses the library only through its public header and the
// exported functions. Commands arrive on standard input, one per line; every result and every callback is
// printed as one line on standard output, flushed at once, so that a test can wait for it.
//
//   connect IP PORT USER START          -> "connect <result> <error_id> <error_msg>"
//   send LEVEL TOPIC TEXT SOUND         -> "send <result>"        (texts: @null, @empty, @rep:N:C, or a word)
//   connectmany IP PORT USER N          -> "connectmany <results ascending>" (N threads at once)
//   connectheld IP PORT USER            ConnectToMonitor on a thread of its own that is held right after the
//                                       library has started the session's thread ("held"), so that the
//                                       call cannot return before "release" -> "connectheld <result>"
//   release                             lets the held ConnectToMonitor go on
//   sendmany THREADS COUNT BYTES        -> "sendmany <sent> <failed>" (THREADS threads at once)
//   ret start|stop|login|param N        set what the callback returns
//   throw                               the next start callback throws a C++ exception
//   reset login|start|stop|param|disconnected   register a null callback (the library's default)
//   reconnect IP PORT USER              the next disconnected callback calls ConnectToMonitor again
//   watchconnected [send]               registers the connected callback: "event connected <n>", and with
//                                       "send" it first sends one message "connected <n>" (topic "conn")
//                                       and prints "event connected <n> <SendMsg result>"
//   lasterror                           -> "lasterror <error_id> <error_msg>"
//   fork                                fork(); the child prints "forked" and goes on reading commands, every
//                                       line it prints starting with "child "; the parent waits for the
//                                       child's end -> "childexit <wait status>", then reads commands again
//   forkinstart                         the next start callback forks: its child returns from the callback
//                                       into the library and ends (exit status 0) when that thread ends
//   reap                                waits (at most 15 s) for the child of forkinstart
//                                       -> "reaped <wait status>", or "reaped timeout" and where it waits
//   sockets                             -> "sockets <number of open socket descriptors>"
//   echo TEXT                           -> "echo TEXT"
//   quit                                return from main while the library's threads still run
//
// Argument: "--uid N" makes the guest drop root for user and group N before its first call of the library
// (a service started as root that runs as a service user).
//
// Callback lines: "event start", "event stop", "event login <user> <password> <mac> <ip>" (each as
// <length>:<text with \xHH escapes>), "event param <key> <value>" (null as "-"), "event disconnected <n>",
// "event reconnect <result>"; with forkinstart "event forkfailed <errno>" when the fork fails.
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qor_monitor_guest_api.h"

namespace {

std::mutex out_mutex;
std::atomic<int> ret_start{0}, ret_stop{0}, ret_login{0}, ret_param{0};
std::atomic<int> disconnected_count{0};
std::atomic<int> connected_count{0};
std::atomic<bool> send_when_connected{false};
std::atomic<bool> throw_in_start{false};
std::mutex reconnect_mutex;
std::string reconnect_ip, reconnect_user;
int reconnect_port = 0;
bool reconnect_pending = false;

// In a child of "fork" or "forkinstart": every line it prints starts with "child ".
bool in_child = false;
// A child forked while "connectheld" held a login in the parent.
bool child_of_held_login = false;
std::atomic<bool> fork_in_start{false};
std::atomic<pid_t> start_child{0};

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    if (in_child)
        fputs("child ", stdout);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The output lock is held across fork(), so that a child never inherits it held by another thread.
void lock_output() {
    out_mutex.lock();
}
void unlock_output() {
    out_mutex.unlock();
}

// Ends the child of "forkinstart" once its thread (the library's session thread) has ended: _exit from a
// thread-specific-data destructor runs after everything the library does on that thread.
void exit_at_thread_end(void*) {
    _exit(0);
}

int open_sockets() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        char target[256];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

// The hold of "connectheld": the thread that calls ConnectToMonitor marks itself; the first thread it
// creates is the session's thread, and the caller then waits for "release" (at most 30 s).
thread_local bool hold_after_create = false;
std::mutex hold_mutex;
std::condition_variable hold_cv;
bool hold_released = false;

void hold_until_released() {
    emit("held");
    std::unique_lock<std::mutex> lock(hold_mutex);
    hold_cv.wait_for(lock, std::chrono::seconds(30), [] { return hold_released; });
}

void release_hold() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold_released = true;
    hold_cv.notify_all();
}

std::string escaped(const char* text) {
    if (text == nullptr)
        return "-";
    std::string out = std::to_string(strlen(text)) + ":";
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c >= 127 || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string last_error() {
    QORHRI info;
    memset(&info, 0xAB, sizeof(info));
    GetApiLastError(&info);
    return std::to_string(info.error_id) + " " + info.error_msg;
}

int32_t on_login(const char* user, const char* password, const char* mac, const char* ip) {
    emit("event login " + escaped(user) + " " + escaped(password) + " " + escaped(mac) + " " + escaped(ip));
    return ret_login.load();
}
int32_t on_start() {
    emit("event start");
    if (fork_in_start.exchange(false)) {
        pid_t pid = fork();
        if (pid == 0) {
            in_child = true;
            static pthread_key_t key;
            if (pthread_key_create(&key, exit_at_thread_end) != 0 || pthread_setspecific(key, &key) != 0)
                _exit(3);
        } else {
            start_child = pid;
            if (pid < 0)
                emit("event forkfailed " + std::to_string(errno));
        }
    }
    if (throw_in_start.exchange(false))
        throw std::runtime_error("a guest that throws");
    return ret_start.load();
}
int32_t on_stop() {
    emit("event stop");
    return ret_stop.load();
}
int32_t on_param(const char* key, const char* value) {
    emit("event param " + escaped(key) + " " + escaped(value));
    return ret_param.load();
}
void on_disconnected() {
    emit("event disconnected " + std::to_string(++disconnected_count));
    std::string ip, user;
    int port = 0;
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex);
        if (!reconnect_pending)
            return;
        reconnect_pending = false;
        ip = reconnect_ip;
        user = reconnect_user;
        port = reconnect_port;
    }
    int result = ConnectToMonitor(ip.c_str(), port, user.c_str(), false);
    emit("event reconnect " + std::to_string(result));
}

void on_connected() {
    int n = ++connected_count;
    if (send_when_connected.load()) {
        std::string text = "connected " + std::to_string(n);
        int result = SendMsg(3, "conn", text.c_str(), 0);
        emit("event connected " + std::to_string(n) + " " + std::to_string(result));
    } else {
        emit("event connected " + std::to_string(n));
    }
}

// "@null" is a null text, "@empty" the empty one, "@rep:N:C" N copies of C; anything else is itself.
bool parse_text(const std::string& token, std::string* out) {
    if (token == "@null")
        return false;
    if (token == "@empty") {
        out->clear();
    } else if (token.rfind("@rep:", 0) == 0) {
        size_t colon = token.find(':', 5);
        size_t count = std::strtoul(token.substr(5, colon - 5).c_str(), nullptr, 10);
        char c = colon != std::string::npos && colon + 1 < token.size() ? token[colon + 1] : 'x';
        out->assign(count, c);
    } else {
        *out = token;
    }
    return true;
}

void send_many(int threads, int count, int bytes) {
    std::atomic<int> sent{0}, failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, count, bytes, &sent, &failed] {
            for (int i = 0; i < count; ++i) {
                // Each text names its thread and number and is padded with one letter per thread, so a
                // message mixed with another's bytes cannot pass for whole.
                std::string text = "t" + std::to_string(t) + "#" + std::to_string(i) + "#";
                text.append(static_cast<size_t>(bytes), static_cast<char>('a' + t % 26));
                std::string topic = "thread" + std::to_string(t);
                if (SendMsg(3, topic.c_str(), text.c_str(), t) == 0) {
                    ++sent;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    emit("sendmany " + std::to_string(sent.load()) + " " + std::to_string(failed.load()));
}

}  // namespace

// Every thread of the process, the library's too, is created through here; only a thread marked by
// "connectheld" is held after its first creation.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr)
        return EAGAIN;
    int rc = next(thread, attr, start, arg);
    if (rc == 0 && hold_after_create) {
        hold_after_create = false;
        hold_until_released();
    }
    return rc;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--uid") == 0) {
        unsigned id = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            perror("qor-test-guest: dropping root");
            return 3;
        }
        // A changed identity makes the process non-dumpable, which hides its /proc entries from itself.
        prctl(PR_SET_DUMPABLE, 1);
    }
    pthread_atfork(lock_output, unlock_output, unlock_output);
    RegisterMonitorClientLoginFunc(on_login);
    RegisterStartFunc(on_start);
    RegisterStopFunc(on_stop);
    RegisterSetParameterFunc(on_param);
    RegisterDisconnectedFunc(on_disconnected);
    emit("ready");

    std::thread held_connect;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "connect") {
            std::string ip, user;
            int port = 0, start = 0;
            in >> ip >> port >> user >> start;
            const char* ip_arg = ip == "@null" ? nullptr : ip.c_str();
            const char* user_arg = user == "@null" ? nullptr : user.c_str();
            int result = ConnectToMonitor(ip_arg, port, user_arg, start != 0);
            emit("connect " + std::to_string(result) + " " +
                 (result == 0 ? std::string("0 ") : last_error()));
        } else if (cmd == "send") {
            int level = 0, sound = 0;
            std::string topic_token, text_token, topic, text;
            in >> level >> topic_token >> text_token >> sound;
            bool has_topic = parse_text(topic_token, &topic);
            bool has_text = parse_text(text_token, &text);
            int result =
                SendMsg(level, has_topic ? topic.c_str() : nullptr, has_text ? text.c_str() : nullptr, sound);
            emit("send " + std::to_string(result));
        } else if (cmd == "connectmany") {
            // N threads call ConnectToMonitor at the same moment; prints the results in ascending order.
            std::string ip, user;
            int port = 0, threads = 2;
            in >> ip >> port >> user >> threads;
            std::vector<int> results(static_cast<size_t>(threads), -100);
            std::atomic<int> ready{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    ++ready;
                    while (ready.load() < threads)
                        std::this_thread::yield();
                    results[static_cast<size_t>(t)] = ConnectToMonitor(ip.c_str(), port, user.c_str(), false);
                });
            }
            for (auto& w : workers)
                w.join();
            std::sort(results.begin(), results.end());
            std::string line = "connectmany";
            for (int r : results)
                line += " " + std::to_string(r);
            emit(line);
        } else if (cmd == "connectheld") {
            std::string ip, user;
            int port = 0;
            in >> ip >> port >> user;
            if (held_connect.joinable())
                held_connect.join();
            held_connect = std::thread([ip, port, user] {
                hold_after_create = true;
                int result = ConnectToMonitor(ip.c_str(), port, user.c_str(), false);
                hold_after_create = false;
                emit("connectheld " + std::to_string(result));
            });
        } else if (cmd == "release") {
            release_hold();
        } else if (cmd == "sendmany") {
            int threads = 1, count = 1, bytes = 16;
            in >> threads >> count >> bytes;
            send_many(threads, count, bytes);
        } else if (cmd == "ret") {
            std::string which;
            int value = 0;
            in >> which >> value;
            if (which == "start")
                ret_start = value;
            if (which == "stop")
                ret_stop = value;
            if (which == "login")
                ret_login = value;
            if (which == "param")
                ret_param = value;
        } else if (cmd == "throw") {
            throw_in_start = true;  // the next start callback throws
        } else if (cmd == "reset") {
            std::string which;
            in >> which;
            if (which == "login")
                RegisterMonitorClientLoginFunc(nullptr);
            if (which == "start")
                RegisterStartFunc(nullptr);
            if (which == "stop")
                RegisterStopFunc(nullptr);
            if (which == "param")
                RegisterSetParameterFunc(nullptr);
            if (which == "disconnected")
                RegisterDisconnectedFunc(nullptr);
        } else if (cmd == "reconnect") {
            std::lock_guard<std::mutex> lock(reconnect_mutex);
            in >> reconnect_ip >> reconnect_port >> reconnect_user;
            reconnect_pending = true;
        } else if (cmd == "watchconnected") {
            std::string how;
            in >> how;
            send_when_connected = how == "send";
            RegisterConnectedFunc(on_connected);
        } else if (cmd == "lasterror") {
            emit("lasterror " + last_error());
        } else if (cmd == "echo") {
            std::string rest;
            std::getline(in, rest);
            emit("echo" + rest);
        } else if (cmd == "fork") {
            pid_t pid = fork();
            if (pid == 0) {
                in_child = true;
                // A held login's thread is the parent's: the child has no such thread to join, and its
                // wait on the hold's condition would keep that condition's destruction at exit waiting.
                if (held_connect.joinable()) {
                    new (&held_connect) std::thread();
                    new (&hold_cv) std::condition_variable();
                    child_of_held_login = true;
                }
                emit("forked");
            } else if (pid > 0) {
                int status = -1;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                emit("childexit " + std::to_string(status));
            } else {
                emit("fork failed");
            }
        } else if (cmd == "forkinstart") {
            fork_in_start = true;
        } else if (cmd == "reap") {
            pid_t pid = start_child.exchange(0);
            int status = -1;
            bool reaped = false;
            for (int waited = 0; pid > 0 && waited < 1500 && !reaped; ++waited) {
                reaped = waitpid(pid, &status, WNOHANG) == pid;
                if (!reaped)
                    usleep(10000);
            }
            std::string stuck;
            if (pid > 0 && !reaped) {
                // Where the child's threads wait, to tell what hung.
                std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
                if (DIR* tasks = opendir(task_dir.c_str())) {
                    while (dirent* e = readdir(tasks)) {
                        if (e->d_name[0] == '.')
                            continue;
                        std::ifstream wchan(task_dir + "/" + e->d_name + "/wchan");
                        std::string where;
                        std::getline(wchan, where);
                        stuck += " " + std::string(e->d_name) + ":" + where;
                    }
                    closedir(tasks);
                }
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            emit(reaped ? "reaped " + std::to_string(status) : "reaped timeout" + stuck);
        } else if (cmd == "sockets") {
            emit("sockets " + std::to_string(open_sockets()));
        } else if (cmd == "quit") {
            break;
        }
    }
    release_hold();
    if (held_connect.joinable())
        held_connect.join();
    emit("bye");
    // What the parent's held login thread owned (its session thread's start record) is reachable from no
    // thread of the child, and a leak checker at exit would count it: such a child ends without that check.
    if (child_of_held_login)
        _exit(0);
    return 0;
}

// A forked child of a threaded process starts threads of its own here (the library's maintenance and
// session threads): ThreadSanitizer supports that only when told not to end such a child at once.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
