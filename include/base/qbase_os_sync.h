// Thin wrappers over POSIX mutexes and condition variables. Any thread may call them; the objects are
// owned by the caller. Condition variables wait on CLOCK_MONOTONIC.
#ifndef QOR_BASE_QBASE_OS_SYNC_H_
#define QOR_BASE_QBASE_OS_SYNC_H_

#include <pthread.h>
#include <time.h>

namespace QOR {
namespace Base {

typedef pthread_mutex_t os_mutex_t;  // normal, non-recursive, private to the process
typedef pthread_cond_t os_cond_t;

void os_mutex_init(os_mutex_t* mutex);
void os_mutex_lock(os_mutex_t* mutex);
void os_mutex_unlock(os_mutex_t* mutex);
void os_mutex_destroy(os_mutex_t* mutex);
// Never blocks: true when the mutex was free and is now held by the caller.
bool os_mutex_trylock(os_mutex_t* mutex);

void os_cond_init(os_cond_t* cond);
void os_cond_destroy(os_cond_t* cond);
void os_cond_wait(os_cond_t* cond, os_mutex_t* mutex);
void os_cond_signal(os_cond_t* cond);
void os_cond_broadcast(os_cond_t* cond);
// Waits at most timeout milliseconds (a negative time-out counts as 0); true when woken before the
// deadline, false on time-out or error. mutex must be held by the caller.
bool os_cond_timedwait(os_cond_t* cond, os_mutex_t* mutex, int timeout);
// The absolute deadline timeout milliseconds after now (nanoseconds normalised below one second).
timespec os_cond_deadline(const timespec& now, int timeout);

// Registers fork() handlers that hold the mutex M (a std::mutex or anything with lock and unlock) across
// every fork, so that a child never inherits it held by a thread that did not survive the fork. Only for a
// mutex that is never held while waiting for another lock, since the order of such registrations is not
// fixed. Returns pthread_atfork's result; call it once, from a static initialiser.
template <typename Mutex, Mutex* M>
void fork_lock_held_mutex() {
    M->lock();
}
template <typename Mutex, Mutex* M>
void fork_unlock_held_mutex() {
    M->unlock();
}
template <typename Mutex, Mutex* M>
int hold_across_fork() {
    return pthread_atfork(fork_lock_held_mutex<Mutex, M>, fork_unlock_held_mutex<Mutex, M>,
                          fork_unlock_held_mutex<Mutex, M>);
}

// Holds an os_mutex_t for one scope.
class OSMutexGuard {
  public:
    explicit OSMutexGuard(os_mutex_t* mutex) : mutex_(mutex) { os_mutex_lock(mutex_); }
    ~OSMutexGuard() { os_mutex_unlock(mutex_); }
    OSMutexGuard(const OSMutexGuard&) = delete;
    OSMutexGuard& operator=(const OSMutexGuard&) = delete;

  private:
    os_mutex_t* mutex_;
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_OS_SYNC_H_
