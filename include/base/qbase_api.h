// The runtime context (`_api_aux_`) and the runtime's free functions: start-up and tear-down, the service
// table, the runtime's log, and the session accessors. Also the two runtime threads: APIAuxThread (one per
// process: heartbeats and collection of closed sessions) and APIThread (one per logged-in session: reads
// its messages and calls their service functions). Start-up, registration and tear-down serialise on the
// context's mutex; the log and session functions may be called from any thread without a lock.
// The login and logout functions live in qbase_login.h.
#ifndef QOR_BASE_QBASE_API_H_
#define QOR_BASE_QBASE_API_H_

#include <atomic>
#include <cstdint>

#include "qbase_error.h"
#include "qbase_log.h"
#include "qbase_os_sync.h"
#include "qbase_service.h"
#include "qbase_thread.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

class Session;
class SessionMgr;
class ThreadMgr;

class APIAux {
  public:
    APIAux();
    // Destroys the mutex only; stopping threads and releasing objects is api_service_destroy's task.
    ~APIAux();

    // Under the mutex: clears the service table, creates the log, session table and thread manager, stores
    // the identity and a copy of `path`, and, for an absolute `path`, creates the folder "<path>/log" when
    // it is missing (mode 0755 as the umask allows; an existing folder is left as it is). A folder that
    // cannot be made does not stop the runtime: its log then has no file. False, with code 1, only when
    // the runtime is already running.
    // `log_dir`, when not null, names the log folder instead of "<path>/log". A log folder that cannot be
    // made is recorded as the last error (code 1, "create dir(<folder>) failed.") and still returns true.
    bool Initialize(int client_id, version_t version, const char* path, const char* log_dir = nullptr);
    // Under the mutex: stops and waits for the maintenance thread, stops the dispatch threads (about six
    // seconds) and deletes the thread manager, the session table and the log.
    void Destroy();
    // Registers a service function (see api_service_register).
    bool Register(uint32_t serv_code, service_func serv_func);
    // The function of entry `code`, or null. Lock-free: the table is filled before any session exists.
    service_func service(uint32_t code) const;
    // Starts the maintenance thread and keeps it for Destroy. False with the thread's last error (code 2).
    bool StartAuxThread();

    // fork() handlers, registered when the library is loaded. Prepare takes the runtime's locks in their
    // nesting order (context, session links, thread manager, session table, the list of handshake sockets,
    // then the leaves: the table of started threads and both logs); the parent releases them. The child
    // releases them too, drops every session it inherited (see ResumeAfterFork) and closes its copies of
    // the sockets of logins that other threads had under way: the child never meets a lock held by a
    // thread that did not survive the fork, and never holds the parent's connections.
    void fork_prepare();
    void fork_parent();
    void fork_child();
    // In a forked child, on the first exported call after the fork: forgets the maintenance and dispatch
    // threads that did not survive it and starts a new maintenance thread. The sessions inherited from the
    // parent were dropped at the fork: their descriptors closed in the child only (no shutdown, no byte
    // sent), marked closed so that no lookup finds them, held for good (their locks may be held by threads
    // that are gone, so the child never frees them). True when a fork was pending; cheap otherwise.
    bool ResumeAfterFork();

    client_t client_id() const { return client_id_; }
    version_t version() const { return version_; }
    const char* data_path() const { return data_path_; }
    Log* log() const { return log_.load(std::memory_order_acquire); }
    ThreadMgr* thread_mgr() const { return thread_mgr_.load(std::memory_order_acquire); }
    SessionMgr* session_mgr() const { return session_mgr_.load(std::memory_order_acquire); }

    // Hands the dispatch thread to the thread manager after reaping ended dispatch threads. False when
    // the runtime has been torn down (the thread then ends at once).
    bool enter_thread(Thread* thread);
    // Sets or cuts the link from `session` to its dispatch thread, and raises the stop flag of the linked
    // thread, under one lock: a thread cuts its link before it ends and may be deleted soon after, so a
    // canceller that found the thread through the session must not reach it once the link is cut.
    void link_thread(Session* session, Thread* thread);
    void cancel_linked_thread(Session* session);

    // Callers that use the log or the session table bracket the use with these, so that tear-down deletes
    // the objects only after the last such use has ended.
    void enter_use() { users_.fetch_add(1, std::memory_order_acq_rel); }
    void leave_use() { users_.fetch_sub(1, std::memory_order_acq_rel); }
    // The higher of the runtime log's file and screen thresholds, -1 without a log: api_log_write drops a
    // line above it without touching the log. Kept by Initialize, api_log_initialize and Destroy.
    int log_threshold() const { return log_threshold_.load(std::memory_order_relaxed); }
    void set_log_threshold(LogLevel file_level, LogLevel screen_level) {
        log_threshold_.store(file_level > screen_level ? file_level : screen_level,
                             std::memory_order_relaxed);
    }

    APIAux(const APIAux&) = delete;
    APIAux& operator=(const APIAux&) = delete;

  private:
    client_t client_id_;
    version_t version_;
    char* data_path_;
    std::atomic<Log*> log_;
    std::atomic<ThreadMgr*> thread_mgr_;
    std::atomic<SessionMgr*> session_mgr_;
    std::atomic<service_func> serv_func_[SERVICE_TABLE_SIZE];
    os_mutex_t mutex_;
    // Empties the service table, writing only the entries that hold a function.
    void clear_services();
    bool start_aux_thread_locked();
    void unlock_after_fork(bool in_child);
    // Forgets the threads that did not survive a fork (see ResumeAfterFork) and clears the pending mark;
    // true when the parent had a maintenance thread.
    bool forget_threads_after_fork_locked();

    Thread* aux_thread_;      // the maintenance thread, owned; null when not running
    std::atomic<int> users_;  // callers inside a log or session-table use
    std::atomic<int> log_threshold_;
    // Set in a forked child until ResumeAfterFork has run.
    std::atomic<bool> fork_pending_;
    // Recorded in the child: the object of the thread that called fork, when it is one of the runtime's
    // threads (it goes on running there), else null.
    Thread* fork_thread_;
    os_thread_t fork_handle_;  // the handle of the thread that called fork
    // The objects whose locks fork_prepare took, released by the parent and child handlers.
    ThreadMgr* fork_threads_;
    SessionMgr* fork_sessions_;
    Log* fork_log_;
};

// The runtime context of the process.
extern APIAux _api_aux_;

// The maintenance thread: about once a second, the heartbeat check, the heartbeat send, the collection of
// closed sessions and the reaping of ended dispatch threads. It ends when its stop flag is raised or when
// it finds no session table.
class APIAuxThread : public Thread {
  public:
    APIAuxThread() { set_name("api maintain"); }
    int Execute() override;
};

// The dispatch thread of one session (`user_data`): holds the session for its whole life, reads one
// message after the other and calls the service function of its code; when the session is closed, calls
// the disconnect hook (entry 53) and ends. Exit code 0 when the last service call succeeded, else -1.
// Created with auto_delete set: once started, the thread manager owns and deletes the object.
class APIThread : public Thread {
  public:
    int Execute() override;
    // Calls the service function of `hdr->code`: false for a code of 10000 or more; true, with a WARNING,
    // when the code has no function or is one of the hook codes 51 to 53 (hooks never run for a message);
    // otherwise the function's result.
    virtual bool CallService(const sc_hdr_t* hdr, Session* session);

  private:
    // The receive loop; returns the result of the last service call.
    bool dispatch(Session* session);
};

APIAux* _get_api_aux();

// Starts the runtime: the context's Initialize, the sockets' start-up and the maintenance thread. False
// when the runtime already runs (code 1) or the thread does not start (code 2); a log folder that cannot
// be made is no failure (it is recorded as the last error, code 1). `log_dir`: see APIAux::Initialize.
bool api_service_initialize(uint8_t client_id, version_t version, const char* path,
                            const char* log_dir = nullptr);
// Stops the maintenance and dispatch threads and deletes the runtime's objects; sessions still registered
// are not released. Afterwards only api_log_write (which writes nothing) and api_get_last_error remain
// usable.
void api_service_destroy();
// In a forked child, brings the runtime back on the first call after the fork (APIAux::ResumeAfterFork);
// the exported functions call it first. True when this call did so.
bool api_resume_after_fork();
// Puts `serv_func` into entry `serv_code`. False for a code of 10000 or more and for an occupied entry
// (the first function stays). A null function returns true and leaves the entry free.
bool api_service_register(uint32_t serv_code, service_func serv_func);

// The runtime's log: set its file name and thresholds (always true; only after api_service_initialize).
bool api_log_initialize(const char* log_name, LogLevel log_level, LogLevel screen_log);
void api_log_destroy();
// One line to the runtime's log when its thresholds admit `level`; dropped when there is no log.
void api_log_write(LogLevel level, const char* file, int line, int err_code, const char* msg_fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The same for a line that outside input can repeat at will: written only as often as `limit` admits. The
// first line after a window with suppressed lines is preceded by one line saying how many there were.
void api_log_write_limited(LogRepeatLimit* limit, LogLevel level, const char* file, int line, int err_code,
                           const char* msg_fmt, ...) __attribute__((format(printf, 6, 7)));
// Writes the pending "suppressed" line of every limit whose window has ended (the maintenance thread's
// round does this, so a flood that stops is still reported).
void api_log_report_suppressed();
// The size limit of one daily file of the runtime's log, in bytes. False without a log.
bool api_log_set_max_size(uint64_t bytes);
// The flush interval of the runtime's log (Log::set_flush_ms); the value in force, -1 without a log.
int api_log_set_flush_ms(int ms);
// Writes the lines the runtime's log has gathered (Log::FlushLog). False without a log.
bool api_log_flush();
// The calling thread's last-error record; `reset` clears its is_set.
const error_t* api_get_last_error(bool reset);

SessionMgr* api_get_session_mgr();
// The valid session of `id`, held (lock count + 1); give it back with api_release_session(Session*).
// Null for 0 and for unknown, stale or closed identifiers. Never records a last error.
Session* api_acquire_session(session_t id);
// The valid session of `id` without holding it, else null.
Session* api_session_valid(session_t id);
// Gives up a hold; `session` must not be null.
void api_release_session(Session* session);
// Gives up a hold by identifier: nothing for 0 or for a session that is no longer valid.
void api_release_session(session_t id);

// Fields of the session of `id` (held while read), 0 when it finds no valid session.
client_t api_get_client_id(session_t id);
server_t api_get_server_id(session_t id);
user_t api_get_account_id(session_t id);
// The same fields of a session at hand; 0 for null.
client_t api_get_client_id(Session* session);
server_t api_get_server_id(Session* session);
user_t api_get_account_id(Session* session);

// Raises the stop flag of the dispatch thread of `session`, if it has one; safe while that thread ends.
void api_cancel_session_thread(Session* session);

// Starts the dispatch thread of a registered `session` (name "api work", auto_delete, 4 MiB stack).
// False with the thread's last error (code 2) when it does not start; the object is then deleted and the
// caller closes the session.
bool api_start_session_thread(Session* session);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_API_H_
