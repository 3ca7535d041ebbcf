// The runtime context, its maintenance and dispatch threads, and the api_* functions over them.
// In this file, in order:
//   scope guards        ContextUse, SessionHold, ReadLockRelease, ThreadLink, ServiceCallMark: what a scope
//                       took is given back however it ends, forced cancellation included
//   APIAux              the runtime context: start-up, tear-down, service table, dispatch-thread links
//   Maintenance thread  about once a second: heartbeat checks, heartbeats, collection of closed sessions
//   Dispatch thread     one per logged-in session: receive, call the service function, close on false
//   Free functions      api_* entry points: start-up, log, session lookups and holds, session threads
#include "qbase_api.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qbase_exception.h"
#include "qbase_os_io.h"
#include "qbase_os_socket.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qbase_session_tcp.h"
#include "qbase_socket.h"
#include "qbase_thread_mgr.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

APIAux _api_aux_;

namespace {

// The runtime creates its log folder writable by its owner alone, readable and searchable by all, as the
// umask allows: nobody else may plant files or links in it.
const os_mode_t LOG_DIR_MODE = 0755;
const int LOG_DIR_NAME_SIZE = 1024;
// How long tear-down waits for callers still inside a log or session-table use.
const int USE_DRAIN_MS = 2000;
// The maintenance thread's pause between rounds: one timed wait that a stop cuts short, or, under a test's
// clock, slices so that the clock's own pace is followed.
const int AUX_ROUND_PAUSE_MS = 1000;
const int AUX_PAUSE_SLICE_MS = 50;

// What the maintenance thread's pause waits on. Never destroyed (a forked child cannot destroy a condition
// that a thread of the parent waited on: the wait would never end); set up anew in the child instead.
os_mutex_t g_aux_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_aux_wake;
pthread_once_t g_aux_wake_once = PTHREAD_ONCE_INIT;

void aux_wake_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_aux_wake, &attr);
    pthread_condattr_destroy(&attr);
}

// Waits until the monotonic clock reads deadline_ms or the thread is asked to stop.
void aux_pause_until(const Thread* thread, uint64_t deadline_ms) {
    pthread_once(&g_aux_wake_once, aux_wake_init);
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    until.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
    os_mutex_lock(&g_aux_wake_mutex);
    while (thread->Continue() && get_mono_msec() < deadline_ms) {
        pthread_cond_timedwait(&g_aux_wake, &g_aux_wake_mutex, &until);
    }
    os_mutex_unlock(&g_aux_wake_mutex);
}

// Guards the links from sessions to their dispatch threads (see APIAux::link_thread). Set up at compile
// time and never destroyed: dispatch threads may still cut their links while the process exits and runs
// its static destructors.
os_mutex_t g_link_mutex = PTHREAD_MUTEX_INITIALIZER;

// Brackets a use of the context's log or session table: tear-down waits for it to end, and the thread
// cannot be cancelled by force in the middle (which would leave the log's lock held).
class ContextUse {
  public:
    ContextUse() {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
        _api_aux_.enter_use();
    }
    ~ContextUse() {
        _api_aux_.leave_use();
        int ignored;
        pthread_setcancelstate(cancel_state_, &ignored);
    }
    ContextUse(const ContextUse&) = delete;
    ContextUse& operator=(const ContextUse&) = delete;

  private:
    int cancel_state_;
};

// Holds a session (lock count + 1) for a scope. The hold is given back also when a forced cancellation
// unwinds the scope, so a torn-down runtime leaves no session held by a thread that no longer exists.
class SessionHold {
  public:
    explicit SessionHold(Session* session) : session_(session) { session_->Acquire(); }
    ~SessionHold() { session_->Release(); }
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;

  private:
    Session* session_;
};

// Frees the session's read lock at the end of a dispatch round if this thread still holds it: after a
// service function's own exception, and when a forced cancellation unwinds a waiting reader, so that the
// session can later be destroyed with its locks free.
class ReadLockRelease {
  public:
    explicit ReadLockRelease(Session* session) : session_(session) {}
    ~ReadLockRelease() { session_->release_read_lock(); }
    ReadLockRelease(const ReadLockRelease&) = delete;
    ReadLockRelease& operator=(const ReadLockRelease&) = delete;

  private:
    Session* session_;
};

// Makes the thread the session's dispatch thread for a scope. The link is cut before the thread ends, so
// that nobody reaches the thread object through the session once the manager may delete it.
class ThreadLink {
  public:
    ThreadLink(Session* session, Thread* thread) : session_(session) {
        _api_aux_.link_thread(session_, thread);
    }
    ~ThreadLink() { _api_aux_.link_thread(session_, nullptr); }
    ThreadLink(const ThreadLink&) = delete;
    ThreadLink& operator=(const ThreadLink&) = delete;

  private:
    Session* session_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// APIAux

APIAux::APIAux()
    : client_id_(0),
      data_path_(nullptr),
      log_(nullptr),
      thread_mgr_(nullptr),
      session_mgr_(nullptr),
      aux_thread_(nullptr),
      users_(0),
      log_threshold_(-1),
      fork_pending_(false),
      fork_thread_(nullptr),
      fork_handle_(0),
      fork_threads_(nullptr),
      fork_sessions_(nullptr),
      fork_log_(nullptr) {
    version_.u32 = 0;
    clear_services();
    os_mutex_init(&mutex_);
}

// The table is 80 KB of zeroed static storage of which a guest fills a few entries: only an entry that holds
// a function is written, so that the pages of entries never used stay untouched (unmapped zero pages).
void APIAux::clear_services() {
    for (uint32_t i = 0; i < SERVICE_TABLE_SIZE; ++i) {
        if (serv_func_[i].load(std::memory_order_relaxed) != nullptr) {
            serv_func_[i].store(nullptr, std::memory_order_relaxed);
        }
    }
}

APIAux::~APIAux() {
    os_mutex_destroy(&mutex_);
}

bool APIAux::Initialize(int client_id, version_t version, const char* path, const char* log_dir) {
    os_mutex_lock(&mutex_);
    if (log() != nullptr || session_mgr() != nullptr || thread_mgr() != nullptr) {
        // A second start would replace objects that running threads still use.
        os_mutex_unlock(&mutex_);
        set_last_error(__FILE__, __LINE__, 1, "api service already initialized.");
        return false;
    }
    clear_services();
    Log* log = new Log();
    log_.store(log, std::memory_order_release);
    set_log_threshold(log->log_level(), log->screen_level());
    session_mgr_.store(new SessionMgr(), std::memory_order_release);
    thread_mgr_.store(new ThreadMgr(), std::memory_order_release);
    client_id_ = static_cast<client_t>(client_id & 0xFF);
    version_ = version;
    if (path == nullptr) {
        path = ".";
    }
    char* copy = strdup(path);
    if (copy != nullptr) {
        free(data_path_);
        data_path_ = copy;
    }
    // Only below an absolute data path: a relative or empty one would name a folder of the working folder
    // or the root's "/log". Failure leaves the log without a file; the runtime runs all the same.
    char dir[LOG_DIR_NAME_SIZE];
    int len = log_dir != nullptr ? snprintf(dir, sizeof(dir), "%s", log_dir)
                                 : snprintf(dir, sizeof(dir), "%s/log", path);
    const char* base = log_dir != nullptr ? log_dir : path;
    if (base[0] == '/' && len > 0 && len < static_cast<int>(sizeof(dir)) &&
        !os_dir_create(dir, LOG_DIR_MODE)) {
        // The caller learns of the missing folder; the runtime runs on without a log file.
        set_last_error(__FILE__, __LINE__, 1, "create dir(%s) failed.", dir);
    }
    os_mutex_unlock(&mutex_);
    return true;
}

bool APIAux::StartAuxThread() {
    OSMutexGuard hold(&mutex_);
    return start_aux_thread_locked();
}

bool APIAux::start_aux_thread_locked() {
    if (aux_thread_ != nullptr || session_mgr() == nullptr) {
        return true;
    }
    Thread* thread = new APIAuxThread();
    if (!thread->Create(0)) {
        delete thread;
        return false;
    }
    aux_thread_ = thread;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// fork()

namespace {

// Drops a session that a forked child inherited: it stays the parent's. Its descriptor is closed in the
// child only (see SessionTCP::CloseDescriptorInForkedChild), so a thread of the child that still holds the
// session (the one that forked, inside a service call) fails on it. Marked closed, it is found by no lookup
// and no maintenance round sends on it. It is held for good, so that no last release ever takes its locks:
// they may be held by threads that did not survive the fork.
void drop_inherited_session(Session* session) {
    session->Acquire();
    session->set_session_status(SESSION_CLOSED);
    session->set_is_valid(false);
    SessionTCP* tcp = dynamic_cast<SessionTCP*>(session);
    if (tcp != nullptr) {
        tcp->CloseDescriptorInForkedChild();
    }
}

}  // namespace

void APIAux::fork_prepare() {
    // The nesting order of the runtime: the context's mutex is held around the others; the thread table
    // and the logs are taken last under any of them and never hold another lock.
    os_mutex_lock(&mutex_);
    os_mutex_lock(&g_link_mutex);
    fork_threads_ = thread_mgr();
    if (fork_threads_ != nullptr) {
        fork_threads_->lock_for_fork();
    }
    fork_sessions_ = session_mgr();
    if (fork_sessions_ != nullptr) {
        fork_sessions_->lock();
    }
    handshake_sockets_lock_for_fork();
    os_thread_table_lock();
    fork_log_ = log();
    if (fork_log_ != nullptr) {
        fork_log_->lock_for_fork();
    }
    get_base_log()->lock_for_fork();
    os_localtime_lock_for_fork();  // taken under the logs' mutexes when a line's time is composed
}

void APIAux::unlock_after_fork(bool in_child) {
    os_localtime_unlock_after_fork();
    get_base_log()->unlock_after_fork(in_child);
    if (fork_log_ != nullptr) {
        fork_log_->unlock_after_fork(in_child);
    }
    os_thread_table_unlock();
    handshake_sockets_unlock_after_fork();
    if (fork_sessions_ != nullptr) {
        fork_sessions_->unlock();
    }
    if (fork_threads_ != nullptr) {
        fork_threads_->unlock_after_fork();
    }
    os_mutex_unlock(&g_link_mutex);
    os_mutex_unlock(&mutex_);
}

void APIAux::fork_parent() {
    unlock_after_fork(false);
}

void APIAux::fork_child() {
    // Only the calling thread lives on. Nothing here allocates or logs: the rest waits for the next
    // exported call (ResumeAfterFork).
    fork_thread_ = Thread::current();
    fork_handle_ = os_thread_dup();
    // The uses of the other threads ended with them; the forking thread is never inside one (no guest
    // code runs within a use).
    users_.store(0, std::memory_order_relaxed);
    if (fork_sessions_ != nullptr) {
        // The table's mutex is held, so no session is being added or moved to the collection list.
        int32_t last = fork_sessions_->used_slot();
        for (int32_t slot = 0; slot <= last; ++slot) {
            Session* session = fork_sessions_->get_session(slot);
            if (session != nullptr) {
                drop_inherited_session(session);
            }
        }
        for (Session* entry = fork_sessions_->gc_head(); entry != nullptr; entry = entry->gc_next()) {
            drop_inherited_session(entry);
        }
    }
    // Logins that other threads had under way: their sessions are in no table yet.
    handshake_sockets_close_in_child();
    fork_pending_.store(true, std::memory_order_release);
    unlock_after_fork(true);
}

bool APIAux::forget_threads_after_fork_locked() {
    // The parent's maintenance thread did not survive the fork (it runs no guest code, so it never is the
    // thread that forked): its object goes without a join.
    bool had_aux_thread = aux_thread_ != nullptr;
    if (aux_thread_ != fork_thread_) {
        delete aux_thread_;
    }
    aux_thread_ = nullptr;
    ThreadMgr* threads = thread_mgr();
    if (threads != nullptr) {
        threads->ForgetThreadsAfterFork(fork_thread_);
    }
    os_thread_forget_others_after_fork(fork_handle_);
    fork_thread_ = nullptr;
    fork_pending_.store(false, std::memory_order_release);
    return had_aux_thread;
}

bool APIAux::ResumeAfterFork() {
    if (!fork_pending_.load(std::memory_order_acquire)) {
        return false;
    }
    OSMutexGuard hold(&mutex_);
    if (!fork_pending_.load(std::memory_order_acquire)) {
        return false;
    }
    bool had_aux_thread = forget_threads_after_fork_locked();
    bool started = had_aux_thread && start_aux_thread_locked();
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0,
                  "Runtime resumed in a forked child: inherited sessions dropped, maintenance thread %s.",
                  started          ? "started"
                  : had_aux_thread ? "failed to start"
                                   : "not running");
    return true;
}

void APIAux::Destroy() {
    os_mutex_lock(&mutex_);
    if (fork_pending_.load(std::memory_order_acquire)) {
        // A forked child: the threads below are the parent's and gone; none may be joined or cancelled.
        forget_threads_after_fork_locked();
    }
    // The maintenance thread uses the session table and the thread manager: it ends first.
    if (aux_thread_ != nullptr) {
        aux_thread_->Cancel();
        pthread_once(&g_aux_wake_once, aux_wake_init);
        os_mutex_lock(&g_aux_wake_mutex);
        pthread_cond_broadcast(&g_aux_wake);
        os_mutex_unlock(&g_aux_wake_mutex);
        aux_thread_->Join();
        delete aux_thread_;
        aux_thread_ = nullptr;
    }
    ThreadMgr* threads = thread_mgr_.load(std::memory_order_acquire);
    if (threads != nullptr) {
        threads->KillAllThread();
        // Stopped and cancelled dispatch threads have left their entries by now.
        threads->ReapEndedThreads();
    }
    thread_mgr_.store(nullptr, std::memory_order_seq_cst);
    SessionMgr* sessions = session_mgr_.exchange(nullptr, std::memory_order_seq_cst);
    log_threshold_.store(-1, std::memory_order_relaxed);
    Log* log = log_.exchange(nullptr, std::memory_order_seq_cst);
    // Callers that found the objects before they were unlinked finish their use first; a caller that
    // does not (it would have to hang inside a log write) makes tear-down leave the objects alive.
    bool drained = false;
    for (int waited = 0; waited <= USE_DRAIN_MS; ++waited) {
        if (users_.load(std::memory_order_seq_cst) == 0) {
            drained = true;
            break;
        }
        msleep(1);
    }
    if (drained) {
        delete threads;
        if (sessions != nullptr) {
            sessions->ReleaseUnheld();
        }
        delete sessions;
        delete log;
    }
    os_mutex_unlock(&mutex_);
}

bool APIAux::Register(uint32_t serv_code, service_func serv_func) {
    if (serv_code >= SERVICE_TABLE_SIZE) {
        return false;
    }
    os_mutex_lock(&mutex_);
    if (serv_func_[serv_code].load(std::memory_order_acquire) != nullptr) {
        os_mutex_unlock(&mutex_);
        return false;
    }
    serv_func_[serv_code].store(serv_func, std::memory_order_release);
    api_log_write(LEVEL_DEBUG, __FILE__, __LINE__, 0, "register service function ok(%d).",
                  static_cast<int>(serv_code));
    os_mutex_unlock(&mutex_);
    return true;
}

service_func APIAux::service(uint32_t code) const {
    if (code >= SERVICE_TABLE_SIZE) {
        return nullptr;
    }
    return serv_func_[code].load(std::memory_order_acquire);
}

bool APIAux::enter_thread(Thread* thread) {
    ContextUse use;
    ThreadMgr* threads = thread_mgr();
    if (threads == nullptr) {
        return false;
    }
    threads->ReapEndedThreads();
    threads->AddThread(thread);
    return true;
}

void APIAux::link_thread(Session* session, Thread* thread) {
    OSMutexGuard hold(&g_link_mutex);
    session->set_thread(thread);
}

void APIAux::cancel_linked_thread(Session* session) {
    OSMutexGuard hold(&g_link_mutex);
    Thread* thread = session->thread();
    if (thread != nullptr) {
        thread->Cancel();
    }
}

// ---------------------------------------------------------------------------------------------------
// Maintenance thread

int APIAuxThread::Execute() {
    api_log_write(LEVEL_TRACE, __FILE__, __LINE__, 0, "api aux thread start ...");
    while (Continue()) {
        {
            ContextUse use;
            SessionMgr* sessions = _api_aux_.session_mgr();
            if (sessions == nullptr) {
                break;
            }
            sessions->heartbeat_check_proc();
            sessions->heartbeat_send_proc();
            sessions->garbage_collection_proc();
            api_log_report_suppressed();
            ThreadMgr* threads = _api_aux_.thread_mgr();
            if (threads != nullptr) {
                threads->ReapEndedThreads();
            }
        }
        // The pause is measured on the time-out clock; it never grows beyond one pause, even when the clock
        // in use is replaced by one that reads less. On the monotonic clock it is one wait (one wake-up a
        // round); a test's clock is followed in slices.
        uint64_t next_round = clock_msec() + AUX_ROUND_PAUSE_MS;
        while (Continue()) {
            uint64_t now = clock_msec();
            if (now >= next_round) {
                break;
            }
            if (next_round - now > static_cast<uint64_t>(AUX_ROUND_PAUSE_MS)) {
                next_round = now + AUX_ROUND_PAUSE_MS;
            }
            if (timeout_clock_is_monotonic()) {
                aux_pause_until(this, get_mono_msec() + (next_round - now));
            } else {
                timeout_clock()->wait_until(next_round, AUX_PAUSE_SLICE_MS);
            }
        }
    }
    api_log_write(LEVEL_TRACE, __FILE__, __LINE__, 0, "api aux thread exit.");
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Dispatch thread

bool APIThread::CallService(const sc_hdr_t* hdr, Session* session) {
    uint32_t code = hdr->code;
    if (code >= SERVICE_TABLE_SIZE) {
        return false;
    }
    // The hook entries are called by the runtime itself at fixed moments (with a null header); a message
    // from the peer that carries a hook's code must not run a hook (a disconnect hook would end the guest's
    // link while the session lives on, a connect hook would write outside any message).
    bool hook = code == SERVICE_HOOK_LOGIN || code == SERVICE_HOOK_CONNECT ||
                code == SERVICE_HOOK_DISCONNECT || code == SERVICE_HOOK_START;
    service_func func = hook ? nullptr : _api_aux_.service(code);
    if (func != nullptr) {
        return func(hdr, session);
    }
    // The peer chooses the codes: a flood of unknown ones must not fill the disk.
    static LogRepeatLimit unknown_code_limit("service function is not exists");
    api_log_write_limited(&unknown_code_limit, LEVEL_WARNING, __FILE__, __LINE__, 1,
                          "service function is not exists(%d).", static_cast<int>(code));
    return true;
}

int APIThread::Execute() {
    Session* session = static_cast<Session*>(user_data());
    if (session == nullptr) {
        return -1;
    }
    bool listed = _api_aux_.enter_thread(this);
    os_pid_t pid = os_thread_pid();
    bool last_result = false;
    {
        SessionHold hold(session);
        ThreadLink link(session, this);
        session->set_resume_phase(1);
        api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "thread(%s) start...", name());
        if (!listed) {
            // The runtime has been torn down: nobody would ever read this session again.
            session->Close();
        }
        service_func start_hook = listed ? _api_aux_.service(SERVICE_HOOK_START) : nullptr;
        if (start_hook != nullptr) {
            start_hook(nullptr, session);
        }
        last_result = dispatch(session);
        // In a child that a service call on this thread forked, the session was the parent's: it ended
        // there silently, not for the guest.
        service_func hook = os_thread_pid() == pid ? _api_aux_.service(SERVICE_HOOK_DISCONNECT) : nullptr;
        if (hook != nullptr) {
            hook(nullptr, session);
        }
    }
    api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "thread(%s) exit.", name());
    return last_result ? 0 : -1;
}

bool APIThread::dispatch(Session* session) {
    bool last_result = false;
    bool received = false;  // a header, heartbeats included, arrived on this thread
    int last_code = 0;
    for (;;) {
        if (!session->is_valid() || !Continue()) {
            return last_result;
        }
        ReadLockRelease read_release(session);
        enum { WAITING, IN_SERVICE, ENDING } stage = WAITING;
        const sc_hdr_t* hdr = nullptr;
        try {
            session->PrepareRecv(hdr);
            uint16_t code = hdr->code;
            last_code = code;
            received = true;
            stage = IN_SERVICE;
            // Heartbeat evaluation goes on during the call: a service function waiting for the rest of its
            // message waits on the peer. Only the guest's callbacks suspend it (SessionBusyMark).
            uint64_t begin = get_mono_usec();
            last_result = CallService(hdr, session);
            uint64_t end = get_mono_usec();
            api_log_write(LEVEL_DEBUG, __FILE__, __LINE__, 0, "service(%d) call time %lld", code,
                          static_cast<long long>(end - begin));
            stage = ENDING;
            session->EndRecv();
            if (code == SC_RESUME_END) {
                session->set_resume_phase(0);
            }
            if (last_result) {
                continue;
            }
        } catch (Exception& e) {
            if (stage == WAITING && hdr != nullptr) {
                // PrepareRecv failed after it had skipped a heartbeat.
                last_code = SC_HEARTBEAT;
                received = true;
            }
            api_log_write(LEVEL_DEBUG, __FILE__, __LINE__, 0, "session exception: [%d] %s [%s:%d].",
                          e.error_code(), e.error_message(), get_file_name(e.src_file()), e.line());
            api_log_write(LEVEL_DEBUG, __FILE__, __LINE__, 0, "%s[%d]", e.error_message(), e.error_code());
            if (stage == IN_SERVICE) {
                // Raised by the service function: unless its own failing session operation released the
                // read lock already, it is still held; free it before the session is closed.
                session->release_read_lock();
            }
        }
        session->Close();
        if (received) {
            api_log_write(LEVEL_WARNING, __FILE__, __LINE__, 1, "call_service failed(%d).", last_code);
        } else {
            api_log_write(LEVEL_INFO, __FILE__, __LINE__, 0, "call_service failed.");
        }
        last_result = false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Free functions

APIAux* _get_api_aux() {
    return &_api_aux_;
}

bool api_service_initialize(uint8_t client_id, version_t version, const char* path, const char* log_dir) {
    if (!_api_aux_.Initialize(client_id, version, path, log_dir)) {
        return false;
    }
    os_socket_startup();
    return _api_aux_.StartAuxThread();
}

bool api_resume_after_fork() {
    return _api_aux_.ResumeAfterFork();
}

namespace {

void on_fork_prepare() {
    _api_aux_.fork_prepare();
}
void on_fork_parent() {
    _api_aux_.fork_parent();
}
void on_fork_child() {
    // The parent's maintenance thread may have been inside its pause: its wait state stays behind.
    os_mutex_init(&g_aux_wake_mutex);
    aux_wake_init();
    _api_aux_.fork_child();
}

// Registered when the library is loaded, after the context above is constructed.
[[maybe_unused]] const int fork_handlers = pthread_atfork(on_fork_prepare, on_fork_parent, on_fork_child);

}  // namespace

void api_service_destroy() {
    _api_aux_.Destroy();
    os_socket_cleanup();
}

bool api_service_register(uint32_t serv_code, service_func serv_func) {
    return _api_aux_.Register(serv_code, serv_func);
}

bool api_log_initialize(const char* log_name, LogLevel log_level, LogLevel screen_log) {
    ContextUse use;
    Log* log = _api_aux_.log();
    if (log == nullptr) {
        return false;
    }
    bool ok = log->Initialize(log_name, log_level, screen_log);
    _api_aux_.set_log_threshold(log_level, screen_log);
    return ok;
}

void api_log_destroy() {
    ContextUse use;
    Log* log = _api_aux_.log();
    if (log != nullptr) {
        log->Destroy();
    }
}

namespace {

// The runtime's log, in use (inside `use`), when its thresholds admit `level`; else null.
Log* admitting_log(LogLevel level) {
    Log* log = _api_aux_.log();
    if (log == nullptr || (level > log->log_level() && level > log->screen_level())) {
        return nullptr;
    }
    return log;
}

void log_line(Log* log, LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void log_line(Log* log, LogLevel level, const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log->LogOutput(file, line, level, 0, fmt, args);
    va_end(args);
}

void report_suppressed(Log* log, LogLevel level, const LogRepeatLimit* limit, int64_t count) {
    log_line(log, level, __FILE__, __LINE__, "%lld more lines like \"%s\" were suppressed.",
             static_cast<long long>(count), limit->kind());
}

}  // namespace

namespace {

// Writes one line when the log's thresholds and, with a `limit`, the limit admit it.
void write_line(LogRepeatLimit* limit, LogLevel level, const char* file, int line, int err_code,
                const char* msg_fmt, va_list args) {
    // A line above both thresholds returns before the use bracket: every send and receive passes several
    // such lines, and the bracket's shared counter would otherwise bounce between all sending threads.
    if (static_cast<int>(level) > _api_aux_.log_threshold()) {
        return;
    }
    ContextUse use;
    Log* log = admitting_log(level);
    if (log == nullptr) {
        return;
    }
    if (limit != nullptr) {
        int64_t suppressed = 0;
        bool admitted = limit->admit(static_cast<int64_t>(clock_msec()), &suppressed);
        if (suppressed > 0) {
            report_suppressed(log, level, limit, suppressed);
        }
        if (!admitted) {
            return;
        }
    }
    log->LogOutput(file, line, level, err_code, msg_fmt, args);
}

}  // namespace

void api_log_write(LogLevel level, const char* file, int line, int err_code, const char* msg_fmt, ...) {
    va_list args;
    va_start(args, msg_fmt);
    write_line(nullptr, level, file, line, err_code, msg_fmt, args);
    va_end(args);
}

void api_log_write_limited(LogRepeatLimit* limit, LogLevel level, const char* file, int line, int err_code,
                           const char* msg_fmt, ...) {
    va_list args;
    va_start(args, msg_fmt);
    write_line(limit, level, file, line, err_code, msg_fmt, args);
    va_end(args);
}

void api_log_report_suppressed() {
    ContextUse use;
    Log* log = _api_aux_.log();
    if (log == nullptr) {
        return;
    }
    int64_t now = static_cast<int64_t>(clock_msec());
    for (LogRepeatLimit* limit = LogRepeatLimit::first(); limit != nullptr; limit = limit->next()) {
        int64_t suppressed = limit->take_suppressed(now);
        if (suppressed > 0) {
            report_suppressed(log, LEVEL_WARNING, limit, suppressed);
        }
    }
}

bool api_log_set_max_size(uint64_t bytes) {
    ContextUse use;
    Log* log = _api_aux_.log();
    if (log == nullptr) {
        return false;
    }
    log->set_max_file_size(bytes);
    return true;
}

int api_log_set_flush_ms(int ms) {
    ContextUse use;
    Log* log = _api_aux_.log();
    return log != nullptr ? log->set_flush_ms(ms) : -1;
}

bool api_log_flush() {
    ContextUse use;
    Log* log = _api_aux_.log();
    if (log == nullptr) {
        return false;
    }
    log->FlushLog();
    return true;
}

const error_t* api_get_last_error(bool reset) {
    return get_last_error(reset);
}

SessionMgr* api_get_session_mgr() {
    return _api_aux_.session_mgr();
}

namespace {

// The valid session with that id, or nullptr. With hold, the session is acquired (lock count + 1) while
// the session table is still in use, so tear-down cannot free it in between.
Session* find_valid_session(session_t id, bool hold) {
    if (id.u64 == 0) {
        return nullptr;
    }
    ContextUse use;
    SessionMgr* sessions = _api_aux_.session_mgr();
    if (sessions == nullptr) {
        return nullptr;
    }
    Session* session = sessions->GetSession(id);
    if (session == nullptr || !session->is_valid()) {
        return nullptr;
    }
    if (hold) {
        session->Acquire();
        // Closed between the lookup and the hold: its last user may have released its connection
        // already, so it is not handed out (the hold's release gives back what is still there).
        if (!session->is_valid()) {
            session->Release();
            return nullptr;
        }
    }
    return session;
}

}  // namespace

Session* api_acquire_session(session_t id) {
    return find_valid_session(id, true);
}

Session* api_session_valid(session_t id) {
    return find_valid_session(id, false);
}

void api_release_session(Session* session) {
    session->Release();
}

void api_release_session(session_t id) {
    Session* session = api_session_valid(id);
    if (session != nullptr) {
        session->Release();
    }
}

namespace {

// One identity field of the session with that id, read while the session is held; 0 when there is none.
template <typename T>
T read_held_session(session_t id, T (*field)(Session*)) {
    Session* session = api_acquire_session(id);
    if (session == nullptr) {
        return 0;
    }
    T value = field(session);
    api_release_session(session);
    return value;
}

}  // namespace

client_t api_get_client_id(session_t id) {
    return read_held_session<client_t>(id, api_get_client_id);
}

server_t api_get_server_id(session_t id) {
    return read_held_session<server_t>(id, api_get_server_id);
}

user_t api_get_account_id(session_t id) {
    return read_held_session<user_t>(id, api_get_account_id);
}

client_t api_get_client_id(Session* session) {
    return session == nullptr ? 0 : session->client_id();
}

server_t api_get_server_id(Session* session) {
    return session == nullptr ? 0 : session->server_id();
}

user_t api_get_account_id(Session* session) {
    return session == nullptr ? 0 : session->user_id();
}

void api_cancel_session_thread(Session* session) {
    if (session != nullptr) {
        _api_aux_.cancel_linked_thread(session);
    }
}

bool api_start_session_thread(Session* session) {
    APIThread* thread = new APIThread();
    thread->set_name("api work");
    thread->set_auto_delete(true);
    thread->set_user_data(session);
    if (!thread->Create(0)) {
        delete thread;
        return false;
    }
    return true;
}

}  // namespace Base
}  // namespace QOR
