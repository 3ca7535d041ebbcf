// The runtime's whole life in one process: dropped lines before start-up, a start-up whose log folder
// cannot be made, a normal start-up, and the tear-down that stops the maintenance thread before the
// session table goes and cancels dispatch threads that never end by themselves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qbase_api.h"
#include "qbase_log.h"
#include "qbase_session_mgr.h"
#include "qbase_thread_mgr.h"
#include "qbase_time.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using QOR::Test::SessionPair;
using QOR::Test::wait_until;

namespace {

std::atomic<int> g_hooks{0};

bool on_disconnect(const sc_hdr_t*, Session*) {
    ++g_hooks;
    return true;
}

std::string read_logs(const std::string& dir) {
    std::string all;
    std::string cmd = "cat '" + dir + "'/log/monitor.guest.log.* 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return all;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        all.append(buf, n);
    }
    pclose(pipe);
    return all;
}

TEST(ApiLifecycleTest, StartFailTearDownStartTearDown) {
    version_t version;
    version.u32 = 0x11120101;

    // Before start-up nothing is there and lines are dropped.
    EXPECT_EQ(nullptr, api_get_session_mgr());
    EXPECT_EQ(nullptr, api_acquire_session(make_session_id(278921216)));
    EXPECT_FALSE(api_log_initialize("/tmp/never", LEVEL_INFO, LEVEL_WARNING));
    api_log_write(LEVEL_FATAL, __FILE__, __LINE__, 0, "dropped");

    // A data path below which no folder can be made: the runtime starts all the same.
    EXPECT_TRUE(api_service_initialize(1, version, "/proc/qor_no_such_dir"));
    EXPECT_NE(nullptr, api_get_session_mgr());
    api_service_destroy();
    EXPECT_EQ(nullptr, api_get_session_mgr());

    // A normal start-up.
    char tmpl[] = "/tmp/qor_api_life_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    ASSERT_TRUE(api_service_initialize(1, version, dir.c_str()));
    std::string log_name = dir + "/log/monitor.guest.log";
    ASSERT_TRUE(api_log_initialize(log_name.c_str(), LEVEL_TRACE, LEVEL_WARNING));
    ASSERT_TRUE(api_service_register(SERVICE_HOOK_DISCONNECT, on_disconnect));
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "runtime up");

    // A session whose dispatch thread waits for a message that never comes.
    SessionPair pair;
    ASSERT_TRUE(QOR::Test::make_session_pair(&pair));
    ASSERT_TRUE(api_get_session_mgr()->AddSession(pair.guest));
    ASSERT_TRUE(api_start_session_thread(pair.guest));
    ASSERT_TRUE(wait_until([&] { return _api_aux_.thread_mgr()->thread_count() == 1; }, 5000));
    session_t id = pair.guest->session_id();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer loses track of a lock that a cancelled thread releases while it unwinds, and would
    // report the session's read lock as destroyed while locked: let the thread end by itself instead.
    pair.peer->Close();
    ASSERT_TRUE(wait_until([&] { return g_hooks.load() == 1; }, 5000));
    const int hooks_after_tear_down = 1;
#else
    const int hooks_after_tear_down = 0;  // a cancelled dispatch thread does not run its last step
#endif

    auto begin = std::chrono::steady_clock::now();
    api_service_destroy();
    auto took = std::chrono::steady_clock::now() - begin;
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "waited although every dispatch thread had ended";
#else
    // The dispatch thread waits for bytes and does not see its stop flag: it gets the flag's whole grace
    // before it is cancelled, and the tear-down goes on as soon as it has gone.
    EXPECT_GE(took, std::chrono::milliseconds(1950)) << "cancelled before the flag's grace was over";
#endif
    EXPECT_LT(took, std::chrono::milliseconds(12000));
    EXPECT_EQ(hooks_after_tear_down, g_hooks.load());
    EXPECT_EQ(nullptr, api_get_session_mgr());
    EXPECT_EQ(nullptr, _api_aux_.log());
    EXPECT_EQ(nullptr, _api_aux_.thread_mgr());
    EXPECT_EQ(nullptr, api_acquire_session(id));
    api_log_write(LEVEL_FATAL, __FILE__, __LINE__, 0, "after tear-down");
    EXPECT_NE(nullptr, _api_aux_.service(SERVICE_HOOK_DISCONNECT)) << "the service table stays";

    std::string logs = read_logs(dir);
    EXPECT_NE(std::string::npos, logs.find("runtime up"));
    // "api aux thread start ..." races with api_log_initialize: before it the log has no file name.
    EXPECT_NE(std::string::npos, logs.find("thread(api work) start..."));
    size_t exit_line = logs.find("api aux thread exit.");
    EXPECT_NE(std::string::npos, exit_line) << "the maintenance thread ended before its log went";
    EXPECT_EQ(std::string::npos, logs.find("after tear-down"));
    EXPECT_EQ(std::string::npos, logs.find("dropped"));

    delete pair.peer;  // the guest session was released with the table
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

TEST(ApiLifecycleTest, NoLogFolderOutsideAnAbsoluteDataPath) {
    // A relative or empty data path would name a folder of the working folder or the root's "/log": the
    // runtime starts without making either.
    version_t version;
    version.u32 = 0x11120101;
    char work[] = "/tmp/qor_api_work_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(work));
    ASSERT_EQ(0, chdir(work));
    const bool root_log_existed = access("/log", F_OK) == 0;
    for (const char* path : {"", "relative"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(api_service_initialize(1, version, path));
        EXPECT_NE(nullptr, api_get_session_mgr());
        api_service_destroy();
        EXPECT_NE(0, access("relative", F_OK));
        EXPECT_NE(0, access("log", F_OK));
        EXPECT_EQ(root_log_existed, access("/log", F_OK) == 0);
    }
    ASSERT_EQ(0, chdir("/"));
    rmdir(work);
}

}  // namespace
