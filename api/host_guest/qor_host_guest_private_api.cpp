// The API instance: defaults, default callbacks, registration, last error and version.
#include "qor_host_guest_private_api.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qapi_directory_helper.h"
#include "qapi_encrypt_helper.h"
#include "qbase_api.h"
#include "qbase_crypto_pk.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_login.h"
#include "qbase_machine_info.h"
#include "qbase_os_socket.h"
#include "qbase_session.h"
#include "qbase_session_tcp.h"
#include "qor_api_host_guest_service.h"
#include "qor_api_error.h"
#include "qor_api_version.h"

int32_t _checklogin_(const char*, const char*, const char*, const char*) {
    return QOR::API::DEFAULT_LOGIN_CHECK_RESULT;
}
int32_t _start_() {
    return 0;
}
int32_t _stop_() {
    return 0;
}
void _disconnected_() {}
void _connected_() {}
int32_t _setparam_(const char*, const char*) {
    return 0;
}

namespace QOR {
namespace API {

// The fields that several threads share must never fall back to a lock inside the atomic.
static_assert(std::atomic<Base::session_t>::is_always_lock_free, "session_id_ is lock-free");
static_assert(std::atomic<StartFunc>::is_always_lock_free, "callback fields are lock-free");

// The guest's log levels are the framework's: the configured LOG_LEVEL reaches the runtime's log by a
// plain cast.
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_FATAL) == Base::LEVEL_FATAL, "fatal");
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_ERROR) == Base::LEVEL_ERROR, "error");
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_WARNING) == Base::LEVEL_WARNING, "warning");
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_INFO) == Base::LEVEL_INFO, "info");
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_DEBUG) == Base::LEVEL_DEBUG, "debug");
static_assert(static_cast<int>(QOR_HOST_LOG_LEVEL_TRACE) == Base::LEVEL_TRACE, "trace");

using namespace QOR::Base;

namespace {

// The instance lives in storage of its own rather than in a function-local static: a fork while another
// thread was inside the static's construction would leave the child waiting for ever on the static's
// guard. Here the child's fork handler finds such a construction cut short and the child's first call
// builds the instance anew.
alignas(HostGuestPrivateApi) unsigned char g_instance_storage[sizeof(HostGuestPrivateApi)];
std::atomic<HostGuestPrivateApi*> g_instance{nullptr};
// Held by the constructing thread; first callers wait on it.
pthread_mutex_t g_instance_mutex = PTHREAD_MUTEX_INITIALIZER;
// A construction is under way, on the thread g_builder.
std::atomic<bool> g_building{false};
std::atomic<pthread_t> g_builder{pthread_t()};
// Set in a child whose parent was constructing the instance: the runtime may have been started by that
// construction already.
std::atomic<bool> g_rebuild{false};
std::atomic<bool> g_destroyed{false};

void instance_after_fork_in_child() {
    // Only the forking thread lives on. Before the instance is stored, the mutex may be held by another
    // thread (constructing, or about to): it is gone with that thread, and so is its hold of the mutex.
    // A construction cut short is redone by the child's first call.
    bool building_here = g_building.load() && pthread_equal(g_builder.load(), pthread_self());
    if (g_instance.load(std::memory_order_acquire) == nullptr && !building_here) {
        pthread_mutex_init(&g_instance_mutex, nullptr);
        if (g_building.exchange(false))
            g_rebuild.store(true);
    }
    HostGuestPrivateApi* api = g_instance.load(std::memory_order_acquire);
    if (api != nullptr)
        api->ForgetParentInChild();
}

// Registered when the library is loaded, so that it is in place before any construction can begin.
[[maybe_unused]] const int instance_fork_handler =
    pthread_atfork(nullptr, nullptr, instance_after_fork_in_child);

}  // namespace

HostGuestPrivateApi* HostGuestPrivateApi::GetInstance() {
    HostGuestPrivateApi* api = g_instance.load(std::memory_order_acquire);
    if (api != nullptr)
        return api;
    pthread_mutex_lock(&g_instance_mutex);
    api = g_instance.load(std::memory_order_acquire);
    if (api == nullptr) {
        g_builder.store(pthread_self());
        g_building.store(true);
        api = new (g_instance_storage) HostGuestPrivateApi();
        // Destroyed at process exit, as a function-local static would be, once even when a child that
        // built it anew registered this again.
        atexit([] {
            // A child forked before the instance was stored has none unless it built one.
            HostGuestPrivateApi* built = g_instance.load();
            if (built != nullptr && !g_destroyed.exchange(true))
                built->HostGuestPrivateApi::~HostGuestPrivateApi();
        });
        g_instance.store(api, std::memory_order_release);
        g_building.store(false);
        g_rebuild.store(false);
    }
    pthread_mutex_unlock(&g_instance_mutex);
    return api;
}

HostGuestPrivateApi::WrittenLinkSettings HostGuestPrivateApi::link_defaults() {
    const HostGuestConfig unset;
    return {unset.reconnect_min_ms, unset.reconnect_max_ms, unset.connect_timeout_ms, unset.answer_timeout_ms,
            unset.send_stall_ms};
}

HostGuestPrivateApi::HostGuestPrivateApi()
    : is_logout_(false),
      heart_beat_interval_(15),
      session_id_(Base::make_session_id(0)),
      check_login_func_(nullptr),
      start_func_(nullptr),
      stop_func_(nullptr),
      disconnected_func_(nullptr),
      set_param_func_(nullptr),
      connected_func_(nullptr),
      terminal_info_(),
      is_start_(false),
      log_level_(QOR_HOST_LOG_LEVEL_DEBUG),
      client_id_(1),
      temp_upload_file_name_(nullptr),
      temp_upload_file_seq_(0),
      host_password_(),
      password_state_(QOR_SETTING_MISSING),
      public_key_state_(QOR_SETTING_MISSING),
      config_log_level_(QOR_HOST_LOG_LEVEL_DEBUG),
      config_log_max_size_mb_(QOR_LOG_MAX_SIZE_MB_DEFAULT),
      log_max_size_mb_(QOR_LOG_MAX_SIZE_MB_DEFAULT),
      config_send_queue_kb_(0),
      config_send_queue_full_(QOR_SEND_QUEUE_FULL_DROP),
      written_link_(link_defaults()),
      connect_timeout_ms_(written_link_.connect_timeout_ms),
      answer_timeout_ms_(written_link_.answer_timeout_ms),
      send_stall_ms_(written_link_.send_stall_ms),
      reconnect_min_ms_(written_link_.reconnect_min_ms),
      reconnect_max_ms_(written_link_.reconnect_max_ms),
      upload_dir_(),
      upload_dir_fd_(-1),
      settled_sid_(0) {
    init();
}

// Frees nothing and does not log out: a session's thread may still run while the process exits and use
// the fields.
HostGuestPrivateApi::~HostGuestPrivateApi() {
    QOR_HOST_LOG(LEVEL_TRACE, 0, "Host api destruction.");
}

void HostGuestPrivateApi::InstallDefaultCallbacks() {
    check_login_func_.store(_checklogin_);
    start_func_.store(_start_);
    stop_func_.store(_stop_);
    disconnected_func_.store(_disconnected_);
    set_param_func_.store(_setparam_);
    connected_func_.store(_connected_);
}

void HostGuestPrivateApi::Release() {
    QOR_HOST_LOG(LEVEL_TRACE, 0, "Begin to release host api.");
    send_queue_.Stop(Base::make_session_id(0), SEND_QUEUE_DRAIN_MS, "release");
    session_id_.store(Base::make_session_id(0));
    delete[] temp_upload_file_name_;
    temp_upload_file_name_ = nullptr;
    QOR_HOST_LOG(LEVEL_TRACE, 0, "api service destroy.");
    Base::api_service_destroy();
}

void HostGuestPrivateApi::GetApiLastError(QORHRI* error_info) {
    if (error_info == nullptr)
        return;
    const Base::error_t* record = Base::get_last_error(true);
    const char* text = (record != nullptr && record->msg != nullptr) ? record->msg : "";
    error_info->error_id = record != nullptr ? record->code : 0;
    // strncpy zero-fills the rest of the array when the text is shorter.
    strncpy(error_info->error_msg, text, sizeof error_info->error_msg);
    error_info->error_msg[sizeof error_info->error_msg - 1] = '\0';
}

const char* HostGuestPrivateApi::GetApiVersion() {
    return _QOR_API_VERSION_NUM_;
}

void HostGuestPrivateApi::RegisterMonitorClientLoginFunc(MonitorClientLoginFunc func) {
    check_login_func_.store(func != nullptr ? func : _checklogin_);
}
void HostGuestPrivateApi::RegisterStartFunc(StartFunc func) {
    start_func_.store(func != nullptr ? func : _start_);
}
void HostGuestPrivateApi::RegisterStopFunc(StopFunc func) {
    stop_func_.store(func != nullptr ? func : _stop_);
}
void HostGuestPrivateApi::RegisterDisconnectedFunc(DisconnectedFunc func) {
    disconnected_func_.store(func != nullptr ? func : _disconnected_);
}
void HostGuestPrivateApi::RegisterSetParameterFunc(MonitorClientSetParameterFunc func) {
    set_param_func_.store(func != nullptr ? func : _setparam_);
}
void HostGuestPrivateApi::RegisterConnectedFunc(ConnectedFunc func) {
    connected_func_.store(func != nullptr ? func : _connected_);
}

UploadFolder HostGuestPrivateApi::upload_dir() const {
    std::lock_guard<std::mutex> hold(upload_dir_mutex_);
    return upload_dir_;
}

void HostGuestPrivateApi::SetUploadDir(const char* folder) {
    UploadFolder value;
    memset(&value, 0, sizeof(value));
    int fd = -1;
    if (folder != nullptr) {
        value.set = true;
        if (folder[0] != '\0')
            get_abs_full_path(folder, value.path, sizeof(value.path));
        if (value.path[0] != '\0')
            fd = open(value.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        value.opened = fd >= 0;
    }
    int old_fd;
    {
        std::lock_guard<std::mutex> hold(upload_dir_mutex_);
        upload_dir_ = value;
        old_fd = upload_dir_fd_;
        upload_dir_fd_ = fd;
    }
    // Uploads under way hold descriptors of their own (DupUploadDir).
    if (old_fd >= 0)
        close(old_fd);
}

int HostGuestPrivateApi::DupUploadDir(bool* confined) const {
    std::lock_guard<std::mutex> hold(upload_dir_mutex_);
    *confined = upload_dir_.set;
    if (!upload_dir_.set)
        return -1;
    if (upload_dir_fd_ < 0) {
        errno = ENOENT;
        return -1;
    }
    return fcntl(upload_dir_fd_, F_DUPFD_CLOEXEC, 0);
}

bool HostGuestPrivateApi::SetHostPassword(const char* password) {
    if (password == nullptr)
        password = "";
    size_t length = strlen(password);
    if (length >= sizeof host_password_)
        return false;
    memset(host_password_, 0, sizeof host_password_);
    memcpy(host_password_, password, length);
    return true;
}

// ---- start-up -------------------------------------------------------------------------------------------

namespace {

const char* const kLogFileName = "monitor.guest.log";
const char* const kConfigFile = "./config.ini";
const size_t kPathSize = 512;
const int kLoginStringSize = 2048;
const int kSealedSize = 128;
const int32_t kLogTextMax = static_cast<int32_t>(Base::FRAME_MAX_DATA);  // L, NUL included

// Runs a guest callback. An exception thrown by a C++ guest must not unwind the library's session thread:
// it counts as the callback's failure (-1). A thread's forced unwinding passes through.
template <typename Call>
int32_t call_guest(Call call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        QOR_HOST_LOG(LEVEL_ERROR, 0, "A callback of the guest threw an exception; its result counts as -1.");
        return -1;
    }
}

}  // namespace

void HostGuestPrivateApi::init() {
    InitFromConfig();
    char directory[1024] = {0};
    get_module_path(directory, sizeof(directory));
    init(directory, static_cast<uint8_t>(client_id_ & 0xFF), log_level_);
    InitTerminalInfo();
    InstallDefaultCallbacks();
}

void HostGuestPrivateApi::init(const char* pszFlowPath, uint8_t client_id, QOR_HOST_LOG_LEVEL log_level) {
    // The log folder is LOG_DIR's, or "<pszFlowPath>/log/", and nothing else: without an absolute folder
    // path that fits the buffer (the executable's folder could not be read, or is too long) there is no
    // log folder and no log file, and no other folder is created, cleaned or changed.
    char log_dir[kPathSize] = {0};
    size_t named = log_dir_state_ == QOR_SETTING_VALID ? strlen(log_dir_) : 0;
    if (named > 0 && named + 1 < sizeof(log_dir)) {
        memcpy(log_dir, log_dir_, named);
        if (log_dir[named - 1] != '/')
            log_dir[named] = '/';
    } else if (pszFlowPath != nullptr && pszFlowPath[0] == '/' && strlen(pszFlowPath) < sizeof(log_dir)) {
        if (log_dir_state_ == QOR_SETTING_VALID)
            log_dir_state_ = QOR_SETTING_INVALID;  // too long to be used: said with the other settings
        memcpy(log_dir, pszFlowPath, strlen(pszFlowPath));
        string_replace_char(log_dir, sizeof(log_dir), '\\', '/');
        size_t len = strlen(log_dir);
        const char* tail = log_dir[len - 1] == '/' ? "log/" : "/log/";
        if (len + strlen(tail) < sizeof(log_dir)) {
            memcpy(log_dir + len, tail, strlen(tail) + 1);
        } else {
            log_dir[0] = '\0';
        }
    }
    // Only the last level is created: its parent exists, or the path is not to be trusted.
    bool have_log_dir = log_dir[0] != '\0' && find_or_create_directory(log_dir, false);
    // The runtime (its maintenance thread included) runs whether or not there is a log folder. A child
    // that builds the instance anew after a fork cut the parent's construction short may find the runtime
    // started by that construction: it only makes sure of the maintenance thread.
    if (g_rebuild.load() && _get_api_aux()->session_mgr() != nullptr) {
        _get_api_aux()->StartAuxThread();
    } else {
        api_service_initialize(client_id, api_version(), pszFlowPath, log_dir[0] != '\0' ? log_dir : nullptr);
    }
    if (have_log_dir)
        init_log_file(log_dir, static_cast<Base::LogLevel>(log_level));
    QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to init host api.");
    warn_about_settings();
    if (!APIHostGuest::init_host_register_service(g_rebuild.load())) {
        QOR_HOST_LOG(LEVEL_ERROR, QOE_API_TRADE_ERROR_INIT_REGIST, "Register service failed..");
    }
    QOR_HOST_LOG(LEVEL_INFO, 0, "Init host api success.");
}

void HostGuestPrivateApi::init_log_file(const char* pszFlowPath, Base::LogLevel log_level) {
    char path[kPathSize] = {0};
    get_abs_full_path(pszFlowPath, path, sizeof(path));
    if (path[0] == '\0')
        return;
    size_t len = strlen(path);
    if (len + strlen(kLogFileName) >= sizeof(path))
        return;
    clean_up_past_log(path, kLogFileName);
    memcpy(path + len, kLogFileName, strlen(kLogFileName) + 1);
    // A level clamped into range is reported at WARNING even when the level itself is more severe: the log
    // is opened at WARNING for that one line.
    bool level_clamped = config_log_level_ != static_cast<int64_t>(log_level);
    if (level_clamped && log_level < LEVEL_WARNING) {
        api_log_initialize(path, LEVEL_WARNING, LEVEL_WARNING);
        warn_about_log_level(log_level);
    }
    api_log_initialize(path, log_level, LEVEL_WARNING);
    api_log_set_max_size(static_cast<uint64_t>(log_max_size_mb_) * 1024 * 1024);
    if (level_clamped && log_level >= LEVEL_WARNING)
        warn_about_log_level(log_level);
    if (config_log_max_size_mb_ != log_max_size_mb_) {
        QOR_HOST_LOG(
            LEVEL_WARNING, 0,
            "Setting LOG_MAX_SIZE_MB=%lld in \"config.ini\" is outside %lld..%lld: %lld is used.",
            static_cast<long long>(config_log_max_size_mb_), static_cast<long long>(QOR_LOG_MAX_SIZE_MB_MIN),
            static_cast<long long>(QOR_LOG_MAX_SIZE_MB_MAX), static_cast<long long>(log_max_size_mb_));
    }
    int flush_ms =
        static_cast<int>(std::min<int64_t>(std::max<int64_t>(config_log_flush_ms_, 0), LOG_FLUSH_MS_MAX));
    flush_ms = api_log_set_flush_ms(flush_ms);
    if (config_log_flush_ms_ != flush_ms) {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting LOG_FLUSH_MS=%lld in \"config.ini\" is outside 0..%d: %d is used.",
                     static_cast<long long>(config_log_flush_ms_), LOG_FLUSH_MS_MAX, flush_ms);
    }
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "[init_log_file]:End: %s, api version: %s.", path, GetApiVersion());
}

void HostGuestPrivateApi::warn_about_log_level(Base::LogLevel used) {
    QOR_HOST_LOG(LEVEL_WARNING, 0,
                 "Setting LOG_LEVEL=%lld in \"config.ini\" is outside 0..5: level %d is used.",
                 static_cast<long long>(config_log_level_), static_cast<int>(used));
}

void HostGuestPrivateApi::InitFromConfig() {
    // QOR_MONITOR_CONFIG names the file outright (a guest installed in /usr/sbin, or run by an interpreter,
    // keeps its settings elsewhere); a set-user-id program ignores it, since whoever starts it sets the
    // environment. Otherwise only the executable's folder holds the configuration: when its path cannot be
    // formed there is none (the working folder's config.ini belongs to somebody else).
    char path[kPathSize] = {0};
    const char* named = secure_getenv("QOR_MONITOR_CONFIG");
    if (named != nullptr && named[0] != '\0') {
        if (strlen(named) < sizeof(path))
            memcpy(path, named, strlen(named) + 1);
    } else {
        get_abs_full_path(kConfigFile, path, sizeof(path));
    }
    HostGuestConfig config;
    if (path[0] == '\0' || !read_config_file(path, &config)) {
        // The runtime's log does not exist yet: this line reaches no file.
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Cannot open \"config.ini\".");
    }
    config_log_level_ = config.log_level;
    int64_t level = std::min<int64_t>(std::max<int64_t>(config.log_level, QOR_HOST_LOG_LEVEL_FATAL),
                                      QOR_HOST_LOG_LEVEL_TRACE);
    log_level_ = static_cast<QOR_HOST_LOG_LEVEL>(level);
    config_log_max_size_mb_ = config.log_max_size_mb;
    log_max_size_mb_ =
        std::min(std::max(config.log_max_size_mb, QOR_LOG_MAX_SIZE_MB_MIN), QOR_LOG_MAX_SIZE_MB_MAX);
    heart_beat_interval_.store(config.heart_beat);
    client_id_ = config.client_id;
    config_send_queue_kb_ = config.send_queue_kb;
    config_log_flush_ms_ = config.log_flush_ms;
    log_dir_state_ = config.log_dir_state;
    memcpy(log_dir_, config.log_dir, sizeof(log_dir_));
    if (config.send_queue_kb > 0)
        SetSendQueueKB(config.send_queue_kb);
    apply_link_settings(config);
    config_send_queue_full_ = config.send_queue_full;
    SetSendQueueFullWait(config.send_queue_full == QOR_SEND_QUEUE_FULL_WAIT);

    password_state_ = config.password_state;
    if (password_state_ == QOR_SETTING_VALID && !SetHostPassword(config.password)) {
        password_state_ = QOR_SETTING_INVALID;
    }
    public_key_state_ = config.public_key_state;
    if (public_key_state_ == QOR_SETTING_VALID && !set_host_public_key(config.public_key)) {
        public_key_state_ = QOR_SETTING_INVALID;
    }
    if (config.upload_dir_state != QOR_SETTING_MISSING) {
        SetUploadDir(config.upload_dir_state == QOR_SETTING_VALID ? config.upload_dir : "");
    }
    // The password leaves the stack frame's copy as soon as the instance holds it.
    sodium_memzero(config.password, sizeof(config.password));
}

bool HostGuestPrivateApi::SetSendQueueKB(int64_t kb) {
    if (kb <= 0)
        return send_queue_.Configure(0);
    kb = std::min(std::max(kb, QOR_SEND_QUEUE_KB_MIN), QOR_SEND_QUEUE_KB_MAX);
    return send_queue_.Configure(static_cast<size_t>(kb) * 1024);
}

void HostGuestPrivateApi::SetSendQueueFullWait(bool wait) {
    send_queue_.set_wait_when_full(wait ? static_cast<uint32_t>(Base::send_stall_ms()) : 0);
}

namespace {

int64_t clamp_setting(int64_t value, int64_t lowest, int64_t highest) {
    return std::min(std::max(value, lowest), highest);
}

}  // namespace

void HostGuestPrivateApi::apply_link_settings(const HostGuestConfig& config) {
    written_link_ = {config.reconnect_min_ms, config.reconnect_max_ms, config.connect_timeout_ms,
                     config.answer_timeout_ms, config.send_stall_ms};
    connect_timeout_ms_ =
        clamp_setting(config.connect_timeout_ms, QOR_TIMEOUT_MS_LOWEST, QOR_TIMEOUT_MS_HIGHEST);
    answer_timeout_ms_ =
        clamp_setting(config.answer_timeout_ms, QOR_TIMEOUT_MS_LOWEST, QOR_TIMEOUT_MS_HIGHEST);
    send_stall_ms_ = clamp_setting(config.send_stall_ms, QOR_TIMEOUT_MS_LOWEST, QOR_TIMEOUT_MS_HIGHEST);
    // The bounds are the process's: a value left at its default leaves what is in force alone.
    if (connect_timeout_ms_ != Base::SOCKET_CONNECT_TIMEOUT_MS)
        Base::set_connect_timeout_ms(static_cast<int>(connect_timeout_ms_));
    if (answer_timeout_ms_ != Base::LOGIN_RECV_TIMEOUT_MS)
        Base::set_login_recv_timeout(static_cast<int>(answer_timeout_ms_));
    if (send_stall_ms_ != Base::SEND_STALL_MS_DEFAULT)
        Base::set_send_stall_ms(static_cast<int>(send_stall_ms_));
    reconnect_min_ms_ =
        clamp_setting(config.reconnect_min_ms, QOR_RECONNECT_MS_LOWEST, QOR_RECONNECT_MS_HIGHEST);
    reconnect_max_ms_ = clamp_setting(config.reconnect_max_ms, reconnect_min_ms_, QOR_RECONNECT_MS_HIGHEST);
    link_keeper_.Configure(config.auto_reconnect != 0, reconnect_min_ms_, reconnect_max_ms_,
                           [this](const LinkTarget& target, std::string* reason, bool* refused) {
                               return relogin_attempt(target, reason, refused);
                           });
}

void HostGuestPrivateApi::warn_about_link_settings() {
    struct Row {
        const char* key;
        int64_t written;
        int64_t used;
        int64_t lowest;
        int64_t highest;
    };
    const Row rows[] = {
        {"CONNECT_TIMEOUT_MS", written_link_.connect_timeout_ms, connect_timeout_ms_, QOR_TIMEOUT_MS_LOWEST,
         QOR_TIMEOUT_MS_HIGHEST},
        {"ANSWER_TIMEOUT_MS", written_link_.answer_timeout_ms, answer_timeout_ms_, QOR_TIMEOUT_MS_LOWEST,
         QOR_TIMEOUT_MS_HIGHEST},
        {"SEND_STALL_MS", written_link_.send_stall_ms, send_stall_ms_, QOR_TIMEOUT_MS_LOWEST,
         QOR_TIMEOUT_MS_HIGHEST},
        {"RECONNECT_MIN_MS", written_link_.reconnect_min_ms, reconnect_min_ms_, QOR_RECONNECT_MS_LOWEST,
         QOR_RECONNECT_MS_HIGHEST},
        {"RECONNECT_MAX_MS", written_link_.reconnect_max_ms, reconnect_max_ms_, reconnect_min_ms_,
         QOR_RECONNECT_MS_HIGHEST},
    };
    for (const Row& row : rows) {
        if (row.written == row.used)
            continue;
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting %s=%lld in \"config.ini\" is outside %lld..%lld: %lld is used.", row.key,
                     static_cast<long long>(row.written), static_cast<long long>(row.lowest),
                     static_cast<long long>(row.highest), static_cast<long long>(row.used));
    }
    if (link_keeper_.enabled()) {
        QOR_HOST_LOG(LEVEL_INFO, 0,
                     "AUTO_RECONNECT: an ended link is logged in again after %lld ms, doubling to %lld ms.",
                     static_cast<long long>(reconnect_min_ms_), static_cast<long long>(reconnect_max_ms_));
    }
}

void HostGuestPrivateApi::warn_about_settings() {
    warn_about_link_settings();
    if (log_dir_state_ == QOR_SETTING_INVALID) {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting LOG_DIR in \"config.ini\" is not an absolute folder path that fits: the "
                     "folder \"log\" beside the executable is used.");
    }
    if (config_send_queue_full_ == QOR_SEND_QUEUE_FULL_INVALID) {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting SEND_QUEUE_FULL in \"config.ini\" is neither drop nor wait: a full send queue "
                     "drops messages.");
    }
    if (config_send_queue_kb_ < 0) {
        QOR_HOST_LOG(
            LEVEL_WARNING, 0,
            "Setting SEND_QUEUE_KB in \"config.ini\" is negative: SendMsg sends on the caller's thread.");
    } else if (send_queue_.enabled()) {
        QOR_HOST_LOG(LEVEL_INFO, 0,
                     "Send queue of %zu KiB: SendMsg queues its messages (SEND_QUEUE_KB=%lld).",
                     send_queue_.capacity() / 1024, static_cast<long long>(config_send_queue_kb_));
    }
    UploadFolder uploads = upload_dir();
    if (!uploads.set) {
        QOR_HOST_LOG(
            LEVEL_INFO, 0,
            "Setting UPLOAD_DIR is not set in \"config.ini\": uploads may write anywhere the guest's user "
            "can.");
    } else if (uploads.path[0] == '\0') {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting UPLOAD_DIR in \"config.ini\" is empty: every upload is refused.");
    } else if (!uploads.opened) {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting UPLOAD_DIR in \"config.ini\" names %s, which is not a folder: every upload is "
                     "refused.",
                     uploads.path);
    }
    if (password_state_ == QOR_SETTING_MISSING) {
        QOR_HOST_LOG(
            LEVEL_WARNING, 0,
            "Setting HOST_PASSWORD is missing in \"config.ini\": every login fails as invalid parameters.");
    } else if (password_state_ == QOR_SETTING_INVALID) {
        QOR_HOST_LOG(LEVEL_WARNING, 0,
                     "Setting HOST_PASSWORD in \"config.ini\" is invalid (empty or more than 31 characters): "
                     "every login fails as invalid parameters.");
    }
    if (public_key_state_ == QOR_SETTING_MISSING) {
        QOR_HOST_LOG(
            LEVEL_WARNING, 0,
            "Setting HOST_PUBLIC_KEY is missing in \"config.ini\": the login password cannot be sealed.");
    } else if (public_key_state_ == QOR_SETTING_INVALID) {
        QOR_HOST_LOG(
            LEVEL_WARNING, 0,
            "Setting HOST_PUBLIC_KEY in \"config.ini\" is invalid (it needs 64 hexadecimal digits): the "
            "login password cannot be sealed.");
    }
}

bool HostGuestPrivateApi::GetValue(char* keyAndValue, char* key, char* value) {
    return get_config_value(keyAndValue, key, value);
}

int HostGuestPrivateApi::TrimeSpace(const char* src, char* dest) {
    if (src == nullptr || dest == nullptr) {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "TrimeSpace error:%d from (src == NULL || dest == NULL)\n", -1);
        return -1;
    }
    return trim_space(src, dest);
}

void HostGuestPrivateApi::InitTerminalInfo() {
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "Begin to init terminal info.");
    char hd[sizeof(terminal_info_.hd) + 1] = {0};
    if (get_disk_sn(hd, sizeof(hd) - 1) || get_sda_uuid(hd, sizeof(hd) - 1)) {
        memcpy(terminal_info_.hd, hd, sizeof(terminal_info_.hd));
    }
    QOR_HOST_LOG(LEVEL_DEBUG, 0, "End to init terminal info.");
}

// ---- login and logout -----------------------------------------------------------------------------------

int HostGuestPrivateApi::Login(const char* ip, int port, const char* user, const char* password,
                               bool is_start) {
    QOR_HOST_LOG(LEVEL_TRACE, 0, "Begin to login.");
    if (ip == nullptr || user == nullptr || password == nullptr || port == 0) {
        // No system call failed here: an errno left over from earlier work must not be reported with it.
        errno = 0;
        QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_LOGIN_INPUT_NULL,
                     "Login to host server failed: invalid parameters.");
        set_last_error(__FILE__, __LINE__, QOE_API_HOST_ERROR_LOGIN_INPUT_NULL,
                       "Login to host server failed: invalid parameters.");
        return -1;
    }
    QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to login to host server %s:%d.", ip, port);
    return login_to_host(ip, port, user, password, is_start, false);
}

int HostGuestPrivateApi::login_to_host(const char* ip, int port, const char* user, const char* password,
                                       bool is_start, bool relogin) {
    // Only the low 16 bits of the port are used, as before; a peer may rely on that, but the guest is told.
    const uint16_t used_port = static_cast<uint16_t>(port);
    if (port < 0 || port > 65535) {
        QOR_HOST_LOG(LEVEL_WARNING, 0, "Login to host server %s: port %d is out of range, port %u is used.",
                     ip, port, static_cast<unsigned>(used_port));
    }
    // While the library keeps the link, a guest's own reconnect loop must not make a second one; checked
    // before the lock too, so that such a call does not wait out a re-login in progress.
    if (!relogin && link_keeper_.keeping()) {
        QOR_HOST_LOG(LEVEL_WARNING, QOE_API_HOST_ERROR_LOGIN_REPEAT,
                     "Login to host server %s:%d failed. User has logged in.", ip, port);
        return -2;
    }
    std::lock_guard<std::mutex> one_login(login_mutex_);
    // A re-login that Logout overtook before it took the lock does not log in any more.
    if (relogin && !link_keeper_.keeping())
        return -1;
    if (session_id_.load().u64 != 0 || (!relogin && link_keeper_.keeping())) {
        QOR_HOST_LOG(LEVEL_WARNING, QOE_API_HOST_ERROR_LOGIN_REPEAT,
                     "Login to host server %s:%d failed. User has logged in.", ip, port);
        return -2;
    }
    is_start_.store(is_start);

    char login_string[kLoginStringSize] = {0};
    get_login_string(login_string, password);
    session_t sid =
        api_login_server(ip, used_port, user, password, QOR_PROTOCOL_TCP, SERVER_TYPE_HOST, login_string);
    sodium_memzero(login_string, sizeof(login_string));
    if (sid.u64 == 0) {
        // A re-login's failure is the keeper's one line per attempt.
        if (!relogin) {
            QOR_HOST_LOG(LEVEL_ERROR, QOE_API_TRADE_ERROR_LOGIN_CONNECT,
                         "%s login to host server %s:%d failed.", user, ip, port);
        }
        return -1;
    }

    // The sender starts before the identifier is stored, so that every SendLog that finds the session
    // also finds its queue (and what was held for this link goes out first).
    if (send_queue_.enabled())
        send_queue_.Start(sid);
    // Logins are serialised: no other login has stored a session since the check above.
    session_id_.store(sid);
    if (!relogin && link_keeper_.enabled()) {
        LinkTarget target;
        target.ip = ip;
        target.port = port;
        target.user = user;
        target.is_start = is_start;
        link_keeper_.Keep(target);
    }
    Session* session = api_acquire_session(sid);
    if (session != nullptr) {
        session->set_heartbeat_timeout(heart_beat_interval_.load());
        api_release_session(session);
    } else {
        // The link ended before its identifier was stored; the disconnect hook has already told the guest.
        // Forget the identifier so that the guest can log in again, or the keeper tries again.
        send_queue_.Stop(sid, 0, "the end of the link", link_keeper_.keeping());
        session_t ended = sid;
        session_id_.compare_exchange_strong(ended, make_session_id(0));
        QOR_HOST_LOG(LEVEL_WARNING, 0, "Login to host server %s:%d: the link ended during the login.", ip,
                     port);
        link_keeper_.LinkEnded();
    }
    settle_login(sid);
    QOR_HOST_LOG(LEVEL_INFO, 0, "Login to host server %s:%d success.", ip, port);
    return 0;
}

int HostGuestPrivateApi::relogin_attempt(const LinkTarget& target, std::string* reason, bool* refused) {
    const char* password = host_password();
    if (password == nullptr) {
        *reason = "no valid HOST_PASSWORD in \"config.ini\"";
        *refused = true;
        return -1;
    }
    Base::get_last_error(true);
    int rc =
        login_to_host(target.ip.c_str(), target.port, target.user.c_str(), password, target.is_start, true);
    if (rc == 0)
        return 0;
    const Base::error_t* record = Base::get_last_error(false);
    *reason = record != nullptr && record->msg != nullptr && record->msg[0] != '\0'
                  ? record->msg
                  : "the server gave no reason";
    *refused = Base::login_refused();
    return rc;
}

void HostGuestPrivateApi::settle_login(session_t sid) {
    {
        std::lock_guard<std::mutex> lock(settle_mutex_);
        settled_sid_ = sid.u64;
    }
    settle_cv_.notify_all();
}

void HostGuestPrivateApi::session_started(session_t sid) {
    {
        std::unique_lock<std::mutex> lock(settle_mutex_);
        settle_cv_.wait_for(lock, std::chrono::milliseconds(CONNECTED_WAIT_MS),
                            [&] { return settled_sid_ == sid.u64; });
    }
    call_guest([this] {
        connected_func()();
        return 0;
    });
}

bool HostGuestPrivateApi::get_login_string(char* str, const char* input_pwd) {
    if (str == nullptr || input_pwd == nullptr)
        return false;
    size_t n = strlen(input_pwd) + 1;
    if (n > static_cast<size_t>(HOST_PASSWORD_SIZE))
        return false;
    char heart_beat[64] = {0};
    snprintf(heart_beat, sizeof(heart_beat), "%d", static_cast<int>(heart_beat_interval_.load()));

    char plain[HOST_PASSWORD_SIZE] = {0};
    memcpy(plain, input_pwd, n);
    char sealed[kSealedSize] = {0};
    int sealed_len = sodium_encode(plain, static_cast<unsigned int>(n), sealed, sizeof(sealed));
    sodium_memzero(plain, sizeof(plain));
    if (sealed_len <= 0)
        return false;

    std::vector<char> text(static_cast<size_t>(sealed_len) * 2, '\0');
    Base::base64_encode(reinterpret_cast<const unsigned char*>(sealed), text.data(), sealed_len);
    api_set_login_info(str, 4, heart_beat, nullptr, text.data(), nullptr);
    return true;
}

int HostGuestPrivateApi::Logout() {
    session_t sid = session_id_.load();
    if (sid.u64 == 0 && link_keeper_.keeping()) {
        // Between two links of a re-login: the link is no longer kept. An attempt already under way holds
        // the login lock; once it is over, what it may have logged in is logged out like any link.
        link_keeper_.Forget();
        { std::lock_guard<std::mutex> attempt_over(login_mutex_); }
        sid = session_id_.load();
        if (sid.u64 == 0) {
            // What waited for the next link is dropped.
            send_queue_.Stop(make_session_id(0), 0, "logout");
            return 0;
        }
    }
    if (sid.u64 == 0)
        return 0;
    QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to logout host server.");
    is_logout_.store(true);
    link_keeper_.Forget();
    // What is queued goes out before the logout notice, within the drain bound.
    send_queue_.Stop(sid, SEND_QUEUE_DRAIN_MS, "logout");
    try {
        api_logout_server(sid);
    } catch (const Exception& e) {
        // The logout notice could not be sent; the session has closed itself all the same.
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Logout notice failed, %d:%s.", e.error_code(), e.error_message());
    }
    session_id_.compare_exchange_strong(sid, make_session_id(0));
    QOR_HOST_LOG(LEVEL_INFO, 0, "Logout host server success.");
    return 0;
}

void HostGuestPrivateApi::ForgetParentInChild() {
    session_id_.store(make_session_id(0));
    // The parent's kept link stays the parent's: the child never logs in in its name.
    link_keeper_.ResetInChild();
    new (&settle_mutex_) std::mutex();
    new (&settle_cv_) std::condition_variable();
    // A lock held by a thread that did not survive the fork would stay held for good. A login under way
    // there kept its state on that thread's stack and in a session the child never looks up; the terminal
    // information is written anew by every connect, and the upload folder is copied whole under its lock.
    new (&login_mutex_) std::mutex();
    new (&terminal_info_mutex_) std::mutex();
    new (&upload_dir_mutex_) std::mutex();
}

void HostGuestPrivateApi::disconnect_from_server(session_t sid, user_t aid) {
    (void)aid;
    // With the link kept, a re-login follows, and what is queued waits for it.
    const bool keep = link_keeper_.keeping();
    // The sender ends before the identifier is cleared (a new login finds it logged in until then), and
    // before the guest hears of the end.
    send_queue_.Stop(sid, 0, "the end of the link", keep);
    // Clear only our own identifier: a newer login may already have stored its session.
    session_t ending = sid;
    bool current = session_id_.compare_exchange_strong(ending, make_session_id(0));
    call_guest([this] {
        disconnected_func()();
        return 0;
    });
    if (keep && current)
        link_keeper_.LinkEnded();
}

// ---- answers and log lines to the host server -----------------------------------------------------------

namespace {

// The log lines of one sender.
struct PushLines {
    const char* first;          // TRACE, before anything else
    const char* no_connection;  // ERROR 10230301
    const char* failure;        // ERROR 10230302: "..., %d:%s in %s at line %d"
};

// The sending procedure shared by every message the guest sends, on `session` (held by the caller, null
// when there is none): fill the header with `code` and the account identifier, write the body with
// `write_body(session)` between PrepareSend and EndSend. `begin` and `end` log the sender's own begin and end
// lines. 0 when sent, -1 when there was no session, it has ended, or it failed (it has then closed itself and
// released its write lock). The session's user data is left as the connect hook set it.
template <typename Begin, typename WriteBody, typename End>
int32_t push_to_host(Session* session, uint16_t code, const PushLines& lines, Begin begin,
                     WriteBody write_body, End end) {
    QOR_HOST_LOG(LEVEL_TRACE, 0, "%s", lines.first);
    if (session == nullptr || !session->is_valid()) {
        QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_REQUEST_SESSION_NULL, "%s", lines.no_connection);
        return -1;
    }
    begin();
    sc_hdr_t hdr = make_sc_hdr(code);
    hdr.status = 0;
    hdr.acc_id = api_get_account_id(session) & 0x3FFF;
    try {
        session->PrepareSend(&hdr);
        write_body(session);
        session->EndSend();
    } catch (const SessionException& e) {
        QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_REQUEST_SEND_SESSION_ERROR, lines.failure,
                     e.error_code(), e.error_message(), e.src_file(), e.line());
        return -1;
    }
    end();
    return 0;
}

// Runs `send(session)` on the instance's stored session, held for the call (null when there is none).
template <typename Send>
int32_t on_stored_session(const HostGuestPrivateApi* api, Send send) {
    Session* session = api_acquire_session(api->session_id());
    int32_t result = send(session);
    if (session != nullptr)
        api_release_session(session);
    return result;
}

void write_piece(Session* session, const void* data, int32_t bytes) {
    session->write_some(data, bytes, bytes);
}

// A counted field: its 32-bit length, then that many bytes of data (none for a length of 0 or less).
void write_counted(Session* session, int32_t bytes, const char* data) {
    write_piece(session, &bytes, sizeof(bytes));
    if (bytes > 0)
        write_piece(session, data, bytes);
}

// Copies a fixed-width field into a terminated buffer of N + 1 bytes.
template <size_t N>
struct FieldText {
    explicit FieldText(const char (&field)[N]) {
        memcpy(text, field, N);
        text[N] = '\0';
    }
    char text[N + 1];
};

}  // namespace

int32_t HostGuestPrivateApi::CheckMonitorUserLogin(QORHostLoginUserInfo* info) {
    // The fields may fill their arrays without a NUL: the callback reads terminated copies.
    FieldText<sizeof(info->user_name)> user(info->user_name);
    FieldText<sizeof(info->user_password)> password(info->user_password);
    FieldText<sizeof(info->mac_addr)> mac(info->mac_addr);
    FieldText<sizeof(info->local_ip)> ip(info->local_ip);
    int32_t ret = call_guest([&] { return check_login_func()(user.text, password.text, mac.text, ip.text); });
    sodium_memzero(password.text, sizeof(password.text));
    return ret;
}

int32_t HostGuestPrivateApi::Start() {
    return call_guest([this] { return start_func()(); });
}
int32_t HostGuestPrivateApi::Stop() {
    return call_guest([this] { return stop_func()(); });
}
int32_t HostGuestPrivateApi::SetParam(const char* key, const char* value) {
    return call_guest([&] { return set_param_func()(key, value); });
}

namespace {

int32_t send_login_result(Session* session, QORHostLoginUserInfo* user_login_info, int32_t error_code) {
    static const PushLines lines = {"Begin to push check login result.",
                                    "Push check login result failed: no connection.",
                                    "Push check login result failed, %d:%s in %s at line %d"};
    QORHostGuestLoginRsp rsp;
    memset(&rsp, 0, sizeof(rsp));
    if (user_login_info != nullptr)
        memcpy(&rsp.user_info, user_login_info, sizeof(rsp.user_info));
    rsp.error_id = error_code;
    return push_to_host(
        session, APIHostGuest::QOR_HOST_GUEST_LOGIN_RSP, lines,
        [] { QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to push check login result."); },
        [&](Session* s) { write_piece(s, &rsp, sizeof(rsp)); },
        [] { QOR_HOST_LOG(LEVEL_INFO, 0, "End to push check login result."); });
}

int32_t send_operate_result(Session* session, QORHostGuestOperateReq* operate, int32_t error_code) {
    static const PushLines lines = {"Begin to push operate result.",
                                    "Push operate result failed: no connection.",
                                    "Push operate result failed, %d:%s in %s at line %d"};
    QORHostGuestOperateRsp rsp;
    memset(&rsp, 0, sizeof(rsp));
    if (operate != nullptr)
        memcpy(&rsp.operate_info, operate, sizeof(rsp.operate_info));
    rsp.error_id = error_code;
    int op = rsp.operate_info.operate;
    return push_to_host(
        session, APIHostGuest::QOR_HOST_OPERATE_RSP, lines,
        [&] { QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to push operate %d result:%d.", op, error_code); },
        [&](Session* s) { write_piece(s, &rsp, sizeof(rsp)); },
        [&] { QOR_HOST_LOG(LEVEL_INFO, 0, "End to push operate %d result:%d.", op, error_code); });
}

int32_t send_set_param_result(Session* session, const char* key_bytes, int32_t key_len, int32_t error_code) {
    static const PushLines lines = {"Begin to push set param result.",
                                    "Push set param result failed: no connection.",
                                    "Push set param result failed, %d:%s in %s at line %d"};
    if (key_bytes == nullptr || key_len < 0)
        key_len = 0;
    std::string key = APIHostGuest::bounded_text(key_bytes, key_len);
    return push_to_host(
        session, APIHostGuest::QOR_HOST_PARAM_RSP, lines,
        [&] {
            QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to push set param %s result:%d.", key.c_str(), error_code);
        },
        [&](Session* s) {
            write_counted(s, key_len, key_bytes);
            write_piece(s, &error_code, sizeof(error_code));
        },
        [&] { QOR_HOST_LOG(LEVEL_INFO, 0, "End to push set param %s result:%d.", key.c_str(), error_code); });
}

// The caller has ended the upload in progress, whether or not its result reaches the host server.
int32_t send_upload_file_result(Session* session, const char* name_bytes, int32_t name_len,
                                int32_t error_code, const char* error_msg) {
    static const PushLines lines = {"Begin to push upload file result.",
                                    "Push upload file result failed: no connection.",
                                    "Push upload file result failed, %d:%s in %s at line %d"};
    if (name_bytes == nullptr || name_len < 0)
        name_len = 0;
    std::string name = APIHostGuest::bounded_text(name_bytes, name_len);
    int32_t msg_len = error_msg != nullptr ? static_cast<int32_t>(strlen(error_msg) + 1) : 0;
    return push_to_host(
        session, APIHostGuest::QOR_HOST_UPLOAD_RSP, lines,
        [&] {
            QOR_HOST_LOG(LEVEL_INFO, 0, "Begin to push upload file %s result:%d.", name.c_str(), error_code);
        },
        [&](Session* s) {
            write_counted(s, name_len, name_bytes);
            write_piece(s, &error_code, sizeof(error_code));
            write_counted(s, msg_len, error_msg);
        },
        [&] {
            QOR_HOST_LOG(LEVEL_INFO, 0, "End to push upload file %s result:%d.", name.c_str(), error_code);
        });
}

}  // namespace

int32_t HostGuestPrivateApi::PushLoginResult(QORHostLoginUserInfo* user_login_info, int32_t error_code) {
    return on_stored_session(this,
                             [&](Session* s) { return send_login_result(s, user_login_info, error_code); });
}

int32_t HostGuestPrivateApi::PushOperateResult(QORHostGuestOperateReq* operate, int32_t error_code) {
    return on_stored_session(this, [&](Session* s) { return send_operate_result(s, operate, error_code); });
}

int32_t HostGuestPrivateApi::PushSetParamResult(const char* key, int32_t error_code) {
    int32_t key_len = key != nullptr ? static_cast<int32_t>(strlen(key) + 1) : 0;
    return on_stored_session(this,
                             [&](Session* s) { return send_set_param_result(s, key, key_len, error_code); });
}

int32_t HostGuestPrivateApi::PushUploadFileResult(const char* filename, int32_t error_code,
                                                  const char* error_msg) {
    set_temp_upload_file_name(nullptr);
    int32_t name_len = filename != nullptr ? static_cast<int32_t>(strlen(filename) + 1) : 0;
    return on_stored_session(this, [&](Session* s) {
        return send_upload_file_result(s, filename, name_len, error_code, error_msg);
    });
}

int32_t HostGuestPrivateApi::AnswerLoginResult(Session* session, QORHostLoginUserInfo* user_login_info,
                                               int32_t error_code) {
    return send_login_result(session, user_login_info, error_code);
}

int32_t HostGuestPrivateApi::AnswerOperateResult(Session* session, QORHostGuestOperateReq* operate,
                                                 int32_t error_code) {
    return send_operate_result(session, operate, error_code);
}

int32_t HostGuestPrivateApi::AnswerSetParamResult(Session* session, const char* key_bytes, int32_t key_len,
                                                  int32_t error_code) {
    return send_set_param_result(session, key_bytes, key_len, error_code);
}

int32_t HostGuestPrivateApi::AnswerUploadFileResult(Session* session, const char* name_bytes,
                                                    int32_t name_len, int32_t error_code,
                                                    const char* error_msg) {
    set_temp_upload_file_name(nullptr);
    return send_upload_file_result(session, name_bytes, name_len, error_code, error_msg);
}

void HostGuestPrivateApi::set_temp_upload_file_name(char* filename) {
    delete[] temp_upload_file_name_;
    temp_upload_file_name_ = nullptr;
    if (filename != nullptr) {
        size_t n = strlen(filename);
        temp_upload_file_name_ = new char[n + 1]();
        memcpy(temp_upload_file_name_, filename, n);
    }
}

int HostGuestPrivateApi::SendLog(int level, int sound_index, const char* topic, const char* log_text) {
    static const PushLines lines = {"Begin to send log.", "Send log failed: no connection.",
                                    "Send log failed, %d:%s in %s at line %d"};
    QORHostLogHeadInfo head;
    memset(&head, 0, sizeof(head));
    head.log_level = level;
    // A topic of 32 characters or more fills the field without a NUL.
    if (topic != nullptr)
        memcpy(head.topic, topic, strnlen(topic, sizeof(head.topic)));
    head.sound_index = sound_index;

    // One write unit holds at most 65500 bytes: a longer text is cut, its NUL kept.
    int32_t text_len = 0;
    size_t full_len = 0;
    std::string cut;
    const char* text = log_text;
    if (log_text != nullptr) {
        full_len = strlen(log_text);
        size_t n = full_len;
        if (n + 1 > static_cast<size_t>(kLogTextMax)) {
            cut.assign(log_text, static_cast<size_t>(kLogTextMax - 1));
            text = cut.c_str();
            n = cut.size();
        }
        text_len = static_cast<int32_t>(n + 1);
    }
    auto begin = [&] {
        QOR_HOST_LOG(LEVEL_DEBUG, 0, "Begin to send log.");
        if (!cut.empty()) {
            QOR_HOST_LOG(LEVEL_WARNING, 0, "Send log text of %zu characters cut to its first %d characters.",
                         full_len, kLogTextMax - 1);
        }
    };
    auto write_body = [&](Session* out) {
        write_piece(out, &head, sizeof(head));
        // The text goes out from the caller's memory when it is large (the call returns only once its frames
        // have been sent): the same bytes as a copied unit.
        write_piece(out, &text_len, sizeof(text_len));
        if (text_len > 0)
            out->write_external(text, text_len);
    };
    auto end = [] { QOR_HOST_LOG(LEVEL_DEBUG, 0, "End to send log."); };
    if (send_queue_.enabled()) {
        // Checked as a direct send checks, then copied into the queue; the sender sends it.
        QOR_HOST_LOG(LEVEL_TRACE, 0, "%s", lines.first);
        session_t sid = session_id_.load();
        Session* session = api_acquire_session(sid);
        SendQueue::PushResult r = SendQueue::PUSH_NO_SENDER;
        if (session != nullptr && session->is_valid()) {
            begin();
            r = send_queue_.Push(sid, head, text_len, text);
        } else if (link_keeper_.keeping()) {
            // Between two links of a re-login: held for the next one.
            begin();
            r = send_queue_.Push(sid, head, text_len, text, true);
        }
        // PUSH_DIRECT: a large message behind a sent queue goes out from the caller's memory, as below, on
        // the very link whose queue went out (the session is still held).
        int32_t direct = 0;
        if (r == SendQueue::PUSH_DIRECT)
            direct = push_to_host(
                session, APIHostGuest::QOR_HOST_LOG_MSG, lines, [] {}, write_body, end);
        if (session != nullptr)
            api_release_session(session);
        if (r == SendQueue::PUSH_DIRECT)
            return direct;
        if (r == SendQueue::PUSH_NO_SENDER) {
            QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_REQUEST_SESSION_NULL, "%s", lines.no_connection);
            return -1;
        }
        if (r == SendQueue::PUSH_FULL)
            return SEND_LOG_QUEUE_FULL;
        if (r == SendQueue::PUSH_TIMED_OUT) {
            QOR_HOST_LOG(LEVEL_ERROR, QOE_API_HOST_ERROR_REQUEST_SEND_SESSION_ERROR,
                         "Send log failed: the send queue had no room within %u ms.",
                         send_queue_.wait_when_full_ms());
            return -1;
        }
        end();  // PUSH_QUEUED
        return 0;
    }
    return on_stored_session(this, [&](Session* s) {
        return push_to_host(s, APIHostGuest::QOR_HOST_LOG_MSG, lines, begin, write_body, end);
    });
}

}  // namespace API
}  // namespace QOR
