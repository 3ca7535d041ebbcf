#include "qbase_session_mgr.h"

#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <new>
#include <type_traits>

#include "qbase_error.h"
#include "qbase_session.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

const uint32_t SEQ_MASK = (1u << 26) - 1;

// Walks the collection list once: every session for which collect holds is unlinked and handed to
// release, every other one to keep and stays listed in its place.
template <typename Collect, typename Release, typename Keep>
void sweep_collection_list(Session*& head, Collect collect, Release release, Keep keep) {
    Session* prev = nullptr;
    Session* entry = head;
    while (entry != nullptr) {
        // Read before release runs, because release may delete the entry and its link with it.
        Session* next = entry->gc_next();
        if (collect(entry)) {
            if (prev == nullptr) {
                head = next;
            } else {
                prev->set_gc_next(next);
            }
            release(entry);
        } else {
            keep(entry);
            prev = entry;
        }
        entry = next;
    }
}

const size_t kTableBytes = SESSION_TABLE_SIZE * sizeof(std::atomic<Session*>);

// The table of slots, all null: an anonymous mapping of fresh zero pages, which take no memory until a
// slot on them is used (a null atomic pointer is all zero bytes). A heap block would be zeroed, and so
// touched, whenever the allocator reused memory for it.
std::atomic<Session*>* alloc_table() {
    static_assert(std::is_trivially_destructible<std::atomic<Session*>>::value,
                  "unmapped without destructors");
    void* table = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED)
        throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker scans the heap and the globals, not a mapping of our own: without this, every
    // session that only the table holds would look leaked.
    __lsan_register_root_region(table, kTableBytes);
#endif
    return static_cast<std::atomic<Session*>*>(table);
}

}  // namespace

SessionMgr::SessionMgr()
    : sequence_(0),
      close_all_(false),
      used_slot_(0),
      session_(alloc_table()),
      gc_head_(nullptr),
      free_hint_(0) {
    os_mutex_init(&mutex_);
}

SessionMgr::~SessionMgr() {
    os_mutex_destroy(&mutex_);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(session_, kTableBytes);
#endif
    munmap(session_, kTableBytes);
}

bool SessionMgr::AddSession(Session* session) {
    lock();
    bool added = add_session(session);
    unlock();
    return added;
}

// Needs the lock. Slots below free_hint_ are all occupied, so the search can start there and still
// find the lowest free one. On failure the session is not stored and stays with the caller.
bool SessionMgr::add_session(Session* session) {
    int32_t slot = free_hint_;
    while (slot < SESSION_TABLE_SIZE && session_[slot].load(std::memory_order_relaxed) != nullptr) {
        ++slot;
    }
    if (slot == SESSION_TABLE_SIZE) {
        set_last_error(__FILE__, __LINE__, 5, "user too many.");
        return false;
    }
    session->set_session_id(gen_session(static_cast<uint8_t>(session->server_info()->id & 0xFF), slot));
    session->set_last_recv_time(clock_msec());
    // Published last: a lock-free reader that sees the pointer also sees the identifier and
    // receive time set above.
    session_[slot].store(session, std::memory_order_release);
    free_hint_ = slot + 1;
    // The highest slot ever used only grows, so scans may pass over empty slots but do not miss an
    // occupied one.
    if (slot > used_slot_.load(std::memory_order_relaxed)) {
        used_slot_.store(slot, std::memory_order_release);
    }
    return true;
}

session_t SessionMgr::gen_session(uint8_t svr_id, int32_t slot) {
    ++sequence_;
    // After 2^26 identifiers the generation wraps; generation 0 would give identifier 0 (no session) for
    // slot 0 of server 0, so it is never used.
    if ((sequence_ & SEQ_MASK) == 0) {
        ++sequence_;
    }
    session_t id;
    id.u64 = 0;
    id.slot = static_cast<uint32_t>(slot) & 0xFFFFF;
    id.svr_id = svr_id;
    // With sequence_ at 67108864 the masked value is 0, so it moves on to 67108865 and seq becomes
    // 1.
    id.seq = sequence_ & SEQ_MASK;
    id.aux = 0;
    return id;
}

Session* SessionMgr::GetSession(session_t session_id) {
    uint32_t slot = static_cast<uint32_t>(session_id.slot);
    if (slot >= static_cast<uint32_t>(SESSION_TABLE_SIZE)) {
        return nullptr;
    }
    Session* session = session_[slot].load(std::memory_order_acquire);
    // Comparing the whole identifier rejects stale ones: if slot 7 was reused, an old identifier
    // with seq 41 does not match the new session's 42. A closed session is refused even while it
    // still occupies its slot.
    if (session == nullptr || !session->is_valid() || session->session_id() != session_id) {
        return nullptr;
    }
    return session;
}

template <typename Fn>
void SessionMgr::for_each_session(Fn fn) {
    int32_t last = used_slot();
    for (int32_t slot = 0; slot <= last; ++slot) {
        Session* session = session_[slot].load(std::memory_order_acquire);
        if (session != nullptr) {
            fn(slot, session);
        }
    }
}

void SessionMgr::heartbeat_check_proc() {
    for_each_session([](int32_t, Session* session) {
        if (session->is_valid() && !session->CheckHeartbeat()) {
            session->Close();
        }
    });
}

void SessionMgr::heartbeat_send_proc() {
    for_each_session([](int32_t, Session* session) {
        if (session->is_valid()) {
            session->SendHeartbeat();
        }
    });
}

// The caller holds the lock. The object stays alive after its slot is cleared, since a lookup may
// have fetched the pointer just before; gc_time starts its waiting period.
void SessionMgr::move_to_gc_locked(int32_t slot, Session* session) {
    session->set_gc_next(gc_head_);
    session->set_gc_time(clock_msec());
    gc_head_ = session;
    session_[slot].store(nullptr, std::memory_order_release);
    // Keeps the slots below the hint occupied: with the hint at 9, freeing slot 4 lowers it to 4.
    if (slot < free_hint_) {
        free_hint_ = slot;
    }
}

void SessionMgr::close_all_to_gc_locked() {
    for_each_session([this](int32_t slot, Session* session) {
        session->Close();
        move_to_gc_locked(slot, session);
    });
}

void SessionMgr::garbage_collection_proc() {
    for_each_session([this](int32_t slot, Session* session) {
        if (!session->is_valid()) {
            lock();
            move_to_gc_locked(slot, session);
            unlock();
        }
    });
    sweep_collection_list(
        gc_head_, [this](Session* entry) { return can_collection(entry, SESSION_GC_DELAY_MS); },
        [](Session* entry) { delete entry; },
        // The session object must outlive lock-free lookups, its connection and buffers need not. Its
        // last user normally gave them back already; this catches a session closed after that, or one
        // whose locks were busy at the time.
        [](Session* entry) { entry->ReleaseResources(); });
}

bool SessionMgr::can_collection(Session* session, uint64_t ms) {
    if (session->lock_count() > 0) {
        return false;
    }
    uint64_t now = clock_msec();
    // The first test guards the unsigned subtraction: with gc_time 5000 and now 4990 the
    // difference would wrap to a huge age.
    return now >= session->gc_time() && now - session->gc_time() >= ms;
}

// Sessions are only closed here and keep their slots; garbage_collection_proc moves them to the
// list later.
void SessionMgr::CloseAllSession() {
    for_each_session([](int32_t, Session* session) { session->Close(); });
    close_all_ = true;
}

void SessionMgr::Destroy() {
    lock();
    close_all_to_gc_locked();
    // Outlasts the 1000 ms age demanded below, so sessions listed just now qualify too. Those
    // still held stay on the list.
    msleep(1100);
    sweep_collection_list(
        gc_head_, [this](Session* entry) { return can_collection(entry, 1000); },
        [](Session* entry) {
            entry->Destroy();
            delete entry;
        },
        [](Session*) {});
    unlock();
}

// Deletes without any waiting period, so no other thread may still be looking sessions up. Returns
// how many remain listed because they are held.
int SessionMgr::ReleaseUnheld() {
    lock();
    close_all_to_gc_locked();
    int kept = 0;
    sweep_collection_list(
        gc_head_, [](Session* entry) { return entry->lock_count() <= 0; },
        [](Session* entry) { delete entry; }, [&kept](Session*) { ++kept; });
    unlock();
    return kept;
}

// Counts occupied slots, including closed sessions not yet moved to the collection list.
int SessionMgr::session_count() {
    int count = 0;
    for_each_session([&count](int32_t, Session*) { ++count; });
    return count;
}

int SessionMgr::gc_count() {
    int count = 0;
    for (Session* entry = gc_head_; entry != nullptr; entry = entry->gc_next()) {
        ++count;
    }
    return count;
}

}  // namespace Base
}  // namespace QOR
