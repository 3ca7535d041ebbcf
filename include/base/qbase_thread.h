// Thread: base class of every framework thread. A subclass overrides Execute (and may override
// InitInstance / ExitInstance); Create starts a platform thread that runs it. Threads stop cooperatively:
// Cancel raises the stop flag from any thread and the thread's own loop asks Continue before every round.
// The object is not owned by its platform thread: its owner deletes it, or, for auto_delete threads, the
// thread manager once the thread has ended (qbase_thread_mgr.h).
#ifndef QOR_BASE_QBASE_THREAD_H_
#define QOR_BASE_QBASE_THREAD_H_

#include <atomic>
#include <cstddef>

#include "qbase_os_thread.h"

namespace QOR {
namespace Base {

class Thread {
  public:
    Thread();
    // Neither stops nor joins the thread.
    virtual ~Thread();

    // Runs on the creating thread before the platform thread starts; false makes Create fail quietly.
    // The default clears the stop flag.
    virtual bool InitInstance();
    // Runs as the thread's last step with Execute's exit code (-2 for an escaped Exception, -3 for any
    // other exception, -1 when the platform refused to start the thread). The default raises the stop flag.
    virtual void ExitInstance(int exit_code);
    // The thread's work; the result is its exit code. The default returns 0 at once.
    virtual int Execute();

    // Starts the thread with a stack of `stack_size` KiB (0 means 4 MiB). True when the thread runs.
    // Fails without a last error when InitInstance refuses or the attributes cannot be prepared; records
    // code 2 (and calls ExitInstance(-1)) when the platform refuses the thread.
    bool Create(int stack_size);
    bool Continue() const { return !exit_thread_.load(std::memory_order_relaxed); }
    // Raises the stop flag; does not interrupt a blocking call.
    void Cancel() { exit_thread_.store(true, std::memory_order_relaxed); }
    // Waits until the thread has ended; returns at once when it never started or was joined before.
    void Join();

    // True once the thread has left its entry function, normally or by forced cancellation; from then on
    // nothing on that thread touches the object, so it may be joined and deleted.
    bool ended() const { return state_.load(std::memory_order_acquire) == STATE_ENDED; }
    // True while no platform thread runs or is being started for the object (never created, or the
    // platform refused it).
    bool never_started() const { return state_.load(std::memory_order_acquire) == STATE_IDLE; }

    static void* _thd_proc(void* arg);
    // The object whose platform thread is the caller, or null on a thread not started by Create.
    static Thread* current();

    const char* name() const { return name_; }
    // Copies a name shorter than 256 characters; leaves the name unchanged otherwise.
    void set_name(const char* name);
    Thread* prev() const { return prev_; }
    void set_prev(Thread* thread) { prev_ = thread; }
    Thread* next() const { return next_; }
    void set_next(Thread* thread) { next_ = thread; }
    bool auto_delete() const { return auto_delete_; }
    void set_auto_delete(bool auto_delete) { auto_delete_ = auto_delete; }
    void* user_data() const { return user_data_; }
    void set_user_data(void* user_data) { user_data_ = user_data; }
    os_thread_t os_thread() const { return os_thread_.load(std::memory_order_acquire); }
    operator os_thread_t() const { return os_thread(); }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

  private:
    static const size_t NAME_SIZE = 256;
    static const size_t DEFAULT_STACK_SIZE = 4194304;

    char name_[NAME_SIZE];
    void* user_data_;
    bool auto_delete_;
    // Written by the creator once the platform thread exists and read by other threads (the manager).
    std::atomic<os_thread_t> os_thread_;
    // The stop flag: written by any thread, read by the thread itself. A stale read delays the stop by one
    // round of the thread's loop, so relaxed order suffices.
    std::atomic<bool> exit_thread_;
    Thread* prev_;
    Thread* next_;
    enum { STATE_IDLE = 0, STATE_RUNNING = 1, STATE_ENDED = 2 };
    std::atomic<int> state_;
    std::atomic<bool> joined_;
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_THREAD_H_
