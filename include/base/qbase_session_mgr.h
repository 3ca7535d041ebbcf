// SessionMgr: the process's table of live sessions. It gives each added session its identifier, turns
// identifiers back into sessions without a lock, and runs the maintenance thread's periodic duties
// (heartbeat check, heartbeat send, collection of closed sessions). The table owns the sessions added to
// it: a closed session leaves the table at the next collection and is deleted once nobody holds it
// (Session lock count 0) and 60 s have passed, so a lock-free lookup never meets freed memory. Its
// descriptor and buffers go back earlier, at its last use (Session::Release, ReleaseResources).
// Additions and moves to the collection list hold the mutex; lookups and the scans take none. Only the
// maintenance thread (or Destroy) changes the collection list.
#ifndef QOR_BASE_QBASE_SESSION_MGR_H_
#define QOR_BASE_QBASE_SESSION_MGR_H_

#include <atomic>
#include <cstdint>

#include "qbase_os_sync.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

class Session;

// Number of slots of the table; slot indexes run from 0 to 102399.
const int32_t SESSION_TABLE_SIZE = 102400;
// Age in milliseconds a closed session waits on the collection list before it may be deleted.
const uint64_t SESSION_GC_DELAY_MS = 60000;

class SessionMgr {
  public:
    SessionMgr();
    // Destroys the mutex only: sessions still in the table or on the collection list are not released.
    virtual ~SessionMgr();

    bool Initialize() { return true; }
    void lock() { os_mutex_lock(&mutex_); }
    void unlock() { os_mutex_unlock(&mutex_); }

    // Adds `session` under the lock: gives it the lowest free slot, a new identifier and a fresh last
    // receive time. False, with "user too many." recorded under code 5, when every slot is taken; the
    // session then stays with the caller.
    bool AddSession(Session* session);
    // The valid session whose identifier equals `session_id` in every bit, else null. Lock-free; a caller
    // that keeps the pointer beyond this lookup acquires the session at once.
    Session* GetSession(session_t session_id);

    Session* get_session(int slot) { return session_[slot].load(std::memory_order_acquire); }
    int32_t get_session_slot(session_t id) { return static_cast<int32_t>(id.slot); }
    // Advances the generation counter and forms an identifier with `aux` 0. Generation 0 is skipped, so
    // no identifier made here is 0.
    session_t gen_session(uint8_t svr_id, int32_t slot);
    // Highest slot index ever occupied; never lowered.
    int32_t used_slot() const { return used_slot_.load(std::memory_order_acquire); }

    // Every valid session's heartbeat check; a session that fails it is closed. Lock-free.
    void heartbeat_check_proc();
    // One heartbeat on every valid session whose write lock is free; never waits. Lock-free.
    void heartbeat_send_proc();
    // Moves closed sessions from the table to the collection list, then deletes every listed session
    // that is unheld and at least 60 s on the list. Maintenance thread only.
    void garbage_collection_proc();
    // False while the session is held; otherwise true when at least `ms` ms passed since its gc time.
    bool can_collection(Session* session, uint64_t ms);

    // Closes every session in the table; they stay there until the next collection.
    void CloseAllSession();
    // Orderly end: closes and lists every session, waits 1100 ms, then deletes the listed sessions that
    // nobody holds and that are at least one second on the list. Held sessions stay listed.
    void Destroy();

    // Tear-down: closes every session in the table, moves it to the collection list and deletes every
    // listed session that nobody holds, at once. Held sessions stay listed. Returns how many stay.
    int ReleaseUnheld();

    // The collection list, newest first, linked through each session's gc_next.
    Session* gc_head() const { return gc_head_; }
    // Number of sessions in the table (closed ones included until they are moved).
    int session_count();
    // Number of sessions on the collection list. Maintenance thread only, as for the list itself.
    int gc_count();

    SessionMgr(const SessionMgr&) = delete;
    SessionMgr& operator=(const SessionMgr&) = delete;

    // The work of AddSession; the caller holds the lock.
    virtual bool add_session(Session* session);

  private:
    // Moves the session in `slot` to the head of the collection list; the caller holds the lock.
    void move_to_gc_locked(int32_t slot, Session* session);
    // Closes every session in the table and moves it to the collection list; the caller holds the lock.
    void close_all_to_gc_locked();
    // Calls fn(slot, session) for every occupied slot up to the highest one in use, without the lock.
    template <typename Fn>
    void for_each_session(Fn fn);

    uint32_t sequence_;
    bool close_all_;
    std::atomic<int32_t> used_slot_;
    std::atomic<Session*>* session_;  // SESSION_TABLE_SIZE entries; null marks a free slot
    Session* gc_head_;
    os_mutex_t mutex_;
    int32_t free_hint_;  // no slot below it is free; changed under the lock
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SESSION_MGR_H_
