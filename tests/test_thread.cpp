// Thread and ThreadMgr: start-up, exit codes, stop flag, list links, forced cancellation and reaping.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_log.h"
#include "qbase_thread.h"
#include "qbase_thread_mgr.h"
#include "qbase_time.h"
#include "runtime_peer.h"

using namespace QOR::Base;
using QOR::Test::LogCapture;
using QOR::Test::wait_until;

namespace {

// Counts every ProbeThread destruction, including those of stack objects. Tests that compare it
// set it to 0 first and read it while their own stack threads are still alive.
std::atomic<int> g_deleted{0};

// A thread whose work is given as a small enumeration, recording what the framework hands it.
class ProbeThread : public Thread {
  public:
    enum Work { RETURN_SEVEN, THROW_EXCEPTION, THROW_INT, STACK_SIZE, LOOP_UNTIL_CANCEL, IGNORE_CANCEL };

    explicit ProbeThread(Work work, bool init_ok = true) : work_(work), init_ok_(init_ok) {}
    ~ProbeThread() override { ++g_deleted; }

    bool InitInstance() override {
        init_calls_++;
        // With init_ok_ false the base version is not called at all, and the refusal makes Create
        // fail.
        return init_ok_ && Thread::InitInstance();
    }
    void ExitInstance(int exit_code) override {
        // Recorded before the base call, so the values are in place when the base class raises the
        // stop flag.
        exit_code_.store(exit_code);
        exit_calls_++;
        // Has to be forwarded: the base version raises the stop flag, after which Continue() gives
        // false.
        Thread::ExitInstance(exit_code);
    }
    int Execute() override {
        // Lets a test wait until the thread is inside its work before cancelling it, rather than
        // catching it during start-up.
        started_.store(true);
        switch (work_) {
            case RETURN_SEVEN:
                return 7;
            case THROW_EXCEPTION:
                // Leaves Execute by exception. The framework turns an Exception into exit code -2,
                // whatever its own code (13 here), and anything else thrown into -3.
                throw Exception(13, "broken", __FILE__, __LINE__);
            case THROW_INT:
                throw 42;
            case STACK_SIZE: {
                pthread_attr_t attr;
                // Reads the attributes of the running thread, so the size is what it really got
                // and not what was asked for. The attribute object holds resources and is
                // destroyed after use.
                pthread_getattr_np(pthread_self(), &attr);
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                stack_size_.store(size);
                return 0;
            }
            case LOOP_UNTIL_CANCEL:
                // Asks the flag about every 10 ms, so a Cancel ends the thread shortly afterwards
                // with code 0.
                while (Continue()) {
                    msleep(10);
                }
                return 0;
            case IGNORE_CANCEL:
                // Has no way out of its own: only a forced cancellation, which takes effect at the
                // sleep, ends this work.
                for (;;) {
                    msleep(10);  // a cancellation point; the stop flag is never asked
                }
        }
        return 0;
    }

    Work work_;
    bool init_ok_;
    std::atomic<bool> started_{false};
    std::atomic<int> init_calls_{0};
    std::atomic<int> exit_calls_{0};
    // Starts at a value that no work returns, so an unchanged 12345 shows that ExitInstance never
    // ran.
    std::atomic<int> exit_code_{12345};
    std::atomic<size_t> stack_size_{0};
};

// Polls with a limit before the tests join, so a thread that hangs fails the check instead of
// blocking the whole run in Join.
bool wait_ended(const Thread& thread, int timeout_ms = 5000) {
    return wait_until([&] { return thread.ended(); }, timeout_ms);
}

class ThreadTest : public ::testing::Test {
  protected:
    // The base log is shared by the whole process. Its level is lowered for the thread lines that
    // the tests capture and put back in TearDown.
    void SetUp() override { get_base_log()->Initialize(nullptr, LEVEL_TRACE, LEVEL_FATAL); }
    void TearDown() override { get_base_log()->Initialize(nullptr, LEVEL_INFO, LEVEL_FATAL); }
};

TEST_F(ThreadTest, StackSizeFollowsTheRequestInKibibytes) {
    struct Row {
        int kib;
        // A request of 0 selects the default of 4 MiB (4096 x 1024 = 4194304); 256 KiB is 256 x
        // 1024 = 262144.
        size_t bytes;
    } rows[] = {{0, 4194304}, {256, 262144}};
    for (const Row& row : rows) {
        ProbeThread thread(ProbeThread::STACK_SIZE);
        ASSERT_TRUE(thread.Create(row.kib)) << "Create(" << row.kib << ")";
        ASSERT_TRUE(wait_ended(thread));
        thread.Join();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The sanitizers' thread start-up enlarges stacks.
        EXPECT_GE(thread.stack_size_.load(), row.bytes) << "Create(" << row.kib << ")";
#else
        EXPECT_EQ(row.bytes, thread.stack_size_.load()) << "Create(" << row.kib << ")";
#endif
    }
}

TEST_F(ThreadTest, RefusingInitInstanceStartsNothingAndKeepsTheLastError) {
    // Planted first: if the refused Create recorded an error of its own, the code read below would
    // no longer be 77.
    set_last_error(__FILE__, __LINE__, 77, "earlier failure");
    ProbeThread thread(ProbeThread::RETURN_SEVEN, false);
    EXPECT_FALSE(thread.Create(0));
    // No system thread was made, so the handle stays 0, and neither Execute nor ExitInstance may
    // have run.
    EXPECT_EQ(0u, thread.os_thread());
    EXPECT_TRUE(thread.never_started());
    EXPECT_FALSE(thread.started_.load());
    EXPECT_EQ(0, thread.exit_calls_.load());
    EXPECT_EQ(77, get_last_error(false)->code);
    thread.Join();  // returns at once without a thread
}

TEST_F(ThreadTest, ExitCodeReachesExitInstanceAndTheExitLine) {
    struct Row {
        ProbeThread::Work work;
        int code;
        const char* name;
    } rows[] = {{ProbeThread::RETURN_SEVEN, 7, "returns 7"},
                {ProbeThread::THROW_EXCEPTION, -2, "throws Exception"},
                {ProbeThread::THROW_INT, -3, "throws an int"}};
    for (const Row& row : rows) {
        // Opened before Create so that the start-up lines are caught too. Each row gets a new
        // capture, which keeps the counts at exactly one.
        LogCapture capture(get_base_log());
        ProbeThread thread(row.work);
        ASSERT_TRUE(thread.Create(0)) << row.name;
        // The log lines identify a thread by this handle, so it is kept for building the expected
        // texts.
        unsigned long long handle = thread.os_thread();
        ASSERT_TRUE(wait_ended(thread)) << row.name;
        thread.Join();
        EXPECT_EQ(row.code, thread.exit_code_.load()) << row.name;
        // ExitInstance runs exactly once, also when Execute leaves by an exception.
        EXPECT_EQ(1, thread.exit_calls_.load()) << row.name;
        EXPECT_FALSE(thread.Continue()) << row.name << ": ExitInstance raises the stop flag";
        char expected[128];
        snprintf(expected, sizeof(expected), "Exit thread: %llu. Exit code: %d.", handle, row.code);
        EXPECT_EQ(1, capture.count(expected)) << row.name;
        snprintf(expected, sizeof(expected), "Created thread: %llu.", handle);
        EXPECT_EQ(1, capture.count(expected)) << row.name;
        snprintf(expected, sizeof(expected), "Creating thread: %llu.", handle);
        EXPECT_EQ(1, capture.count(expected)) << row.name;
    }
}

TEST_F(ThreadTest, CancelStopsTheLoopAndNamesAreBounded) {
    // Never started: the stop flag and the name work on the object alone.
    ProbeThread thread(ProbeThread::RETURN_SEVEN);
    EXPECT_TRUE(thread.Continue());
    thread.Cancel();
    EXPECT_FALSE(thread.Continue());
    // InitInstance lowers the stop flag again, so an earlier Cancel does not outlast it.
    EXPECT_TRUE(thread.InitInstance());
    EXPECT_TRUE(thread.Continue());

    EXPECT_STREQ("", thread.name());
    thread.set_name("api work");
    EXPECT_STREQ("api work", thread.name());
    // A name of 256 characters is refused as a whole, leaving the old one in place, and is not cut
    // to fit. 255 is the longest accepted.
    std::string too_long(256, 'x');
    thread.set_name(too_long.c_str());
    EXPECT_STREQ("api work", thread.name());
    std::string longest(255, 'y');
    thread.set_name(longest.c_str());
    EXPECT_EQ(longest, thread.name());
}

TEST(ThreadMgrTest, AddAndRemoveKeepTheListLinked) {
    ThreadMgr mgr;
    // None of these is started; the manager links the objects whatever their state.
    ProbeThread a(ProbeThread::RETURN_SEVEN), b(ProbeThread::RETURN_SEVEN), c(ProbeThread::RETURN_SEVEN);
    mgr.AddThread(&a);
    mgr.AddThread(&b);
    mgr.AddThread(&c);  // list: c b a
    EXPECT_EQ(3, mgr.thread_count());
    EXPECT_EQ(&b, c.next());
    EXPECT_EQ(&c, b.prev());
    EXPECT_EQ(&a, b.next());

    // b becomes the head, so its back link must turn null while its link to a stays.
    mgr.RemoveThread(&c);  // the head
    EXPECT_EQ(2, mgr.thread_count());
    EXPECT_EQ(nullptr, b.prev());
    EXPECT_EQ(&a, b.next());
    EXPECT_EQ(&b, a.prev());

    // A removed thread can be added again; it goes in at the head, as a new one does.
    mgr.AddThread(&c);     // c b a
    mgr.RemoveThread(&b);  // the middle
    EXPECT_EQ(&a, c.next());
    EXPECT_EQ(&c, a.prev());
    // mgr is declared first and so outlives the three threads. They are taken off the list before
    // they are destroyed, so it never holds a dead pointer.
    mgr.RemoveThread(&a);
    mgr.RemoveThread(&c);
    EXPECT_EQ(0, mgr.thread_count());
}

TEST(ThreadMgrTest, ReapDeletesOnlyEndedAutoDeleteThreads) {
    ThreadMgr mgr;
    g_deleted = 0;
    // Allocated with new because the manager deletes auto-delete threads itself; the one on the
    // stack below must never be deleted by it.
    ProbeThread* ended_auto = new ProbeThread(ProbeThread::RETURN_SEVEN);
    ended_auto->set_auto_delete(true);
    ProbeThread* running_auto = new ProbeThread(ProbeThread::LOOP_UNTIL_CANCEL);
    running_auto->set_auto_delete(true);
    ProbeThread ended_owned(ProbeThread::RETURN_SEVEN);
    ASSERT_TRUE(ended_auto->Create(0));
    ASSERT_TRUE(running_auto->Create(0));
    ASSERT_TRUE(ended_owned.Create(0));
    mgr.AddThread(ended_auto);
    mgr.AddThread(running_auto);
    mgr.AddThread(&ended_owned);
    // The owned thread must have ended before reaping starts; otherwise its survival would prove
    // nothing about the auto-delete rule.
    ASSERT_TRUE(wait_until([&] { return ended_owned.ended(); }, 5000));
    // Every poll also reaps, as ReapEndedThreads is called first. ended_auto may need a few rounds
    // to end; running_auto cannot be taken yet, so one deletion leaves 3 - 1 = 2 threads listed.
    ASSERT_TRUE(wait_until([&] { return mgr.ReapEndedThreads() == 1 || g_deleted.load() == 1; }, 5000));
    EXPECT_EQ(1, g_deleted.load());
    EXPECT_EQ(2, mgr.thread_count());

    // Once its loop has seen the flag, the reaping below deletes this object, so the pointer must
    // not be used after that.
    running_auto->Cancel();
    ASSERT_TRUE(wait_until([&] { return mgr.ReapEndedThreads() == 1 || g_deleted.load() == 2; }, 5000));
    EXPECT_EQ(2, g_deleted.load());
    EXPECT_EQ(1, mgr.thread_count());  // the thread without auto_delete stays with its owner
    mgr.RemoveThread(&ended_owned);
    ended_owned.Join();
}

TEST(ThreadMgrTest, WaitAllThreadCompletedOnAnEmptyListReturnsAtOnce) {
    ThreadMgr mgr;
    auto begin = std::chrono::steady_clock::now();
    mgr.WaitAllThreadCompleted();
    // Well below the five-second pause that a wait makes when threads are listed.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
}

TEST_F(ThreadTest, WaitAllThreadCompletedRemovesEndedThreadsAndDeletesAutoDeleteOnes) {
    ThreadMgr mgr;
    g_deleted = 0;
    ProbeThread* first = new ProbeThread(ProbeThread::RETURN_SEVEN);
    ProbeThread* second = new ProbeThread(ProbeThread::THROW_INT);
    first->set_auto_delete(true);
    second->set_auto_delete(true);
    ProbeThread owned(ProbeThread::RETURN_SEVEN);
    for (ProbeThread* t : {first, second, &owned}) {
        ASSERT_TRUE(t->Create(0));
        // All three have ended before the wait begins, so its first pass can deal with every one
        // of them.
        ASSERT_TRUE(wait_ended(*t));
        mgr.AddThread(t);
    }
    LogCapture capture(get_base_log());
    auto begin = std::chrono::steady_clock::now();
    mgr.WaitAllThreadCompleted();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(0, mgr.thread_count());
    EXPECT_EQ(2, g_deleted.load());
    EXPECT_GE(took, std::chrono::milliseconds(4900));  // one pass, then the five-second pause
    // Three threads are found inactive but only two are deleted: the owned one leaves the list and
    // remains with the test, which still joins it.
    EXPECT_EQ(3, capture.count("In WaitAllThreadCompleted: inactive thread: "));
    EXPECT_EQ(2, capture.count("In WaitAllThreadCompleted: delete thread: "));
    owned.Join();
}

// KillAllThread with a thread that never asks its flag: cooperative threads end by their flag, the other
// one gets the flag's whole grace of 2 s, is then cancelled by force without its exit line or
// ExitInstance, and the wait ends as soon as it has gone; the process goes on.
TEST_F(ThreadTest, KillAllThreadStopsByFlagThenByForce) {
    ThreadMgr mgr;
    ProbeThread polite(ProbeThread::LOOP_UNTIL_CANCEL);
    ProbeThread stubborn(ProbeThread::IGNORE_CANCEL);
    ASSERT_TRUE(polite.Create(0));
    ASSERT_TRUE(stubborn.Create(0));
    mgr.AddThread(&polite);
    mgr.AddThread(&stubborn);
    // Both must be inside Execute, so that the flag meets the polite loop and the forced
    // cancellation meets the stubborn one.
    ASSERT_TRUE(wait_until([&] { return polite.started_.load() && stubborn.started_.load(); }, 5000));
    LogCapture capture(get_base_log());

    auto begin = std::chrono::steady_clock::now();
    mgr.KillAllThread();
    auto took = std::chrono::steady_clock::now() - begin;
    // 50 ms below the two-second grace, for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(1950)) << "cancelled before the flag's grace was over";
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << "waited on after every thread had ended";
    EXPECT_TRUE(mgr.exited());

    EXPECT_TRUE(polite.ended());
    // 0 comes from the loop's normal return, so this thread ended by its flag and not by force.
    EXPECT_EQ(0, polite.exit_code_.load());
    EXPECT_EQ(1, polite.exit_calls_.load());
    EXPECT_TRUE(stubborn.ended());
    EXPECT_EQ(0, stubborn.exit_calls_.load());
    char line[128];
    // The text stops before the exit code, so an exit line of this thread with any code would be
    // counted.
    snprintf(line, sizeof(line), "Exit thread: %llu.", static_cast<unsigned long long>(stubborn.os_thread()));
    EXPECT_EQ(0, capture.count(line));
    EXPECT_EQ(2, mgr.thread_count());  // nothing removed

    // After KillAllThread a wait returns at once, even with threads listed.
    begin = std::chrono::steady_clock::now();
    // exited() is already set, so the five-second pause does not happen although two ended threads
    // are listed.
    mgr.WaitAllThreadCompleted();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));

    // KillAllThread leaves the list as it was, so the threads are removed here before these stack
    // objects go out of scope.
    mgr.RemoveThread(&polite);
    mgr.RemoveThread(&stubborn);
    polite.Join();
    // A thread cancelled by force still has to be joined to give its system resources back.
    stubborn.Join();
}

// Threads that all end by their flag (and an empty manager) end KillAllThread at once, without the
// graces meant for threads that do not.
TEST_F(ThreadTest, KillAllThreadEndsAsSoonAsEveryThreadHasEnded) {
    ThreadMgr empty;
    auto begin = std::chrono::steady_clock::now();
    empty.KillAllThread();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    EXPECT_TRUE(empty.exited());

    ThreadMgr mgr;
    ProbeThread first(ProbeThread::LOOP_UNTIL_CANCEL);
    ProbeThread second(ProbeThread::LOOP_UNTIL_CANCEL);
    ASSERT_TRUE(first.Create(0));
    ASSERT_TRUE(second.Create(0));
    mgr.AddThread(&first);
    mgr.AddThread(&second);
    // Waits for both loops to run, so the time measured next is that of stopping the threads, not
    // of starting them.
    ASSERT_TRUE(wait_until([&] { return first.started_.load() && second.started_.load(); }, 5000));
    begin = std::chrono::steady_clock::now();
    mgr.KillAllThread();
    // Below the two-second grace: a KillAllThread that always waited the grace out would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_TRUE(mgr.exited());
    EXPECT_TRUE(first.ended());
    EXPECT_TRUE(second.ended());
    // One ExitInstance call each shows that both left by the normal path; a forced cancellation
    // would have skipped it.
    EXPECT_EQ(1, first.exit_calls_.load());
    EXPECT_EQ(1, second.exit_calls_.load());
    mgr.RemoveThread(&first);
    mgr.RemoveThread(&second);
    first.Join();
    second.Join();
}

}  // namespace
