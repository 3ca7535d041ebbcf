// Client side of the login handshake: connect, exchange descriptions, optionally ask a name server for the
// wanted server, send the login request, read the answer and announce the resume list; plus logout.
// Every handshake runs entirely on the calling thread over a session that no other thread can see yet; a
// `Login` object holds no state of its own, so concurrent logins need only one object each.
// Sessions returned by the `Login` members belong to the caller; failures are reported by a null or 0
// result with the reason in the calling thread's last error (code 1 for the handshake itself).
#ifndef QOR_BASE_QBASE_LOGIN_H_
#define QOR_BASE_QBASE_LOGIN_H_

#include <cstddef>
#include <cstdint>

#include "qbase_service.h"
#include "qbase_types.h"

namespace QOR {
namespace Base {

class Session;

// Message codes of the handshake (the `code` of the service-call header). SC_RESUME_END (9), which ends
// the resume phase after login, is defined with the service table.
const uint16_t SC_LOGIN = 1;         // server to client: login answer; request code of the older logins
const uint16_t SC_LOGOUT = 2;        // client to server, no body
const uint16_t SC_SERVER_INFO = 6;   // both ways: server_info_t
const uint16_t SC_QUERY_SERVER = 7;  // client to name server: sc_qs_req_t; answer: status, then sc_qs_res_t
const uint16_t SC_RESUME = 12;       // client to server: resume list
const uint16_t SC_LOGIN_EX = 19;     // client to server: login request with the login parameter string

// How long one receive of the handshake waits for the peer before the login fails, by default. Once a
// session is registered its receives wait without bound again.
const int LOGIN_RECV_TIMEOUT_MS = 5000;
// The bound in force for every handshake of the process, in milliseconds (at least 1); any thread.
void set_login_recv_timeout(int ms);
int login_recv_timeout();
// Whether the calling thread's last handshake failed because the server refused it: a login answer with
// uid 0, or a name server's refusal of the query (as opposed to no connection, silence or a broken link).
bool login_refused();

// Wire records, little-endian, sent as they lie in memory. Character arrays hold NUL-terminated text;
// unused bytes and padding are zero.

// Name-server query, 72 bytes: user at 0 (32), MD5 text of the password at 32 (33), padding, type at 68.
typedef struct _query_server_request_struct {
    char user[32];
    char pwd[33];
    SERVERTYPE type;
} sc_qs_req_t;
static_assert(sizeof(sc_qs_req_t) == 72, "sc_qs_req_t is 72 bytes");
static_assert(offsetof(sc_qs_req_t, pwd) == 32, "sc_qs_req_t.pwd at 32");
static_assert(offsetof(sc_qs_req_t, type) == 68, "sc_qs_req_t.type at 68");

// Name-server answer, 24 bytes: dotted IPv4 text at 0 (16), port at 16, padding, socket type at 20.
typedef struct _query_server_respone_struct {
    char ip[16];
    uint16_t port;
    int32_t type;
} sc_qs_res_t;
static_assert(sizeof(sc_qs_res_t) == 24, "sc_qs_res_t is 24 bytes");
static_assert(offsetof(sc_qs_res_t, port) == 16, "sc_qs_res_t.port at 16");
static_assert(offsetof(sc_qs_res_t, type) == 20, "sc_qs_res_t.type at 20");

// Login request record, 65 bytes: user at 0 (32), MD5 text of the password at 32 (33).
typedef struct _login_request_struct {
    char user[32];
    char pwd[33];
} sc_login_req_t;
static_assert(sizeof(sc_login_req_t) == 65, "sc_login_req_t is 65 bytes");
static_assert(offsetof(sc_login_req_t, pwd) == 32, "sc_login_req_t.pwd at 32");

// Login answer, 258 bytes: uid at 0 (0 refuses the login), the server's text at 2 (256).
typedef struct _login_respone_struct {
    user_t uid;
    char msg[256];
} sc_login_res_t;
static_assert(sizeof(sc_login_res_t) == 258, "sc_login_res_t is 258 bytes");
static_assert(offsetof(sc_login_res_t, msg) == 2, "sc_login_res_t.msg at 2");

// One user of a multi-user login (in memory only).
typedef struct _user_login_struct {
    char name[32];
    uint8_t passwd[16];
    user_t user;        // identifier the server assigned, 0 when refused
    session_t session;  // the shared session's identifier with aux = index of the user
    char err_msg[128];  // the server's text for this user, cut to the field
} user_login_t;

// Where to log in (in memory only).
typedef struct _server_addr_struct {
    int sock_type;   // 1 TCP, 2 UDP
    const char* ip;  // dotted IPv4 text
    uint16_t port;
    SERVERTYPE serv_type;  // the kind of server wanted
} server_addr_t;

// Client side of the handshake. Subclasses present their own description and may hook two moments.
class Login {
  public:
    virtual ~Login();

    // The description this process presents (48 bytes are sent).
    virtual const server_info_t* get_server_info() = 0;
    // Login hook: the answer to the request has arrived, its body is still unread (read lock held).
    // False skips the answer, so the login fails with an empty text.
    virtual bool on_login(Session* session, char* msg);
    // Multi-user hook, called after the multi-user request went out; its result is ignored.
    virtual bool on_login(Session* session, user_login_t* users, int count);
    // Connect hook: the request's own fields are written, the message is open (write lock held); the hook
    // may append to it. False abandons the login without recording a last error.
    virtual bool on_connect(Session* session);

    // The handshake with SC_LOGIN_EX and the login parameter string `str` (null for none).
    Session* LoginServer(const char* user, const char* pwd, server_addr_t addr, char* str);
    // The older handshake: request code SC_LOGIN, no parameter string.
    Session* LoginServer(const char* user, const char* pwd, server_addr_t addr);
    // Multi-user login of `count` users (at least 1) over one connection. When every user is accepted it
    // returns `count`, gives each user the session's identifier with `aux` set to the user's index, and
    // hands the open session to `*session` (not registered; the caller deletes it). Otherwise 0, with
    // `*session` null. Without `session` the connection is closed once the answer has been read.
    int LoginServer(const server_addr_t* addr, user_login_t* users, int count);
    int LoginServer(const server_addr_t* addr, user_login_t* users, int count, Session** session);

    // Connection and description exchange; the session's server_info_ holds the peer's description.
    Session* connect_server(const char* ip, uint16_t port, int sock_type);
    // Connection without a description exchange (multi-user login).
    Session* connect_server(const server_addr_t* addr);
    // Name-server query; consumes `session` (always released) and returns the wanted server's session.
    Session* redirect_server(Session* session, const char* user, const char* pwd, SERVERTYPE serv_type);
    // Multi-user request and answer over `session`; the number of accepted users (0 on failure).
    int login_proc(Session* session, user_login_t* users, int count);

  private:
    Session* login_server(const char* user, const char* pwd, const server_addr_t& addr, uint16_t code,
                          bool with_param, char* str);
};

// The runtime's login: presents the runtime's client identifier and version as "qor_client" and routes
// the two hooks to the service table's entries 51 (login) and 52 (connect).
class APILogin : public Login {
  public:
    APILogin();
    explicit APILogin(const server_info_t& si);
    using Login::on_login;
    const server_info_t* get_server_info() override { return &si_; }
    bool on_login(Session* session, char* msg) override;
    bool on_connect(Session* session) override;

  private:
    server_info_t si_;
};

// Writes the login parameter string of `param_cnt` `const char*` arguments (null allowed) into `buf`:
// "count#" then "length#value" per parameter, "0#" for a null one. `buf` must be large enough.
void api_set_login_info(char* buf, int param_cnt, ...);

// The same over an array, bounded: the string's length without its NUL, or -1 (and `buf` empty when
// `size` > 0) when it does not fit into `size` bytes.
int format_login_param(char* buf, size_t size, int param_cnt, const char* const* params);

// Builds the request records: `user` only when shorter than 32 characters, the MD5 text of the whole `pwd`
// when it is not null; everything else zero.
void make_login_req(sc_login_req_t* req, const char* user, const char* pwd);
void make_qs_req(sc_qs_req_t* req, const char* user, const char* pwd, SERVERTYPE serv_type);

// Copies the text of a fixed field of `src_size` bytes into `dst` (`dst_size` bytes), stopping at the
// field's NUL or its end, whichever comes first; `dst` is always NUL-terminated.
void copy_field_text(char* dst, size_t dst_size, const char* src, size_t src_size);

// Logs in with the login parameter string `str` (null for none), registers the session and starts its
// dispatch thread. The new session's identifier, or 0 with the reason in the calling thread's last error.
// Blocks the caller for the whole handshake; each handshake receive waits at most LOGIN_RECV_TIMEOUT_MS.
session_t api_login_server(const char* ip, uint16_t port, const char* user, const char* pwd, int sock_type,
                           SERVERTYPE serv_type, char* str);
// The same with the older handshake (no parameter string).
session_t api_login_server(const char* ip, uint16_t port, const char* user, const char* pwd, int sock_type,
                           SERVERTYPE serv_type);

// Logs the registered session out: stops its dispatch thread, sends SC_LOGOUT and closes it. Nothing for 0
// or an identifier without a valid session. A send failure reaches the caller as SessionException.
void api_logout_server(session_t session_id);
// The logout of a session at hand (held by the caller).
void logout_server(Session* session);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_LOGIN_H_
