// The exported C functions. Each obtains the API instance and forwards to it; every exception stops
// here, since none may cross the C boundary into the guest.
#include "qor_monitor_guest_api.h"

#include <pthread.h>

#include <cstring>

#include "qbase_api.h"
#include "qor_host_guest_private_api.h"

using QOR::API::HostGuestPrivateApi;

namespace {

// In a forked child the session inherited from the parent is the parent's: the instance forgets it, so
// that SendMsg fails and ConnectToMonitor logs in anew, without waiting for a login that another thread of
// the parent had under way.
void forget_parent_in_child() {
    HostGuestPrivateApi::GetInstance()->ForgetParentInChild();
}

// The instance behind every exported function. In a forked child the first call brings the runtime back
// first (its maintenance thread did not survive the fork).
HostGuestPrivateApi* instance() {
    QOR::Base::api_resume_after_fork();
    HostGuestPrivateApi* api = HostGuestPrivateApi::GetInstance();
    // Registered once the instance exists, so that the handler never has to create it.
    static const int fork_handler = pthread_atfork(nullptr, nullptr, forget_parent_in_child);
    (void)fork_handler;
    return api;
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

}  // extern "C"
