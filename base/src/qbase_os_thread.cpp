#include "qbase_os_thread.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace QOR {
namespace Base {

namespace {

// The null-signal probe keeps answering "alive" for a thread that has returned from its entry until it is
// joined or detached, so threads started here record their own end. The table maps a handle to that
// record until the handle is joined or detached here (after which the platform may reuse the handle).
struct ThreadEnd {
    std::atomic<bool> ended{false};
};

struct ThreadTable {
    std::mutex mutex;
    std::unordered_map<os_thread_t, std::shared_ptr<ThreadEnd>> ends;
    // Records of threads that did not survive a fork, set aside (os_thread_forget_others_after_fork).
    std::vector<std::shared_ptr<ThreadEnd>> gone;
};

// Never destroyed: threads may still start or end while the process runs its static destructors.
ThreadTable& thread_table() {
    static ThreadTable* table = new ThreadTable;
    return *table;
}

struct StartArgs {
    os_start_routine start_routine;
    void* arg;
    std::shared_ptr<ThreadEnd> end;
};

// Marks the end on every way out of the entry: return, os_thread_exit and cancellation all unwind
// through this frame.
struct EndMarker {
    ThreadEnd* end;
    ~EndMarker() { end->ended.store(true, std::memory_order_release); }
};

void* thread_entry(void* p) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
    std::shared_ptr<ThreadEnd> end = std::move(args->end);
    os_start_routine start_routine = args->start_routine;
    void* arg = args->arg;
    args.reset();
    EndMarker marker{end.get()};
    return start_routine(arg);
}

void forget_thread(os_thread_t thd) {
    ThreadTable& table = thread_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.ends.erase(thd);
}

}  // namespace

os_pid_t os_thread_pid() {
    return getpid();
}

namespace {

// Every log line prints the caller's kernel thread id, so it is asked of the kernel once per thread and
// kept. A forked child's threads have new ids: the fork handler moves the generation on, which makes
// every cached id stale in the child.
std::atomic<unsigned> tid_generation{1};
thread_local os_tid_t cached_tid = 0;
thread_local unsigned cached_tid_generation = 0;

void tid_after_fork_in_child() {
    tid_generation.fetch_add(1, std::memory_order_relaxed);
}

const int tid_fork_handler = pthread_atfork(nullptr, nullptr, tid_after_fork_in_child);

}  // namespace

os_tid_t os_thread_tid() {
    (void)tid_fork_handler;
    unsigned generation = tid_generation.load(std::memory_order_relaxed);
    if (cached_tid_generation != generation) {
        cached_tid = static_cast<os_tid_t>(syscall(SYS_gettid));
        cached_tid_generation = generation;
    }
    return cached_tid;
}

os_thread_t os_thread_dup() {
    return static_cast<os_thread_t>(pthread_self());
}

void os_thread_table_lock() {
    thread_table().mutex.lock();
}

void os_thread_table_unlock() {
    thread_table().mutex.unlock();
}

void os_thread_forget_others_after_fork(os_thread_t survivor) {
    ThreadTable& table = thread_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto it = table.ends.begin(); it != table.ends.end();) {
        if (it->first == survivor) {
            ++it;
            continue;
        }
        table.gone.push_back(std::move(it->second));
        it = table.ends.erase(it);
    }
}

os_thread_t os_thread_create_attr(const pthread_attr_t* attr, os_start_routine start_routine, void* arg) {
    if (start_routine == nullptr) {
        return 0;
    }
    std::shared_ptr<ThreadEnd> end(new (std::nothrow) ThreadEnd);
    StartArgs* args = new (std::nothrow) StartArgs{start_routine, arg, end};
    if (!end || args == nullptr) {
        delete args;
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, attr, thread_entry, args) != 0) {
        delete args;
        return 0;
    }
    os_thread_t handle = static_cast<os_thread_t>(thread);
    ThreadTable& table = thread_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.ends[handle] = std::move(end);
    return handle;
}

os_thread_t os_thread_create(os_start_routine start_routine, void* arg) {
    return os_thread_create_attr(nullptr, start_routine, arg);
}

int os_thread_join(os_thread_t thd, os_tec_t* retval) {
    if (thd == 0) {
        return 0;
    }
    int rc = pthread_join(static_cast<pthread_t>(thd), retval);
    if (rc == 0) {
        forget_thread(thd);
    }
    return rc;
}

int os_thread_detach(os_thread_t thd) {
    if (thd == 0) {
        return 0;
    }
    // Forget first: once detached, an ended thread's handle may be reused by a new thread at once.
    forget_thread(thd);
    return pthread_detach(static_cast<pthread_t>(thd));
}

void os_thread_cancel(os_thread_t thd) {
    if (thd != 0) {
        pthread_cancel(static_cast<pthread_t>(thd));
    }
}

bool os_thread_actived(os_thread_t thd) {
    if (thd == 0) {
        return false;
    }
    {
        ThreadTable& table = thread_table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.ends.find(thd);
        if (it != table.ends.end()) {
            return !it->second->ended.load(std::memory_order_acquire);
        }
    }
    return pthread_kill(static_cast<pthread_t>(thd), 0) != ESRCH;
}

bool os_thread_is_active(os_thread_t thd) {
    return thd != 0 && pthread_kill(static_cast<pthread_t>(thd), 0) == 0;
}

void os_thread_yield() {
    sched_yield();
}

void os_thread_exit(os_tec_t exit_code) {
    pthread_exit(exit_code);
}

int os_thread_get_cpu() {
    return sched_getcpu();
}

void OS_CPU_ZERO(cpu_set_t* set) {
    CPU_ZERO(set);
}

void OS_CPU_SET(int cpu, cpu_set_t* set) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_SET(cpu, set);
    }
}

void OS_CPU_CLR(int cpu, cpu_set_t* set) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_CLR(cpu, set);
    }
}

int OS_CPU_ISSET(int cpu, cpu_set_t* set) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return 0;
    }
    return CPU_ISSET(cpu, set) ? 1 : 0;
}

bool os_thread_get_affinity(cpu_set_t* set) {
    return pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), set) == 0;
}

bool os_thread_set_affinity(cpu_set_t set) {
    return pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &set) == 0;
}

}  // namespace Base
}  // namespace QOR
