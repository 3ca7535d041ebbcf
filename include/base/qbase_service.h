// The service table's entry type and the fixed codes the runtime itself gives a meaning to.
// A service function runs on the dispatch thread of the session it is called for, one call at a time per
// session; the table is filled during start-up and read without a lock afterwards (see qbase_api.h).
#ifndef QOR_BASE_QBASE_SERVICE_H_
#define QOR_BASE_QBASE_SERVICE_H_

#include <cstdint>

#include "qbase_types.h"

namespace QOR {
namespace Base {

class Session;

// Handles one received message: `hdr` is its service-call header (null for the hooks below) and the body is
// read from `session`. True keeps the session, false makes the dispatch thread close it. The header and
// any pointer read from the session point into the receive buffer: copy what is needed before the call
// ends.
typedef bool (*service_func)(const sc_hdr_t* hdr, Session* session);

// Number of entries of the service table: codes 0 to 9999. A code of 10000 or more never has a function.
const uint32_t SERVICE_TABLE_SIZE = 10000;

// Entries that are hooks, called with a null header at fixed moments. An empty hook counts as true.
const uint32_t SERVICE_HOOK_LOGIN = 51;       // the login answer arrived, before its body is read
const uint32_t SERVICE_HOOK_CONNECT = 52;     // the login request is written and still open for appending
const uint32_t SERVICE_HOOK_DISCONNECT = 53;  // the session's dispatch thread is ending; result ignored
const uint32_t SERVICE_HOOK_START = 54;       // the session's dispatch thread starts, before its first
                                              // receive; result ignored

// The host server's end of resumption: after its handler ran, heartbeat checks of the session count.
const uint16_t SC_RESUME_END = 9;

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SERVICE_H_
