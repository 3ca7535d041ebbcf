// Soak: connect and disconnect cycles of this process's guest API against the bundled host server
// (qor-host-sim) in a tight loop, alternately ended by the host (it closes the link) and by the guest
// (logout). A closed session gives back its descriptor and buffers as soon as its last user lets go of it
// and keeps only a small record until the session table collects it 60 s later, so the open descriptors
// stay within a few of where they were after the first cycles at every cycle, on the process's own
// descriptor limit, and resident memory stays flat while hundreds of closed sessions wait for collection.
// The cycle count comes from QOR_SOAK_CYCLES (the "soak" test of tests/cmake/reliability.cmake runs 2000);
// without it the ordinary suite runs 300.
#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host_sim_process.h"
#include "qapi_encrypt_helper.h"
#include "qor_host_guest_private_api.h"
#include "qor_monitor_guest_api.h"
#include "runtime_peer.h"

namespace {

using QOR::Test::wait_until;

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
int open_descriptors() {
    return count_entries("/proc/self/fd") - 1;  // the folder's own descriptor while it is read
}
int live_threads() {
    return count_entries("/proc/self/task");
}

// Resident memory in use: free heap pages go back to the system first, so that what the allocator keeps
// for reuse (many sessions were pending collection at once) does not count as growth.
uint64_t resident_bytes() {
    malloc_trim(0);
    return QOR::Test::process_resident_bytes();
}

// qor-host-sim with its output read and dropped: thousands of cycles print tens of thousands of lines,
// which a driver that keeps them (as HostSimProcess does) would add to this process's memory.
class QuietSim {
  public:
    ~QuietSim() {
        if (in_ >= 0) {
            Send("quit");
            close(in_);
        }
        if (pid_ > 0) {
            // A few seconds to end on its own, then it is stopped.
            bool ended =
                QOR::Test::wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000);
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (drain_.joinable())
            drain_.join();
    }
    bool Start() {
        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
            return false;
        std::string prog = qor_test::HostSimProcess::ProgramPath();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            execl(prog.c_str(), prog.c_str(), "--json", "--port", "0", "--password",
                  qor_test::HostSimProcess::kTestPassword, "--quiet-heartbeats", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
        // The first line tells the port and the public key.
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        qor_test::JsonValue first;
        if (!qor_test::JsonValue::parse(line, &first) || first["event"].str() != "listening")
            return false;
        port_ = static_cast<uint16_t>(first["port"].num());
        public_key_ = first["public_key"].str();
        drain_ = std::thread([this] {
            char buf[65536];
            while (read(out_, buf, sizeof(buf)) > 0) {
            }
            close(out_);
        });
        return true;
    }
    bool Send(const std::string& command) {
        std::string line = command + "\n";
        return write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    uint16_t port() const { return port_; }
    const std::string& public_key_hex() const { return public_key_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string public_key_;
    std::thread drain_;
};

std::atomic<int> g_disconnects{0};
void on_disconnect() {
    g_disconnects.fetch_add(1);
}

TEST(Soak, ConnectDisconnectCyclesKeepDescriptorsThreadsAndMemoryFlat) {
    const char* env = getenv("QOR_SOAK_CYCLES");
    const int cycles = env != nullptr ? atoi(env) : 300;
    ASSERT_GT(cycles, 20);

    QuietSim sim;
    ASSERT_TRUE(sim.Start());
    // What config.ini would give the guest: the host's password and public key.
    QOR::API::HostGuestPrivateApi* api = QOR::API::HostGuestPrivateApi::GetInstance();
    ASSERT_TRUE(api->SetHostPassword(qor_test::HostSimProcess::kTestPassword));
    ASSERT_TRUE(QOR::API::set_host_public_key_hex(sim.public_key_hex().c_str()));
    RegisterDisconnectedFunc(on_disconnect);

    const int warm_up = cycles / 10 < 20 ? 20 : cycles / 10;
    int fds_before = 0, threads_before = 0, most_fds = 0;
    uint64_t rss_before = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(0, ConnectToMonitor("127.0.0.1", sim.port(), "guest1", false)) << "cycle " << i;
        if (i % 2 == 0) {
            ASSERT_TRUE(sim.Send("close"));
        } else {
            ASSERT_EQ(0, api->Logout());
        }
        ASSERT_TRUE(wait_until([&] { return g_disconnects.load() == i + 1; }, 10000)) << "cycle " << i;
        if (i + 1 > warm_up) {
            int fds = open_descriptors();
            most_fds = fds > most_fds ? fds : most_fds;
        }
        if (i + 1 == warm_up) {
            // After the first cycles: allocator arenas, thread stacks and the host's pipes are in place.
            // (the dispatch thread of the last cycle may still be ending: give it a moment)
            wait_until([&] { return live_threads() <= 3; }, 2000);
            fds_before = open_descriptors();
            threads_before = live_threads();
            rss_before = resident_bytes();
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t rss_after = resident_bytes();
    int64_t growth = static_cast<int64_t>(rss_after) - static_cast<int64_t>(rss_before);
    printf(
        "%d connect/disconnect cycles in %.1f s: at most %d descriptors open (%d after the first cycles), "
        "resident %+lld KiB\n",
        cycles, secs, most_fds, fds_before, static_cast<long long>(growth / 1024));

    // The disconnected callback comes just before the dispatch thread lets go of the session, so the last
    // cycles' descriptors may still be open when they are counted: a few of them, never one per cycle.
    EXPECT_LE(most_fds, fds_before + 4) << "closed sessions keep their descriptors";
    // No dispatch thread outlives its session.
    EXPECT_TRUE(wait_until([&] { return live_threads() <= threads_before; }, 10000))
        << live_threads() << " threads, " << threads_before << " after the first cycles";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers keep freed memory and shadow pages of their own, so only the plain build measures.
    EXPECT_LT(growth, 8 * 1024 * 1024) << "closed sessions waiting for collection keep their memory";
#endif
    EXPECT_EQ(cycles, g_disconnects.load());
}

}  // namespace
