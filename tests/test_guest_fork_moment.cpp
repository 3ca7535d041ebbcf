// A fork at moments another thread is half-way through something: the process's very first exported call
// (the instance being built) and a login still in its handshake. Each trial runs in a fresh process forked
// from this one, which never calls the library itself, so that the call under test is that process's
// first; a child that hangs is killed after a deadline and counts as a failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "peer_temp_dir.h"
#include "qbase_login.h"
#include "qor_monitor_guest_api.h"

// The children start the library's threads anew: ThreadSanitizer allows threads after a fork of a
// threaded process only when told not to end such a child at once.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QOR_UNDER_SANITIZER 1
#endif
#endif

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits at most `ms` for `pid` to end; false (the process killed and reaped) when it did not.
bool wait_child(pid_t pid, int ms, int* status) {
    const int64_t deadline = now_us() + static_cast<int64_t>(ms) * 1000;
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 || now_us() >= deadline)
            break;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Runs `trial` in a fresh process and gives its exit code, or -1 when it did not end within 20 s.
template <typename Trial>
int in_fresh_process(Trial trial) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(trial());
    int status = 0;
    if (pid < 0 || !wait_child(pid, 20000, &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The settings of every trial: a login password, so that ConnectToMonitor gets as far as the handshake.
class ForkMomentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        dir_.write_file("config.ini", "HOST_PASSWORD=pw1\nLOG_LEVEL=5\n");
        setenv("QOR_MONITOR_CONFIG", dir_.file("config.ini").c_str(), 1);
    }
    void TearDown() override { unsetenv("QOR_MONITOR_CONFIG"); }
    qor_peer::TempDir dir_{"qor_fork_moment_"};
};

// Exit codes of a trial.
enum { TRIAL_OK = 0, TRIAL_CHILD_HUNG = 1, TRIAL_CHILD_FAILED = 2, TRIAL_SETUP = 3 };

// The process's first exported call (SendMsg) on a second thread; the main thread forks `delay_us` after
// that call began. The child's own SendMsg must return (-1: no link) within 1 s.
int fork_during_first_call(int delay_us) {
    std::atomic<int64_t> began{0};
    std::thread first([&began] {
        began.store(now_us());
        SendMsg(3, "topic", "first", 0);
    });
    while (began.load() == 0) {
    }
    while (now_us() - began.load() < delay_us) {
    }
    pid_t child = fork();
    if (child == 0)
        _exit(SendMsg(3, "topic", "child", 0) == -1 ? TRIAL_OK : TRIAL_CHILD_FAILED);
    int status = 0;
    bool ended = child > 0 && wait_child(child, 1000, &status);
    first.join();
    if (child < 0)
        return TRIAL_SETUP;
    if (!ended)
        return TRIAL_CHILD_HUNG;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TRIAL_OK : TRIAL_CHILD_FAILED;
}

// A fork at a sweep of moments from 0 to 2 ms after the process's first call began (that call builds the
// instance and starts the runtime): every child's first call returns within 1 s.
TEST_F(ForkMomentTest, ChildOfAForkDuringTheFirstCallIsNeverBlocked) {
#ifdef QOR_UNDER_SANITIZER
    // The sanitizers' own allocators do not survive such a fork: a child forked while the building thread
    // was inside an allocation may wait for ever on the sanitizer's allocator lock (seen in its stacks:
    // SizeClassAllocator64::GetFromAllocator), whatever the library does. There a trial whose child hung
    // is tried again at the same moment, up to five times; a child that waits on the library hangs at
    // every try. glibc's allocator is fork-safe: the plain build allows no second try.
    const int kTries = 5;
#else
    const int kTries = 1;
#endif
    fflush(stdout);
    int took_us = in_fresh_process([] {
        int64_t begin = now_us();
        SendMsg(3, "topic", "first", 0);
        return static_cast<int>(std::min<int64_t>((now_us() - begin) / 100, 250));
    });
    printf("the first call took about %d us here\n", took_us * 100);
    const int kTrials = 30;
    int retried = 0;
    for (int i = 0; i < kTrials; ++i) {
        const int delay_us = i * 2000 / (kTrials - 1);
        int result = TRIAL_CHILD_HUNG;
        for (int t = 0; t < kTries && result == TRIAL_CHILD_HUNG; ++t) {
            retried += t > 0;
            result = in_fresh_process([delay_us] { return fork_during_first_call(delay_us); });
        }
        EXPECT_EQ(TRIAL_OK, result) << "fork " << delay_us << " us after the first call began";
    }
    printf("%d trials tried again\n", retried);
}

// Sockets of this process connected to 127.0.0.1:port.
int sockets_to(uint16_t port) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == dirfd(dir))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            ++count;
    }
    closedir(dir);
    return count;
}

// True once `fd` is readable (or closed) within `ms`.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Another thread's ConnectToMonitor is in its handshake (the host accepted and has its self-description,
// but answers nothing) when the main thread forks. The child holds no socket to the host (a copy would
// keep the connection's descriptor open for as long as the child lives); the parent's handshake gives up as
// ever, and the host sees the connection end while the child still lives.
int fork_during_handshake() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return TRIAL_SETUP;
    const uint16_t port = ntohs(addr.sin_port);
    QOR::Base::set_login_recv_timeout(500);
    std::atomic<int> login{1};
    std::thread logging_in(
        [&login, port] { login.store(ConnectToMonitor("127.0.0.1", port, "guest", false)); });
    int host = readable(listener, 10000) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // The guest's self-description has arrived: its session exists and waits for the answer.
    if (host < 0 || !readable(host, 10000)) {
        logging_in.join();
        return TRIAL_SETUP;
    }
    int report[2], hold[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
        return TRIAL_SETUP;
    pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        char count = static_cast<char>(sockets_to(port));
        if (write(report[1], &count, 1) != 1)
            _exit(TRIAL_SETUP);
        char ignored;
        // Lives until the parent has looked at the host's side.
        while (read(hold[0], &ignored, 1) < 0) {
        }
        _exit(TRIAL_OK);
    }
    close(report[1]);
    close(hold[0]);
    char in_child = -1;
    bool reported = readable(report[0], 5000) && read(report[0], &in_child, 1) == 1;
    logging_in.join();
    // The parent's handshake has given up and closed its end.
    bool ended = false;
    const int64_t deadline = now_us() + 3000000;
    while (!ended && now_us() < deadline && readable(host, 100)) {
        char buf[512];
        ssize_t n = recv(host, buf, sizeof buf, MSG_DONTWAIT);
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    close(hold[1]);
    int status = 0;
    bool child_ended = wait_child(child, 5000, &status);
    printf("login %d; sockets to the host in the child: %d; the host saw the end: %s\n", login.load(),
           static_cast<int>(in_child), ended ? "yes" : "no");
    fflush(stdout);
    if (!reported || !child_ended || login.load() != -1)
        return TRIAL_SETUP;
    if (in_child != 0)
        return 10 + in_child;
    return ended ? TRIAL_OK : 20;
}

TEST_F(ForkMomentTest, ChildClosesTheSocketOfALoginInItsHandshake) {
    EXPECT_EQ(TRIAL_OK, in_fresh_process(fork_during_handshake))
        << "11: the child held the handshake's socket; 20: the host never saw the connection end";
}

}  // namespace
