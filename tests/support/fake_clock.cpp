#include "fake_clock.h"

namespace QOR {
namespace Test {

namespace {

// A waiter that has not called for this long has stopped waiting on the clock (its thread ended).
const std::chrono::milliseconds kWaiterGone(2000);

}  // namespace

FakeClock& FakeClock::install() {
    static FakeClock* clock = new FakeClock();
    {
        std::lock_guard<std::mutex> hold(clock->mutex_);
        clock->now_ = Base::get_mono_msec();
        clock->waiters_.clear();
    }
    Base::set_timeout_clock(clock);
    return *clock;
}

void FakeClock::uninstall() {
    Base::set_timeout_clock(nullptr);
}

uint64_t FakeClock::now_msec() {
    std::lock_guard<std::mutex> hold(mutex_);
    return now_;
}

void FakeClock::wait_until(uint64_t deadline_ms, int32_t slice_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto real_now = std::chrono::steady_clock::now();
    Waiter& me = waiters_[std::this_thread::get_id()];
    me.deadline = deadline_ms;
    me.seen = real_now;
    entered_.notify_all();
    auto until = real_now + std::chrono::milliseconds(slice_ms > 0 ? slice_ms : 1);
    moved_.wait_until(hold, until, [&] { return now_ >= deadline_ms; });
}

void FakeClock::advance(uint64_t ms) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += ms;
    moved_.notify_all();
}

bool FakeClock::settled_locked(std::chrono::steady_clock::time_point real_now) const {
    for (const auto& entry : waiters_) {
        if (real_now - entry.second.seen < kWaiterGone && entry.second.deadline <= now_)
            return false;
    }
    return true;
}

bool FakeClock::advance_rounds(int rounds, uint64_t step_ms, int timeout_ms) {
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock<std::mutex> hold(mutex_);
        // A thread that still sleeps on the clock that was in use before must be waiting here first, or
        // the step would pass without it.
        auto no_waiter_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (waiters_.empty()) {
            if (entered_.wait_until(hold, no_waiter_until) == std::cv_status::timeout && waiters_.empty())
                return false;
        }
        now_ += step_ms;
        moved_.notify_all();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!settled_locked(std::chrono::steady_clock::now())) {
            if (entered_.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= give_up)
                return false;
        }
    }
    return true;
}

}  // namespace Test
}  // namespace QOR
