// Session: the abstract connection to one peer. It carries the peer's identity and login data, the
// heartbeat state, the reference count that keeps it alive while in use and two locks: the write lock is
// held from PrepareSend to EndSend and the read lock from PrepareRecv to EndRecv, so one message at a time
// goes out and one comes in. Framing is left to a subclass (SessionTCP). Every failure inside the message
// operations and the stream operations throws SessionException (code 13) after the session has closed
// itself and released the lock that PrepareSend or PrepareRecv took: a catcher calls neither EndSend nor
// EndRecv. Close, the liveness fields and the reference count may be used from any thread. The session
// table owns sessions; whoever keeps a session pointer beyond one lookup holds it with Acquire/Release.
#ifndef QOR_BASE_QBASE_SESSION_H_
#define QOR_BASE_QBASE_SESSION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "qbase_os_sync.h"
#include "qbase_stream.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

class Thread;

enum SESSIONSTATUS {
    SESSION_INIT = 0,
    SESSION_LOGIN = 1,
    SESSION_RESUME = 2,  // the TCP session retries stalled sends
    SESSION_NORMAL = 3,
    SESSION_CLOSED = 4,
    SESSION_UNKNOWN = 5,
};

// Heartbeat check state. Changed by the maintenance thread (and once by the guest API after login), read
// without a lock: the fields are atomic so that a stale read costs at most one more check cycle.
typedef struct heart_beat_info_struct {
    std::atomic<uint64_t> sequence{0};    // checks counted since the last evaluation
    std::atomic<uint64_t> check_time{0};  // last_recv_time_ seen at the last evaluation, ms
    std::atomic<uint64_t> timeout{5};     // checks between evaluations; 0 disables the time-out
} heart_beat_info_t;

// Push sequence announced after login; only the first word (u64) is copied and sent.
typedef union _push_sequence_struct {
    struct {
        uint64_t svr_id : 8;
        uint64_t sub_id : 6;
        uint64_t client_id : 8;
        uint64_t account_id : 12;
        uint64_t push_seq : 25;
        uint64_t : 5;
        uint64_t unused : 6;
    };
    uint64_t u64;
    uint64_t words[2];
} push_sequence_t;
static_assert(sizeof(push_sequence_t) == 16, "push_sequence_t is 16 bytes");

const int SESSION_USER_NAME_SIZE = 33;
const int SESSION_IP_SIZE = 16;
const int SESSION_MAC_SIZE = 13;
const int SESSION_TRADE_WAY_SIZE = 2;
const int SESSION_MD5_PASSWD_SIZE = 33;
const int SESSION_SODIUM_PASSWD_SIZE = 80;

class Session : public Stream {
  public:
    Session();
    ~Session() override;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Message boundaries. PrepareSend takes the write lock and starts a message with a copy of hdr;
    // EndSend sends its last frame and releases the lock. PrepareRecv takes the read lock and blocks until
    // the next message other than a heartbeat has arrived, pointing hdr at its header (valid until the
    // next PrepareRecv); EndRecv skips what is left of the message and releases the lock. All four throw
    // SessionException as described above.
    void PrepareSend(const sc_hdr_t* hdr);
    void EndSend();
    void PrepareRecv(const sc_hdr_t*& hdr);
    void EndRecv();

    // The two locks. The try forms never block: true when the lock was free and is now held.
    void lock_write();
    bool trylock_write();
    // lock_write for at most ms of real time; false when the lock stayed taken.
    bool lock_write_within(uint32_t ms);
    void unlock_write();
    // Threads blocked in lock_write now: a thread that sends many messages in a row lets them in between.
    int write_waiters() const { return write_waiters_.load(std::memory_order_relaxed); }
    // Bounds PrepareSend's wait for the write lock (0, the default: it waits as long as it takes). When
    // the lock is not free within the bound, PrepareSend fails as a stalled send does: the session is
    // closed and SessionException thrown.
    void set_write_wait_bound_ms(uint32_t ms) { write_wait_bound_ms_.store(ms, std::memory_order_relaxed); }
    void lock_read();
    bool trylock_read();
    void unlock_read();

    // Releases the read lock if the calling thread holds it (the dispatch thread after a service function
    // raised an exception of its own while the message was being read).
    void release_read_lock() { release_read_if_held(); }
    // Set while a service function hands control to code that does not read the session (the guest's
    // callback, see SessionBusyMark): nothing can arrive meanwhile, so heartbeat evaluation is suspended;
    // it counts again from the end of that work. A service function waiting for the rest of a message is
    // not busy: silence then counts as silence.
    void set_in_service(bool busy) { in_service_.store(busy, std::memory_order_release); }
    bool in_service() const { return in_service_.load(std::memory_order_acquire); }

    // Reference count of the session's users; the session table never frees a session held above 0. The
    // last user of a closed session gives back what it owns beyond its small record (ReleaseResources), so
    // a closed session does not keep its descriptor and buffers while it waits for its collection.
    // The release happens while the hold is still counted: once the count is 0 the session table may
    // delete the session at any moment.
    void Acquire() { lock_count_.fetch_add(1, std::memory_order_seq_cst); }
    void Release() {
        int32_t held = lock_count_.load(std::memory_order_seq_cst);
        for (;;) {
            if (held == 1 && !is_valid())
                ReleaseResources();
            if (lock_count_.compare_exchange_weak(held, held - 1, std::memory_order_seq_cst))
                return;
        }
    }

    virtual const char* GetPeerAddr() const { return nullptr; }
    virtual const char* GetLocalAddr() const { return nullptr; }
    // Heartbeat defaults, both mutexes; true. The TCP session adds its buffers.
    virtual bool Initialize(int buf_size);
    // Destroys the mutexes; a second call changes nothing.
    virtual void Destroy();
    // Marks the session invalid; from any thread, any number of times.
    virtual void Close();
    // Called about once a second by the maintenance thread; false means the peer went silent.
    virtual bool CheckHeartbeat();
    // Sends one heartbeat message unless another thread is writing a message.
    virtual void SendHeartbeat() = 0;
    // Framing, called with the respective lock held.
    virtual void prepare_send(const sc_hdr_t* hdr) = 0;
    virtual void end_send() = 0;
    virtual void prepare_recv(const sc_hdr_t*& hdr) = 0;
    virtual void end_recv() = 0;
    // For a closed session: gives back its connection and buffers when no message is being written or
    // read, keeping only the record that lookups by identifier read until the session table collects it;
    // later message operations then fail as on any closed session. False when the session is still valid
    // or a lock is busy (try again later). The base has nothing to release.
    virtual bool ReleaseResources() { return !is_valid(); }

    // Resume data: copies the first word of count entries (count > 0), replacing an earlier array; stores
    // count in every case.
    void SetResumeSequence(int count, push_sequence_t* resume_seq);

    // File-transfer pacing, in whole seconds of the time-out clock (0: no transfer yet, always ready).
    bool host_file_transfer_ready(uint64_t host_file_transfer_interval) const;
    void set_host_last_file_transfer_time(uint64_t unused);

    // Peer version tests on api_version_.
    bool in_blacklist_api_version() const;  // exactly 1.1.18.15
    bool is_new_api_version() const;        // major > 1, or minor > 1, or patch1 > 15
    int login_param_count() const;          // 4 for 1.1.16-18.x and 2.2.x.x, else 0

    // Reads a login parameter string: a decimal count, then per parameter a decimal length and the value,
    // '#' after each number ("2#1#a3#xyz"). On success the i-th value is copied NUL-terminated into
    // dests[i], which holds dest_sizes[i] bytes. False, with nothing copied, when the count differs from
    // expected_param_cnt, a number holds anything but digits, a '#' is missing, the last value does not
    // end exactly at the end of buf, or a value does not fit its destination with its NUL.
    static bool parse_login_param(const char* buf, int expected_param_cnt, char* const* dests,
                                  const int* dest_sizes);
    // The same with the destinations as variable arguments: expected_param_cnt pairs (char* dest,
    // int dest_size), in parameter order.
    static bool parse_login_param(const char* buf, int expected_param_cnt, ...);

    // Accessors.
    session_t session_id() const { return session_id_; }
    void set_session_id(session_t id) { session_id_ = id; }
    user_t user_id() const { return user_id_; }
    void set_user_id(user_t id) { user_id_ = id; }
    client_t client_id() const { return client_id_; }
    void set_client_id(client_t id) { client_id_ = id; }
    const server_info_t* server_info() const { return &server_info_; }
    void set_server_info(const server_info_t* info);
    server_t server_id() const { return server_info_.id; }
    Thread* thread() const { return thread_.load(std::memory_order_acquire); }
    void set_thread(Thread* thread) { thread_.store(thread, std::memory_order_release); }
    // The owner's pointer (the guest API's instance). Atomic: the thread that logs in may clear it while
    // the session's dispatch thread reads it.
    void* user_data() const { return user_data_.load(std::memory_order_acquire); }
    void set_user_data(void* data) { user_data_.store(data, std::memory_order_release); }
    const char* user_name() const { return user_name_; }
    // Stores name when it fits the 33-byte field with its NUL; a longer name leaves the field unchanged.
    void set_user_name(const char* name);
    bool is_valid() const { return is_valid_.load(std::memory_order_seq_cst); }
    void set_is_valid(bool valid) { is_valid_.store(valid, std::memory_order_seq_cst); }
    uint64_t heartbeat_timeout() const { return hb_info_.timeout.load(std::memory_order_relaxed); }
    void set_heartbeat_timeout(uint64_t timeout) {
        hb_info_.timeout.store(timeout, std::memory_order_relaxed);
    }
    const heart_beat_info_t& hb_info() const { return hb_info_; }
    int resume_phase() const { return resume_phase_.load(std::memory_order_relaxed); }
    void set_resume_phase(int phase) { resume_phase_.store(phase, std::memory_order_relaxed); }
    int resume_count() const { return resume_count_; }
    const push_sequence_t* resume_sequence() const { return resume_sequence_; }
    int32_t lock_count() const { return lock_count_.load(std::memory_order_acquire); }
    // Times of the last send and receive and of the move to the collection list: milliseconds on the
    // time-out clock (clock_msec), so that the heartbeat check and the collection delay measure real ages
    // whatever the system time does.
    uint64_t last_send_time() const { return last_send_time_.load(std::memory_order_relaxed); }
    void set_last_send_time(uint64_t ms) { last_send_time_.store(ms, std::memory_order_relaxed); }
    uint64_t last_recv_time() const { return last_recv_time_.load(std::memory_order_relaxed); }
    void set_last_recv_time(uint64_t ms) { last_recv_time_.store(ms, std::memory_order_relaxed); }
    uint64_t gc_time() const { return gc_time_.load(std::memory_order_relaxed); }
    void set_gc_time(uint64_t ms) { gc_time_.store(ms, std::memory_order_relaxed); }
    SESSIONSTATUS session_status() const { return session_status_.load(std::memory_order_relaxed); }
    void set_session_status(SESSIONSTATUS status) {
        session_status_.store(status, std::memory_order_relaxed);
    }
    Session* gc_next() const { return gc_next_; }
    void set_gc_next(Session* next) { gc_next_ = next; }
    version_t api_version() const { return api_version_; }
    void set_api_version(version_t version) { api_version_ = version; }
    bool allow_push() const { return allow_push_; }
    void set_allow_push(bool allow) { allow_push_ = allow; }
    bool timeout_exit() const { return timeout_exit_; }
    void set_timeout_exit(bool exit) { timeout_exit_ = exit; }
    // Receive deadline in milliseconds on the time-out clock (0: none): once it has passed, a receive that
    // has to wait for bytes fails as a time-out. The login handshake bounds its receives with it.
    uint64_t recv_deadline() const { return recv_deadline_.load(std::memory_order_relaxed); }
    void set_recv_deadline(uint64_t ms) { recv_deadline_.store(ms, std::memory_order_relaxed); }
    uint64_t host_last_file_transfer_time() const { return host_last_file_transfer_time_; }

    // Peer identity and password fields for the server side; setters cut to the field (NUL kept).
    const char* ip() const { return ip_; }
    void set_ip(const char* ip);
    const char* mac_address() const { return mac_address_; }
    void set_mac_address(const char* mac);
    const char* trade_way() const { return trade_way_; }
    void set_trade_way(const char* way);
    int passwd_len() const { return passwd_len_; }
    void set_passwd_len(int len) { passwd_len_ = len; }
    const char* md5_passwd() const { return md5_passwd_; }
    void set_md5_passwd(const char* passwd);
    const char* sodium_passwd() const { return sodium_passwd_; }
    // Copies len bytes (at most the field's 80).
    void set_sodium_passwd(const char* passwd, int len);

  protected:
    // True when the calling thread holds the write (read) lock through this session's lock operations.
    // The failure paths release a lock only when the thrower holds it.
    bool write_held_by_caller() const;
    bool read_held_by_caller() const;
    // Releases the lock if the calling thread holds it.
    void release_write_if_held();
    void release_read_if_held();
    void read_overflow(int32_t len, int32_t buf_size) override;

    std::atomic<bool> is_valid_;
    session_t session_id_;
    version_t api_version_;
    bool allow_push_;
    bool timeout_exit_;
    std::atomic<int> resume_phase_;
    int resume_count_;
    push_sequence_t* resume_sequence_;
    std::atomic<uint64_t> gc_time_;
    std::atomic<uint64_t> last_recv_time_;
    std::atomic<uint64_t> last_send_time_;
    uint64_t host_last_file_transfer_time_;
    heart_beat_info_t hb_info_;
    std::atomic<Thread*> thread_;
    Session* gc_next_;
    user_t user_id_;
    client_t client_id_;
    char user_name_[SESSION_USER_NAME_SIZE];
    std::atomic<void*> user_data_;
    server_info_t server_info_;
    std::atomic<int32_t> lock_count_;
    char ip_[SESSION_IP_SIZE];
    char mac_address_[SESSION_MAC_SIZE];
    char trade_way_[SESSION_TRADE_WAY_SIZE];
    int passwd_len_;
    char md5_passwd_[SESSION_MD5_PASSWD_SIZE];
    char sodium_passwd_[SESSION_SODIUM_PASSWD_SIZE];
    os_mutex_t read_mutex_;
    os_mutex_t write_mutex_;
    std::atomic<SESSIONSTATUS> session_status_;
    std::atomic<uint64_t> recv_deadline_{0};

  private:
    bool mutexes_ready_;
    std::atomic<std::thread::id> write_owner_;
    std::atomic<int> write_waiters_{0};
    std::atomic<uint32_t> write_wait_bound_ms_{0};
    std::atomic<std::thread::id> read_owner_;
    std::atomic<bool> in_service_{false};
};

// Marks a session busy for a scope (see Session::set_in_service), however the scope is left. A service
// function holds it around the guest's callback, never around its own reads of the message.
class SessionBusyMark {
  public:
    explicit SessionBusyMark(Session* session) : session_(session) { session_->set_in_service(true); }
    ~SessionBusyMark() { session_->set_in_service(false); }
    SessionBusyMark(const SessionBusyMark&) = delete;
    SessionBusyMark& operator=(const SessionBusyMark&) = delete;

  private:
    Session* session_;
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SESSION_H_
