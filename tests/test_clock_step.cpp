// Steps of the system time leave every time-out alone. The wall clock (gettimeofday, time and
// CLOCK_REALTIME) is moved by the wall-shift interposer: linked into this program for the in-process
// cases, preloaded into the test guest for the live session against qor-host-sim. Time-outs read the
// monotonic clock, which the interposer never moves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "guest_scenario.h"
#include "login_peer.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_login.h"
#include "qbase_os_socket.h"
#include "qbase_session_tcp.h"
#include "qbase_time.h"
#include "runtime_peer.h"
#include "wall_shift.h"

using namespace QOR::Base;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

struct Step {
    const char* name;
    int64_t shift_ms;
};
const Step kSteps[] = {{"back 60 s", -60000}, {"forward 60 s", 60000}};

// Puts the wall clock back when a case ends, however it ends.
struct WallShift {
    explicit WallShift(int64_t ms) { qor_wall_shift_set(ms); }
    ~WallShift() { qor_wall_shift_set(0); }
};

TEST(WallStep, InterposerMovesOnlyTheWallClock) {
    timespec mono_before{}, mono_after{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono_before);
    time_t true_now = ::time(nullptr);
    WallShift shift(-3600 * 1000);
    clock_gettime(CLOCK_MONOTONIC, &mono_after);
    clock_gettime(CLOCK_REALTIME, &real);
    EXPECT_NEAR(static_cast<double>(true_now - 3600), static_cast<double>(::time(nullptr)), 2.0);
    EXPECT_NEAR(static_cast<double>(true_now - 3600), static_cast<double>(real.tv_sec), 2.0);
    EXPECT_NEAR(static_cast<double>(true_now - 3600), static_cast<double>(get_sec()), 2.0);
    EXPECT_LT(mono_after.tv_sec - mono_before.tv_sec, 2) << "the monotonic clock moved";
    EXPECT_LT(clock_msec() / 1000 - static_cast<uint64_t>(mono_before.tv_sec), 2u);
}

// A session over one end of a local stream pair (its kernel buffer frees as soon as the other end reads,
// unlike loopback TCP, whose window reopens on timers), with the send time-out of the library's sockets.
SessionTCP* stream_session_over(int fd) {
    timeval send_timeout{0, SOCKET_SEND_TIMEOUT_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    return QOR::Test::session_over(fd);
}

// A frame that the reader takes in only after the first send call has given up with part of it out,
// with a step of the wall clock in the middle: the frame arrives whole and the session stays open.
TEST(WallStep, LargeSendStaysWholeAcrossAStep) {
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // A small send buffer: the frame cannot leave in one send while the peer does not read.
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::unique_ptr<SessionTCP> guest(stream_session_over(fds[0]));
        std::unique_ptr<SessionTCP> peer(stream_session_over(fds[1]));
        ASSERT_TRUE(guest && peer);
        std::string body(60000, '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 23);

        std::atomic<bool> sent{false};
        std::string failure;
        auto begin = steady_clock::now();
        std::thread sender([&] {
            try {
                QOR::Test::send_message(guest.get(), 8000, body);
                sent = true;
            } catch (const Exception& e) {
                failure = e.error_message();
            }
        });
        {
            std::this_thread::sleep_for(milliseconds(100));
            WallShift shift(step.shift_ms);
            // The first send call gives up after its 0.5 s time-out; the reader comes right after, well
            // within the bound of a stalled frame.
            std::this_thread::sleep_until(begin + milliseconds(SOCKET_SEND_TIMEOUT_MS + 60));
            std::string got;
            try {
                const sc_hdr_t* hdr = nullptr;
                peer->PrepareRecv(hdr);
                EXPECT_EQ(8000, hdr->code);
                got.resize(body.size());
                peer->read(&got[0], static_cast<int>(got.size()));
                peer->EndRecv();
            } catch (const Exception& e) {
                ADD_FAILURE() << "the frame did not arrive whole: " << e.error_message();
            }
            sender.join();
            EXPECT_TRUE(sent.load()) << failure;
            EXPECT_TRUE(got == body);
            EXPECT_TRUE(guest->is_valid());
        }
    }
}

// A server that accepts and never answers the description: the handshake's receive bound keeps its
// length when the wall clock steps while it runs.
TEST(WallStep, LoginBoundHoldsItsLengthAcrossAStep) {
    const int bound_ms = 1500;
    set_login_recv_timeout(bound_ms);
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        login_peer::Listener listener;
        std::atomic<bool> described{false};
        std::atomic<bool> done{false};
        login_peer::PeerThread peer([&] {
            auto conn = listener.Accept();
            login_peer::Message desc;
            if (!conn || !conn->Read(&desc))
                return;
            described = true;
            while (!done)
                conn->WaitClosed(100);
        });
        std::atomic<bool> finished{false};
        steady_clock::duration elapsed{};
        session_t id{};
        std::string error;
        std::thread caller([&] {
            auto begin = steady_clock::now();
            id = api_login_server("127.0.0.1", listener.port(), "guest", "abc", 1, SERVER_TYPE_HOST, nullptr);
            elapsed = steady_clock::now() - begin;
            error = get_last_error(false)->msg;
            finished = true;
        });
        ASSERT_TRUE(QOR::Test::wait_until([&] { return described.load(); }, 5000));
        std::this_thread::sleep_for(milliseconds(100));
        {
            WallShift shift(step.shift_ms);
            QOR::Test::wait_until([&] { return finished.load(); }, bound_ms + 2500);
        }
        // With the wall clock back in place a stretched bound ends too, so the caller can be joined.
        caller.join();
        done = true;
        peer.Join();
        EXPECT_EQ(0u, id.u64);
        EXPECT_GE(elapsed, milliseconds(bound_ms - 50)) << "the bound was cut short";
        EXPECT_LT(elapsed, milliseconds(bound_ms + 1500)) << "the bound was stretched";
        EXPECT_NE(std::string::npos,
                  error.find("get_recv_frame function failed(timeout when user is trying to login)."))
            << error;
    }
    set_login_recv_timeout(LOGIN_RECV_TIMEOUT_MS);
}

}  // namespace

namespace {

using namespace qor_test;

// Writes the guest's wall-clock shift into the file its preloaded interposer has mapped: in place, since
// a file cut short under the mapping would fault the guest.
void write_shift(const std::string& path, int64_t ms) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(sizeof(ms)), pwrite(fd, &ms, sizeof(ms), 0));
    close(fd);
}

// Sets an environment variable for the children started while it lives.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

// With HEART_BEAT=1 the guest evaluates its host's silence every third round, so a step of the guest's
// wall clock back by 60 s would be taken for silence at the next evaluation. A step forward, then back,
// each followed by more than one evaluation: the link stays, heartbeats flow and requests are answered.
TEST(WallStep, LiveSessionStaysUpAndAnsweringAcrossSteps) {
    GuestScenario s;
    ASSERT_TRUE(s.StartSim());
    const std::string shift_file = s.dir.file("wall_shift");
    write_shift(shift_file, 0);
    {
        ScopedEnv preload("LD_PRELOAD", QOR_WALL_SHIFT_LIB);
        ScopedEnv file("QOR_WALL_SHIFT_FILE", shift_file);
        // The interposer is not built with the sanitizers, so it comes before their runtime.
        const char* asan = getenv("ASAN_OPTIONS");
        ScopedEnv asan_options("ASAN_OPTIONS",
                               std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
        ASSERT_TRUE(s.StartGuest(s.DefaultConfig() + "HEART_BEAT=1\n"));
    }
    {
        std::ifstream maps("/proc/" + std::to_string(s.guest->pid()) + "/maps");
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        ASSERT_NE(std::string::npos, text.find("libqor_wall_shift")) << "the interposer is not loaded";
    }
    ASSERT_EQ(s.Connect().rfind("connect 0", 0), 0u);
    ASSERT_FALSE(s.sim.WaitForEvent("sent", "resume_end").is_null());

    int64_t shift = 0;
    for (int64_t step : {60000, -60000}) {
        shift += step;
        SCOPED_TRACE("wall clock shifted by " + std::to_string(shift) + " ms");
        const size_t heartbeats = s.sim.Matching(Event("recv", "heartbeat")).size();
        write_shift(shift_file, shift);
        // More than one evaluation (three rounds each) after the step.
        std::this_thread::sleep_for(milliseconds(4500));
        s.guest->send("echo probe");
        EXPECT_EQ(s.guest->wait_for("echo probe"), "echo probe");
        EXPECT_GE(s.sim.Matching(Event("recv", "heartbeat")).size(), heartbeats + 3) << "heartbeats stopped";
        const std::string request = hex_text("operator-sixteen", false) + hex_u32(0);
        s.sim.Send("raw 8022 " + request);
        JsonValue answer = s.sim.WaitForEvent("recv", "operate_result");
        ASSERT_FALSE(answer.is_null()) << "no answer to a start request";
        EXPECT_EQ(s.guest->wait_for("event"), "event start");
        for (const std::string& line : s.guest->lines())
            EXPECT_EQ(std::string::npos, line.find("event disconnected")) << line;
        EXPECT_TRUE(s.sim.Matching(Event("close")).empty()) << "the host saw the link close";
    }
}

}  // namespace
