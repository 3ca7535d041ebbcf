// Clocks, sleeping and bounded formatting; any thread may call them. Two kinds of time:
// - the wall clock (get_usec, get_msec, get_sec: time of day since the epoch) for what people read: log
//   timestamps, daily file dates, the age of old log files, anything written to the wire or a file;
// - the time-out clock (clock_msec) for every time-out and age the framework measures: receive deadlines,
//   last receive times and heartbeat checks, collection delays, stalled sends, the maintenance rounds.
//   It is the monotonic clock, which a change of the system time (NTP, date, a resumed VM) does not move;
//   a test may put a clock of its own in its place (set_timeout_clock).
#ifndef QOR_BASE_QBASE_TIME_H_
#define QOR_BASE_QBASE_TIME_H_

#include <sys/time.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace QOR {
namespace Base {

// Sleeps ms milliseconds (nothing for ms <= 0); resumes after signals.
void msleep(int32_t ms);
uint64_t get_usec();  // microseconds since the epoch
uint64_t get_msec();  // milliseconds since the epoch (microseconds / 1000)
uint64_t get_sec();   // seconds since the epoch

// The monotonic clock itself (CLOCK_MONOTONIC), for measuring real waits such as a socket's.
uint64_t get_mono_usec();
uint64_t get_mono_msec();

// What time-outs and ages read. Values are milliseconds on a clock that only moves forward; they mean
// nothing as dates and are compared only with each other.
class TimeoutClock {
  public:
    virtual uint64_t now_msec() = 0;
    // Returns once now_msec() has reached deadline_ms, or after at most about slice_ms of real time,
    // whichever comes first, so that a waiting loop can check its own stop condition between slices.
    virtual void wait_until(uint64_t deadline_ms, int32_t slice_ms) = 0;

  protected:
    // Not deleted through this interface; a trivial destructor keeps the production clock usable by
    // threads that run on while the process exits.
    ~TimeoutClock() = default;
};

// The clock in use: the monotonic clock unless set_timeout_clock installed another. clock_msec() is its
// now_msec(). An installed clock must stay alive for as long as any thread may still read it (installing
// null, which restores the monotonic clock, does not wait for its readers).
TimeoutClock* timeout_clock();
void set_timeout_clock(TimeoutClock* clock);
uint64_t clock_msec();
// True while no test clock is installed: clock_msec() then reads the monotonic clock (get_mono_msec).
bool timeout_clock_is_monotonic();

// *timep broken down into local time (reentrant).
void os_localtime(tm* tm1, const time_t* timep);
// localtime_r takes the C library's time-zone lock, which fork() leaves as it was: a child forked while one
// of our threads was inside it would hang at its first log line. os_localtime runs under a lock of its own
// (a leaf: nothing is taken under it) that the runtime's fork handlers hold across fork(), last.
void os_localtime_lock_for_fork();
void os_localtime_unlock_after_fork();
void os_gettimeofday(timeval* tv);

// Formats like vsnprintf: writes at most n bytes including the NUL (always terminated when n > 0) and
// returns the length the complete text would have had, negative on an encoding error. Callers that
// build text piece by piece must bound the result by the space they have.
int os_sprintf(char* dest, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int os_vsprintf(char* dest, size_t n, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// Appends fmt to dest[*pos] within cap bytes and advances *pos by what was stored, never past cap - 1;
// dest stays NUL-terminated. Requires *pos < cap.
void os_append(char* dest, size_t cap, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void os_vappend(char* dest, size_t cap, size_t* pos, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_TIME_H_
