#include "qbase_thread_mgr.h"

#include "qbase_log.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

unsigned long long handle_value(os_thread_t thread) {
    return static_cast<unsigned long long>(thread);
}

// KillAllThread: how long the listed threads get to end by their stop flag, then after their forced
// cancellation, and how often it looks whether they all have.
const int KILL_FLAG_GRACE_MS = 2000;
const int KILL_CANCEL_GRACE_MS = 4000;
const int KILL_POLL_MS = 10;

}  // namespace

ThreadMgr::ThreadMgr() : exit_(false), head_(nullptr) {
    os_mutex_init(&mutex_);
}

ThreadMgr::~ThreadMgr() {
    os_mutex_destroy(&mutex_);
}

void ThreadMgr::AddThread(Thread* thread) {
    if (thread == nullptr) {
        return;
    }
    os_mutex_lock(&mutex_);
    thread->set_prev(nullptr);
    thread->set_next(head_);
    if (head_ != nullptr) {
        head_->set_prev(thread);
    }
    head_ = thread;
    os_mutex_unlock(&mutex_);
}

void ThreadMgr::RemoveThread(Thread* thread) {
    if (thread == nullptr) {
        return;
    }
    os_mutex_lock(&mutex_);
    remove_locked(thread);
    os_mutex_unlock(&mutex_);
}

void ThreadMgr::remove_locked(Thread* thread) {
    Thread* prev = thread->prev();
    Thread* next = thread->next();
    if (next != nullptr) {
        next->set_prev(prev);
    }
    if (prev != nullptr) {
        prev->set_next(next);
    }
    if (head_ == thread) {
        head_ = next;
    }
}

bool ThreadMgr::is_inactive(const Thread* thread) {
    if (thread->never_started()) {
        return true;
    }
    os_thread_t handle = thread->os_thread();
    // Running, or ended while its creator has not yet stored the handle: the creator may still touch the
    // object, so it is left for a later pass.
    if (handle == 0) {
        return false;
    }
    return thread->ended() || !os_thread_actived(handle);
}

bool ThreadMgr::all_inactive() {
    os_mutex_lock(&mutex_);
    bool all = true;
    for (Thread* t = head_; t != nullptr && all; t = t->next()) {
        all = is_inactive(t);
    }
    os_mutex_unlock(&mutex_);
    return all;
}

bool ThreadMgr::wait_all_inactive(int ms) {
    // Real time on the monotonic clock: the threads need this long whatever the time-out clock reads.
    const uint64_t until = get_mono_msec() + static_cast<uint64_t>(ms);
    for (;;) {
        if (all_inactive()) {
            return true;
        }
        if (get_mono_msec() >= until) {
            return false;
        }
        msleep(KILL_POLL_MS);
    }
}

void ThreadMgr::KillAllThread() {
    os_mutex_lock(&mutex_);
    for (Thread* t = head_; t != nullptr; t = t->next()) {
        t->Cancel();
    }
    os_mutex_unlock(&mutex_);
    if (!wait_all_inactive(KILL_FLAG_GRACE_MS)) {
        os_mutex_lock(&mutex_);
        for (Thread* t = head_; t != nullptr; t = t->next()) {
            // A thread that has already left its entry needs no cancellation.
            if (!t->ended()) {
                os_thread_cancel(t->os_thread());
            }
        }
        os_mutex_unlock(&mutex_);
        wait_all_inactive(KILL_CANCEL_GRACE_MS);
    }
    exit_.store(true);
}

void ThreadMgr::WaitAllThreadCompleted() {
    for (;;) {
        os_mutex_lock(&mutex_);
        if (head_ == nullptr) {
            os_mutex_unlock(&mutex_);
            return;
        }
        Thread* t = head_;
        while (t != nullptr) {
            if (exit_.load()) {
                os_mutex_unlock(&mutex_);
                return;
            }
            Thread* next = t->next();  // read before the thread may be deleted
            if (is_inactive(t)) {
                os_thread_t handle = t->os_thread();
                base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0,
                               "In WaitAllThreadCompleted: inactive thread: %llu.", handle_value(handle));
                remove_locked(t);
                if (t->auto_delete()) {
                    base_write_log(LEVEL_TRACE, __FILE__, __LINE__, 0,
                                   "In WaitAllThreadCompleted: delete thread: %llu.", handle_value(handle));
                    // The thread has left its entry, so joining returns at once and, unlike a detach,
                    // orders its last writes before the delete.
                    t->Join();
                    delete t;
                }
            }
            t = next;
        }
        os_mutex_unlock(&mutex_);
        msleep(5000);
    }
}

int ThreadMgr::ReapEndedThreads() {
    int reaped = 0;
    os_mutex_lock(&mutex_);
    Thread* t = head_;
    while (t != nullptr) {
        Thread* next = t->next();
        if (t->auto_delete() && is_inactive(t)) {
            remove_locked(t);
            t->Join();
            delete t;
            ++reaped;
        }
        t = next;
    }
    os_mutex_unlock(&mutex_);
    return reaped;
}

void ThreadMgr::ForgetThreadsAfterFork(const Thread* keep) {
    os_mutex_lock(&mutex_);
    Thread* t = head_;
    while (t != nullptr) {
        Thread* next = t->next();
        if (t != keep) {
            remove_locked(t);
            if (t->auto_delete()) {
                delete t;
            }
        }
        t = next;
    }
    os_mutex_unlock(&mutex_);
}

int ThreadMgr::thread_count() {
    int count = 0;
    os_mutex_lock(&mutex_);
    for (Thread* t = head_; t != nullptr; t = t->next()) {
        ++count;
    }
    os_mutex_unlock(&mutex_);
    return count;
}

bool ThreadMgr::exited() const {
    return exit_.load();
}

}  // namespace Base
}  // namespace QOR
