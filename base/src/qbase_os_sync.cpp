/*
 * Wraps pthread mutexes and condition variables, with timed waits measured on the monotonic clock.
 * A relative time-out in milliseconds is turned into an absolute deadline, which works only for
 * conditions set up by os_cond_init.
 */
#include "qbase_os_sync.h"

namespace QOR {
namespace Base {

void os_mutex_init(os_mutex_t* mutex) {
    pthread_mutex_init(mutex, nullptr);
}
void os_mutex_lock(os_mutex_t* mutex) {
    pthread_mutex_lock(mutex);
}
void os_mutex_unlock(os_mutex_t* mutex) {
    pthread_mutex_unlock(mutex);
}
void os_mutex_destroy(os_mutex_t* mutex) {
    pthread_mutex_destroy(mutex);
}
bool os_mutex_trylock(os_mutex_t* mutex) {
    return pthread_mutex_trylock(mutex) == 0;
}

void os_cond_init(os_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the same clock that os_cond_timedwait reads, or its deadlines would be compared with
    // unrelated times.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void os_cond_destroy(os_cond_t* cond) {
    pthread_cond_destroy(cond);
}
void os_cond_wait(os_cond_t* cond, os_mutex_t* mutex) {
    pthread_cond_wait(cond, mutex);
}
void os_cond_signal(os_cond_t* cond) {
    pthread_cond_signal(cond);
}
void os_cond_broadcast(os_cond_t* cond) {
    pthread_cond_broadcast(cond);
}

timespec os_cond_deadline(const timespec& now, int timeout) {
    if (timeout < 0) {
        timeout = 0;
    }
    timespec deadline = now;
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as the wait requires: 5 s 800000000 ns plus 1500 ms gives 6
    // s 1300000000 ns, carried to 7 s 300000000 ns.
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// The caller must hold the mutex, and holds it again on return. True can also be a spurious
// wake-up, so recheck the condition.
bool os_cond_timedwait(os_cond_t* cond, os_mutex_t* mutex, int timeout) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec deadline = os_cond_deadline(now, timeout);
    return pthread_cond_timedwait(cond, mutex, &deadline) == 0;
}

}  // namespace Base
}  // namespace QOR
