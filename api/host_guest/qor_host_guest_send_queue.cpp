#include "qor_host_guest_send_queue.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qbase_api.h"
#include "qbase_exception.h"
#include "qbase_session.h"
#include "qbase_session_tcp.h"
#include "qbase_time.h"
#include "qor_api_error.h"
#include "qor_api_host_guest_service.h"

namespace QOR {
namespace API {

using Base::LEVEL_ERROR;
using Base::LEVEL_WARNING;
using Base::Session;
using Base::session_t;
using Base::SessionException;
using Base::SessionTCP;

namespace {

// The framework's time-out clock (monotonic unless a test installed another).
int64_t now_ms() {
    return static_cast<int64_t>(Base::clock_msec());
}

// How often a caller tries the queue's lock before it waits on it, and the pause between two tries.
const int kPushSpins = 2000;
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Entry layout in the queue: u32 size of what follows, i32 L, the 40-byte head, L text bytes.
const size_t kEntryHead = 4 + 4 + sizeof(QORHostLogHeadInfo);

// Waiting mode: an entry at least this long that finds nothing queued ahead of it is sent by its caller
// from its own memory. Its copy would cost more than the system call it saves (and the sender would read
// it back from another core's cache), and a caller that has chosen to wait may wait on the socket as well.
const size_t kDirectWhenEmptyBytes = 16 * 1024;

// Every queue that has been configured with a size, for the exit drain and the fork handlers.
std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<SendQueue*>& registry() {
    static std::vector<SendQueue*>* r = new std::vector<SendQueue*>();
    return *r;
}
std::once_flag fork_hooks_once;
std::once_flag exit_hook_once;

}  // namespace

struct SendQueue::Patience : public Base::GatherPatience {
    explicit Patience(SendQueue* q) : queue(q) {}
    bool keep_waiting() override {
        queue->warn_drops(false);
        return !queue->give_up();
    }
    SendQueue* queue;
};

SendQueue::SendQueue()
    : capacity_(0),
      room_waiters_(0),
      fill_count_(0),
      queued_bytes_(0),
      running_(false),
      stopping_(false),
      sleeping_(false),
      keep_(false),
      holding_(false),
      stop_now_(false),
      stop_deadline_ms_(0),
      sid_(Base::make_session_id(0)),
      session_(nullptr),
      thread_(),
      dropped_full_(0),
      dropped_unwarned_(0),
      last_warn_ms_(0),
      dropped_at_end_(0),
      dropped_this_link_(0),
      sent_(0),
      timed_out_(0),
      wait_full_ms_(0),
      failure_logged_(false),
      resident_(false) {}

SendQueue::~SendQueue() {
    Stop(Base::make_session_id(0), SEND_QUEUE_DRAIN_MS, "release");
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

bool SendQueue::Configure(size_t capacity_bytes) {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Neither under a sender nor while messages wait for the next link: their counts go with them.
        if (running_ || holding_)
            return false;
        capacity_ = capacity_bytes;
        std::vector<char>().swap(fill_);
        std::vector<char>().swap(batch_);
        resident_ = false;  // the first link start gives both their room
    }
    if (capacity_bytes == 0)
        return true;
    std::call_once(fork_hooks_once,
                   [] { pthread_atfork(LockAllForFork, UnlockAllForFork, ResetAllInChild); });
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& r = registry();
    if (std::find(r.begin(), r.end(), this) == r.end())
        r.push_back(this);
    return true;
}

bool SendQueue::Start(session_t sid) {
    if (capacity_ == 0)
        return false;
    // Registered at the first start, after the instance that owns the queue was made: the handler then
    // runs before that instance and the runtime are torn down at exit.
    std::call_once(exit_hook_once, [] { atexit(StopAllAtExit); });
    std::lock_guard<std::mutex> control(control_);
    // What is held waits for this very login (no sender runs while the queue holds).
    bool held = holding();
    stop_sender(Base::make_session_id(0), 0, "a new login", held);
    Session* session = Base::api_acquire_session(sid);
    if (session == nullptr)
        return false;
    // No sender runs and no caller reads the vectors until running_ is set under the lock below, so
    // their room is made ready outside it: a caller that calls meanwhile is refused at once instead of
    // waiting out this work.
    if (!resident_) {
        if (!held)
            make_resident(&fill_);
        make_resident(&batch_);
        resident_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holding_) {
            fill_.clear();
            fill_count_ = 0;
            queued_bytes_ = 0;
        }
        // What was held for this link goes out first.
        holding_ = false;
        keep_ = false;
        batch_.clear();
        stopping_ = false;
        stop_now_.store(false, std::memory_order_release);
        sleeping_ = false;
        sid_ = sid;
        session_ = session;
        if (SessionTCP* tcp = dynamic_cast<SessionTCP*>(session))
            tcp->set_queued_sender(true);
        dropped_this_link_ = 0;
        failure_logged_ = false;
        running_ = true;
    }
    if (pthread_create(&thread_, nullptr, thread_main, this) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        session_ = nullptr;
        if (SessionTCP* tcp = dynamic_cast<SessionTCP*>(session))
            tcp->set_queued_sender(false);
        Base::api_release_session(session);
        QOR_HOST_LOG(LEVEL_ERROR, 0, "Send queue: the sender thread could not start; messages are refused.");
        return false;
    }
    return true;
}

void SendQueue::Stop(session_t sid, int drain_ms, const char* when, bool keep) {
    std::lock_guard<std::mutex> control(control_);
    stop_sender(sid, drain_ms, when, keep);
}

bool SendQueue::holding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
}

void SendQueue::stop_sender(session_t sid, int drain_ms, const char* when, bool keep) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_ && holding_ && !keep && sid.u64 == 0) {
            // The re-login that the held messages waited for will not come. Held messages belong to no
            // link: only a stop of whatever runs (logout, exit, a new login) drops them, never the late
            // end of a link that had already ended.
            uint64_t held = fill_count_;
            holding_ = false;
            fill_.clear();
            fill_count_ = 0;
            queued_bytes_ = 0;
            dropped_at_end_ += held;
            lock.unlock();
            if (held > 0) {
                QOR_HOST_LOG(LEVEL_WARNING, 0, "Send queue: %llu queued messages dropped at %s.",
                             static_cast<unsigned long long>(held), when);
            }
            return;
        }
        if (!running_ || (sid.u64 != 0 && sid.u64 != sid_.u64))
            return;
        keep_ = keep;
        stopping_ = true;
        stop_deadline_ms_.store(now_ms() + drain_ms, std::memory_order_release);
        stop_now_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    room_.notify_all();
    pthread_join(thread_, nullptr);
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        holding_ = keep_;
        keep_ = false;
        dropped = dropped_this_link_;
        sid_ = Base::make_session_id(0);
    }
    warn_drops(true);
    if (dropped > 0) {
        QOR_HOST_LOG(LEVEL_WARNING, 0, "Send queue: %llu queued messages dropped at %s.",
                     static_cast<unsigned long long>(dropped), when);
    }
}

SendQueue::PushResult SendQueue::Push(session_t sid, const QORHostLogHeadInfo& head, int32_t text_len,
                                      const char* text, bool for_next_link) {
    size_t len = text_len > 0 ? static_cast<size_t>(text_len) : 0;
    size_t need = kEntryHead + len;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Every hold of this lock is one message's copy or a swap, microseconds at most, but a caller
            // that sleeps on it can take far longer to be woken (hundreds of microseconds on a virtual
            // machine whose core went idle): spin a little first.
            for (int i = 0; i < kPushSpins && !lock.try_lock(); ++i)
                cpu_relax();
            if (!lock.owns_lock())
                lock.lock();
        }
        auto on_current_link = [&] { return running_ && !stopping_ && sid.u64 == sid_.u64; };
        // Between two links of a re-login the queue keeps what it is given for the next one.
        auto taken = [&] {
            return on_current_link() || (for_next_link && (holding_ || (running_ && (!stopping_ || keep_))));
        };
        if (!taken())
            return PUSH_NO_SENDER;
        uint32_t wait_ms = wait_full_ms_.load(std::memory_order_relaxed);
        if (wait_ms != 0) {
            // Waiting mode: room for this message, or (for a large one) the whole queue sent, within the
            // bound; the real clock, like the socket's waits that make the room. A large message goes
            // directly only on a link that is up; between links it waits in the queue like the others.
            // A long one that finds the queue empty goes directly at once.
            bool direct = on_current_link() &&
                          (need > capacity_ / 4 || (need >= kDirectWhenEmptyBytes && queued_bytes_ == 0));
            auto ready = [&] {
                return !taken() || (direct ? queued_bytes_ == 0 : queued_bytes_ + need <= capacity_);
            };
            if (!ready()) {
                ++room_waiters_;
                bool got = room_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
                --room_waiters_;
                if (!got) {
                    ++timed_out_;
                    return PUSH_TIMED_OUT;
                }
                if (!taken() || (direct && !on_current_link()))
                    return PUSH_NO_SENDER;
            }
            if (direct)
                return PUSH_DIRECT;
        }
        if (queued_bytes_ + need > capacity_) {
            ++dropped_full_;
            dropped_unwarned_.fetch_add(1, std::memory_order_relaxed);
            return PUSH_FULL;
        }
        // Appended from the bytes themselves: growing the vector by resize would first write zeros over
        // the whole entry (a second pass over a long text).
        char entry_head[kEntryHead];
        uint32_t rest = static_cast<uint32_t>(need - 4);
        memcpy(entry_head, &rest, 4);
        memcpy(entry_head + 4, &text_len, 4);
        memcpy(entry_head + 8, &head, sizeof(head));
        fill_.insert(fill_.end(), entry_head, entry_head + kEntryHead);
        if (len > 0)
            fill_.insert(fill_.end(), text, text + len);
        queued_bytes_ += need;
        ++fill_count_;
        wake = sleeping_;
    }
    if (wake)
        wake_.notify_one();
    return PUSH_QUEUED;
}

uint64_t SendQueue::dropped_full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_full_;
}
uint64_t SendQueue::dropped_at_end() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_at_end_;
}
uint64_t SendQueue::timed_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_out_;
}
uint64_t SendQueue::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void* SendQueue::thread_main(void* arg) {
    pthread_setname_np(pthread_self(), "api send");
    static_cast<SendQueue*>(arg)->run();
    return nullptr;
}

bool SendQueue::give_up() {
    // Read without the queue's lock: the sender asks often while callers are busy pushing.
    return stop_now_.load(std::memory_order_acquire) &&
           now_ms() >= stop_deadline_ms_.load(std::memory_order_acquire);
}

void SendQueue::warn_drops(bool now_anyway) {
    // Only the sender and Stop (after the sender has ended) come here; the count is taken without the
    // queue's lock, which callers hold most of the time while the queue is full.
    int64_t now = now_ms();
    int64_t last = last_warn_ms_.load(std::memory_order_relaxed);
    if (!now_anyway && last != 0 && now - last < SEND_QUEUE_WARN_MS)
        return;
    uint64_t n = dropped_unwarned_.exchange(0, std::memory_order_acq_rel);
    if (n == 0)
        return;
    last_warn_ms_.store(now, std::memory_order_relaxed);
    QOR_HOST_LOG(LEVEL_WARNING, 0, "Send queue full: %llu messages dropped since the last warning.",
                 static_cast<unsigned long long>(n));
}

void SendQueue::make_resident(std::vector<char>* buffer) {
    // The whole capacity up front: growing the vector on a caller's push would copy up to half the queue
    // under the lock (milliseconds at 16 MiB). And every page written once: the first write to fresh
    // memory faults, and on a virtual machine such a fault can take hundreds of microseconds (a
    // hypervisor may back the page only then), which a caller filling the queue during a stall would wait
    // out.
    // Resizing writes zeros; clearing keeps the room and its pages.
    try {
        buffer->reserve(capacity_);
        buffer->resize(buffer->capacity());
    } catch (const std::bad_alloc&) {
        // Without the room up front the queue still works; it grows as messages come.
    }
    buffer->clear();
}

void SendQueue::run() {
    std::vector<char>& batch = batch_;
    for (;;) {
        uint64_t count = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (fill_count_ == 0 && !stopping_) {
                sleeping_ = true;
                if (dropped_unwarned_.load(std::memory_order_relaxed) > 0) {
                    // Drops not yet reported: wake when the rate allows the WARNING.
                    int64_t wait = std::max<int64_t>(
                        1, last_warn_ms_.load(std::memory_order_relaxed) + SEND_QUEUE_WARN_MS - now_ms());
                    wake_.wait_for(lock, std::chrono::milliseconds(wait));
                    sleeping_ = false;
                    lock.unlock();
                    warn_drops(false);
                    lock.lock();
                    continue;
                }
                wake_.wait(lock);
                sleeping_ = false;
            }
            sleeping_ = false;
            if (stopping_ && keep_)
                break;  // what waits stays for the next link
            if (fill_count_ == 0)
                break;  // stopping, nothing left
            batch.swap(fill_);
            count = fill_count_;
            fill_count_ = 0;
        }
        warn_drops(false);
        size_t keep_from = batch.size();
        uint64_t kept = 0;
        send_batch(batch, count, &keep_from, &kept);
        if (kept > 0) {
            // Never laid out on the ended link: back to the front of the queue, before what came
            // meanwhile, for the next link. Their room was never given back.
            std::lock_guard<std::mutex> lock(mutex_);
            fill_.insert(fill_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(keep_from), batch.end());
            fill_count_ += kept;
        }
        batch.clear();
    }
    Session* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = session_;
        session_ = nullptr;
    }
    if (session != nullptr) {
        if (SessionTCP* tcp = dynamic_cast<SessionTCP*>(session))
            tcp->set_queued_sender(false);
        Base::api_release_session(session);
    }
}

void SendQueue::release_room(size_t bytes) {
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_bytes_ -= bytes;
        notify = room_waiters_ > 0;
    }
    if (notify)
        room_.notify_all();
}

void SendQueue::send_batch(const std::vector<char>& batch, uint64_t count, size_t* keep_from,
                           uint64_t* kept) {
    Session* session = session_;  // set before the thread started, cleared only by this thread
    SessionTCP* tcp = dynamic_cast<SessionTCP*>(session);
    Patience patience(this);
    size_t pos = 0;
    size_t released = 0;  // bytes of the batch whose room has been given back
    uint64_t done = 0;
    uint64_t lost = 0;       // laid out on a link that broke: perhaps partly received, never sent again
    bool rest_left = false;  // frames this sender began are still listed, waiting for room
    while (done < count || rest_left) {
        if (tcp != nullptr && rest_left && !tcp->is_valid()) {
            // The batch is reused after this: nothing may stay listed that points into it.
            tcp->lock_write();
            tcp->discard_listed();
            tcp->unlock_write();
        }
        if (tcp == nullptr || !tcp->is_valid() || give_up())
            break;
        uint64_t in_hold = 0;
        bool no_room = false;
        bool laying = false;  // an entry is between prepare_send and end_send
        try {
            tcp->lock_write();
            // The rest of frames begun before goes first; with no room for it, nothing new is laid out.
            if (tcp->listed_bytes() > 0 && tcp->send_listed_now() > 0) {
                no_room = true;
            } else if (done < count) {
                Base::sc_hdr_t hdr = Base::make_sc_hdr(APIHostGuest::QOR_HOST_LOG_MSG);
                hdr.status = 0;
                hdr.acc_id = Base::api_get_account_id(session) & 0x3FFF;
                tcp->begin_gather(&patience);
                size_t hold_end = pos + SEND_QUEUE_HOLD_BYTES;
                while (done + in_hold < count && pos < hold_end) {
                    const char* p = batch.data() + pos;
                    uint32_t rest = 0;
                    int32_t text_len = 0;
                    memcpy(&rest, p, 4);
                    memcpy(&text_len, p + 4, 4);
                    // The same units as a direct send: the head, L, and the text.
                    laying = true;
                    tcp->prepare_send(&hdr);
                    tcp->write_some(p + 8, sizeof(QORHostLogHeadInfo), sizeof(QORHostLogHeadInfo));
                    tcp->write_some(&text_len, 4, 4);
                    // A long text is listed where it lies in the batch rather than copied once more: the
                    // batch is not reused before everything listed has left (the rest is sent below, or by
                    // the next writer of a session that Stop left with it; nothing refills the batch then).
                    if (text_len > 0)
                        tcp->write_external(p + kEntryHead, text_len);
                    tcp->end_send();
                    laying = false;
                    pos += 4 + rest;
                    ++in_hold;
                    // The socket took less than what is listed: lay out no more, so that what an answer
                    // finds in front of it is at most this rest.
                    if (tcp->listed_bytes() >= Base::SESSION_TCP_GATHER_BYTES)
                        break;
                }
                no_room = tcp->end_gather() > 0;
            }
            tcp->unlock_write();
            done += in_hold;
            rest_left = no_room;
            // The batch's own room stays as it is until the batch is done; the queue's count of what waits
            // goes down at once, so that waiting callers fill the other half meanwhile.
            if (pos > released) {
                release_room(pos - released);
                released = pos;
            }
            if (no_room) {
                // Room is waited for without the write lock: an answer or a heartbeat takes the lock
                // meanwhile, sends the rest in front of it and its own message as soon as the socket takes
                // them.
                while (tcp->is_valid() && patience.keep_waiting() &&
                       !tcp->wait_for_room(Base::SESSION_TCP_GATHER_WAIT_MS)) {
                }
                continue;
            }
            // An answer or a heartbeat waiting for the lock goes first: the lock is not fair, and this
            // thread would take it again before the waiter has woken.
            for (int i = 0; done < count && tcp->write_waiters() > 0 && i < 2000; ++i)
                sched_yield();
        } catch (const SessionException& e) {
            // The session has closed itself and released the write lock; what this hold laid out is lost
            // with the link.
            bool log_it = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                log_it = !failure_logged_;
                failure_logged_ = true;
            }
            if (log_it) {
                QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_REQUEST_SEND_SESSION_ERROR,
                             "Send log failed, %d:%s in %s at line %d", e.error_code(), e.error_message(),
                             e.src_file(), e.line());
            }
            // Everything of this hold counts as lost, the entry being laid out included.
            lost = in_hold;
            if (laying) {
                uint32_t rest = 0;
                memcpy(&rest, batch.data() + pos, 4);
                pos += 4 + rest;
                ++lost;
            }
            break;
        }
    }
    size_t gone = batch.size();  // the bytes whose room goes back: all but what is kept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t unsent = count - done - lost;
        if (keep_ && unsent > 0) {
            *keep_from = pos;
            *kept = unsent;
            gone = pos;
        } else {
            lost += unsent;
        }
        sent_ += done;
        dropped_this_link_ += lost;
        dropped_at_end_ += lost;
    }
    if (gone > released)
        release_room(gone - released);
}

void SendQueue::StopAllAtExit() {
    std::vector<SendQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        queues = registry();
    }
    for (SendQueue* q : queues)
        q->Stop(Base::make_session_id(0), SEND_QUEUE_DRAIN_MS, "process exit");
}

void SendQueue::LockAllForFork() {
    registry_mutex().lock();
    for (SendQueue* q : registry())
        q->mutex_.lock();
}

void SendQueue::UnlockAllForFork() {
    for (SendQueue* q : registry())
        q->mutex_.unlock();
    registry_mutex().unlock();
}

void SendQueue::ResetAllInChild() {
    // Only the forking thread exists in the child: the sender is gone, and with it its hold of the
    // inherited session (which the child drops). A Start or Stop that another thread was in is gone too.
    for (SendQueue* q : registry()) {
        q->mutex_.unlock();
        new (&q->control_) std::mutex();
        q->resident_ = false;  // the pages are shared with the parent until written
        new (&q->wake_) std::condition_variable();
        new (&q->room_) std::condition_variable();
        q->room_waiters_ = 0;
        q->fill_.clear();
        q->batch_.clear();
        q->fill_count_ = 0;
        q->queued_bytes_ = 0;
        q->running_ = false;
        q->stopping_ = false;
        q->stop_now_.store(false);
        q->sleeping_ = false;
        q->keep_ = false;
        q->holding_ = false;
        q->session_ = nullptr;
        q->sid_ = Base::make_session_id(0);
        q->dropped_unwarned_.store(0);
        q->dropped_this_link_ = 0;
    }
    registry_mutex().unlock();
}

}  // namespace API
}  // namespace QOR
