// ThreadMgr: a doubly linked list of threads (newest first) that can stop them all (first by their stop
// flags, then by force) and reap the ones that have ended. It does not own the listed objects, except that
// the reaping operations delete ended threads marked auto_delete. All operations may be called from any
// thread; they serialise on one mutex, which is never held while sleeping.
#ifndef QOR_BASE_QBASE_THREAD_MGR_H_
#define QOR_BASE_QBASE_THREAD_MGR_H_

#include <atomic>

#include "qbase_os_sync.h"
#include "qbase_thread.h"

namespace QOR {
namespace Base {

class ThreadMgr {
  public:
    ThreadMgr();
    // Leaves the listed threads alone: neither stopped nor deleted.
    virtual ~ThreadMgr();

    // Inserts `thread` at the head of the list.
    virtual void AddThread(Thread* thread);
    // Unlinks `thread` from its neighbours; its own links are left as they are.
    virtual void RemoveThread(Thread* thread);
    // Raises every listed thread's stop flag and waits up to 2 s for them to end; cancels the threads still
    // running by force and waits up to 4 s more; marks the manager as ended. Each wait ends as soon as
    // every listed thread has ended. Removes, joins and deletes nothing.
    virtual void KillAllThread();
    // Polls (every 5 s) until every listed thread has ended and been removed, or KillAllThread has run.
    // Ended threads are removed; those marked auto_delete are joined and deleted.
    virtual void WaitAllThreadCompleted();

    // One pass without waiting: removes every listed thread that has ended and is marked auto_delete,
    // joins it (it has already left its entry, so this does not block) and deletes the object. Never
    // touches running threads or threads without auto_delete. Returns the number of threads deleted.
    int ReapEndedThreads();

    // In a forked child: unlinks every listed thread but `keep` (the thread that called fork, when it is
    // listed; null for none) and deletes those marked auto_delete. Their platform threads did not survive
    // the fork, so they are neither joined nor cancelled: their handles may already name new threads of
    // the child.
    void ForgetThreadsAfterFork(const Thread* keep);
    // The list's mutex, held across fork() by the runtime's fork handlers.
    void lock_for_fork() { os_mutex_lock(&mutex_); }
    void unlock_after_fork() { os_mutex_unlock(&mutex_); }

    // Number of listed threads.
    int thread_count();
    bool exited() const;

    ThreadMgr(const ThreadMgr&) = delete;
    ThreadMgr& operator=(const ThreadMgr&) = delete;

  private:
    void remove_locked(Thread* thread);
    // True when the thread has left its entry or the platform no longer knows it.
    static bool is_inactive(const Thread* thread);
    // Whether every listed thread is inactive; and a wait of up to ms milliseconds until they all are.
    bool all_inactive();
    bool wait_all_inactive(int ms);

    std::atomic<bool> exit_;  // set once, at the end of KillAllThread
    Thread* head_;
    os_mutex_t mutex_;
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_THREAD_MGR_H_
