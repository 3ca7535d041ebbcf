/* The guest library's public interface, usable from C99 and C++: the guest registers its callbacks,
   logs in to the host server with ConnectToMonitor, forwards log lines with SendMsg and reads its
   thread's last error with GetApiLastError. The first call of any function creates the library's single
   API instance. Any thread may call any function; none throws or lets an exception out. Callbacks run
   on the library's own thread of the logged-in session, one at a time, never on the caller's thread.
   The error codes (qor_api_error.h) and the version (QOR_API_VERSION_TEXT) come with this header. */
#ifndef QOR_API_HOST_GUEST_QOR_MONITOR_GUEST_API_H_
#define QOR_API_HOST_GUEST_QOR_MONITOR_GUEST_API_H_

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdint.h>

#include "qor_api_error.h"
#include "qor_api_version.h"
#include "qor_base.h"
#include "qor_monitor_api_struct_common.h"

QOR_EXTERN_C_BEGIN

/* Checks a monitor user's login; 0 accepts it, any other value is the guest's error code. Note that the
   MAC address comes before the IP address. */
typedef int32_t (*MonitorClientLoginFunc)(const char* username, const char* password, const char* mac_add,
                                          const char* ip);
/* Start and stop requests of a monitor client; 0 means carried out, any other value is an error code. */
typedef int32_t (*StartFunc)(void);
typedef int32_t (*StopFunc)(void);
/* The link to the host server has ended; the guest may call ConnectToMonitor again. */
typedef void (*DisconnectedFunc)(void);
/* A monitor client sets a parameter; 0 means accepted. */
typedef int32_t (*MonitorClientSetParameterFunc)(const char* key, const char* value);

/* The register functions store the callback that the library calls from then on; they may be called at
   any time, before or after ConnectToMonitor. A null func restores the library's default: the default
   login check refuses every monitor login (-1), the others do nothing and report success. True, or false
   only if the library could not be set up. */
QOR_EXPORT bool RegisterMonitorClientLoginFunc(MonitorClientLoginFunc func);
QOR_EXPORT bool RegisterStartFunc(StartFunc func);
QOR_EXPORT bool RegisterStopFunc(StopFunc func);
QOR_EXPORT bool RegisterDisconnectedFunc(DisconnectedFunc func);
QOR_EXPORT bool RegisterSetParameterFunc(MonitorClientSetParameterFunc func);

/* Logs in to the host server at ip:port (IPv4, dotted text) as user, reporting whether the guest's
   strategy is started. Blocks for the handshake. 0 when logged in, -1 for invalid arguments or a failed
   login (the reason is in this thread's last error), -2 when already logged in. */
QOR_EXPORT int32_t ConnectToMonitor(const char* ip, int port, const char* user, bool strategy_is_start);

/* Forwards a log or alarm line (level a QOR_HOST_LOG_LEVEL, a topic, the text, an alarm sound index or
   0) to the host server. May be called from several threads at once. 0 when sent, -1 when there is no
   connection or sending failed. */
QOR_EXPORT int32_t SendMsg(int level, const char* topic, const char* log_text, int alarm_wav_index);

/* Fills error_info with the calling thread's last error: its code (0 if nothing failed) and its text,
   cut to 123 characters and NUL-terminated. Failures of other threads are not visible. A null
   error_info is ignored. */
QOR_EXPORT void GetApiLastError(QORHRI* error_info);

QOR_EXTERN_C_END

#endif /* QOR_API_HOST_GUEST_QOR_MONITOR_GUEST_API_H_ */
