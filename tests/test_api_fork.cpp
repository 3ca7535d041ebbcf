// fork() of a process whose runtime runs, in-process: whatever lock of the runtime another thread holds
// at the moment of the fork (the context's mutex, the logs', the thread manager's, the session table's,
// the table of started threads), the child finds it free: its first call brings the runtime back and
// every lock-taking path completes. A child that inherited a held lock would hang, and is killed after a
// deadline.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include "qbase_api.h"
#include "qbase_log.h"
#include "qbase_os_thread.h"
#include "qbase_session_mgr.h"
#include "qbase_thread_mgr.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using QOR::Test::wait_until;

// The child of a fork starts the runtime's maintenance thread anew: ThreadSanitizer allows threads after a
// fork of a threaded process only when told not to end such a child at once.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

namespace {

const int kHoldMs = 300;

bool service_fn(const sc_hdr_t*, Session*) {
    return true;
}

// The first line that reaches an armed log blocks its writer (inside the log's mutex) for kHoldMs.
struct Blocker {
    std::atomic<bool> armed{false};
    std::atomic<bool> inside{false};
    static void capture(void* ctx, const char*) {
        Blocker* b = static_cast<Blocker*>(ctx);
        if (!b->armed.exchange(false))
            return;
        b->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
    }
};

// In the child: every path that takes one of the runtime's locks. Exit status 0 when all returned and
// the runtime was brought back; the parent kills a child that hangs.
[[noreturn]] void child_uses_the_runtime(uint32_t free_code) {
    bool resumed = api_resume_after_fork();
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "child line");
    base_write_log(LEVEL_INFO, __FILE__, __LINE__, 0, "child framework line");
    bool registered = api_service_register(free_code, service_fn);
    api_get_session_mgr()->lock();
    api_get_session_mgr()->unlock();
    _get_api_aux()->thread_mgr()->thread_count();
    // The new maintenance thread (started by the resume) went through the table of started threads.
    _exit(resumed && registered ? 0 : 2);
}

std::string g_dir;

class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/qor_api_fork_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        version_t version;
        version.u32 = 0x11120101;
        ASSERT_TRUE(api_service_initialize(3, version, g_dir.c_str()));
        std::string name = g_dir + "/log/monitor.guest.log";
        ASSERT_TRUE(api_log_initialize(name.c_str(), LEVEL_TRACE, LEVEL_WARNING));
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + g_dir + "'";
        (void)system(cmd.c_str());
    }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

TEST(ApiForkTest, ChildNeverInheritsALockHeldByAnotherThread) {
    Blocker runtime_log, base_log;
    _get_api_aux()->log()->set_capture(&Blocker::capture, &runtime_log);
    get_base_log()->set_capture(&Blocker::capture, &base_log);
    std::atomic<bool> inside{false};
    // Holds a lock through its own lock and unlock functions for kHoldMs.
    auto hold = [&inside](const std::function<void()>& lock, const std::function<void()>& unlock) {
        lock();
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        unlock();
    };
    struct Case {
        const char* name;
        Blocker* blocker;              // the log whose mutex the holder is inside, or null
        std::function<void()> holder;  // runs on a thread of its own while the main thread forks
    };
    uint32_t code = 7000;
    const Case cases[] = {
        {"runtime log", &runtime_log, [] { api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "held line"); }},
        {"framework log", &base_log,
         [] { base_write_log(LEVEL_INFO, __FILE__, __LINE__, 0, "held framework line"); }},
        // Registration logs under the context's mutex: both are held.
        {"runtime context", &runtime_log, [&code] { api_service_register(code++, service_fn); }},
        {"thread manager", nullptr,
         [&] {
             ThreadMgr* threads = _get_api_aux()->thread_mgr();
             hold([threads] { threads->lock_for_fork(); }, [threads] { threads->unlock_after_fork(); });
         }},
        {"session table", nullptr,
         [&] {
             SessionMgr* sessions = api_get_session_mgr();
             hold([sessions] { sessions->lock(); }, [sessions] { sessions->unlock(); });
         }},
        {"started threads", nullptr, [&] { hold(os_thread_table_lock, os_thread_table_unlock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inside = false;
        if (c.blocker != nullptr) {
            c.blocker->inside = false;
            c.blocker->armed = true;
        }
        std::thread holder(c.holder);
        std::atomic<bool>& in = c.blocker != nullptr ? c.blocker->inside : inside;
        ASSERT_TRUE(wait_until([&in] { return in.load(); }, 5000));
        uint32_t free_code = code++;
        pid_t pid = fork();
        if (pid == 0)
            child_uses_the_runtime(free_code);
        ASSERT_GT(pid, 0);
        holder.join();
        int status = -1;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "the child hung";
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        // The parent's runtime goes on as before.
        EXPECT_FALSE(api_resume_after_fork());
        EXPECT_TRUE(api_service_register(code++, service_fn));
    }
    _get_api_aux()->log()->set_capture(nullptr, nullptr);
    get_base_log()->set_capture(nullptr, nullptr);
}

// With a flush interval the runtime's fork handlers write the gathered lines before the fork: the parent's
// and the child's lines appear once each.
TEST(ApiForkTest, GatheredLinesAppearOnceInParentAndChild) {
    ASSERT_EQ(api_log_set_flush_ms(LOG_FLUSH_MS_MAX), LOG_FLUSH_MS_MAX);
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "gathered before the fork");
    pid_t pid = fork();
    if (pid == 0) {
        bool resumed = api_resume_after_fork();
        api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "gathered in the child");
        // Without exit's leak check, as the other children here (a sanitizer's allocator lock may have
        // been held by a parent thread at the fork); the log test covers the writing at exit.
        bool flushed = api_log_flush();
        _exit(resumed && flushed ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "gathered in the parent");
    ASSERT_TRUE(api_log_flush());
    EXPECT_EQ(api_log_set_flush_ms(0), 0);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir + "/log")) {
        std::ifstream in(entry.path(), std::ios::binary);
        log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const char* line :
         {"gathered before the fork\n", "gathered in the child\n", "gathered in the parent\n"}) {
        size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line << " appears twice";
    }
    EXPECT_LT(log.find("gathered before the fork"), log.find("gathered in the child"));
    EXPECT_LT(log.find("gathered in the child"), log.find("gathered in the parent"));
}

}  // namespace
