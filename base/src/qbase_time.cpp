#include "qbase_time.h"

#include <cerrno>
#include <cstdio>

namespace QOR {
namespace Base {

void msleep(int32_t ms) {
    if (ms <= 0) {
        return;
    }
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

uint64_t get_usec() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t get_msec() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000ULL + static_cast<uint64_t>(tv.tv_usec) / 1000ULL;
}

uint64_t get_sec() {
    return static_cast<uint64_t>(time(nullptr));
}

void os_localtime(tm* tm1, const time_t* timep) {
    localtime_r(timep, tm1);
}

void os_gettimeofday(timeval* tv) {
    gettimeofday(tv, nullptr);
}

int os_vsprintf(char* dest, size_t n, const char* fmt, va_list args) {
    return vsnprintf(dest, n, fmt, args);
}

int os_sprintf(char* dest, size_t n, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(dest, n, fmt, args);
    va_end(args);
    return len;
}

void os_vappend(char* dest, size_t cap, size_t* pos, const char* fmt, va_list args) {
    if (*pos >= cap) {
        return;
    }
    size_t room = cap - *pos;
    int len = vsnprintf(dest + *pos, room, fmt, args);
    if (len < 0) {
        dest[*pos] = '\0';  // an encoding error adds nothing
        return;
    }
    // vsnprintf returns the would-be length: only what fits was stored.
    size_t stored = static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room - 1;
    *pos += stored;
}

void os_append(char* dest, size_t cap, size_t* pos, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    os_vappend(dest, cap, pos, fmt, args);
    va_end(args);
}

}  // namespace Base
}  // namespace QOR
