// The exported C functions. Each obtains the API instance and forwards to it; every exception stops
// here, since none may cross the C boundary into the guest.
#include "qor_monitor_guest_api.h"

#include <cstring>

#include "qbase_api.h"
#include "qor_host_guest_private_api.h"

using QOR::API::HostGuestPrivateApi;

namespace {

// The instance behind every exported function. In a forked child the first call brings the runtime back
// first (its maintenance thread did not survive the fork); the instance forgot the parent's session at the
// fork itself (HostGuestPrivateApi::ForgetParentInChild).
HostGuestPrivateApi* instance() {
    QOR::Base::api_resume_after_fork();
    return HostGuestPrivateApi::GetInstance();
}

// Hands func to the instance through one of its Register* members: true when it is kept, false when
// anything was thrown on the way.
template <typename Func>
bool register_callback(void (HostGuestPrivateApi::*store)(Func), Func func) {
    try {
        (instance()->*store)(func);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" {

QOR_EXPORT bool RegisterMonitorClientLoginFunc(MonitorClientLoginFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterMonitorClientLoginFunc, func);
}

QOR_EXPORT bool RegisterStartFunc(StartFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterStartFunc, func);
}

QOR_EXPORT bool RegisterStopFunc(StopFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterStopFunc, func);
}

QOR_EXPORT bool RegisterDisconnectedFunc(DisconnectedFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterDisconnectedFunc, func);
}

QOR_EXPORT bool RegisterSetParameterFunc(MonitorClientSetParameterFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterSetParameterFunc, func);
}

QOR_EXPORT bool RegisterConnectedFunc(ConnectedFunc func) {
    return register_callback(&HostGuestPrivateApi::RegisterConnectedFunc, func);
}

QOR_EXPORT int32_t ConnectToMonitor(const char* ip, int port, const char* user, bool strategy_is_start) {
    try {
        HostGuestPrivateApi* api = instance();
        return api->Login(ip, port, user, api->host_password(), strategy_is_start);
    } catch (...) {
        return -1;
    }
}

// The instance takes the sound index before the texts.
QOR_EXPORT int32_t SendMsg(int level, const char* topic, const char* log_text, int alarm_wav_index) {
    try {
        return instance()->SendLog(level, alarm_wav_index, topic, log_text);
    } catch (...) {
        return -1;
    }
}

QOR_EXPORT void GetApiLastError(QORHRI* error_info) {
    try {
        instance()->GetApiLastError(error_info);
    } catch (...) {
        // Nothing sensible is known: report no error rather than leave the record unwritten.
        if (error_info != nullptr)
            memset(error_info, 0, sizeof *error_info);
    }
}

// A text fixed at build time: no instance, no start-up, nothing that could fail or block.
QOR_EXPORT const char* GetLibraryVersion(void) {
    return QOR_LIBRARY_VERSION_TEXT;
}

}  // extern "C"
