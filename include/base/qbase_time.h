// Clocks, sleeping and bounded formatting. Stateless; any thread may call them. The get_* clocks read
// the wall clock (time of day since the epoch), so ages measured with them move with the system time.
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

// *timep broken down into local time (reentrant).
void os_localtime(tm* tm1, const time_t* timep);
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
