/* The guest library's public interface, usable from C99 and C++: the guest registers its callbacks,
   logs in to the host server with ConnectToMonitor, forwards log lines with SendMsg and reads its
   thread's last error with GetApiLastError. The first call of any function but GetLibraryVersion creates
   the library's single API instance. Any thread may call any function; none throws or lets an exception out.
   Callbacks run on the library's own thread of the logged-in session, one at a time, never on the caller's
   thread. The error codes (qor_api_error.h) and the version (QOR_API_VERSION_TEXT) come with this header. */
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

/* Callbacks. Each runs on the library's session thread, one call at a time, never on a thread of the
   guest; its result goes back to the monitor client unchanged (0 = accepted or done, any other value is
   an error code of the guest's choosing). Texts passed in are NUL-terminated, owned by the library and
   valid only during the call. A callback should return promptly (the session's next request waits for
   it), must not throw, longjmp or exit, and may call SendMsg, GetApiLastError and the register
   functions.

   Checks a monitor user's login; 0 accepts it, any other value is the guest's error code. Note that the
   MAC address comes before the IP address. password is the monitor user's password in the clear: never
   log it. */
typedef int32_t (*MonitorClientLoginFunc)(const char* username, const char* password, const char* mac_add,
                                          const char* ip);
/* Start and stop requests of a monitor client; 0 means carried out, any other value is an error code. */
typedef int32_t (*StartFunc)(void);
typedef int32_t (*StopFunc)(void);
/* The link to the host server has ended (closed by the host, silent host, send or receive failure);
   called once per session, as the session thread's last act. The guest may call ConnectToMonitor again,
   here (it then blocks this thread for the handshake) or, better, from a thread of its own. */
typedef void (*DisconnectedFunc)(void);
/* A login to the host server has succeeded, by ConnectToMonitor or by the library's own re-login
   (AUTO_RECONNECT=1 in config.ini); called once per session, as the session thread's first act, after
   ConnectToMonitor has stored the session, so that SendMsg works from here. */
typedef void (*ConnectedFunc)(void);
/* A monitor client sets a parameter; 0 means accepted. key or value is null when the request carries
   none. */
typedef int32_t (*MonitorClientSetParameterFunc)(const char* key, const char* value);

/* The register functions store the callback that the library calls from then on; they may be called at
   any time and from any thread, before or after ConnectToMonitor, also from inside a callback (the next
   request sees the new one). A null func restores the library's default: the default login check refuses
   every monitor login (-1), the others do nothing and report success. Never blocks on the network. True,
   or false only if the library could not be set up. */
QOR_EXPORT bool RegisterMonitorClientLoginFunc(MonitorClientLoginFunc func);
QOR_EXPORT bool RegisterStartFunc(StartFunc func);
QOR_EXPORT bool RegisterStopFunc(StopFunc func);
QOR_EXPORT bool RegisterDisconnectedFunc(DisconnectedFunc func);
QOR_EXPORT bool RegisterSetParameterFunc(MonitorClientSetParameterFunc func);
QOR_EXPORT bool RegisterConnectedFunc(ConnectedFunc func);

/* Logs in to the host server at ip:port as user, reporting whether the guest's strategy is started; ip
   is a dotted IPv4 address, an IPv6 literal or a host name (resolved within the connect bound, each of
   its addresses tried in turn). The host login password and the host server's public key come from
   config.ini beside the executable. Runs the whole handshake on the calling thread and blocks until it
   ends: the connection, name resolution included, is bounded by CONNECT_TIMEOUT_MS (10 s), and each
   answer of the server by ANSWER_TIMEOUT_MS (5 s). On success the library's session thread takes over
   the link (heartbeats, requests, callbacks) until it ends, which DisconnectedFunc reports. With
   AUTO_RECONNECT=1 the library then logs in again by itself, with back-off, with this call's arguments,
   until the process ends.
   0 when logged in; -1 for invalid arguments (null ip or user, port 0, no valid password configured) or
   a failed login, with the reason in this thread's last error (GetApiLastError); -2 when already logged
   in, or while the library keeps the link (AUTO_RECONNECT), with the last error untouched. ip and user
   are only read during the call. */
QOR_EXPORT int32_t ConnectToMonitor(const char* ip, int port, const char* user, bool strategy_is_start);

/* Forwards a log or alarm line (level a QOR_HOST_LOG_LEVEL, a topic, the text, an alarm sound index or
   0) to the host server as one message; level and alarm_wav_index are sent unchecked, a topic is cut to
   32 bytes, a text longer than 65499 characters is cut; either may be null. Runs on the calling thread
   and may be called from several threads at once and from callbacks; it blocks while another thread is
   writing a message and while the socket takes the bytes. 0 when sent; -1 when there is no connection or
   sending failed (logged, not queued, not recorded as this thread's last error).
   With SEND_QUEUE_KB=<n> in config.ini the message is copied into a queue of n KiB and sent by the
   library's sender thread; the call never waits for the network: 0 when queued, -1 when there is no
   connection, -2 when the queue was full and the message was dropped (counted in the log). Queued
   messages are lost when the link ends; logout and exit send them for at most 200 ms first. With
   AUTO_RECONNECT=1 as well, the queue keeps its messages while the library logs in again: SendMsg then
   queues (0, or -2 when full) and what is queued goes out, in order, after the next login. */
QOR_EXPORT int32_t SendMsg(int level, const char* topic, const char* log_text, int alarm_wav_index);

/* Fills error_info with the calling thread's last error: its code (0 if nothing failed) and its text,
   "[QOR:<code>]" and the message, cut to 123 characters and NUL-terminated. Failures of other threads
   (the session thread's included) are not visible, and a later success does not clear the record: check
   a function's result before reading it. Never blocks. A null error_info is ignored. */
QOR_EXPORT void GetApiLastError(QORHRI* error_info);

/* The version of the library that is loaded, the package's ("1.2.0"): a static NUL-terminated text,
   never null, that the caller must not free or change. QOR_API_VERSION_TEXT says which header a guest
   was compiled with and is the API version that the instance reports and the login sends; this says
   which library the process runs. It sets nothing up (no instance, no config.ini, no log folder, no
   thread), so it may be called before any other function, from any thread, at any time. */
QOR_EXPORT const char* GetLibraryVersion(void);

QOR_EXTERN_C_END

#endif /* QOR_API_HOST_GUEST_QOR_MONITOR_GUEST_API_H_ */
