// The dispatch thread over a connected pair of sessions: the guest side is registered in the runtime and
// served by its APIThread; the test writes the host server's messages through the peer side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qbase_api.h"
#include "qbase_exception.h"
#include "qbase_log.h"
#include "qbase_session_mgr.h"
#include "qbase_thread_mgr.h"
#include "qbase_time.h"
#include "fake_clock.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using QOR::Test::FakeClock;
using QOR::Test::LogCapture;
using QOR::Test::ProbeSessionTCP;
using QOR::Test::SessionPair;
using QOR::Test::wait_until;

namespace {

const uint16_t CODE_ECHO = 8024;     // records its thread, answers with code 8023
const uint16_t CODE_REFUSE = 8030;   // returns false
const uint16_t CODE_THROW = 8040;    // raises an Exception of its own while the message is open
const uint16_t CODE_SLOW = 8050;     // sleeps g_slow_ms as a guest callback would (busy), then returns true
const uint16_t CODE_UNKNOWN = 7777;  // no function

std::mutex g_mutex;
std::map<Session*, int> g_disconnects;          // disconnect hook calls per session
std::map<Session*, uint64_t> g_disconnect_ids;  // session_id_ seen by the hook
std::map<Session*, std::thread::id> g_echo_thread;
std::atomic<int> g_slow_ms{0};
std::atomic<int> g_resume_phase_in_handler{-1};

bool on_echo(const sc_hdr_t* hdr, Session* session) {
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_echo_thread[session] = std::this_thread::get_id();
    }
    sc_hdr_t answer = make_sc_hdr(static_cast<uint16_t>(hdr->code - 1));
    session->PrepareSend(&answer);
    session->EndSend();
    return true;
}

bool on_refuse(const sc_hdr_t*, Session*) {
    return false;
}

bool on_throw(const sc_hdr_t*, Session*) {
    throw Exception(99, "handler broke", __FILE__, __LINE__);
}

// A callback that takes g_slow_ms of the time-out clock, which a test with a fake clock moves on by hand.
bool on_slow(const sc_hdr_t*, Session* session) {
    SessionBusyMark busy(session);
    const uint64_t end = clock_msec() + static_cast<uint64_t>(g_slow_ms.load());
    while (clock_msec() < end) {
        msleep(1);
    }
    return true;
}

bool on_resume_end(const sc_hdr_t*, Session* session) {
    g_resume_phase_in_handler = session->resume_phase();
    return true;
}

bool on_disconnect(const sc_hdr_t* hdr, Session* session) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (hdr == nullptr) {
        g_disconnects[session]++;
        g_disconnect_ids[session] = session->session_id().u64;
    }
    return true;
}

int disconnects(Session* session) {
    std::lock_guard<std::mutex> hold(g_mutex);
    auto it = g_disconnects.find(session);
    return it == g_disconnects.end() ? 0 : it->second;
}

std::string g_dir;

// One runtime for the whole program: started with a temporary data folder and a DEBUG log.
class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/qor_dispatch_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        version_t version;
        version.u32 = 0x11120101;
        ASSERT_TRUE(api_service_initialize(1, version, g_dir.c_str()));
        std::string log_name = g_dir + "/log/monitor.guest.log";
        ASSERT_TRUE(api_log_initialize(log_name.c_str(), LEVEL_TRACE, LEVEL_WARNING));
        ASSERT_TRUE(api_service_register(CODE_ECHO, on_echo));
        ASSERT_TRUE(api_service_register(CODE_REFUSE, on_refuse));
        ASSERT_TRUE(api_service_register(CODE_THROW, on_throw));
        ASSERT_TRUE(api_service_register(CODE_SLOW, on_slow));
        ASSERT_TRUE(api_service_register(SC_RESUME_END, on_resume_end));
        ASSERT_TRUE(api_service_register(SERVICE_HOOK_DISCONNECT, on_disconnect));
    }
    void TearDown() override {
        api_service_destroy();
        std::string cmd = "rm -rf '" + g_dir + "'";
        (void)system(cmd.c_str());
    }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// A registered guest session with its dispatch thread, and the peer the test speaks through.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_log_.reset(new LogCapture(_api_aux_.log()));
        base_log_.reset(new LogCapture(get_base_log()));
        ASSERT_TRUE(QOR::Test::make_session_pair(&pair_));
        guest_ = pair_.guest;
        peer_ = pair_.peer;
        server_info_t info{};
        info.id = 10;
        guest_->set_server_info(&info);
        guest_->set_user_id(7);
        ASSERT_TRUE(_api_aux_.session_mgr()->AddSession(guest_));
        id_ = guest_->session_id();
        // Hold the session for the test's lifetime: the table may not free it while the test looks at it.
        ASSERT_EQ(guest_, api_acquire_session(id_));
        ASSERT_TRUE(api_start_session_thread(guest_));
        ASSERT_TRUE(wait_until([&] { return guest_->thread() != nullptr; }, 5000));
        handle_ = guest_->thread()->os_thread();
        ASSERT_TRUE(wait_until([&] { return guest_->lock_count() == 2; }, 5000));
        // Started and waiting for the first message: it holds the read lock.
        ASSERT_TRUE(wait_until([&] { return !guest_->read_lock_free(); }, 5000));
    }
    void TearDown() override {
        guest_->Close();
        wait_until([&] { return guest_->lock_count() == 1; }, 5000);
        api_release_session(guest_);  // the table releases the closed session later
        delete peer_;
        base_log_.reset();
        runtime_log_.reset();
    }

    // The dispatch thread has run its last step (the session is no longer held by it).
    bool wait_thread_exit(int timeout_ms = 5000) {
        return runtime_log_->wait_for("thread(api work) exit.", timeout_ms) &&
               wait_until([&] { return guest_->lock_count() == 1; }, timeout_ms);
    }
    std::string exit_line(int code) {
        char line[128];
        snprintf(line, sizeof(line), "Exit thread: %llu. Exit code: %d.",
                 static_cast<unsigned long long>(handle_), code);
        return line;
    }
    // Reads the next message other than a heartbeat on the peer side; its code.
    int peer_receive() {
        const sc_hdr_t* hdr = nullptr;
        peer_->PrepareRecv(hdr);
        int code = hdr->code;
        peer_->EndRecv();
        return code;
    }

    SessionPair pair_;
    ProbeSessionTCP* guest_ = nullptr;
    ProbeSessionTCP* peer_ = nullptr;
    session_t id_{};
    os_thread_t handle_ = 0;
    std::unique_ptr<LogCapture> runtime_log_;
    std::unique_ptr<LogCapture> base_log_;
};

TEST_F(DispatchTest, HandlerRunsOnTheDispatchThreadAndItsCallTimeIsLogged) {
    EXPECT_EQ(1, guest_->resume_phase()) << "resume phase from the thread's start";
    EXPECT_TRUE(runtime_log_->wait_for("thread(api work) start...", 5000));
    QOR::Test::send_message(peer_, CODE_ECHO, "abcd");
    EXPECT_EQ(CODE_ECHO - 1, peer_receive());
    ASSERT_TRUE(runtime_log_->wait_for("service(8024) call time ", 5000));
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        ASSERT_EQ(1u, g_echo_thread.count(guest_));
        EXPECT_NE(std::this_thread::get_id(), g_echo_thread[guest_]);
    }
    for (const std::string& line : runtime_log_->lines()) {
        size_t at = line.find("service(8024) call time ");
        if (at != std::string::npos) {
            long long us = -1;
            EXPECT_EQ(1, sscanf(line.c_str() + at, "service(8024) call time %lld", &us)) << line;
            EXPECT_GE(us, 0);
            EXPECT_NE(std::string::npos, line.find("[DEBUG][QOR:0]")) << line;
        }
    }
    EXPECT_TRUE(guest_->is_valid());
    EXPECT_EQ(0, disconnects(guest_));
}

TEST_F(DispatchTest, CodeWithoutHandlerIsSkippedWithAWarning) {
    QOR::Test::send_message(peer_, CODE_UNKNOWN, std::string(3000, 'x'));
    QOR::Test::send_message(peer_, CODE_ECHO);
    EXPECT_EQ(CODE_ECHO - 1, peer_receive()) << "the next message is dispatched normally";
    EXPECT_EQ(1, runtime_log_->count("service function is not exists(7777)."));
    for (const std::string& line : runtime_log_->lines()) {
        if (line.find("service function is not exists(7777).") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("[WARNING][QOR:1]")) << line;
        }
    }
    EXPECT_TRUE(guest_->is_valid());
}

TEST_F(DispatchTest, ResumeEndEndsTheResumePhaseAfterItsHandler) {
    QOR::Test::send_message(peer_, SC_RESUME_END);
    QOR::Test::send_message(peer_, CODE_ECHO);
    EXPECT_EQ(CODE_ECHO - 1, peer_receive());
    EXPECT_EQ(1, g_resume_phase_in_handler.load()) << "the handler still runs in the resume phase";
    EXPECT_EQ(0, guest_->resume_phase());
}

// Each way of failing closes the session, runs the disconnect hook once and ends the thread with -1.
TEST_F(DispatchTest, CodeBeyondTheTableClosesTheSession) {
    QOR::Test::send_message(peer_, 10000);
    ASSERT_TRUE(wait_thread_exit());
    EXPECT_FALSE(guest_->is_valid());
    EXPECT_EQ(1, disconnects(guest_));
    EXPECT_EQ(1, runtime_log_->count("call_service failed(10000)."));
    EXPECT_TRUE(base_log_->wait_for(exit_line(-1), 5000));
}

TEST_F(DispatchTest, HandlerReturningFalseClosesTheSession) {
    QOR::Test::send_message(peer_, CODE_REFUSE);
    ASSERT_TRUE(wait_thread_exit());
    EXPECT_FALSE(guest_->is_valid());
    EXPECT_EQ(1, disconnects(guest_));
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        EXPECT_EQ(id_.u64, g_disconnect_ids[guest_]) << "the hook still reads the session's identifier";
    }
    EXPECT_EQ(1, runtime_log_->count("call_service failed(8030)."));
    EXPECT_EQ(nullptr, guest_->thread()) << "an ended thread is no longer reachable through its session";
    EXPECT_TRUE(base_log_->wait_for(exit_line(-1), 5000));
    EXPECT_TRUE(guest_->read_lock_free());
}

TEST_F(DispatchTest, ExceptionOfAHandlerReleasesTheReadLock) {
    QOR::Test::send_message(peer_, CODE_THROW, "body left unread");
    ASSERT_TRUE(wait_thread_exit());
    EXPECT_FALSE(guest_->is_valid());
    EXPECT_TRUE(guest_->read_lock_free());
    EXPECT_EQ(1, disconnects(guest_));
    EXPECT_EQ(1, runtime_log_->count("session exception: [99] handler broke [test_dispatch.cpp:"));
    EXPECT_EQ(1, runtime_log_->count("handler broke[99]"));
    EXPECT_EQ(1, runtime_log_->count("call_service failed(8040)."));
    EXPECT_TRUE(base_log_->wait_for(exit_line(-1), 5000));
}

TEST_F(DispatchTest, PeerClosingBeforeTheFirstMessage) {
    peer_->Close();
    ASSERT_TRUE(wait_thread_exit());
    EXPECT_EQ(1,
              runtime_log_->count("session exception: [13] get_recv_frame function failed(SOCKET ERROR)."));
    EXPECT_EQ(1, runtime_log_->count("[INFO][QOR:0]call_service failed."));
    EXPECT_EQ(0, runtime_log_->count("call_service failed("));
    EXPECT_EQ(1, disconnects(guest_));
    EXPECT_EQ(1, runtime_log_->count("thread(api work) exit."));
    EXPECT_TRUE(base_log_->wait_for(exit_line(-1), 5000));
}

TEST_F(DispatchTest, LogoutWhileWaitingEndsTheThreadSoon) {
    QOR::Test::send_message(peer_, CODE_ECHO);
    EXPECT_EQ(CODE_ECHO - 1, peer_receive());
    ASSERT_TRUE(runtime_log_->wait_for("service(8024) call time ", 5000));
    // The answer leaves the thread between two messages, where it would see a stop flag before waiting.
    // A heartbeat is read only inside the next receive, which skips it and waits on: once its arrival is
    // recorded, the thread is past the flag check and waiting.
    guest_->set_last_recv_time(0);
    peer_->SendHeartbeat();
    ASSERT_TRUE(wait_until([&] { return guest_->last_recv_time() != 0; }, 5000));
    // What a logout does to a session: raise its thread's stop flag, then close it.
    auto begin = std::chrono::steady_clock::now();
    api_cancel_session_thread(guest_);
    guest_->Close();
    ASSERT_TRUE(wait_thread_exit(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_EQ(1, disconnects(guest_));
    // The closed receive ends the waiting thread, with -1; the last code it read was the heartbeat.
    EXPECT_EQ(1, runtime_log_->count("call_service failed(5)."));
    EXPECT_TRUE(base_log_->wait_for(exit_line(-1), 5000));
}

TEST_F(DispatchTest, StopFlagBetweenMessagesEndsWithExitCodeZero) {
    api_cancel_session_thread(guest_);
    QOR::Test::send_message(peer_, CODE_ECHO);  // handled, then the flag is seen before the next wait
    EXPECT_EQ(CODE_ECHO - 1, peer_receive());
    ASSERT_TRUE(wait_thread_exit());
    EXPECT_EQ(1, disconnects(guest_));
    EXPECT_EQ(0, runtime_log_->count("call_service failed"));
    EXPECT_TRUE(base_log_->wait_for(exit_line(0), 5000));
}

// A service function whose callback takes three heartbeat windows while the peer keeps sending heartbeats:
// the session stays open through the call and one full window after it, and the next message is handled.
// The maintenance rounds run on a fake clock that the test moves one round at a time.
TEST_F(DispatchTest, LongServiceCallDoesNotLookLikeADeadPeer) {
    FakeClock& clock = FakeClock::install();
    ASSERT_TRUE(clock.advance_rounds(1)) << "the maintenance thread does not wait on the fake clock";
    guest_->set_heartbeat_timeout(1);  // an evaluation every third maintenance round
    QOR::Test::send_message(peer_, SC_RESUME_END);
    ASSERT_TRUE(wait_until([&] { return guest_->resume_phase() == 0; }, 5000));

    g_slow_ms = 9500;  // about three windows of three rounds
    QOR::Test::send_message(peer_, CODE_SLOW);
    ASSERT_TRUE(wait_until([&] { return guest_->in_service(); }, 5000));
    // One peer heartbeat per round, through the call and one full window after it (unread during the
    // call, read at once after it).
    int rounds = 0;
    for (; rounds < 30 && runtime_log_->count("service(8050) call time ") == 0; ++rounds) {
        ASSERT_TRUE(clock.advance_rounds(1)) << "round " << rounds;
        peer_->SendHeartbeat();
    }
    ASSERT_TRUE(runtime_log_->wait_for("service(8050) call time ", 5000));
    EXPECT_GE(rounds, 9);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(clock.advance_rounds(1));
        peer_->SendHeartbeat();
        ASSERT_TRUE(wait_until([&] { return guest_->last_recv_time() == clock.now_msec(); }, 5000));
    }
    int answer = -1;
    try {
        QOR::Test::send_message(peer_, CODE_ECHO);
        answer = peer_receive();
    } catch (Exception& e) {
        ADD_FAILURE() << "the session was closed: " << e.error_message();
    }
    EXPECT_EQ(CODE_ECHO - 1, answer);
    EXPECT_TRUE(guest_->is_valid());
    EXPECT_EQ(0, disconnects(guest_));
    FakeClock::uninstall();
}

// A peer that falls silent after the resume phase is judged dead by the maintenance thread: with a
// time-out of 1 the check evaluates every third round, so the silent session outlives one window and is
// closed at the second evaluation.
TEST_F(DispatchTest, SilentPeerIsClosedByTheHeartbeatCheck) {
    FakeClock& clock = FakeClock::install();
    ASSERT_TRUE(clock.advance_rounds(1)) << "the maintenance thread does not wait on the fake clock";
    guest_->set_heartbeat_timeout(1);
    QOR::Test::send_message(peer_, SC_RESUME_END);
    ASSERT_TRUE(wait_until([&] { return guest_->resume_phase() == 0; }, 5000));
    ASSERT_TRUE(clock.advance_rounds(3));
    EXPECT_TRUE(guest_->is_valid()) << "closed before a full window had passed";
    int rounds = 3;
    for (; rounds < 12 && guest_->is_valid(); ++rounds) {
        ASSERT_TRUE(clock.advance_rounds(1));
    }
    EXPECT_LE(rounds, 8);
    ASSERT_TRUE(wait_thread_exit(5000));
    EXPECT_FALSE(guest_->is_valid());
    EXPECT_EQ(1, disconnects(guest_));
    FakeClock::uninstall();
}

}  // namespace

namespace {

// 500 sessions opened and closed one after the other: ended dispatch threads are reaped as new ones start
// and by the maintenance rounds, so thread objects, thread stacks and memory stay flat while the closed
// sessions wait out their collection delay.
TEST(DispatchReapTest, FiveHundredReconnectsKeepThreadsAndMemoryFlat) {
    ThreadMgr* threads = _api_aux_.thread_mgr();
    ASSERT_NE(nullptr, threads);
    const int cycles = 500;
    uint64_t virt_before = 0, rss_before = 0;
    int most_listed = 0;
    for (int i = 0; i < cycles; ++i) {
        SessionPair pair;
        ASSERT_TRUE(QOR::Test::make_session_pair(&pair)) << "cycle " << i;
        ASSERT_TRUE(_api_aux_.session_mgr()->AddSession(pair.guest)) << "cycle " << i;
        pair.guest->Acquire();
        ASSERT_TRUE(api_start_session_thread(pair.guest)) << "cycle " << i;
        QOR::Test::send_message(pair.peer, CODE_ECHO);
        const sc_hdr_t* hdr = nullptr;
        pair.peer->PrepareRecv(hdr);  // the answer: the thread is up and dispatching
        pair.peer->EndRecv();
        pair.peer->Close();
        ASSERT_TRUE(wait_until([&] { return pair.guest->lock_count() == 1; }, 5000)) << "cycle " << i;
        pair.guest->Release();
        delete pair.peer;
        int listed = threads->thread_count();
        most_listed = listed > most_listed ? listed : most_listed;
        if (i == 49) {  // after warm-up: stack caches, allocator arenas and the first sessions are in place
            virt_before = QOR::Test::process_virtual_bytes();
            rss_before = QOR::Test::process_resident_bytes();
        }
    }
    EXPECT_LE(most_listed, 3) << "ended dispatch threads pile up";
    EXPECT_TRUE(wait_until([&] { return threads->thread_count() == 0; }, 5000));
    uint64_t virt_after = QOR::Test::process_virtual_bytes();
    uint64_t rss_after = QOR::Test::process_resident_bytes();
    const int64_t mib = 1024 * 1024;
    // Unreaped threads would keep 4 MiB of stack each (about 1.8 GiB here); fully zeroed buffers would
    // keep 1 MiB of resident memory per closed session (about 450 MiB).
    int64_t virt_growth = static_cast<int64_t>(virt_after) - static_cast<int64_t>(virt_before);
    int64_t rss_growth = static_cast<int64_t>(rss_after) - static_cast<int64_t>(rss_before);
    printf("450 reconnects: virtual %+lld MiB, resident %+lld MiB\n",
           static_cast<long long>(virt_growth / mib), static_cast<long long>(rss_growth / mib));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers keep freed memory and shadow pages of their own, so only the plain build measures.
    EXPECT_LT(virt_growth, 256 * mib);
    EXPECT_LT(rss_growth, 64 * mib);
#endif
}

}  // namespace

namespace {

// A logout raises the stop flag of the session's thread while that thread may be ending on its own: the
// raise must be over before the ended thread object is deleted. Here a canceller raises the flag without
// pause while the peer ends the link, and another thread reaps the ended thread; AddressSanitizer and
// ThreadSanitizer report a raise that reaches the object after (or unordered with) its delete.
TEST(DispatchCancelTest, StopRequestsWhileTheThreadEndsComeBeforeItsDelete) {
    ThreadMgr* threads = _api_aux_.thread_mgr();
    ASSERT_NE(nullptr, threads);
    for (int i = 0; i < 50; ++i) {
        SessionPair pair;
        ASSERT_TRUE(QOR::Test::make_session_pair(&pair)) << "cycle " << i;
        ASSERT_TRUE(_api_aux_.session_mgr()->AddSession(pair.guest)) << "cycle " << i;
        pair.guest->Acquire();
        ASSERT_TRUE(api_start_session_thread(pair.guest)) << "cycle " << i;
        ASSERT_TRUE(wait_until([&] { return pair.guest->thread() != nullptr; }, 5000)) << "cycle " << i;
        std::atomic<bool> reap{false};
        std::atomic<bool> stop{false};
        // Started before the canceller, so that nothing but the runtime's own locks orders the two.
        std::thread reaper([&] {
            while (!reap.load()) {
                std::this_thread::yield();
            }
            threads->ReapEndedThreads();
        });
        std::thread canceller([&] {
            while (!stop.load()) {
                api_cancel_session_thread(pair.guest);
            }
        });
        pair.peer->Close();
        bool ended = wait_until([&] { return pair.guest->lock_count() == 1; }, 5000);
        reap = true;
        reaper.join();
        stop = true;
        canceller.join();
        ASSERT_TRUE(ended) << "cycle " << i;
        EXPECT_EQ(nullptr, pair.guest->thread()) << "cycle " << i;
        pair.guest->Release();
        delete pair.peer;
    }
    EXPECT_TRUE(wait_until([&] { return threads->thread_count() == 0; }, 5000));
}

}  // namespace

namespace {

// A closed session gives its connection and buffers back early; a late holder's send then fails cleanly.
TEST(SessionBuffersTest, ReleasedOnlyWhenClosedAndIdleAndLaterSendsFail) {
    SessionPair pair;
    ASSERT_TRUE(QOR::Test::make_session_pair(&pair));
    EXPECT_FALSE(pair.guest->ReleaseResources()) << "a valid session keeps its buffers";
    pair.guest->Close();
    pair.guest->lock_write();
    EXPECT_FALSE(pair.guest->ReleaseResources()) << "a message is being written";
    pair.guest->unlock_write();
    pair.guest->lock_read();
    EXPECT_FALSE(pair.guest->ReleaseResources()) << "a message is being read";
    pair.guest->unlock_read();
    EXPECT_TRUE(pair.guest->ReleaseResources());
    EXPECT_EQ(nullptr, pair.guest->send_buf().mem);
    EXPECT_EQ(nullptr, pair.guest->recv_buf().mem);
    EXPECT_EQ(nullptr, pair.guest->socket()) << "the descriptor goes with the buffers";
    EXPECT_TRUE(pair.guest->ReleaseResources()) << "repeatable";

    sc_hdr_t hdr = make_sc_hdr(CODE_ECHO);
    try {
        pair.guest->PrepareSend(&hdr);
        ADD_FAILURE() << "PrepareSend on a released session succeeded";
    } catch (SessionException& e) {
        EXPECT_STREQ("PrepareSend function failed.", e.error_message());
    }
    EXPECT_TRUE(pair.guest->trylock_write()) << "the failed send left the write lock free";
    pair.guest->unlock_write();
    pair.guest->SendHeartbeat();  // nothing to send, nothing thrown
    const sc_hdr_t* in = nullptr;
    EXPECT_THROW(pair.guest->PrepareRecv(in), SessionException);
    EXPECT_TRUE(pair.guest->read_lock_free());
    delete pair.guest;
    delete pair.peer;
}

}  // namespace

namespace {

// Whether descriptor fd still refers to the socket with inode ino (a released number may have been reused).
// Read through /proc rather than with a call on the descriptor itself, which would be a use of the number
// while the session may be closing it.
bool still_open(int fd, ino_t ino) {
    char path[64], target[128];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return std::string(target) == "socket:[" + std::to_string(ino) + "]";
}

ino_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A closed session gives back its descriptor and buffers when its last user lets go of it, long before the
// table collects its record: the dispatch thread when it ends last, or a sender that still held it.
TEST(SessionReleaseTest, LastUserOfAClosedSessionGivesBackDescriptorAndBuffersAtOnce) {
    struct Case {
        const char* name;
        bool late_holder;  // a sender holds the session while its dispatch thread ends
    } cases[] = {{"dispatch thread is the last user", false}, {"a sender is the last user", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair pair;
        ASSERT_TRUE(QOR::Test::make_session_pair(&pair));
        ASSERT_TRUE(_api_aux_.session_mgr()->AddSession(pair.guest));
        int fd = pair.guest->socket()->os_socket();
        ino_t ino = inode_of(fd);
        ASSERT_NE(0u, ino);
        session_t id = pair.guest->session_id();
        if (c.late_holder)
            pair.guest->Acquire();
        ASSERT_TRUE(api_start_session_thread(pair.guest));
        ASSERT_TRUE(wait_until([&] { return pair.guest->thread() != nullptr; }, 5000));
        delete pair.peer;  // the host ends the link
        if (c.late_holder) {
            ASSERT_TRUE(wait_until([&] { return pair.guest->thread() == nullptr; }, 5000));
            ASSERT_TRUE(wait_until([&] { return pair.guest->lock_count() == 1; }, 5000));
            EXPECT_TRUE(still_open(fd, ino)) << "released under a holder";
            pair.guest->Release();
            EXPECT_FALSE(still_open(fd, ino)) << "the holder's release gives the descriptor back";
        } else {
            EXPECT_TRUE(wait_until([&] { return !still_open(fd, ino); }, 5000))
                << "the descriptor waits for the collection";
        }
        // The record stays for the identifier rules; a lookup finds nothing, and the buffers are gone.
        EXPECT_EQ(nullptr, api_acquire_session(id));
        EXPECT_EQ(id, pair.guest->session_id());
        EXPECT_TRUE(pair.guest->ReleaseResources()) << "nothing left to release, locks free";
        EXPECT_EQ(nullptr, pair.guest->socket());
        EXPECT_EQ(nullptr, pair.guest->send_buf().mem);
        EXPECT_EQ(nullptr, pair.guest->recv_buf().frame);
        pair.guest->Close();  // closing a released session again is harmless
    }
}

// A holder that lets go of a session that is still valid keeps it whole.
TEST(SessionReleaseTest, ReleaseOfAValidSessionKeepsItsResources) {
    SessionPair pair;
    ASSERT_TRUE(QOR::Test::make_session_pair(&pair));
    pair.guest->Acquire();
    pair.guest->Release();
    ASSERT_NE(nullptr, pair.guest->socket());
    EXPECT_NE(nullptr, pair.guest->send_buf().mem);
    QOR::Test::send_message(pair.guest, CODE_UNKNOWN);
    const sc_hdr_t* hdr = nullptr;
    pair.peer->PrepareRecv(hdr);
    EXPECT_EQ(CODE_UNKNOWN, hdr->code);
    pair.peer->EndRecv();
    delete pair.guest;
    delete pair.peer;
}

// Whatever the others do while the link ends (closing from other threads, senders looking the session up
// and writing, heartbeats), the release happens once, under the locks, and nobody uses the descriptor or
// a buffer after it: AddressSanitizer and ThreadSanitizer report any such use.
TEST(SessionReleaseTest, CloseLookupsSendsAndHeartbeatsRacingTheEndAreSafe) {
    for (int i = 0; i < 40; ++i) {
        SessionPair pair;
        ASSERT_TRUE(QOR::Test::make_session_pair(&pair)) << "cycle " << i;
        ASSERT_TRUE(_api_aux_.session_mgr()->AddSession(pair.guest)) << "cycle " << i;
        int fd = pair.guest->socket()->os_socket();
        ino_t ino = inode_of(fd);
        session_t id = pair.guest->session_id();
        ASSERT_TRUE(api_start_session_thread(pair.guest)) << "cycle " << i;
        ASSERT_TRUE(wait_until([&] { return pair.guest->thread() != nullptr; }, 5000)) << "cycle " << i;
        std::atomic<bool> stop{false};
        std::atomic<bool> closed{false};
        Session* guest = pair.guest;
        std::thread closer([&, i] {
            // A different moment in each round, without a system call that a loaded machine could
            // stretch: the others are already running.
            for (volatile int n = 0; n < i * 2000; ++n) {
            }
            guest->Close();
            closed = true;
            while (!stop.load())
                guest->Close();
        });
        std::thread sender([&] {
            while (!stop.load()) {
                Session* s = api_acquire_session(id);
                if (s == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                try {
                    QOR::Test::send_message(s, CODE_UNKNOWN);
                } catch (const SessionException&) {
                }
                api_release_session(s);
            }
        });
        std::thread beater([&] {
            while (!stop.load())
                guest->SendHeartbeat();
        });
        // Three threads spin against the ending one: under a loaded machine it may take a while to get its
        // turn.
        bool ended =
            wait_until([&] { return closed.load(); }, 30000) &&
            wait_until([&] { return guest->lock_count() == 0 && guest->thread() == nullptr; }, 30000);
        stop = true;
        closer.join();
        sender.join();
        beater.join();
        ASSERT_TRUE(ended) << "cycle " << i;
        // Busy locks may have put the release off to the maintenance round; now nobody holds any.
        EXPECT_TRUE(guest->ReleaseResources()) << "cycle " << i;
        EXPECT_FALSE(still_open(fd, ino)) << "cycle " << i;
        delete pair.peer;
    }
}

}  // namespace
