// The API instance: defaults, default callbacks, registration, last error and version.
#include "qor_host_guest_private_api.h"

#include <cstring>

#include "qbase_error.h"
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
int32_t _setparam_(const char*, const char*) {
    return 0;
}

namespace QOR {
namespace API {

// The fields that several threads share must never fall back to a lock inside the atomic.
static_assert(std::atomic<Base::session_t>::is_always_lock_free, "session_id_ is lock-free");
static_assert(std::atomic<StartFunc>::is_always_lock_free, "callback fields are lock-free");

HostGuestPrivateApi* HostGuestPrivateApi::GetInstance() {
    // A function-local static: the first caller constructs it, concurrent first callers wait for the
    // construction to finish, and its destructor runs at process exit or when the library is unloaded.
    static HostGuestPrivateApi instance;
    return &instance;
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
      terminal_info_(),
      is_start_(false),
      log_level_(QOR_HOST_LOG_LEVEL_DEBUG),
      client_id_(1),
      temp_upload_file_name_(nullptr),
      temp_upload_file_seq_(0),
      host_password_() {
    init();
}

// Frees nothing and does not log out: a session's thread may still run while the process exits and use
// the fields. The TRACE line "Host api destruction." is written here once the runtime's log is linked in.
HostGuestPrivateApi::~HostGuestPrivateApi() {}

void HostGuestPrivateApi::init() {
    // Start-up from "./config.ini" beside the executable (log folder, runtime, log file, host message
    // handlers, disk identifier) runs here, before the defaults are installed. Its failures go to the log:
    // a guest whose first call is a register function must still read error_id 0 afterwards.
    InstallDefaultCallbacks();
}

void HostGuestPrivateApi::InstallDefaultCallbacks() {
    check_login_func_.store(_checklogin_);
    start_func_.store(_start_);
    stop_func_.store(_stop_);
    disconnected_func_.store(_disconnected_);
    set_param_func_.store(_setparam_);
}

void HostGuestPrivateApi::Release() {
    // The TRACE lines "Begin to release host api." and "api service destroy." join here with the log.
    session_id_.store(Base::make_session_id(0));
    delete[] temp_upload_file_name_;
    temp_upload_file_name_ = nullptr;
    // The runtime's tear-down follows here.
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

// The host login is not available yet: every attempt fails and says so in the last error.
int HostGuestPrivateApi::Login(const char*, int, const char*, const char*, bool) {
    Base::set_last_error(__FILE__, __LINE__, QOE_API_HOST_ERROR_LOGIN_CONNECT,
                         "Login to host server failed: the host link is not available.");
    return -1;
}

int HostGuestPrivateApi::Logout() {
    return 0;
}

// Without a host link there is never a connection to send on.
int HostGuestPrivateApi::SendLog(int, int, const char*, const char*) {
    return -1;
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

}  // namespace API
}  // namespace QOR
