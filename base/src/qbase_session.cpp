#include "qbase_session.h"

#include <sched.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

// Truncates text that does not fit and turns null into an empty string. size must be at least 1,
// since size - 1 would wrap at 0.
void copy_text(char* dest, size_t size, const char* src) {
    if (src == nullptr)
        src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

// Reads a decimal number ending in '#' at buf[*pos]; an empty number counts as 0. Values beyond limit are
// refused so that no sum can overflow.
bool parse_number(const char* buf, size_t len, size_t* pos, size_t limit, size_t* value) {
    // With limit 20, "12#" gives 1, then 12, and leaves *pos just after the '#', while "21#" is
    // refused at its second digit. On failure *pos and *value stay unchanged.
    size_t v = 0;
    size_t i = *pos;
    while (i < len && buf[i] != '#') {
        if (buf[i] < '0' || buf[i] > '9')
            return false;
        v = v * 10 + static_cast<size_t>(buf[i] - '0');
        if (v > limit)
            return false;
        ++i;
    }
    if (i >= len)
        return false;  // the '#' is missing
    *pos = i + 1;
    *value = v;
    return true;
}

}  // namespace

Session::Session()
    : is_valid_(true),
      session_id_(make_session_id(0)),
      allow_push_(false),
      timeout_exit_(false),
      resume_phase_(0),
      resume_count_(0),
      resume_sequence_(nullptr),
      gc_time_(0),
      last_recv_time_(0),
      last_send_time_(0),
      host_last_file_transfer_time_(0),
      thread_(nullptr),
      gc_next_(nullptr),
      user_id_(0),
      client_id_(0),
      user_data_(nullptr),
      lock_count_(0),
      passwd_len_(0),
      read_mutex_(),
      write_mutex_(),
      session_status_(SESSION_INIT),
      mutexes_ready_(false),
      write_owner_(std::thread::id()),
      read_owner_(std::thread::id()) {
    api_version_.u32 = 0;
    memset(user_name_, 0, sizeof(user_name_));
    memset(&server_info_, 0, sizeof(server_info_));
    memset(ip_, 0, sizeof(ip_));
    memset(mac_address_, 0, sizeof(mac_address_));
    memset(trade_way_, 0, sizeof(trade_way_));
    memset(md5_passwd_, 0, sizeof(md5_passwd_));
    memset(sodium_passwd_, 0, sizeof(sodium_passwd_));
    // The mutexes are usable (zero is the static initialiser) even before Initialize.
    os_mutex_init(&read_mutex_);
    os_mutex_init(&write_mutex_);
    mutexes_ready_ = true;
}

Session::~Session() {
    // Harmless after an earlier Destroy, because mutexes_ready_ turns the second call into a
    // no-op.
    Session::Destroy();
    delete[] resume_sequence_;
    resume_sequence_ = nullptr;
}

bool Session::Initialize(int buf_size) {
    (void)buf_size;
    hb_info_.sequence.store(0, std::memory_order_relaxed);
    hb_info_.check_time.store(0, std::memory_order_relaxed);
    // Counted in calls of CheckHeartbeat, not in units of time.
    hb_info_.timeout.store(15, std::memory_order_relaxed);
    allow_push_ = false;
    if (!mutexes_ready_) {
        os_mutex_init(&read_mutex_);
        os_mutex_init(&write_mutex_);
        mutexes_ready_ = true;
    }
    return true;
}

// Neither mutex may be held or waited for at this point. Initialize can create them again
// afterwards.
void Session::Destroy() {
    if (mutexes_ready_) {
        os_mutex_destroy(&read_mutex_);
        os_mutex_destroy(&write_mutex_);
        mutexes_ready_ = false;
    }
}

void Session::Close() {
    is_valid_.store(false, std::memory_order_seq_cst);
}

// Returns false once the session is invalid or a full window has passed without a receive. With a
// time-out of 15, sixteen checks raise sequence from 0 to 16 and the seventeenth evaluates. A
// time-out of 0 never evaluates, and a non-zero resume phase passes before validity is even looked
// at.
bool Session::CheckHeartbeat() {
    if (resume_phase_.load(std::memory_order_relaxed) != 0)
        return true;
    if (!is_valid())
        return false;
    if (in_service()) {
        // Restart the window at every check during a service call, so that the first evaluation after
        // the call comes one full window after its end.
        hb_info_.sequence.store(0, std::memory_order_relaxed);
        hb_info_.check_time.store(last_recv_time_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return true;
    }
    uint64_t timeout = hb_info_.timeout.load(std::memory_order_relaxed);
    uint64_t sequence = hb_info_.sequence.load(std::memory_order_relaxed);
    if (timeout == 0 || sequence <= timeout) {
        hb_info_.sequence.store(sequence + 1, std::memory_order_relaxed);
        return true;
    }
    uint64_t last = last_recv_time_.load(std::memory_order_relaxed);
    // check_time is the receive time noted when the window began; if last_recv_time_ has not moved
    // past it, nothing arrived in between.
    if (hb_info_.check_time.load(std::memory_order_relaxed) >= last)
        return false;
    hb_info_.sequence.store(0, std::memory_order_relaxed);
    hb_info_.check_time.store(last, std::memory_order_relaxed);
    return true;
}

void Session::PrepareSend(const sc_hdr_t* hdr) {
    uint32_t bound = write_wait_bound_ms_.load(std::memory_order_relaxed);
    if (bound == 0) {
        lock_write();
    } else if (!lock_write_within(bound)) {
        Close();
        char msg[EXCEPTION_MSG_SIZE];
        snprintf(msg, sizeof(msg), "PrepareSend function failed.(write lock not free within %u ms).",
                 static_cast<unsigned>(bound));
        throw SessionException(BASE_ERROR_SESSION_IO, msg, __FILE__, __LINE__);
    }
    prepare_send(hdr);
}

bool Session::lock_write_within(uint32_t ms) {
    if (trylock_write())
        return true;
    // Tried on the monotonic clock in short steps (the holders' turns are short): pthread_mutex_timedlock
    // measures its bound on the wall clock, which a step of the system time stretches, and
    // pthread_mutex_clocklock is unknown to ThreadSanitizer, which then misses that the lock is held.
    const uint64_t start = get_mono_usec();
    const uint64_t bound = static_cast<uint64_t>(ms) * 1000;
    write_waiters_.fetch_add(1, std::memory_order_relaxed);
    bool locked = false;
    for (int i = 0; !(locked = trylock_write()) && get_mono_usec() - start < bound; ++i) {
        if (i < 64) {
            sched_yield();
        } else {
            timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
    }
    write_waiters_.fetch_sub(1, std::memory_order_relaxed);
    return locked;
}

void Session::EndSend() {
    end_send();
    unlock_write();
}

// Heartbeats are consumed here under the same lock, so the caller gets only other messages. The
// read lock stays held until EndRecv.
void Session::PrepareRecv(const sc_hdr_t*& hdr) {
    lock_read();
    for (;;) {
        prepare_recv(hdr);
        if (hdr->code != SC_HEARTBEAT)
            return;
        end_recv();
    }
}

void Session::EndRecv() {
    end_recv();
    unlock_read();
}

void Session::lock_write() {
    // Counted only when the lock is taken: the common uncontended case costs nothing more.
    if (!os_mutex_trylock(&write_mutex_)) {
        write_waiters_.fetch_add(1, std::memory_order_relaxed);
        os_mutex_lock(&write_mutex_);
        write_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    write_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool Session::trylock_write() {
    if (!os_mutex_trylock(&write_mutex_))
        return false;
    write_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void Session::unlock_write() {
    // Cleared while the mutex is still held; after the unlock this store could wipe out the id of
    // the next holder.
    write_owner_.store(std::thread::id(), std::memory_order_relaxed);
    os_mutex_unlock(&write_mutex_);
}

void Session::lock_read() {
    os_mutex_lock(&read_mutex_);
    read_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool Session::trylock_read() {
    if (!os_mutex_trylock(&read_mutex_))
        return false;
    read_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void Session::unlock_read() {
    read_owner_.store(std::thread::id(), std::memory_order_relaxed);
    os_mutex_unlock(&read_mutex_);
}

// Relaxed order is enough: a thread stores its own id after locking and clears it before
// unlocking, so a stale value can only name some other thread.
bool Session::write_held_by_caller() const {
    return write_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool Session::read_held_by_caller() const {
    return read_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void Session::release_write_if_held() {
    if (write_held_by_caller())
        unlock_write();
}

void Session::release_read_if_held() {
    if (read_held_by_caller())
        unlock_read();
}

void Session::read_overflow(int32_t len, int32_t buf_size) {
    // Marked invalid before the read lock is released, so that the next thread to take the lock
    // can already see it.
    Close();
    release_read_if_held();
    Stream::read_overflow(len, buf_size);
}

// Keeps its own copy, so the caller still owns resume_seq. The old array is deleted only once the
// new one exists; if allocation fails, the count becomes 0 and the old array waits for the
// destructor or a later call.
void Session::SetResumeSequence(int count, push_sequence_t* resume_seq) {
    if (count > 0 && resume_seq != nullptr) {
        push_sequence_t* copy = new (std::nothrow) push_sequence_t[count];
        if (copy != nullptr) {
            for (int i = 0; i < count; ++i) {
                copy[i].words[0] = resume_seq[i].u64;
                copy[i].words[1] = 0;
            }
            delete[] resume_sequence_;
            resume_sequence_ = copy;
        } else {
            count = 0;
        }
    }
    resume_count_ = count;
}

// The interval is an age, measured in whole seconds of the time-out clock; 0 means no transfer yet.
bool Session::host_file_transfer_ready(uint64_t host_file_transfer_interval) const {
    // The comparison is strict: after a transfer at second 100 with an interval of 60, second 160
    // is still too early and 161 is ready.
    return host_last_file_transfer_time_ == 0 ||
           clock_msec() / 1000 > host_last_file_transfer_time_ + host_file_transfer_interval;
}

void Session::set_host_last_file_transfer_time(uint64_t unused) {
    (void)unused;
    uint64_t now = clock_msec() / 1000;
    // 0 is reserved for "no transfer yet", so a clock reading of 0 is stored as 1.
    host_last_file_transfer_time_ = now != 0 ? now : 1;
}

bool Session::in_blacklist_api_version() const {
    return api_version_.marjor == 1 && api_version_.minor == 1 && api_version_.patch1 == 18 &&
           api_version_.patch2 == 15;
}

bool Session::is_new_api_version() const {
    // One part above its bound is enough: 1.1.16 and 1.2.0 count as new, 1.1.15 does not.
    return api_version_.marjor > 1 || api_version_.minor > 1 || api_version_.patch1 > 15;
}

int Session::login_param_count() const {
    const version_t& v = api_version_;
    if (v.marjor == 1 && v.minor == 1 && v.patch1 >= 16 && v.patch1 <= 18)
        return 4;
    if (v.marjor == 2 && v.minor == 2)
        return 4;
    return 0;
}

// The text is a count followed by length-prefixed values. In "2#3#abc2#de" the count 2 leaves pos
// at 2, "abc" ends at 7 and "de" at 11, the length of the text, so it is accepted.
bool Session::parse_login_param(const char* buf, int expected_param_cnt, char* const* dests,
                                const int* dest_sizes) {
    if (buf == nullptr || expected_param_cnt < 0)
        return false;
    if (expected_param_cnt > 0 && (dests == nullptr || dest_sizes == nullptr))
        return false;
    size_t len = strlen(buf);
    size_t pos = 0;
    size_t count = 0;
    if (!parse_number(buf, len, &pos, len, &count) || count != static_cast<size_t>(expected_param_cnt))
        return false;
    // First pass validates everything, so that a failure copies nothing.
    size_t starts[64];
    size_t lens[64];
    if (count > sizeof(starts) / sizeof(starts[0]))
        return false;
    for (size_t i = 0; i < count; ++i) {
        size_t value_len = 0;
        if (!parse_number(buf, len, &pos, len, &value_len))
            return false;
        // pos never exceeds len, so this subtraction cannot wrap, whereas a sum would need its own
        // overflow check.
        if (value_len > len - pos)
            return false;  // the value runs past the end
        // Equality is refused to leave room for the terminator: an 8-byte buffer takes at most 7
        // characters.
        if (dests[i] == nullptr || dest_sizes[i] <= 0 || value_len >= static_cast<size_t>(dest_sizes[i]))
            return false;
        starts[i] = pos;
        lens[i] = value_len;
        pos += value_len;
    }
    if (pos != len)
        return false;
    for (size_t i = 0; i < count; ++i) {
        memcpy(dests[i], buf + starts[i], lens[i]);
        dests[i][lens[i]] = '\0';
    }
    return true;
}

// Expects one char* and one int per parameter; a size given as sizeof must be cast to int, because
// va_arg reads exactly that type. The count is checked first since it bounds both arrays.
bool Session::parse_login_param(const char* buf, int expected_param_cnt, ...) {
    if (expected_param_cnt < 0 || expected_param_cnt > 64)
        return false;
    char* dests[64];
    int sizes[64];
    va_list args;
    va_start(args, expected_param_cnt);
    for (int i = 0; i < expected_param_cnt; ++i) {
        dests[i] = va_arg(args, char*);
        sizes[i] = va_arg(args, int);
    }
    va_end(args);
    return parse_login_param(buf, expected_param_cnt, dests, sizes);
}

void Session::set_server_info(const server_info_t* info) {
    if (info != nullptr)
        memcpy(&server_info_, info, sizeof(server_info_));
}

void Session::set_user_name(const char* name) {
    if (name == nullptr)
        return;
    size_t n = strlen(name);
    // A name that is too long is ignored and the previous one stays, unlike the setters below,
    // which truncate.
    if (n >= sizeof(user_name_))
        return;
    memcpy(user_name_, name, n + 1);
}

void Session::set_ip(const char* ip) {
    copy_text(ip_, sizeof(ip_), ip);
}
void Session::set_mac_address(const char* mac) {
    copy_text(mac_address_, sizeof(mac_address_), mac);
}
void Session::set_trade_way(const char* way) {
    copy_text(trade_way_, sizeof(trade_way_), way);
}
void Session::set_md5_passwd(const char* passwd) {
    copy_text(md5_passwd_, sizeof(md5_passwd_), passwd);
}

// Takes bytes by length, so embedded zeros survive and no terminator is added when the buffer is
// full. Clearing first keeps the tail of a longer earlier value from remaining.
void Session::set_sodium_passwd(const char* passwd, int len) {
    if (passwd == nullptr || len < 0)
        len = 0;
    if (len > static_cast<int>(sizeof(sodium_passwd_)))
        len = sizeof(sodium_passwd_);
    memset(sodium_passwd_, 0, sizeof(sodium_passwd_));
    if (len > 0)
        memcpy(sodium_passwd_, passwd, static_cast<size_t>(len));
}

}  // namespace Base
}  // namespace QOR
