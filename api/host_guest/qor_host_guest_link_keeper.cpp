#include "qor_host_guest_link_keeper.h"

#include <pthread.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "qbase_time.h"
#include "qor_api_host_guest_service.h"

namespace QOR {
namespace API {

using Base::LEVEL_DEBUG;
using Base::LEVEL_ERROR;
using Base::LEVEL_INFO;
using Base::LEVEL_WARNING;

int64_t next_backoff_base(int64_t base, int64_t max_ms, bool refused) {
    if (refused || base >= max_ms / 2)
        return max_ms;
    return base * 2;
}

int64_t jittered_delay(int64_t base, uint32_t random) {
    if (base <= 1)
        return base;
    int64_t half = base / 2;
    int64_t span = base - half + 1;  // the values half .. base
    return half + static_cast<int64_t>((static_cast<uint64_t>(random) * static_cast<uint64_t>(span)) >> 32);
}

struct LinkKeeper::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool enabled = false;
    int64_t min_ms = QOR_RECONNECT_MIN_MS_DEFAULT;
    int64_t max_ms = QOR_RECONNECT_MAX_MS_DEFAULT;
    Attempt attempt;
    bool keeping = false;
    uint64_t generation = 0;  // counts Keep and Forget: an attempt series serves one kept link only
    bool due = false;         // a kept link has ended and no attempt series has taken it up yet
    bool stop = false;
    bool thread_started = false;
    LinkTarget target;
    int64_t ended_ms = 0;  // when the link ended (monotonic)
    std::string warned_reason;
    int64_t warned_ms = 0;
};

namespace {

int64_t mono_ms() {
    return static_cast<int64_t>(Base::get_mono_msec());
}

uint32_t random_u32() {
    uint32_t r = 0;
    randombytes_buf(&r, sizeof(r));
    return r;
}

std::once_flag exit_hook_once;
LinkKeeper* exit_keeper = nullptr;

void stop_at_exit() {
    if (exit_keeper != nullptr)
        exit_keeper->StopAtExit();
}

}  // namespace

LinkKeeper::LinkKeeper() : state_(new State()) {}

void LinkKeeper::Configure(bool enabled, int64_t min_ms, int64_t max_ms, Attempt attempt) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->enabled = enabled;
    state_->min_ms = min_ms;
    state_->max_ms = max_ms;
    state_->attempt = std::move(attempt);
}

bool LinkKeeper::enabled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->enabled;
}

bool LinkKeeper::keeping() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->keeping;
}

void LinkKeeper::Keep(const LinkTarget& target) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->enabled || state_->stop)
        return;
    state_->target = target;
    state_->keeping = true;
    ++state_->generation;
    state_->due = false;
    if (state_->thread_started)
        return;
    // Registered after the API instance was made, so it runs before the instance and the runtime are torn
    // down at exit.
    std::call_once(exit_hook_once, [this] {
        exit_keeper = this;
        atexit(stop_at_exit);
    });
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_main, state_) != 0) {
        state_->keeping = false;
        QOR_HOST_LOG(LEVEL_ERROR, 0, "The re-login thread could not start: the link is not kept.");
        return;
    }
    pthread_detach(thread);
    state_->thread_started = true;
}

void LinkKeeper::LinkEnded() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->keeping || state_->stop)
            return;
        state_->due = true;
        state_->ended_ms = mono_ms();
    }
    state_->wake.notify_all();
}

void LinkKeeper::Forget() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->keeping = false;
        ++state_->generation;
        state_->due = false;
    }
    state_->wake.notify_all();
}

void LinkKeeper::StopAtExit() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        state_->due = false;
    }
    state_->wake.notify_all();
}

void LinkKeeper::ResetInChild() {
    // Only the forking thread lives in the child; the keeper's thread, and any lock it held, did not come
    // along. The target's strings are left as they are: nothing reads them again before a new Keep.
    new (&state_->mutex) std::mutex();
    new (&state_->wake) std::condition_variable();
    state_->keeping = false;
    state_->due = false;
    state_->thread_started = false;
}

void* LinkKeeper::thread_main(void* arg) {
    pthread_setname_np(pthread_self(), "api relogin");
    run(static_cast<State*>(arg));
    return nullptr;
}

void LinkKeeper::run(State* s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [s] { return s->stop || (s->due && s->keeping); });
        if (s->stop)
            return;
        s->due = false;
        // A Forget and a new Keep before this thread woke make another kept link: this series is not its.
        const uint64_t generation = s->generation;
        auto kept = [s, generation] { return s->keeping && s->generation == generation; };
        const int64_t ended = s->ended_ms;
        int64_t base = s->min_ms;
        int64_t delay = jittered_delay(base, random_u32());
        int attempts = 0;
        QOR_HOST_LOG(LEVEL_INFO, 0, "The link to host server %s:%d ended: logging in again in %lld ms.",
                     s->target.ip.c_str(), s->target.port, static_cast<long long>(delay));
        for (;;) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
            s->wake.wait_until(lock, until, [s, &kept] { return s->stop || !kept(); });
            if (s->stop)
                return;
            if (!kept())
                break;
            ++attempts;
            LinkTarget target = s->target;
            Attempt attempt = s->attempt;
            std::string reason;
            bool refused = false;
            lock.unlock();
            int rc = attempt ? attempt(target, &reason, &refused) : -1;
            lock.lock();
            if (s->stop)
                return;
            if (rc == 0) {
                QOR_HOST_LOG(
                    LEVEL_INFO, 0,
                    "Re-login to host server %s:%d success after %d attempts: the link was down for %lld "
                    "ms.",
                    target.ip.c_str(), target.port, attempts, static_cast<long long>(mono_ms() - ended));
                s->warned_reason.clear();
                break;
            }
            if (!kept())
                break;
            base = next_backoff_base(base, s->max_ms, refused);
            delay = jittered_delay(base, random_u32());
            // One line per attempt; the same reason as the last WARNING goes to DEBUG for a minute.
            int64_t now = mono_ms();
            bool warn = reason != s->warned_reason || now - s->warned_ms >= QOR_RECONNECT_WARN_MS;
            if (warn) {
                s->warned_reason = reason;
                s->warned_ms = now;
            }
            QOR_HOST_LOG(warn ? LEVEL_WARNING : LEVEL_DEBUG, 0,
                         "Re-login %d to host server %s:%d failed: %s; next attempt in %lld ms.", attempts,
                         target.ip.c_str(), target.port, reason.c_str(), static_cast<long long>(delay));
        }
    }
}

}  // namespace API
}  // namespace QOR
