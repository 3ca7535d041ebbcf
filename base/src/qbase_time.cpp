#include "qbase_time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace QOR {
namespace Base {

void msleep(int32_t ms) {
    if (ms <= 0) {
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns, since nanosleep refuses a nanosecond part of a whole
    // second or more.
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    // A signal ends the sleep early; going on with the remainder keeps the total from falling
    // short.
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

uint64_t get_mono_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

uint64_t get_mono_msec() {
    return get_mono_usec() / 1000ULL;
}

namespace {

class MonotonicClock final : public TimeoutClock {
  public:
    uint64_t now_msec() override { return get_mono_msec(); }
    void wait_until(uint64_t deadline_ms, int32_t slice_ms) override {
        uint64_t now = get_mono_msec();
        if (now >= deadline_ms)
            return;
        uint64_t left = deadline_ms - now;
        // With 250 ms left and a slice of 100 this returns after 100, so the caller has to check
        // the deadline again.
        msleep(slice_ms > 0 && left > static_cast<uint64_t>(slice_ms) ? slice_ms
                                                                      : static_cast<int32_t>(left));
    }
};

MonotonicClock g_monotonic_clock;
std::atomic<TimeoutClock*> g_timeout_clock{&g_monotonic_clock};

}  // namespace

TimeoutClock* timeout_clock() {
    return g_timeout_clock.load(std::memory_order_acquire);
}

// Null puts the monotonic clock back, so timeout_clock never returns null. Only the pointer is
// kept: the clock must outlive its use.
void set_timeout_clock(TimeoutClock* clock) {
    g_timeout_clock.store(clock != nullptr ? clock : &g_monotonic_clock, std::memory_order_release);
}

uint64_t clock_msec() {
    return timeout_clock()->now_msec();
}

bool timeout_clock_is_monotonic() {
    return timeout_clock() == &g_monotonic_clock;
}

namespace {
std::mutex localtime_mutex;
}  // namespace

void os_localtime(tm* tm1, const time_t* timep) {
    std::lock_guard<std::mutex> hold(localtime_mutex);
    localtime_r(timep, tm1);
}

// Held across a fork, the mutex cannot reach the child locked by a thread that does not exist
// there.
void os_localtime_lock_for_fork() {
    localtime_mutex.lock();
}

void os_localtime_unlock_after_fork() {
    localtime_mutex.unlock();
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
    // A text without conversions prints as itself: it is copied, cut where vsnprintf would cut it (most
    // log lines are constant texts, and vsnprintf's parsing is the larger part of their cost).
    if (strchr(fmt, '%') == nullptr) {
        size_t plain = strlen(fmt);
        size_t n = plain < room - 1 ? plain : room - 1;
        memcpy(dest + *pos, fmt, n);
        *pos += n;
        dest[*pos] = '\0';
        return;
    }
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
