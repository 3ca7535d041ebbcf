// A time-out clock that stands still until the test moves it, so that heartbeat checks, collection delays,
// stalled sends and receive deadlines run in test time instead of real seconds.
#ifndef QOR_TESTS_SUPPORT_FAKE_CLOCK_H_
#define QOR_TESTS_SUPPORT_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "qbase_time.h"

namespace QOR {
namespace Test {

class FakeClock final : public Base::TimeoutClock {
  public:
    // The program's one fake clock, installed as the time-out clock and set to the monotonic clock's
    // present reading (so that times stored before stay comparable). It is never destroyed: threads of
    // the runtime may still be inside wait_until when a test ends.
    static FakeClock& install();
    // Puts the monotonic clock back.
    static void uninstall();

    uint64_t now_msec() override;
    void wait_until(uint64_t deadline_ms, int32_t slice_ms) override;

    // Moves the clock forward and wakes the waiters.
    void advance(uint64_t ms);
    // Moves the clock forward in steps of step_ms; after each step it waits (at most timeout_ms of real
    // time) until every thread that waits on the clock has come back to wait for a later deadline. With the
    // default step each one is exactly one maintenance round. Before the first step it waits for a first
    // waiter. False when no waiter came or one did not come back.
    bool advance_rounds(int rounds, uint64_t step_ms = 1000, int timeout_ms = 10000);
    // Moves the clock forward in small steps until done() holds or max_ms of test time have passed,
    // letting waiters run between steps; whether done() held.
    template <typename Pred>
    bool advance_until(Pred done, uint64_t max_ms, uint64_t step_ms = 100);

  private:
    FakeClock() = default;
    bool settled_locked(std::chrono::steady_clock::time_point real_now) const;

    struct Waiter {
        uint64_t deadline = 0;
        std::chrono::steady_clock::time_point seen;  // real time of its last call
    };
    std::mutex mutex_;
    std::condition_variable moved_;    // the clock moved
    std::condition_variable entered_;  // a waiter called wait_until
    uint64_t now_ = 0;
    std::map<std::thread::id, Waiter> waiters_;
};

template <typename Pred>
bool FakeClock::advance_until(Pred done, uint64_t max_ms, uint64_t step_ms) {
    for (uint64_t moved = 0;; moved += step_ms) {
        if (done())
            return true;
        if (moved >= max_ms)
            return false;
        advance_rounds(1, step_ms, 2000);
        // Let the threads that do not wait on the clock (receivers, senders) see the new time too.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace Test
}  // namespace QOR

#endif  // QOR_TESTS_SUPPORT_FAKE_CLOCK_H_
