// The runtime context with a running runtime: the service table, the runtime's log, the session
// accessors and the maintenance thread's rounds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "qbase_api.h"
#include "qbase_error.h"
#include "qbase_log.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qbase_thread_mgr.h"
#include "qbase_time.h"
#include "fake_clock.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using QOR::Test::FakeClock;
using QOR::Test::LogCapture;
using QOR::Test::wait_until;

namespace {

// Sessions are deleted by the maintenance thread while a test reads this, hence atomic. It runs on
// across tests, so they compare it with a value saved earlier.
std::atomic<int> g_released{0};

// A session without a connection: the transfer functions do nothing, and only heartbeats and
// destruction are counted. Create it with new, since the runtime deletes it once it is closed,
// unheld and past its delay.
class FakeSession : public Session {
  public:
    FakeSession() {
        Initialize(0);
        server_info_t info{};
        info.id = 10;
        set_server_info(&info);
    }
    ~FakeSession() override { ++g_released; }
    void SendHeartbeat() override { ++heartbeats; }
    void prepare_send(const sc_hdr_t*) override {}
    void end_send() override {}
    void prepare_recv(const sc_hdr_t*&) override {}
    void end_recv() override {}
    void read_some(void*, int, int) override {}
    void write_some(const void*, int, int) override {}

    // Raised in the maintenance thread's rounds and read by the test thread.
    std::atomic<int> heartbeats{0};
};

// The registration test tells the two functions apart by address and does not call them.
bool service_a(const sc_hdr_t*, Session*) {
    return true;
}
bool service_b(const sc_hdr_t*, Session*) {
    return false;
}

std::string g_dir;

// googletest runs SetUp before the first test and TearDown after the last, so all tests share one
// runtime. Registered codes, sessions and log settings carry over from test to test; a new test
// needs service codes that are still free.
class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/qor_api_context_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        version_t version;
        version.u32 = 0x11120101;
        ASSERT_TRUE(api_service_initialize(3, version, g_dir.c_str()));
    }
    void TearDown() override {
        // Stops the runtime before its data directory, which also holds the logs, is removed.
        api_service_destroy();
        std::string cmd = "rm -rf '" + g_dir + "'";
        (void)system(cmd.c_str());
    }
};

// Initializing this variable registers the environment before main runs. googletest takes
// ownership of the object, so it must not be deleted here.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

TEST(ApiContextTest, StartedContextHoldsItsIdentityAndObjects) {
    APIAux* aux = _get_api_aux();
    EXPECT_EQ(&_api_aux_, aux);
    EXPECT_EQ(3, aux->client_id());
    EXPECT_EQ(0x11120101u, aux->version().u32);
    EXPECT_EQ(g_dir, aux->data_path());
    EXPECT_NE(nullptr, aux->log());
    EXPECT_NE(nullptr, aux->thread_mgr());
    EXPECT_NE(nullptr, aux->session_mgr());
    EXPECT_EQ(aux->session_mgr(), api_get_session_mgr());
    // Has to be looked at before a test calls api_log_initialize with levels of its own.
    EXPECT_EQ(LEVEL_INFO, aux->log()->log_level()) << "file threshold of a new log";
}

TEST(ApiContextTest, SecondStartIsRefusedWhileRunning) {
    SessionMgr* before = api_get_session_mgr();
    version_t version;
    version.u32 = 0;
    // Client id 9 and version 0 differ from the running values, so a refused start that still
    // stored its arguments would show in the client id below.
    EXPECT_FALSE(api_service_initialize(9, version, g_dir.c_str()));
    EXPECT_EQ(1, api_get_last_error(false)->code);
    EXPECT_EQ(before, api_get_session_mgr()) << "the running objects stay";
    EXPECT_EQ(3, _api_aux_.client_id());
}

TEST(ApiContextTest, RegistrationKeepsTheFirstFunctionWithinTheTable) {
    std::string log_name = g_dir + "/log/register.log";
    ASSERT_TRUE(api_log_initialize(log_name.c_str(), LEVEL_DEBUG, LEVEL_WARNING));
    LogCapture capture(_api_aux_.log());
    // 9999 is the last code the table takes and 10000 the first beyond it.
    EXPECT_TRUE(api_service_register(9999, service_a));
    EXPECT_EQ(1, capture.count("register service function ok(9999)."));
    EXPECT_FALSE(api_service_register(10000, service_a));
    EXPECT_FALSE(api_service_register(65535, service_a));
    EXPECT_EQ(0, capture.count("(10000)")) << "a code beyond the table fails without a line";

    EXPECT_TRUE(api_service_register(8024, service_a));
    EXPECT_FALSE(api_service_register(8024, service_b));
    EXPECT_EQ(service_a, _api_aux_.service(8024)) << "the first function stays";

    EXPECT_TRUE(api_service_register(51, nullptr));
    EXPECT_EQ(nullptr, _api_aux_.service(51));
    EXPECT_TRUE(api_service_register(51, service_b)) << "a null registration leaves the entry free";
    EXPECT_EQ(service_b, _api_aux_.service(51));
    // A lookup beyond the table yields null instead of reading past its end.
    EXPECT_EQ(nullptr, _api_aux_.service(10000));
}

TEST(ApiContextTest, ARestartEmptiesTheServiceTable) {
    const uint32_t codes[] = {0, 51, 4095, 8024, 9999};
    for (uint32_t code : codes)
        ASSERT_TRUE(api_service_register(code, service_a)) << code;
    api_service_destroy();
    version_t version;
    version.u32 = 0x11120101;
    ASSERT_TRUE(api_service_initialize(3, version, g_dir.c_str()));
    for (uint32_t code : codes) {
        EXPECT_EQ(nullptr, _api_aux_.service(code)) << code;
        EXPECT_TRUE(api_service_register(code, service_b)) << code;
        EXPECT_EQ(service_b, _api_aux_.service(code)) << code;
    }
}

TEST(ApiContextTest, LogWriteFollowsBothThresholds) {
    std::string log_name = g_dir + "/log/threshold.log";
    ASSERT_TRUE(api_log_initialize(log_name.c_str(), LEVEL_INFO, LEVEL_WARNING));
    LogCapture capture(_api_aux_.log());
    api_log_write(LEVEL_DEBUG, __FILE__, __LINE__, 0, "debug line %d", 1);
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "info line %d", 2);
    api_log_write(LEVEL_WARNING, __FILE__, __LINE__, 0, "warning line %d", 3);
    EXPECT_EQ(0, capture.count("debug line 1"));
    EXPECT_EQ(1, capture.count("[INFO][QOR:0]info line 2"));
    // A warning passes both thresholds, yet it reaches the capture once.
    EXPECT_EQ(1, capture.count("[WARNING][QOR:0]warning line 3"));
    api_log_destroy();  // no effect
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "after destroy");
    EXPECT_EQ(1, capture.count("after destroy"));
}

TEST(ApiContextTest, SessionAccessorsHoldOnlyValidSessions) {
    EXPECT_EQ(nullptr, api_acquire_session(make_session_id(0)));
    EXPECT_EQ(nullptr, api_session_valid(make_session_id(0)));
    api_release_session(make_session_id(0));  // nothing

    FakeSession* session = new FakeSession();
    // User 7, client 3 and server 10, the last from the constructor, all differ, so an accessor
    // returning the wrong field is noticed.
    session->set_user_id(7);
    session->set_client_id(3);
    ASSERT_TRUE(api_get_session_mgr()->AddSession(session));
    session_t id = session->session_id();

    EXPECT_EQ(7, api_get_account_id(id));
    EXPECT_EQ(3, api_get_client_id(id));
    EXPECT_EQ(10u, api_get_server_id(id));
    EXPECT_EQ(0, session->lock_count()) << "the accessors give their hold back";
    EXPECT_EQ(7, api_get_account_id(session));
    // The cast selects the overload that takes a pointer; a null session gives 0.
    EXPECT_EQ(0, api_get_account_id(static_cast<Session*>(nullptr)));
    EXPECT_EQ(0, api_get_client_id(static_cast<Session*>(nullptr)));
    EXPECT_EQ(0u, api_get_server_id(static_cast<Session*>(nullptr)));

    // Returns the session but keeps no hold, so the count stays 0. api_acquire_session below
    // leaves a hold that the caller has to give back.
    EXPECT_EQ(session, api_session_valid(id));
    EXPECT_EQ(0, session->lock_count());
    ASSERT_EQ(session, api_acquire_session(id));
    EXPECT_EQ(1, session->lock_count());
    api_release_session(id);
    EXPECT_EQ(0, session->lock_count());
    // This hold is kept across Close until the release by pointer below. It keeps the maintenance
    // thread from deleting the object while the test still reads it.
    ASSERT_EQ(session, api_acquire_session(id));

    // Only `seq` differs from the live id, which is enough for the lookup to fail.
    session_t stale = id;
    stale.seq = id.seq + 1;
    EXPECT_EQ(nullptr, api_acquire_session(stale));
    EXPECT_EQ(0, api_get_account_id(stale));

    session->Close();  // closed but still in the table until the next round
    EXPECT_EQ(nullptr, api_acquire_session(id));
    EXPECT_EQ(nullptr, api_session_valid(id));
    EXPECT_EQ(0, api_get_account_id(id));
    // By id a closed session is no longer found, so this releases nothing. A holder has to give
    // its hold back through the pointer, as done two lines further down.
    api_release_session(id);
    EXPECT_EQ(1, session->lock_count()) << "a closed session keeps its count";
    api_release_session(session);
    EXPECT_EQ(0, session->lock_count());
}

// The rounds run on a fake clock that the test moves one round (1000 ms) at a time.
TEST(ApiContextTest, MaintenanceRoundsSendHeartbeatsAndCollect) {
    FakeClock& clock = FakeClock::install();
    ASSERT_TRUE(clock.advance_rounds(1)) << "the maintenance thread does not wait on the fake clock";
    FakeSession* session = new FakeSession();
    ASSERT_TRUE(api_get_session_mgr()->AddSession(session));
    // The session was added between two rounds, so both of these count in full.
    ASSERT_TRUE(clock.advance_rounds(2));
    EXPECT_EQ(2, session->heartbeats.load()) << "one heartbeat a round";

    // Held while the test looks at it: the hold, given back last, orders every look before the delete.
    int released = g_released.load();
    session->Acquire();
    session->Close();
    SessionMgr* sessions = api_get_session_mgr();
    session_t id = session->session_id();
    ASSERT_TRUE(clock.advance_rounds(1));
    EXPECT_EQ(nullptr, sessions->GetSession(id));
    EXPECT_EQ(clock.now_msec(), session->gc_time()) << "moved to the collection list in the round";
    EXPECT_EQ(2, session->heartbeats.load()) << "no heartbeat on a closed session";
    // 61 rounds are 61 s, past the 60 s delay, so the hold alone keeps the session alive.
    ASSERT_TRUE(clock.advance_rounds(61));
    EXPECT_EQ(released, g_released.load()) << "a held session is not collected";
    // Do not use `session` after this. The delay has already run out and does not start again, so
    // the next round deletes it.
    session->Release();
    ASSERT_TRUE(clock.advance_rounds(1));
    EXPECT_EQ(released + 1, g_released.load());
    FakeClock::uninstall();
}

// Collected by the first round at least 60 s of the clock after leaving the table, and not before.
TEST(ApiContextTest, ClosedSessionWaitsForItsDelay) {
    FakeClock& clock = FakeClock::install();
    ASSERT_TRUE(clock.advance_rounds(1)) << "the maintenance thread does not wait on the fake clock";
    FakeSession* session = new FakeSession();
    ASSERT_TRUE(api_get_session_mgr()->AddSession(session));
    int released = g_released.load();
    session->Close();
    session_t id = session->session_id();
    // This round takes the session out of the table. Call its time t; the delay counts from here
    // and not from Close.
    ASSERT_TRUE(clock.advance_rounds(1));
    ASSERT_EQ(nullptr, api_get_session_mgr()->GetSession(id));
    // Ends at t + 59000 ms. The single round after it reaches t + 60000 ms exactly, which is
    // already enough.
    ASSERT_TRUE(clock.advance_rounds(59));
    EXPECT_EQ(released, g_released.load()) << "collected 59 s after leaving the table";
    ASSERT_TRUE(clock.advance_rounds(1));
    EXPECT_EQ(released + 1, g_released.load()) << "not collected 60 s after leaving the table";
    FakeClock::uninstall();
}

// Raised by whichever thread deletes the object, while the test polls it.
std::atomic<int> g_threads_deleted{0};

class EndingThread : public Thread {
  public:
    ~EndingThread() override { ++g_threads_deleted; }
};

TEST(ApiContextTest, MaintenanceRoundsReapEndedDispatchThreads) {
    ThreadMgr* threads = _api_aux_.thread_mgr();
    EndingThread* thread = new EndingThread();
    // Hands the deletion to the runtime, so `thread` must not be touched once AddThread has been
    // called.
    thread->set_auto_delete(true);
    ASSERT_TRUE(thread->Create(0));
    // The thread may already have ended by now, and a round still has to find and delete it.
    threads->AddThread(thread);
    // The fake clock is not installed here, so the rounds come in real time and the test has to
    // wait for one.
    EXPECT_TRUE(wait_until([&] { return g_threads_deleted.load() == 1; }, 5000));
    // Read right after the destructor has run, so the manager has to take a thread off its list
    // before deleting it.
    EXPECT_EQ(0, threads->thread_count());
}

}  // namespace
