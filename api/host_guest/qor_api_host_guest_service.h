// Handlers of the host server's messages (service-table entries of the runtime) and the three hooks at 51,
// 52 and 53. Every handler runs on the session's dispatch thread, one at a time, with the session's read
// lock held; the login and connect hooks run on the thread of ConnectToMonitor during the handshake.
// A handler returns false only when it was called without header or session (the session then closes).
// Each answer goes back on the session that carried the request, also while Login has not yet stored that
// session's identifier (the dispatch thread starts before ConnectToMonitor returns).
// Texts handed to the guest's callbacks are NUL-terminated copies bounded by their field or declared length;
// answers echo the received bytes exactly.
#ifndef QOR_API_HOST_GUEST_QOR_API_HOST_GUEST_SERVICE_H_
#define QOR_API_HOST_GUEST_QOR_API_HOST_GUEST_SERVICE_H_

#include <cstdint>
#include <string>

#include "qbase_api.h"
#include "qbase_log.h"
#include "qbase_session.h"
#include "qbase_types.h"

// One line of the runtime's log from the guest API, with the call site.
#define QOR_HOST_LOG(level, code, ...) \
    ::QOR::Base::api_log_write((level), __FILE__, __LINE__, (code), __VA_ARGS__)

namespace QOR {
namespace APIHostGuest {

using QOR::Base::sc_hdr_t;
using QOR::Base::Session;

// Message codes of the guest library.
enum QOR_HOST_GUEST_CODE : uint16_t {
    QOR_HOST_SC_RESUME_END = 9,
    QOR_HOST_HOOK_LOGIN = 51,
    QOR_HOST_HOOK_CONNECT = 52,
    QOR_HOST_HOOK_DISCONNECT = 53,
    QOR_HOST_HOOK_START = 54,
    QOR_HOST_OPERATE_RSP = 8021,
    QOR_HOST_OPERATE_REQ = 8022,
    QOR_HOST_GUEST_LOGIN_RSP = 8023,
    QOR_HOST_GUEST_LOGIN_REQ = 8024,
    QOR_HOST_LOG_MSG = 8025,
    QOR_HOST_UPLOAD_RSP = 8031,
    QOR_HOST_UPLOAD_REQ = 8032,
    QOR_HOST_PARAM_RSP = 8033,
    QOR_HOST_PARAM_REQ = 8034,
};

// Registers the eight handlers in the order 8032, 8024, 8022, 8034, 53, 51, 52, 9, stopping at the first
// refusal; true when all were registered. With `again` (a forked child building the instance anew after
// the parent's construction was cut short), an entry that holds its handler already counts as registered.
bool init_host_register_service(bool again = false);

bool receive_login(const sc_hdr_t* hdr, Session* session);
bool receive_connect(const sc_hdr_t* hdr, Session* session);
bool receive_disconnect(const sc_hdr_t* hdr, Session* session);
bool receive_resume_end(const sc_hdr_t* hdr, Session* session);
// Start hook: the session's thread begins; once the login that made the session has stored it, the
// guest's ConnectedFunc runs.
bool receive_session_start(const sc_hdr_t* hdr, Session* session);

bool receive_guest_login(const sc_hdr_t* hdr, Session* session);
bool receive_operate_rsp(const sc_hdr_t* hdr, Session* session);
bool receive_param_rsp(const sc_hdr_t* hdr, Session* session);
bool receive_upload_file(const sc_hdr_t* hdr, Session* session);

// -1 if either text is null, otherwise strcmp's result.
int qapi_strcmp(const char* s1, const char* s2);

// The text of a counted field up to its first NUL, never beyond its `bytes` bytes; empty for null bytes or
// a count of 0 or less. Used for the handlers' callbacks and for the log lines of the answers.
std::string bounded_text(const char* p, int32_t bytes);

}  // namespace APIHostGuest
}  // namespace QOR

#endif  // QOR_API_HOST_GUEST_QOR_API_HOST_GUEST_SERVICE_H_
