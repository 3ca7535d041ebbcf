// Thin wrappers over POSIX threads and CPU affinity. Stateless for the caller; any thread may call them.
// A handle of 0 means "no thread" wherever a wrapper checks it. Threads started with os_thread_create or
// os_thread_create_attr are tracked until joined or detached through these wrappers, so that
// os_thread_actived sees a thread whose entry has returned as ended even before it is joined.
#ifndef QOR_BASE_QBASE_OS_THREAD_H_
#define QOR_BASE_QBASE_OS_THREAD_H_

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <cstdint>

namespace QOR {
namespace Base {

typedef uint64_t os_thread_t;  // pthread_t on this platform; 0 means no thread
typedef pid_t os_pid_t;        // process id
typedef pid_t os_tid_t;        // kernel thread id
typedef void* os_tec_t;        // a thread's exit value
typedef void* (*os_start_routine)(void*);
static_assert(sizeof(os_thread_t) == sizeof(pthread_t), "os_thread_t holds a pthread_t");
static_assert(sizeof(cpu_set_t) == 128, "cpu_set_t has 1024 bits");

os_pid_t os_thread_pid();
// Kernel thread id of the caller (gettid), as printed in log lines.
os_tid_t os_thread_tid();
// Handle of the calling thread.
os_thread_t os_thread_dup();
// The mutex of the table of started threads, held across fork() by the runtime's fork handlers so that a
// child never inherits it held by a thread that did not survive the fork.
void os_thread_table_lock();
void os_thread_table_unlock();
// In a forked child: forgets the records of every started thread but `survivor` (the thread that called
// fork). The others did not survive the fork, and their handles may name the child's new threads. Their
// records are set aside rather than freed, since each is shared with the stack of a thread that is gone.
void os_thread_forget_others_after_fork(os_thread_t survivor);

// Starts a joinable thread with default attributes running start_routine(arg); 0 when it cannot start.
os_thread_t os_thread_create(os_start_routine start_routine, void* arg);
// The same with the caller's attributes (stack size, ...); attr may be null. The attributes must leave
// the thread joinable.
os_thread_t os_thread_create_attr(const pthread_attr_t* attr, os_start_routine start_routine, void* arg);
// 0 at once for the handle 0; otherwise waits for the thread, stores its exit value through retval when
// not null and returns the platform's result (0 or an error number).
int os_thread_join(os_thread_t thd, os_tec_t* retval);
// Releases an ended or running thread's resources without joining; nothing for the handle 0. Returns
// the platform's result (0 for the handle 0).
int os_thread_detach(os_thread_t thd);
// Asks the thread to end at its next cancellation point; nothing for the handle 0.
void os_thread_cancel(os_thread_t thd);
// False for the handle 0 and for a thread started by these wrappers whose entry has returned (or that
// was cancelled or exited); otherwise false only when the null-signal probe answers ESRCH.
bool os_thread_actived(os_thread_t thd);
// True when the null-signal probe succeeds (false for the handle 0).
bool os_thread_is_active(os_thread_t thd);
void os_thread_yield();
// Ends the calling thread with that exit value.
void os_thread_exit(os_tec_t exit_code);
// CPU the caller runs on, -1 when unknown.
int os_thread_get_cpu();

// CPU sets of 1024 bits; a cpu outside 0..1023 changes nothing and reads as 0.
void OS_CPU_ZERO(cpu_set_t* set);
void OS_CPU_SET(int cpu, cpu_set_t* set);
void OS_CPU_CLR(int cpu, cpu_set_t* set);
int OS_CPU_ISSET(int cpu, cpu_set_t* set);
// The calling thread's CPU affinity; true on success.
bool os_thread_get_affinity(cpu_set_t* set);
bool os_thread_set_affinity(cpu_set_t set);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_OS_THREAD_H_
