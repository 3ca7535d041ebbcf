// Thread, lock, clock and formatting primitives.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qbase_os_sync.h"
#include "qbase_os_thread.h"
#include "qbase_time.h"

namespace QB = QOR::Base;

namespace {

// Polls cond until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& cond, int timeout_ms = 5000) {
    // The steady clock is not moved by changes to the system time. The condition is tested before
    // the deadline, so it is evaluated at least once and an already true one returns without
    // sleeping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

}  // namespace

TEST(OsSync, CondDeadlineCarriesNanoseconds) {
    // In the first row 1500 ms split into 1 s and 500000000 ns; 600000000 + 500000000 gives
    // 1100000000 ns, so one more second is carried and 100000000 remains. The carry matters
    // because a timed wait rejects a tv_nsec of 1000000000 or more.
    struct Row {
        const char* name;
        timespec now;
        int timeout;
        timespec expected;
    } rows[] = {
        {"carry", {10, 600000000}, 1500, {12, 100000000}},
        {"no carry", {10, 0}, 1500, {11, 500000000}},
        {"just below a second", {0, 999999999}, 0, {0, 999999999}},
        {"one ms over", {0, 999999999}, 1, {1, 999999}},
        {"whole seconds", {5, 1}, 3000, {8, 1}},
        {"negative counts as zero", {7, 5}, -20, {7, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        timespec got = QB::os_cond_deadline(row.now, row.timeout);
        EXPECT_EQ(got.tv_sec, row.expected.tv_sec);
        EXPECT_EQ(got.tv_nsec, row.expected.tv_nsec);
    }
}

TEST(OsSync, CondTimedWaitTimesOutAndWakes) {
    QB::os_mutex_t mutex;
    QB::os_cond_t cond;
    QB::os_mutex_init(&mutex);
    QB::os_cond_init(&cond);

    QB::os_mutex_lock(&mutex);
    // Nobody signals here, so false means the 20 ms ran out. The mutex must be held at the call
    // and is held again on return.
    EXPECT_FALSE(QB::os_cond_timedwait(&cond, &mutex, 20));
    QB::os_mutex_unlock(&mutex);

    bool flag = false;
    std::thread signaller([&] {
        QB::os_mutex_lock(&mutex);
        flag = true;
        QB::os_cond_signal(&cond);
        QB::os_mutex_unlock(&mutex);
    });
    QB::os_mutex_lock(&mutex);
    bool woken = true;
    // The flag is tested before waiting: if the signaller was quicker, its signal is gone, but the
    // flag is already set. The loop also absorbs wakeups without a signal, and a timeout ends it
    // through woken.
    while (!flag && woken) {
        woken = QB::os_cond_timedwait(&cond, &mutex, 10000);
    }
    EXPECT_TRUE(flag);
    // Unlocked before the join, since a signaller still waiting for the mutex could otherwise
    // never finish.
    QB::os_mutex_unlock(&mutex);
    signaller.join();
    QB::os_cond_destroy(&cond);
    QB::os_mutex_destroy(&mutex);
}

TEST(OsSync, TrylockFailsWhileHeldElsewhere) {
    QB::os_mutex_t mutex;
    QB::os_mutex_init(&mutex);
    ASSERT_TRUE(QB::os_mutex_trylock(&mutex));
    bool other = true;
    // Tried from a second thread, because what a repeated lock by the owner does depends on the
    // kind of mutex.
    std::thread t([&] { other = QB::os_mutex_trylock(&mutex); });
    t.join();
    EXPECT_FALSE(other);
    QB::os_mutex_unlock(&mutex);
    {
        // The guard holds the mutex until the end of this block; the trylock after the block
        // succeeds only if its destructor released it.
        QB::OSMutexGuard guard(&mutex);
        std::thread t2([&] { other = QB::os_mutex_trylock(&mutex); });
        t2.join();
        EXPECT_FALSE(other);
    }
    EXPECT_TRUE(QB::os_mutex_trylock(&mutex));
    QB::os_mutex_unlock(&mutex);
    QB::os_mutex_destroy(&mutex);
}

TEST(OsThread, NullHandleIsNoThread) {
    // A marker value that no join would produce, so an unwanted store through the pointer shows.
    QB::os_tec_t value = reinterpret_cast<QB::os_tec_t>(0x1);
    EXPECT_EQ(QB::os_thread_join(0, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<QB::os_tec_t>(0x1)) << "nothing stored for the handle 0";
    QB::os_thread_cancel(0);
    EXPECT_FALSE(QB::os_thread_actived(0));
    EXPECT_FALSE(QB::os_thread_is_active(0));
    EXPECT_EQ(QB::os_thread_detach(0), 0);
    EXPECT_EQ(QB::os_thread_create(nullptr, nullptr), 0u);
}

namespace {

// The test sets release and the thread sets returning. A Gate lives on the test's stack, so the
// test must see its thread end before the Gate goes out of scope.
struct Gate {
    std::atomic<bool> release{false};
    std::atomic<bool> returning{false};
};

// Stays alive until released, so a test can check the running state without a race. The value 0x2a
// must come back through the join.
void* gated_entry(void* p) {
    Gate* gate = static_cast<Gate*>(p);
    while (!gate->release.load()) {
        usleep(1000);
    }
    gate->returning.store(true);
    return reinterpret_cast<void*>(0x2a);
}

void* exiting_entry(void*) {
    // Must not return: if it did, the join would yield null from the line below instead of 0x17.
    QB::os_thread_exit(reinterpret_cast<QB::os_tec_t>(0x17));
    return nullptr;
}

void* cancellable_entry(void* p) {
    // Here the flag means that the thread has started; the test waits for it before cancelling.
    static_cast<Gate*>(p)->returning.store(true);
    for (;;) {
        pause();  // a cancellation point
    }
    return nullptr;
}

}  // namespace

TEST(OsThread, EndedButNotJoinedThreadIsNotActive) {
    Gate gate;
    QB::os_thread_t thd = QB::os_thread_create(gated_entry, &gate);
    ASSERT_NE(thd, 0u);
    EXPECT_TRUE(QB::os_thread_actived(thd));
    EXPECT_TRUE(QB::os_thread_is_active(thd));
    gate.release.store(true);
    // The null-signal probe still answers for an unjoined thread; os_thread_actived must not.
    EXPECT_TRUE(wait_for([&] { return !QB::os_thread_actived(thd); }));
    QB::os_tec_t value = nullptr;
    // An ended thread keeps its handle and result until it is joined, so the value is still there
    // after the thread stopped counting as active.
    EXPECT_EQ(QB::os_thread_join(thd, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<QB::os_tec_t>(0x2a));
}

TEST(OsThread, ExitAndCancelEndTheThread) {
    QB::os_thread_t exiting = QB::os_thread_create(exiting_entry, nullptr);
    ASSERT_NE(exiting, 0u);
    // No check that the thread is active comes first, because it may end at any moment after its
    // creation.
    EXPECT_TRUE(wait_for([&] { return !QB::os_thread_actived(exiting); }));
    QB::os_tec_t value = nullptr;
    EXPECT_EQ(QB::os_thread_join(exiting, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<QB::os_tec_t>(0x17));

    Gate gate;
    QB::os_thread_t blocked = QB::os_thread_create(cancellable_entry, &gate);
    ASSERT_NE(blocked, 0u);
    ASSERT_TRUE(wait_for([&] { return gate.returning.load(); }));
    EXPECT_TRUE(QB::os_thread_actived(blocked));
    QB::os_thread_cancel(blocked);
    EXPECT_TRUE(wait_for([&] { return !QB::os_thread_actived(blocked); }));
    EXPECT_EQ(QB::os_thread_join(blocked, &value), 0);
    EXPECT_EQ(value, PTHREAD_CANCELED);
}

namespace {

void* report_stack(void* p) {
    pthread_attr_t attr;
    size_t size = 0;
    // Reads the attributes the running thread really has, not those requested. If the query fails,
    // size stays 0 and the comparison in the test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(p) = size;
    return nullptr;
}

}  // namespace

TEST(OsThread, CreateWithAttributesAndDetach) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Above the default 8 MiB, so only the caller's attributes can give it (a cached stack may be larger).
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 16u << 20), 0);
    size_t stack = 0;
    QB::os_thread_t thd = QB::os_thread_create_attr(&attr, report_stack, &stack);
    // The attributes are needed only during creation, so they can be destroyed while the thread is
    // still running.
    pthread_attr_destroy(&attr);
    ASSERT_NE(thd, 0u);
    EXPECT_EQ(QB::os_thread_join(thd, nullptr), 0);
    EXPECT_GE(stack, 16u << 20);

    Gate gate;
    // Opened before the thread exists, so it runs straight through.
    gate.release.store(true);
    QB::os_thread_t detached = QB::os_thread_create(gated_entry, &gate);
    ASSERT_NE(detached, 0u);
    // The handle is probed while the thread is still joinable. Once an ended thread is detached
    // its handle must not be used again, so the detach comes last.
    ASSERT_TRUE(wait_for([&] { return !QB::os_thread_actived(detached); }));
    EXPECT_EQ(QB::os_thread_detach(detached), 0);
}

TEST(OsThread, ReportsTheProcessAndKernelThreadIds) {
    EXPECT_EQ(QB::os_thread_pid(), getpid());
    EXPECT_EQ(QB::os_thread_tid(), static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ(QB::os_thread_dup(), static_cast<QB::os_thread_t>(pthread_self()));
    pid_t other = 0;
    // Kernel thread ids are unique among living threads, and the calling thread is alive
    // throughout, so the two must differ.
    std::thread t([&] { other = QB::os_thread_tid(); });
    t.join();
    EXPECT_NE(other, QB::os_thread_tid());
    // A result of -1 is accepted, so the test does not depend on the CPU being known.
    EXPECT_GE(QB::os_thread_get_cpu(), -1);
    QB::os_thread_yield();
}

// The id is kept per thread; a forked child must still report its own, new id.
TEST(OsThread, ThreadIdInForkedChild) {
    // Asking here first makes sure an id is already stored for this thread when fork copies its
    // memory into the child.
    pid_t parent_tid = QB::os_thread_tid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t tid = QB::os_thread_tid();
        // _exit skips the exit handlers and the test framework's own reporting in the child. The
        // outcome travels as the exit status, since a failed expectation in the child would not
        // reach the parent.
        _exit(tid == static_cast<pid_t>(syscall(SYS_gettid)) && tid != parent_tid ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(QB::os_thread_tid(), static_cast<pid_t>(syscall(SYS_gettid)));
}

TEST(OsThread, CpuSetBitsOutsideRangeChangeNothing) {
    cpu_set_t zero;
    cpu_set_t set;
    QB::OS_CPU_ZERO(&zero);
    // Filled with ones first, so the zeroing has to clear every byte to pass the comparison.
    memset(&set, 0xff, sizeof(set));
    QB::OS_CPU_ZERO(&set);
    EXPECT_EQ(memcmp(&set, &zero, sizeof(set)), 0);

    // A cpu_set_t has 1024 bits, numbered 0 to 1023, so -1 and 1024 are the nearest values
    // outside.
    const int outside[] = {-1, 1024, -1000, 5000};
    for (int cpu : outside) {
        SCOPED_TRACE(cpu);
        QB::OS_CPU_SET(cpu, &set);
        EXPECT_EQ(memcmp(&set, &zero, sizeof(set)), 0);
        EXPECT_EQ(QB::OS_CPU_ISSET(cpu, &set), 0);
    }
    // Both ends of the range, and both sides of the boundary between the first two 64-bit words.
    const int inside[] = {0, 63, 64, 1023};
    for (int cpu : inside) {
        SCOPED_TRACE(cpu);
        EXPECT_EQ(QB::OS_CPU_ISSET(cpu, &set), 0);
        QB::OS_CPU_SET(cpu, &set);
        EXPECT_EQ(QB::OS_CPU_ISSET(cpu, &set), 1);
    }
    // 1023 / 8 is 127 with remainder 7, so on a little-endian machine this is the top bit of the
    // last byte.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&set)[127], 0x80) << "cpu 1023 is the last bit";
    QB::OS_CPU_CLR(1023, &set);
    QB::OS_CPU_CLR(1024, &set);
    EXPECT_EQ(QB::OS_CPU_ISSET(1023, &set), 0);
    EXPECT_EQ(QB::OS_CPU_ISSET(0, &set), 1);
}

TEST(OsThread, AffinityReadBackIsAcceptedAndAnEmptySetRefused) {
    cpu_set_t set;
    ASSERT_TRUE(QB::os_thread_get_affinity(&set));
    // Setting the mask just read changes nothing, so the test leaves no trace on the thread.
    EXPECT_TRUE(QB::os_thread_set_affinity(set));
    cpu_set_t empty;
    QB::OS_CPU_ZERO(&empty);
    EXPECT_FALSE(QB::os_thread_set_affinity(empty)) << "an empty set is refused";
}

TEST(OsTime, SprintfReturnsWouldBeLength) {
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // Seven characters and the NUL fill the 8 bytes, yet the result is the full length of 10, so a
    // result not below the size tells the caller that the text was cut.
    EXPECT_EQ(QB::os_sprintf(buf, sizeof(buf), "%s", "abcdefghij"), 10);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(QB::os_sprintf(buf, 0, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abcdefg") << "n 0 writes nothing";
}

TEST(OsTime, AppendNeverPassesTheEnd) {
    char buf[16];
    memset(buf, 'z', sizeof(buf));
    // Half of the real array, so buf[cap] can be read to detect a write past the stated end.
    const size_t cap = 8;
    size_t pos = 0;
    QB::os_append(buf, cap, &pos, "%s", "abc");
    EXPECT_EQ(pos, 3u);
    // Only four of the six digits fit: 3 + 4 = 7, which leaves the last byte for the NUL. pos
    // stops at cap - 1 and not at 9, so the next append has no room and changes nothing.
    QB::os_append(buf, cap, &pos, "%d", 123456);
    EXPECT_EQ(pos, 7u);
    EXPECT_STREQ(buf, "abc1234");
    QB::os_append(buf, cap, &pos, "%s", "more");
    EXPECT_EQ(pos, 7u);
    EXPECT_STREQ(buf, "abc1234");
    EXPECT_EQ(buf[cap], 'z');
}

TEST(OsTime, ClocksAgree) {
    // The two microsecond readings enclose the others, so after division each coarser value must
    // lie between them.
    uint64_t before = QB::get_usec();
    uint64_t msec = QB::get_msec();
    uint64_t sec = QB::get_sec();
    uint64_t after = QB::get_usec();
    EXPECT_LE(before / 1000, msec);
    EXPECT_LE(msec, after / 1000);
    // get_sec reads the coarse clock, which trails the microsecond clock by up to a tick: right after a
    // second begins it may still give the second before.
    EXPECT_LE(before / 1000000, sec + 1);
    EXPECT_LE(sec, after / 1000000);
    timeval tv{};
    QB::os_gettimeofday(&tv);
    EXPECT_GE(static_cast<uint64_t>(tv.tv_sec), sec);

    time_t when = 86400 * 365;
    tm mine{};
    tm theirs{};
    QB::os_localtime(&mine, &when);
    localtime_r(&when, &theirs);
    // Compared through mktime because struct tm may hold padding and a zone pointer that need not
    // match byte for byte.
    EXPECT_EQ(mktime(&mine), mktime(&theirs));
}

TEST(OsTime, MsleepSleepsAtLeastTheTime) {
    auto start = std::chrono::steady_clock::now();
    QB::msleep(30);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 30);
    // Zero and negative times only have to return; a negative one taken as a huge unsigned wait
    // would hang the test here.
    QB::msleep(0);
    QB::msleep(-5);
}
