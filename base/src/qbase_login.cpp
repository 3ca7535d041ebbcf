// Client side of the login handshake, the runtime's login and logout, the older and the multi-user login.
// In this file, in order:
//   handshake helpers   receive deadlines, the progress-line helper, session release during the handshake
//   pure helpers        login parameter string, request records, bounded field copies (no I/O)
//   Login               connect_server (self-descriptions), redirect_server (name server), login_server
//                       (request, answer, resume list) and the multi-user login_proc
//   APILogin            the runtime's hooks: connect and login entries of the service table
//   runtime login       api_login_server: register the session, start its dispatch thread; logout
#include "qbase_login.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qbase_api.h"
#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_log.h"
#include "qbase_md5.h"
#include "qbase_session.h"
#include "qbase_session_mgr.h"
#include "qbase_session_tcp.h"
#include "qbase_socket.h"
#include "qbase_thread.h"
#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

const char kClientName[] = "qor_client";

std::atomic<int> g_login_recv_timeout{LOGIN_RECV_TIMEOUT_MS};
// Whether the calling thread's last handshake was refused by the server (see login_refused).
thread_local bool t_login_refused = false;

// The handshake's receives are bounded: a peer that accepts and then stays silent must not keep the
// logging-in thread forever. The bound applies to one receive and is lifted once the session is registered.
void arm_recv_deadline(Session* session) {
    // The deadline is a point on the clock_msec() clock, not a duration, so it is armed right
    // before the receive it is meant for. Armed before the send, the time spent sending would be
    // taken from the wait.
    session->set_recv_deadline(clock_msec() + static_cast<uint64_t>(login_recv_timeout()));
}
void disarm_recv_deadline(Session* session) {
    session->set_recv_deadline(0);
}

// One progress line of the handshake in the framework log, written only when `on`, from the call site's
// `line`. Every such line passes here, so their texts and levels stay as operators know them.
void handshake_trace(bool on, int line, LogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void handshake_trace(bool on, int line, LogLevel level, const char* fmt, ...) {
    Log* log = get_base_log();
    // Only the file's level decides here. LogOutput would also let a line through for the screen
    // level, but a step above log_level() returns before its text is formatted.
    if (!on || level > log->log_level())
        return;
    va_list args;
    va_start(args, fmt);
    // Code 0 makes LogOutput skip its error block: no system error text, no file and line, and the
    // pending last error stays unclaimed for the next line that carries a code.
    log->LogOutput(__FILE__, line, level, 0, fmt, args);
    va_end(args);
}

// A trace-level step of connect_server: "In connect_server: <step>".
void connect_step(int line, const char* step) {
    handshake_trace(true, line, LEVEL_TRACE, "In connect_server: %s", step);
}

// Releasing a session during the handshake deletes it, which closes its connection and frees its buffers.
void release_session(Session* session) {
    delete session;
}

// A request whose connect hook refused is never sent: the session is dropped while its write lock is held.
void drop_unsent_session(Session* session) {
    // The lock belongs to the session, so it has to be given back before the delete. Closing comes
    // first, while the lock still keeps other writers out of the half-built request.
    session->Close();
    session->unlock_write();
    release_session(session);
}

// Length of a text that may fill its field without a NUL, where strlen would run on into the
// neighbouring memory. With max 4, "ab" gives 2 and "abcd" gives 4.
size_t bounded_len(const char* text, size_t max) {
    const void* nul = memchr(text, 0, max);
    return nul == nullptr ? max : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

// The array references keep the field sizes visible to sizeof. Both fields are wiped first, so the
// bytes behind a short name go out as zeros. A name of 32 or more characters is left empty rather
// than cut, because a cut name could be that of another account; 31 characters still fit with
// their NUL.
void fill_user_pwd(char (&user_field)[32], char (&pwd_field)[33], const char* user, const char* pwd) {
    memset(user_field, 0, sizeof(user_field));
    memset(pwd_field, 0, sizeof(pwd_field));
    if (user != nullptr && strlen(user) < sizeof(user_field)) {
        memcpy(user_field, user, strlen(user));
    }
    // Only a null password leaves the field all zeros. An empty one is still hashed, with length
    // 0.
    if (pwd != nullptr) {
        calc_md5(pwd, static_cast<int>(strlen(pwd)), pwd_field);
    }
}

}  // namespace

void set_login_recv_timeout(int ms) {
    g_login_recv_timeout.store(ms < 1 ? 1 : ms, std::memory_order_relaxed);
}
int login_recv_timeout() {
    return g_login_recv_timeout.load(std::memory_order_relaxed);
}
bool login_refused() {
    return t_login_refused;
}

// ---- pure helpers -------------------------------------------------------------------------------------

namespace {

// Builds "<count>#" and then "<length>#<value>" for each parameter. The three values "ab", null
// and "x#y" give "3#2#ab0#3#x#y". The length in front lets a value contain '#' itself. Null and
// the empty string both become "0#", so the reader cannot tell them apart, and a negative count is
// written as 0.
std::string build_login_param(int param_cnt, const char* const* params) {
    int count = param_cnt < 0 ? 0 : param_cnt;
    std::string text = std::to_string(count) + "#";
    for (int i = 0; i < count; ++i) {
        const char* value = params[i];
        if (value == nullptr) {
            text += "0#";
        } else {
            text += std::to_string(strlen(value)) + "#" + value;
        }
    }
    return text;
}

// A socket connected to ip:port in a new session that owns it, or nullptr with the last error "connect
// server failed." or "alloc session failed." (the socket then deleted). traced writes connect_server's
// progress lines.
Session* connect_session(const char* ip, uint16_t port, int sock_type, bool traced) {
    QOSocket* socket = new QOSocket(sock_type, true);
    socket->ListForHandshake();
    if (!socket->Connect(ip, port, nullptr)) {
        handshake_trace(traced, __LINE__, LEVEL_TRACE,
                        "In connect_server: connect server failed. IP: %s port: %d", ip == nullptr ? "" : ip,
                        port);
        if (!socket->resolve_error().empty()) {
            // No system call failed: what the resolver said is the whole reason.
            errno = 0;
            set_last_error(__FILE__, __LINE__, 1,
                           "connect server failed: host name %s does not resolve (%s).", ip,
                           socket->resolve_error().c_str());
        } else {
            set_last_error(__FILE__, __LINE__, 1, "connect server failed.");
        }
        delete socket;
        return nullptr;
    }
    handshake_trace(traced, __LINE__, LEVEL_TRACE,
                    "In connect_server: connect server succeed. IP: %s port: %d", ip, port);
    Session* session = alloc_session_tcp(socket);
    if (session == nullptr) {
        set_last_error(__FILE__, __LINE__, 1, "alloc session failed.");
        delete socket;
        return nullptr;
    }
    handshake_trace(traced, __LINE__, LEVEL_TRACE,
                    "In connect_server: alloc_session_tcp succeed. IP: %s port: %d", ip, port);
    return session;
}

}  // namespace

// Returns the length without the NUL, or -1. A text that does not fit is not cut, since its length
// prefixes would promise more bytes than follow; the buffer then holds an empty string. "1#2#ab"
// has 6 characters and so needs a size of at least 7.
int format_login_param(char* buf, size_t size, int param_cnt, const char* const* params) {
    if (buf == nullptr || size == 0)
        return -1;
    std::string text = build_login_param(param_cnt, params);
    if (text.size() >= size) {
        buf[0] = '\0';
        return -1;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// param_cnt must equal the number of arguments that follow, and each must be a const char*,
// because va_arg cannot check either. A missing value is passed as a typed null pointer. A count
// of zero or less reads no arguments and writes "0#".
void api_set_login_info(char* buf, int param_cnt, ...) {
    if (buf == nullptr)
        return;
    std::vector<const char*> params(param_cnt > 0 ? static_cast<size_t>(param_cnt) : 0);
    va_list args;
    va_start(args, param_cnt);
    for (auto& param : params)
        param = va_arg(args, const char*);
    va_end(args);
    // The caller's buffer comes without a size; the caller promises room for the whole text.
    std::string text = build_login_param(static_cast<int>(params.size()), params.data());
    memcpy(buf, text.c_str(), text.size() + 1);
}

// Writes the user and pwd fields and nothing else of *req. A name that is too long arrives here as
// an empty field, not as an error.
void make_login_req(sc_login_req_t* req, const char* user, const char* pwd) {
    fill_user_pwd(req->user, req->pwd, user, pwd);
}

// The whole struct is cleared first because redirect_server sends it as raw bytes: padding and the
// fields not set here then go out as zeros instead of old stack contents.
void make_qs_req(sc_qs_req_t* req, const char* user, const char* pwd, SERVERTYPE serv_type) {
    memset(req, 0, sizeof(*req));
    fill_user_pwd(req->user, req->pwd, user, pwd);
    req->type = serv_type;
}

// Copies at most src_size bytes, stops at a NUL if there is one, and ends dst with a NUL whenever
// it has room for at least one byte. Eight bytes without a NUL copied into a dst of 5 give 4
// characters and the NUL. A null src gives an empty text.
void copy_field_text(char* dst, size_t dst_size, const char* src, size_t src_size) {
    if (dst == nullptr || dst_size == 0)
        return;
    size_t n = src == nullptr ? 0 : bounded_len(src, src_size);
    if (n >= dst_size)
        n = dst_size - 1;
    // src may be null when n is 0, and memcpy does not allow a null pointer even for zero bytes.
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- Login --------------------------------------------------------------------------------------------

Login::~Login() {}

// login_server asks this hook before it reads the answer's body, so the text buffer passed in
// still holds zeros. Returning false leaves the body unread and the uid at 0, which makes the
// login fail.
bool Login::on_login(Session*, char*) {
    return true;
}
// login_proc calls this between sending the request and waiting for the answer, and ignores the
// result: returning false does not stop the login.
bool Login::on_login(Session*, user_login_t*, int) {
    return false;
}
// Runs when the request is fully written but not yet sent. Returning false drops the session, and
// the server gets no login request.
bool Login::on_connect(Session*) {
    return true;
}

// Connects and swaps self-descriptions: ours is sent first, then the peer's is awaited and stored
// in the session, where the callers check its type. The receive deadline stays set on return, and
// later handshake steps arm it anew for their own receives.
Session* Login::connect_server(const char* ip, uint16_t port, int sock_type) {
    handshake_trace(true, __LINE__, LEVEL_TRACE, "In connect_server...");
    Session* session = connect_session(ip, port, sock_type, true);
    if (session == nullptr)
        return nullptr;

    bool got_info = false;
    server_info_t si{};
    try {
        sc_hdr_t hdr = make_sc_hdr(SC_SERVER_INFO);
        connect_step(__LINE__, "before PrepareSend.");
        session->PrepareSend(&hdr);
        connect_step(__LINE__, "after PrepareSend.");
        // The struct travels as its raw bytes in both directions, so its layout is part of the
        // protocol. Changing a field of server_info_t breaks the exchange with peers built with
        // the old layout.
        session->write(get_server_info(), static_cast<int>(sizeof(server_info_t)));
        connect_step(__LINE__, "before EndSend.");
        session->EndSend();
        connect_step(__LINE__, "after EndSend.");
        const sc_hdr_t* phdr = nullptr;
        connect_step(__LINE__, "before PrepareRecv.");
        arm_recv_deadline(session);
        session->PrepareRecv(phdr);
        connect_step(__LINE__, "after PrepareRecv.");
        if (phdr->code == SC_SERVER_INFO) {
            connect_step(__LINE__, "code is SC_SERVER_INFO.");
            session->read(&si, static_cast<int>(sizeof(si)));
            got_info = true;
        }
        connect_step(__LINE__, "before EndRecv.");
        session->EndRecv();
        connect_step(__LINE__, "after EndRecv.");
    } catch (Exception& e) {
        connect_step(__LINE__, "in exception.");
        connect_step(__LINE__, "finishe network traffic.");
        connect_step(__LINE__, "server info incorrect.");
        // The message goes through "%s" because it may contain percent signs, which would be read
        // as conversions if it were the format itself.
        set_last_error(__FILE__, __LINE__, e.error_code(), "%s", e.error_message());
        release_session(session);
        return nullptr;
    }
    // The peer answered with some other code. Its packet was finished by EndRecv, but si is still
    // all zeros and must not be stored as the peer's description.
    if (!got_info) {
        connect_step(__LINE__, "server info incorrect.");
        connect_step(__LINE__, "finishe network traffic.");
        connect_step(__LINE__, "server info incorrect.");
        set_last_error(__FILE__, __LINE__, 1, "server info incorrect.");
        release_session(session);
        return nullptr;
    }
    connect_step(__LINE__, "finishe network traffic.");
    connect_step(__LINE__, "before set server info.");
    session->set_server_info(&si);
    connect_step(__LINE__, "after set server info.");
    return session;
}

// Only connects: no self-descriptions are exchanged, so the session holds no server info received
// from the peer. login_proc makes up for it by putting our own description at the front of its
// request.
Session* Login::connect_server(const server_addr_t* addr) {
    if (addr == nullptr) {
        set_last_error(__FILE__, __LINE__, 1, "connect server failed.");
        return nullptr;
    }
    return connect_session(addr->ip, addr->port, addr->sock_type, false);
}

Session* Login::redirect_server(Session* session, const char* user, const char* pwd, SERVERTYPE serv_type) {
    if (session == nullptr)
        return nullptr;
    sc_qs_req_t qs_req;
    make_qs_req(&qs_req, user, pwd, serv_type);
    sc_qs_res_t qs_res{};
    bool accepted = false;
    try {
        sc_hdr_t hdr = make_sc_hdr(SC_QUERY_SERVER);
        session->PrepareSend(&hdr);
        session->write(&qs_req, static_cast<int>(sizeof(qs_req)));
        session->EndSend();
        const sc_hdr_t* phdr = nullptr;
        arm_recv_deadline(session);
        session->PrepareRecv(phdr);
        if (phdr->status == 0) {
            session->read(&qs_res, static_cast<int>(sizeof(qs_res)));
            accepted = true;
        }
        session->EndRecv();
    } catch (Exception& e) {
        set_last_error(__FILE__, __LINE__, e.error_code(), "%s", e.error_message());
        release_session(session);
        return nullptr;
    }
    release_session(session);
    if (!accepted) {
        t_login_refused = true;
        return nullptr;
    }

    // The address arrives in a fixed field that need not hold a NUL.
    char ip[sizeof(qs_res.ip) + 1];
    copy_field_text(ip, sizeof(ip), qs_res.ip, sizeof(qs_res.ip));
    Session* target = connect_server(ip, qs_res.port, qs_res.type);
    if (target == nullptr)
        return nullptr;
    if (target->server_info()->type != serv_type) {
        set_last_error(__FILE__, __LINE__, 1, "server type is not consistent(%d:%d).",
                       static_cast<int>(target->server_info()->type), static_cast<int>(serv_type));
        release_session(target);
        return nullptr;
    }
    return target;
}

Session* Login::LoginServer(const char* user, const char* pwd, server_addr_t addr, char* str) {
    return login_server(user, pwd, addr, SC_LOGIN_EX, true, str);
}

Session* Login::LoginServer(const char* user, const char* pwd, server_addr_t addr) {
    return login_server(user, pwd, addr, SC_LOGIN, false, nullptr);
}

// Shared steps of both handshakes. Only the older one (SC_LOGIN, no parameter string) writes progress lines.
Session* Login::login_server(const char* user, const char* pwd, const server_addr_t& addr, uint16_t code,
                             bool with_param, char* str) {
    const bool older = !with_param;
    t_login_refused = false;
    handshake_trace(older, __LINE__, LEVEL_TRACE, "Trying to connect server...");
    Session* session = connect_server(addr.ip, addr.port, addr.sock_type);
    if (session == nullptr) {
        handshake_trace(older, __LINE__, LEVEL_DEBUG, "session is NULL");
        return nullptr;
    }

    const server_info_t* psi = session->server_info();
    const server_info_t* my_si = get_server_info();
    handshake_trace(older, __LINE__, LEVEL_TRACE, "psi->type: %d.", static_cast<int>(psi->type));
    handshake_trace(older, __LINE__, LEVEL_TRACE, "my_si->type: %d.", static_cast<int>(my_si->type));
    handshake_trace(older, __LINE__, LEVEL_TRACE, "addr.serv_type: %d.", static_cast<int>(addr.serv_type));
    if (psi->type != addr.serv_type) {
        if (my_si->type != SERVER_TYPE_CLIENT) {
            handshake_trace(older, __LINE__, LEVEL_DEBUG,
                            "my_si->type is not SERVER_TYPE_CLIENT. my_si->type: %d.",
                            static_cast<int>(my_si->type));
            release_session(session);
            return nullptr;
        }
        if (psi->type != SERVER_TYPE_NAME) {
            handshake_trace(older, __LINE__, LEVEL_DEBUG, "psi->type is not SERVER_TYPE_NAME. psi->type: %d.",
                            static_cast<int>(psi->type));
            release_session(session);
            return nullptr;
        }
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Trying to redirect server...");
        session = redirect_server(session, user, pwd, addr.serv_type);
        if (session == nullptr) {
            handshake_trace(older, __LINE__, LEVEL_DEBUG, "session is NULL");
            return nullptr;
        }
    }

    sc_login_req_t login_req;
    make_login_req(&login_req, user, pwd);
    if (user != nullptr && strlen(user) < sizeof(login_req.user))
        session->set_user_name(user);
    sc_login_res_t login_res{};
    bool answered = false;  // the server's answer to the request was read
    // The server's text fills up to the whole 256-byte field, which need not hold a NUL: it is kept here
    // with room for one.
    char reason[sizeof(login_res.msg) + 1] = {0};

    try {
        sc_hdr_t hdr = make_sc_hdr(code);
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Trying to send login info...");
        session->PrepareSend(&hdr);
        session->write(&login_req, static_cast<int>(sizeof(login_req)));
        if (with_param)
            *session << str;
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Login request sent.");
        if (!on_connect(session)) {
            handshake_trace(older, __LINE__, LEVEL_DEBUG, "Not on connection.");
            drop_unsent_session(session);
            return nullptr;
        }
        session->EndSend();

        const sc_hdr_t* phdr = nullptr;
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Trying to receive login info...");
        arm_recv_deadline(session);
        session->PrepareRecv(phdr);
        if (phdr->code == SC_LOGIN) {
            handshake_trace(older, __LINE__, LEVEL_TRACE, "phdr->code is SC_LOGIN.");
            if (on_login(session, login_res.msg)) {
                handshake_trace(older, __LINE__, LEVEL_TRACE, "Receive login info...");
                session->read(&login_res, static_cast<int>(sizeof(login_res)));
                copy_field_text(reason, sizeof(reason), login_res.msg, sizeof(login_res.msg));
                answered = true;
            } else {
                memset(&login_res, 0, sizeof(login_res));
            }
        } else {
            handshake_trace(older, __LINE__, LEVEL_TRACE, "phdr->code is not SC_LOGIN.");
            snprintf(reason, sizeof(reason), "The expected message(%d) has not been received", SC_LOGIN);
        }
        session->EndRecv();
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Receive login info finished.");
    } catch (Exception& e) {
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Exception caught.");
        // The session has closed itself; an answer read before the failure must not count as a login.
        login_res.uid = 0;
        answered = false;
        snprintf(reason, sizeof(reason), "%s", e.error_message());
    }

    handshake_trace(older, __LINE__, LEVEL_TRACE, "Ready to resume.");
    if (login_res.uid == 0) {
        handshake_trace(older, __LINE__, LEVEL_DEBUG, "Login result uid is 0.");
        t_login_refused = answered;
        set_last_error(__FILE__, __LINE__, 1, "%s", reason);
        release_session(session);
        return nullptr;
    }

    try {
        sc_hdr_t hdr = make_sc_hdr(SC_RESUME);
        int32_t count = session->resume_count();
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Ready to send resume count: %d", count);
        session->PrepareSend(&hdr);
        *session << count;
        const push_sequence_t* seq = session->resume_sequence();
        for (int32_t i = 0; i < count && seq != nullptr; ++i) {
            uint64_t word = seq[i].u64;
            *session << word;
        }
        session->EndSend();
        handshake_trace(older, __LINE__, LEVEL_TRACE, "Resume info sent.");
    } catch (...) {
        release_session(session);
        throw;
    }

    session->set_user_id(login_res.uid);
    return session;
}

// Logs several users in over one session and returns how many were accepted, or 0 when the
// exchange itself failed. It does not release the session; that is left to the caller.
int Login::login_proc(Session* session, user_login_t* users, int count) {
    if (session == nullptr || users == nullptr || count <= 0)
        return 0;
    int accepted = 0;
    try {
        sc_hdr_t hdr = make_sc_hdr(SC_LOGIN);
        session->PrepareSend(&hdr);
        session->write(get_server_info(), static_cast<int>(sizeof(server_info_t)));
        int32_t n = count;
        *session << n;
        for (int i = 0; i < count; ++i) {
            // `name` is a fixed field: send it as a counted text that ends at the field.
            char name[sizeof(users[i].name) + 1];
            copy_field_text(name, sizeof(name), users[i].name, sizeof(users[i].name));
            *session << name;
            session->Write(users[i].passwd, static_cast<int32_t>(sizeof(users[i].passwd)));
        }
        session->EndSend();

        on_login(session, users, count);

        const sc_hdr_t* phdr = nullptr;
        arm_recv_deadline(session);
        session->PrepareRecv(phdr);
        if (phdr->code != SC_LOGIN) {
            session->EndRecv();
            set_last_error(__FILE__, __LINE__, 1, "Unexcept packet recviced.");
            return 0;
        }
        int32_t answered = 0;
        *session >> answered;
        // Answers carry no name and are matched to users by position alone, so a different count
        // would make it unclear whose answer is whose.
        if (answered != count) {
            session->EndRecv();
            set_last_error(__FILE__, __LINE__, 1, "packet format error.");
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            user_t uid = 0;
            *session >> uid;
            users[i].user = uid;
            int32_t len = 0;
            *session >> len;
            users[i].err_msg[0] = '\0';
            if (len > 0) {
                void* text = nullptr;
                // The text may be longer than err_msg and need not hold a NUL. All len bytes are
                // taken from the packet, so the next uid is read from the right place, while the
                // copy keeps only what fits.
                session->read_ptr(&text, len);
                copy_field_text(users[i].err_msg, sizeof(users[i].err_msg), static_cast<const char*>(text),
                                static_cast<size_t>(len));
            }
            if (uid != 0)
                ++accepted;
        }
        session->EndRecv();
    } catch (Exception& e) {
        set_last_error(__FILE__, __LINE__, 1, "%s", e.error_message());
        return 0;
    }
    // Identifiers are given out only when everyone was accepted; after one refusal all of them
    // stay as they were. The users share the session's identifier and differ only in aux: three
    // users get 0, 1 and 2.
    if (accepted == count) {
        session_t base = session->session_id();
        for (int i = 0; i < count; ++i) {
            session_t id = base;
            id.aux = static_cast<uint64_t>(i);
            users[i].session = id;
        }
    }
    return accepted;
}

int Login::LoginServer(const server_addr_t* addr, user_login_t* users, int count) {
    Session* session = nullptr;
    int accepted = LoginServer(addr, users, count, &session);
    // Nobody asked for the session: it would stay open with no owner, so the login ends here.
    if (session != nullptr) {
        session->Close();
        release_session(session);
    }
    return accepted;
}

// All or nothing: if 2 of 3 users are accepted the result is 0 and the session is closed, but the
// user and err_msg fields still show who was refused. On success the caller owns *session_out and
// must release it.
int Login::LoginServer(const server_addr_t* addr, user_login_t* users, int count, Session** session_out) {
    if (session_out != nullptr)
        *session_out = nullptr;
    if (users == nullptr || count <= 0)
        return 0;
    // Results are cleared before connecting, so a failed connection cannot leave values of an
    // earlier login in the array.
    for (int i = 0; i < count; ++i) {
        users[i].user = 0;
        users[i].session.u64 = 0;
        users[i].err_msg[0] = '\0';
    }
    Session* session = connect_server(addr);
    if (session == nullptr)
        return 0;
    int num = login_proc(session, users, count);
    if (num != count) {
        session->Close();
        release_session(session);
        return 0;
    }
    if (session_out != nullptr) {
        *session_out = session;
    } else {
        session->Close();
        release_session(session);
    }
    return count;
}

// ---- APILogin -----------------------------------------------------------------------------------------

namespace {

server_info_t runtime_server_info() {
    server_info_t si{};
    APIAux* aux = _get_api_aux();
    si.id = aux->client_id();
    si.version = aux->version();
    snprintf(si.name, sizeof(si.name), "%s", kClientName);
    si.type = SERVER_TYPE_CLIENT;
    return si;
}

// A service without a registered hook counts as consent, so a runtime with no hooks logs in as the
// plain Login does. The hook is looked up on each call, so one registered later is used from then
// on.
bool call_hook(uint32_t code, Session* session) {
    service_func hook = _get_api_aux()->service(code);
    if (hook == nullptr)
        return true;
    return hook(nullptr, session);
}

}  // namespace

APILogin::APILogin() : si_(runtime_server_info()) {}
APILogin::APILogin(const server_info_t& si) : si_(si) {}

// The hook gets only the session, not the text buffer. Its answer decides whether login_server
// reads the server's reply at all.
bool APILogin::on_login(Session* session, char*) {
    return call_hook(SERVICE_HOOK_LOGIN, session);
}
bool APILogin::on_connect(Session* session) {
    return call_hook(SERVICE_HOOK_CONNECT, session);
}

// ---- runtime login and logout -------------------------------------------------------------------------

namespace {

// Registers a logged-in session and starts its dispatch thread; the identifier, or 0.
session_t register_session(Session* session) {
    session_t none;
    none.u64 = 0;
    // From here on the dispatch thread reads the session, and its receives wait without bound.
    disarm_recv_deadline(session);
    session->set_client_id(_get_api_aux()->client_id());
    APIAux* aux = _get_api_aux();
    aux->enter_use();  // keeps tear-down from deleting the table under AddSession
    SessionMgr* mgr = aux->session_mgr();
    bool added = mgr != nullptr && mgr->AddSession(session);
    if (mgr == nullptr)
        set_last_error(__FILE__, __LINE__, 5, "session table is not ready.");
    aux->leave_use();
    if (!added) {
        release_session(session);
        return none;
    }
    // Left only now: at every moment the session is in the table or among the handshakes, so a fork's
    // child finds its descriptor either way.
    SessionTCP* tcp = dynamic_cast<SessionTCP*>(session);
    if (tcp != nullptr && tcp->socket() != nullptr)
        tcp->socket()->HandshakeDone();
    session_t id = session->session_id();
    if (!api_start_session_thread(session)) {
        // The table owns the session now; it collects it once closed.
        session->Close();
        return none;
    }
    return id;
}

session_t login_and_register(const char* ip, uint16_t port, const char* user, const char* pwd, int sock_type,
                             SERVERTYPE serv_type, bool with_param, char* str) {
    session_t none;
    none.u64 = 0;
    // Filled by position, so the order here must follow the order of the members in server_addr_t.
    server_addr_t addr{sock_type, ip, port, serv_type};
    APILogin login;
    Session* session = nullptr;
    try {
        session = with_param ? login.LoginServer(user, pwd, addr, str) : login.LoginServer(user, pwd, addr);
    } catch (Exception& e) {
        set_last_error(__FILE__, __LINE__, e.error_code(), "%s", e.error_message());
        return none;
    }
    if (session == nullptr)
        return none;
    return register_session(session);
}

}  // namespace

// The returned identifier is what api_logout_server expects later. On failure it is 0, which
// api_logout_server ignores.
session_t api_login_server(const char* ip, uint16_t port, const char* user, const char* pwd, int sock_type,
                           SERVERTYPE serv_type, char* str) {
    return login_and_register(ip, port, user, pwd, sock_type, serv_type, true, str);
}

session_t api_login_server(const char* ip, uint16_t port, const char* user, const char* pwd, int sock_type,
                           SERVERTYPE serv_type) {
    return login_and_register(ip, port, user, pwd, sock_type, serv_type, false, nullptr);
}

// The dispatch thread is cancelled first, so the connection is not closed while that thread is
// still meant to serve it. SC_LOGOUT has no body, and no answer is awaited. The session is closed
// but not deleted, because the table owns it.
void logout_server(Session* session) {
    if (session == nullptr)
        return;
    api_cancel_session_thread(session);
    sc_hdr_t hdr = make_sc_hdr(SC_LOGOUT);
    session->PrepareSend(&hdr);
    session->EndSend();
    session->Close();
}

void api_logout_server(session_t session_id) {
    if (session_id.u64 == 0)
        return;
    // Each successful acquire needs exactly one release, which is why the exception path below
    // releases too before it passes the exception on. An identifier that yields no session ends
    // the call quietly.
    Session* session = api_acquire_session(session_id);
    if (session == nullptr)
        return;
    try {
        logout_server(session);
    } catch (...) {
        api_release_session(session);
        throw;
    }
    api_release_session(session);
}

}  // namespace Base
}  // namespace QOR
