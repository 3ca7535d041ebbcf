// The send queue of SendMsg (setting SEND_QUEUE_KB): a caller's log message is composed, copied into a
// bounded queue and the call returns; one sender thread per session drains the queue and writes many
// messages per system call (SessionTCP's gathered sending: every frame exactly as a direct send lays it
// out). A full queue drops the message and counts it; the sender logs the drops, rate-limited. Nothing in
// here blocks a caller for longer than a copy under a short lock.
#ifndef QOR_API_HOST_GUEST_QOR_HOST_GUEST_SEND_QUEUE_H_
#define QOR_API_HOST_GUEST_QOR_HOST_GUEST_SEND_QUEUE_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qbase_types.h"
#include "qor_monitor_api_struct_common.h"

namespace QOR {
namespace Base {
class Session;
}  // namespace Base
namespace API {

// SEND_QUEUE_KB: 0 (or absent) sends on the caller's thread; other values are clamped to this range.
const int64_t QOR_SEND_QUEUE_KB_MIN = 64;  // holds at least one message of the longest text
const int64_t QOR_SEND_QUEUE_KB_MAX = 65536;
// Bounds of the sender's work: what it sends under one hold of the write lock (answers and heartbeats
// of other threads go out between two such holds), the drain at logout and exit, and the rate of the
// WARNING about drops.
const size_t SEND_QUEUE_HOLD_BYTES = 256 * 1024;
const int SEND_QUEUE_DRAIN_MS = 200;
const int SEND_QUEUE_WARN_MS = 1000;

class SendQueue {
  public:
    // PUSH_DIRECT (waiting mode): the queue ahead has been sent; the caller sends this message itself.
    // PUSH_TIMED_OUT (waiting mode): no room came within the bound; nothing is counted as dropped.
    enum PushResult {
        PUSH_QUEUED = 0,
        PUSH_FULL = 1,
        PUSH_NO_SENDER = 2,
        PUSH_DIRECT = 3,
        PUSH_TIMED_OUT = 4
    };

    SendQueue();
    // Stops a running sender at once (a test's instance; the process's instance is stopped at exit).
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Sets the queue's size in bytes, 0 for none; false (unchanged) while a sender runs. A non-zero size
    // also arranges the drain at process exit and the reset in a forked child.
    bool Configure(size_t capacity_bytes);
    bool enabled() const { return capacity_.load(std::memory_order_relaxed) != 0; }
    // SEND_QUEUE_FULL=wait: a caller that finds the queue full waits for room for at most wait_ms instead
    // of dropping its message, and a message larger than a quarter of the queue is not copied: its caller
    // waits (as long) until everything queued before it has been sent and sends it directly. A message of
    // 16 KiB or more that finds the queue empty is sent directly too, without waiting. Off (0): drop.
    void set_wait_when_full(uint32_t wait_ms) { wait_full_ms_.store(wait_ms, std::memory_order_relaxed); }
    uint32_t wait_when_full_ms() const { return wait_full_ms_.load(std::memory_order_relaxed); }
    size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }

    // Starts the sender of session sid (held by the sender until it stops); a previous sender is stopped
    // first, its messages dropped. False when the session has already ended.
    bool Start(Base::session_t sid);
    // Stops the sender if it serves sid (any sender for sid 0): new messages are refused at once, the
    // queued ones are sent for at most drain_ms (0: dropped unless the session can take them at once),
    // the rest are dropped and counted in a WARNING that names `when`. Waits until the sender has ended.
    // With `keep` (a re-login is due) nothing waiting is dropped: the queue holds it, takes more with
    // Push(..., for_next_link), and the next Start sends it first. Without `keep`, messages held so far
    // are dropped and counted.
    void Stop(Base::session_t sid, int drain_ms, const char* when, bool keep = false);
    // Queues one log message (its 40-byte head, L and L text bytes) for session sid. With for_next_link
    // the message is also taken while no sender serves sid, if the queue holds messages for the next
    // link (see Stop) or its sender is about to hand them over.
    PushResult Push(Base::session_t sid, const QORHostLogHeadInfo& head, int32_t text_len, const char* text,
                    bool for_next_link = false);
    // Whether messages are held for the next link.
    bool holding() const;

    // Counters since Configure, for tests and the log.
    uint64_t dropped_full() const;
    uint64_t dropped_at_end() const;
    uint64_t sent() const;
    uint64_t timed_out() const;  // waiting mode: calls that found no room within the bound

    // Stops every running sender with the drain bound (atexit).
    static void StopAllAtExit();
    // In a forked child: no sender thread exists there; forget it and everything queued.
    static void ResetAllInChild();
    static void LockAllForFork();
    static void UnlockAllForFork();

  private:
    struct Patience;
    static void* thread_main(void* arg);
    void run();
    // Sends the count messages of `batch` under write-lock holds; counts those it could not send (the
    // session ended or failed, or the drain bound passed) as dropped. With keep_ set, the messages that
    // were never laid out are not counted: *keep_from and *kept say where they begin in `batch` and how
    // many there are, and their room is not given back.
    void send_batch(const std::vector<char>& batch, uint64_t count, size_t* keep_from, uint64_t* kept);
    // Gives the room of `bytes` sent (or dropped) bytes back to the callers (queue lock not held).
    void release_room(size_t bytes);
    // The WARNING about drops, when some are pending and the rate allows (or `now_anyway`).
    void warn_drops(bool now_anyway);
    bool give_up();
    // Stop's work, with control_ held.
    void stop_sender(Base::session_t sid, int drain_ms, const char* when, bool keep = false);
    // Gives the buffer the queue's whole capacity, its pages written once (see the definition).
    void make_resident(std::vector<char>* buffer);

    std::atomic<size_t> capacity_;
    mutable std::mutex mutex_;  // guards everything below; a leaf: nothing else is taken while held
    std::condition_variable wake_;
    std::condition_variable room_;  // callers waiting for room (waiting mode)
    int room_waiters_;
    std::vector<char> fill_;  // entries: u32 length of the rest, i32 L, 40-byte head, L text bytes
    std::vector<char>
        batch_;  // the sender's: the entries it is sending (a member, so a forked child frees it)
    uint64_t fill_count_;
    size_t queued_bytes_;  // in fill_ and in the sender's batch being sent
    bool running_;
    bool stopping_;
    bool sleeping_;
    bool keep_;                   // the stopping sender leaves what waits in the queue
    bool holding_;                // no sender: fill_ holds messages for the next link
    std::atomic<bool> stop_now_;  // stopping_, for the sender's checks without the lock
    std::atomic<int64_t> stop_deadline_ms_;
    Base::session_t sid_;
    Base::Session* session_;  // held by the sender
    pthread_t thread_;
    uint64_t dropped_full_;
    std::atomic<uint64_t> dropped_unwarned_;  // drops not yet in a WARNING
    std::atomic<int64_t> last_warn_ms_;
    uint64_t dropped_at_end_;
    uint64_t dropped_this_link_;
    uint64_t sent_;
    uint64_t timed_out_;
    std::atomic<uint32_t> wait_full_ms_;
    bool failure_logged_;
    std::mutex control_;  // one Start or Stop at a time
    bool resident_;       // control_: both vectors hold the capacity, every page written
};

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_HOST_GUEST_QOR_HOST_GUEST_SEND_QUEUE_H_
