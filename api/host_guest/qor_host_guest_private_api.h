// The guest library's single API instance, behind the eight exported functions. GetInstance creates it
// on the first call of the process (concurrent first callers wait for the construction) and it lives
// until the process ends. Callbacks may be registered from any thread at any time while the session's
// thread calls them, so the callback fields, the session identifier and the flags that several threads
// read are atomic; the rest is written during construction or by one thread only.
#ifndef QOR_API_HOST_GUEST_QOR_HOST_GUEST_PRIVATE_API_H_
#define QOR_API_HOST_GUEST_QOR_HOST_GUEST_PRIVATE_API_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "qbase_log.h"
#include "qbase_types.h"
#include "qor_api_version.h"
#include "qor_host_guest_config.h"
#include "qor_host_guest_link_keeper.h"
#include "qor_host_guest_send_queue.h"
#include "qor_monitor_api_struct_common.h"
#include "qor_monitor_guest_api.h"

// Default callbacks, installed at the end of start-up and whenever a null callback is registered.
int32_t _checklogin_(const char* username, const char* password, const char* mac_add, const char* ip);
int32_t _start_();
int32_t _stop_();
void _disconnected_();
void _connected_();
int32_t _setparam_(const char* key, const char* value);

namespace QOR {
namespace Base {
class Session;
}  // namespace Base
namespace API {

// SendLog's result when the send queue was full: the line was dropped (and counted).
const int SEND_LOG_QUEUE_FULL = -2;
// Result of the default login check: every monitor login is refused.
const int32_t DEFAULT_LOGIN_CHECK_RESULT = -1;
// Bytes of the host login password setting, NUL included.
const int HOST_PASSWORD_SIZE = 32;
// The ranges that CONNECT_TIMEOUT_MS, ANSWER_TIMEOUT_MS and SEND_STALL_MS are clamped to, in ms.
const int64_t QOR_TIMEOUT_MS_LOWEST = 100;
const int64_t QOR_TIMEOUT_MS_HIGHEST = 600000;
// How long the session's thread waits, at its start, for the login that made it to store the session
// before it calls the ConnectedFunc anyway.
const int CONNECTED_WAIT_MS = 1000;

// The version as the runtime takes it: major in the lowest byte, so 1.1.18.17 is 0x11120101.
inline Base::version_t api_version() {
    Base::version_t version;
    version.u32 = 0;
    version.marjor = _QOR_API_VERSION_NUM_MARJOR_;
    version.minor = _QOR_API_VERSION_NUM_MINOR_;
    version.patch1 = _QOR_API_VERSION_NUM_PATCH1_;
    version.patch2 = _QOR_API_VERSION_NUM_PATCH2_;
    return version;
}

// Room for the absolute upload folder, NUL included.
const int UPLOAD_DIR_SIZE = 4096;

// The folder that uploads are confined to (setting UPLOAD_DIR). Unset: an upload writes where its name
// points. Set: names are opened below a descriptor of the folder, opened when the setting is applied; with
// an empty path, or one that could not be opened as a folder then, every upload is refused. Plain data, so
// that the instance's exit destructor frees nothing that a session thread might still read.
struct UploadFolder {
    bool set;
    bool opened;                 // the folder's descriptor is held
    char path[UPLOAD_DIR_SIZE];  // absolute
};

class HostGuestPrivateApi {
  public:
    // The single instance; never null. The first call runs the whole start-up on the calling thread;
    // concurrent first callers wait for it. A child forked while another thread was inside that start-up
    // runs the start-up anew on its own first call.
    static HostGuestPrivateApi* GetInstance();

    HostGuestPrivateApi(const HostGuestPrivateApi&) = delete;
    HostGuestPrivateApi& operator=(const HostGuestPrivateApi&) = delete;

    // Tears the runtime down without logging out; the instance must not be used afterwards. No exported
    // function calls it.
    virtual void Release();
    // Copies the calling thread's last error (marking it read) into error_info: the code, and the text
    // cut to 123 characters, zero-filled behind and NUL-terminated. A null error_info is ignored.
    virtual void GetApiLastError(QORHRI* error_info);
    // "1.1.18.17"; static storage.
    virtual const char* GetApiVersion();
    // Logs in to the host server: 0, -1 for invalid arguments or a failed login, -2 when logged in or
    // while the link is kept (AUTO_RECONNECT) between two logins.
    virtual int Login(const char* ip, int port, const char* user, const char* password, bool is_start);
    // Ends the session to the host server; always 0.
    virtual int Logout();
    // Forwards a log line to the host server: 0, or -1 without a connection or when sending failed. With
    // the send queue (SEND_QUEUE_KB): 0 when queued, -1 without a connection, SEND_LOG_QUEUE_FULL when the
    // queue was full and the line was dropped.
    virtual int SendLog(int level, int sound_index, const char* topic, const char* log_text);

    // The register functions: a null func installs the default, so the getters never return null.
    void RegisterMonitorClientLoginFunc(MonitorClientLoginFunc func);
    void RegisterStartFunc(StartFunc func);
    void RegisterStopFunc(StopFunc func);
    void RegisterDisconnectedFunc(DisconnectedFunc func);
    void RegisterSetParameterFunc(MonitorClientSetParameterFunc func);
    void RegisterConnectedFunc(ConnectedFunc func);
    ConnectedFunc connected_func() const { return connected_func_.load(); }
    MonitorClientLoginFunc check_login_func() const { return check_login_func_.load(); }
    StartFunc start_func() const { return start_func_.load(); }
    StopFunc stop_func() const { return stop_func_.load(); }
    DisconnectedFunc disconnected_func() const { return disconnected_func_.load(); }
    MonitorClientSetParameterFunc set_param_func() const { return set_param_func_.load(); }

    // ---- Settings ----
    // Heartbeat time-out handed to the host link; takes effect at the next login.
    void SetHeartBeatInterval(uint32_t interval) { heart_beat_interval_.store(interval); }
    uint32_t heart_beat_interval() const { return heart_beat_interval_.load(); }
    // The host login password that ConnectToMonitor passes to Login, or null while none is set. It is a
    // setting, never logged. SetHostPassword refuses (false, setting unchanged) a text of
    // HOST_PASSWORD_SIZE characters or more; null or the empty text clears it.
    const char* host_password() const { return host_password_[0] != '\0' ? host_password_ : nullptr; }
    bool SetHostPassword(const char* password);
    // The upload folder as start-up or SetUploadDir left it (a copy: any thread may read it).
    UploadFolder upload_dir() const;
    // Confines uploads to `folder`, made absolute against the executable's folder when relative, and opens
    // it (a symlink to a folder is followed) for the uploads to come; null lifts the confinement, the empty
    // text, or a path that is no folder now, refuses every upload.
    void SetUploadDir(const char* folder);
    // Whether UPLOAD_DIR confines uploads (*confined) and, when it does, a new descriptor (close-on-exec,
    // the caller closes it) of the upload folder, or -1 with errno when there is none; both read under one
    // hold of the setting's lock. -1 and no descriptor when unconfined.
    int DupUploadDir(bool* confined) const;
    QOR_HOST_LOG_LEVEL log_level() const { return log_level_; }
    // The send queue's size in bytes (SEND_QUEUE_KB clamped, times 1024); 0 when SendLog sends directly.
    size_t send_queue_bytes() const { return send_queue_.capacity(); }
    SendQueue& send_queue() { return send_queue_; }
    // SEND_QUEUE_KB as the configuration gives it (0 turns the queue off; others are clamped to
    // QOR_SEND_QUEUE_KB_MIN..QOR_SEND_QUEUE_KB_MAX); takes effect at the next login. False while a sender
    // runs.
    bool SetSendQueueKB(int64_t kb);
    // SEND_QUEUE_FULL: true waits for room (bounded by the send-stall bound), false drops (the default).
    void SetSendQueueFullWait(bool wait);
    int32_t client_id() const { return client_id_; }

    // ---- Start-up (on the first caller's thread, inside the construction) ----
    // Log folder (LOG_DIR when set to an absolute folder that fits, else "<pszFlowPath>/log/" for an
    // absolute path that fits), runtime, log file and handler registration. The runtime starts also
    // without a log folder; there is then no log file.
    void init(const char* pszFlowPath, uint8_t client_id, QOR_HOST_LOG_LEVEL log_level);
    // Removes log files older than seven days from `pszFlowPath` and opens "<pszFlowPath>monitor.guest.log".
    void init_log_file(const char* pszFlowPath, Base::LogLevel log_level);
    // Reads the file that QOR_MONITOR_CONFIG names (ignored by a set-user-id program), else "./config.ini"
    // beside the executable (never the working folder's): LOG_LEVEL (clamped to 0..5), HEART_BEAT,
    // CLIENT_ID, HOST_PASSWORD, HOST_PUBLIC_KEY (installed for sealing), LOG_MAX_SIZE_MB (clamped to
    // QOR_LOG_MAX_SIZE_MB_MIN..QOR_LOG_MAX_SIZE_MB_MAX), UPLOAD_DIR, LOG_FLUSH_MS and LOG_DIR. Missing file
    // or keys keep the defaults.
    void InitFromConfig();
    // One configuration line's value of `key` (see get_config_value); false when it has none.
    bool GetValue(char* keyAndValue, char* key, char* value);
    // `src` without leading and trailing spaces into `dest`; 0, or -1 for a null pointer.
    int TrimeSpace(const char* src, char* dest);
    // Fills terminal_info_.hd with the disk serial number, or the by-id name of sda; empty when neither.
    void InitTerminalInfo();

    // ---- Login and logout ----
    // Identifier of the logged-in session to the host server; 0 while there is none.
    Base::session_t session_id() const { return session_id_.load(); }
    void set_session_id(Base::session_t sid) { session_id_.store(sid); }
    bool is_logout() const { return is_logout_.load(); }
    QORHostTerminalInfo* GetTerminalInfo() { return &terminal_info_; }
    // Held while the connect hook updates and copies the terminal information.
    std::mutex& terminal_info_mutex() { return terminal_info_mutex_; }
    // In a forked child, where only the forking thread lives: the session is forgotten, and the locks that
    // another thread of the parent may have held (a login under way, the terminal information, the upload
    // folder) are made anew, since nobody would ever release them there.
    void ForgetParentInChild();
    bool GetIsStart() const { return is_start_.load(); }
    // Fills `str` (2048 bytes) with the login parameter string: heartbeat, none, the password sealed for
    // the host server in base64, none. False for a null argument, a password of 32 characters or more, or
    // a failed seal (no host key); `str` is then untouched.
    bool get_login_string(char* str, const char* input_pwd);
    // Called by the disconnect hook on the ending session's dispatch thread: forgets `sid` if it is still
    // the current session and calls the DisconnectedFunc (in every case).
    void disconnect_from_server(Base::session_t sid, Base::user_t aid);
    // Called by the start hook on a new session's dispatch thread: waits (at most CONNECTED_WAIT_MS) until
    // the login that made session sid has stored it, then calls the ConnectedFunc.
    void session_started(Base::session_t sid);
    // Whether the library keeps the link (AUTO_RECONNECT=1 after a successful ConnectToMonitor).
    bool keeping_link() const { return link_keeper_.keeping(); }

    // ---- Monitor commands (dispatch thread) ----
    // Calls the login check with NUL-terminated copies of the record's four fields.
    int32_t CheckMonitorUserLogin(QORHostLoginUserInfo* info);
    int32_t Start();
    int32_t Stop();
    int32_t SetParam(const char* key, const char* value);

    // ---- Answers to the host server: 0 when sent, -1 without connection or when sending failed ----
    // The pushes go to the stored session (session_id_).
    int32_t PushLoginResult(QORHostLoginUserInfo* user_login_info, int32_t error_code);  // 8023, 116 bytes
    int32_t PushOperateResult(QORHostGuestOperateReq* operate, int32_t error_code);      // 8021, 24 bytes
    int32_t PushSetParamResult(const char* key, int32_t error_code);                     // 8033
    // Ends the upload in progress and sends 8031 with the name, the code and the text (null for none).
    int32_t PushUploadFileResult(const char* filename, int32_t error_code, const char* error_msg);
    // The handlers' answers: the same messages and lines, written on the session that carried the request
    // (the handler holds it), also while Login has not stored that session yet (its dispatch thread starts
    // before ConnectToMonitor returns). A session that has ended finds no connection. The key and the name
    // go out as given: `key_len` or `name_len` bytes (0 for none), unchanged; the handler gives the key as
    // its text and NUL, the name as received.
    int32_t AnswerLoginResult(Base::Session* session, QORHostLoginUserInfo* user_login_info,
                              int32_t error_code);
    int32_t AnswerOperateResult(Base::Session* session, QORHostGuestOperateReq* operate, int32_t error_code);
    int32_t AnswerSetParamResult(Base::Session* session, const char* key_bytes, int32_t key_len,
                                 int32_t error_code);
    int32_t AnswerUploadFileResult(Base::Session* session, const char* name_bytes, int32_t name_len,
                                   int32_t error_code, const char* error_msg);

    // ---- The upload in progress (dispatch thread) ----
    const char* temp_upload_file_name() const { return temp_upload_file_name_; }
    // Replaces the name of the upload in progress by a copy of `filename` (null: no upload).
    void set_temp_upload_file_name(char* filename);
    int64_t temp_upload_file_seq() const { return temp_upload_file_seq_; }
    void set_temp_upload_file_seq(int64_t seq) { temp_upload_file_seq_ = seq; }

  protected:
    // Sets the defaults and runs the start-up (init). Protected so that only GetInstance, or a test's
    // subclass, creates an instance.
    HostGuestPrivateApi();
    // Not virtual: instances are never deleted through a base pointer. Does not log out.
    ~HostGuestPrivateApi();

    // The whole start-up, run once by the constructor on the first caller's thread.
    void init();
    void InstallDefaultCallbacks();

  private:
    // The login itself, after the argument checks; `relogin` for the keeper's attempts, which the kept
    // link does not refuse.
    int login_to_host(const char* ip, int port, const char* user, const char* password, bool is_start,
                      bool relogin);
    // One attempt of the link keeper with the host password in force: 0, or the reason and whether the host
    // server refused the login.
    int relogin_attempt(const LinkTarget& target, std::string* reason, bool* refused);
    // Marks the end of a login's work with session sid, for session_started.
    void settle_login(Base::session_t sid);
    // The clamping of the link's bounds and of the re-login delays (InitFromConfig) and their WARNINGs.
    void apply_link_settings(const HostGuestConfig& config);
    void warn_about_link_settings();
    // The WARNING lines about HOST_PASSWORD and HOST_PUBLIC_KEY and the line about UPLOAD_DIR, once the log
    // is open.
    void warn_about_settings();
    // The WARNING line about a LOG_LEVEL outside 0..5 and the level `used` instead.
    void warn_about_log_level(Base::LogLevel used);

  protected:
    std::atomic<bool> is_logout_;
    std::atomic<uint32_t> heart_beat_interval_;
    std::atomic<Base::session_t> session_id_;
    std::atomic<MonitorClientLoginFunc> check_login_func_;
    std::atomic<StartFunc> start_func_;
    std::atomic<StopFunc> stop_func_;
    std::atomic<DisconnectedFunc> disconnected_func_;
    std::atomic<MonitorClientSetParameterFunc> set_param_func_;
    std::atomic<ConnectedFunc> connected_func_;
    QORHostTerminalInfo terminal_info_;
    std::atomic<bool> is_start_;
    QOR_HOST_LOG_LEVEL log_level_;
    int32_t client_id_;
    char* temp_upload_file_name_;  // owned, new[]; name of the file upload in progress
    int64_t temp_upload_file_seq_;
    char host_password_[HOST_PASSWORD_SIZE];

    QOR_SETTING_STATE password_state_;    // HOST_PASSWORD as start-up found it
    QOR_SETTING_STATE public_key_state_;  // HOST_PUBLIC_KEY as start-up found it
    int64_t config_log_level_;            // LOG_LEVEL as written; log_level_ holds it clamped to 0..5
    int64_t config_log_max_size_mb_;      // LOG_MAX_SIZE_MB as written
    int64_t log_max_size_mb_;             // the size limit of a daily log file in use, in MiB
    int64_t config_send_queue_kb_;        // SEND_QUEUE_KB as written
    int config_send_queue_full_;          // SEND_QUEUE_FULL as read (QOR_SEND_QUEUE_FULL_MODE)
    int64_t config_log_flush_ms_ = 0;     // LOG_FLUSH_MS as written
    // LOG_DIR as start-up found it; log_dir_ holds an absolute folder when VALID.
    QOR_SETTING_STATE log_dir_state_ = QOR_SETTING_MISSING;
    char log_dir_[QOR_CONFIG_LINE_SIZE] = {0};
    // The link's settings as written (see apply_link_settings) and as used.
    struct WrittenLinkSettings {
        int64_t reconnect_min_ms, reconnect_max_ms, connect_timeout_ms, answer_timeout_ms, send_stall_ms;
    } written_link_;
    static WrittenLinkSettings link_defaults();  // what they are with no line for them
    int64_t connect_timeout_ms_;
    int64_t answer_timeout_ms_;
    int64_t send_stall_ms_;
    int64_t reconnect_min_ms_;
    int64_t reconnect_max_ms_;

    mutable std::mutex upload_dir_mutex_;
    UploadFolder upload_dir_;
    int upload_dir_fd_;  // O_PATH descriptor of the upload folder, -1 for none; never closed at exit
    // One login at a time: a second ConnectToMonitor waits for the first and then finds it logged in, so
    // no extra session (with a dispatch thread of its own) is ever made for the instance.
    std::mutex login_mutex_;
    std::mutex terminal_info_mutex_;
    // The session the last login has finished with (stored or given up), for session_started.
    std::mutex settle_mutex_;
    std::condition_variable settle_cv_;
    uint64_t settled_sid_;
    LinkKeeper link_keeper_;
    // Last, so that it is destroyed first: a running sender is stopped while the rest still stands.
    SendQueue send_queue_;
};

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_HOST_GUEST_QOR_HOST_GUEST_PRIVATE_API_H_
