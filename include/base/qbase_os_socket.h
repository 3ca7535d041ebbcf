// OSSocket: one IPv4 or IPv6 socket descriptor (TCP stream or UDP datagram) with a bounded connect, readiness
// waits and sends and receives with optional time-outs. Every failure is reported by the result and
// recorded in the calling thread's last error with code 6. No lock: one thread sends and one thread
// receives at a time (the session's locks see to that); Close and Shutdown may come from any thread.
// The object owns its descriptor and closes it on destruction.
#ifndef QOR_BASE_QBASE_OS_SOCKET_H_
#define QOR_BASE_QBASE_OS_SOCKET_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct iovec;

namespace QOR {
namespace Base {

// Result of socket_select when the wait returned but the descriptor is not among the ready ones.
const int SOCKET_SELECT_NOT_READY = -1000;
// Send time-out that every connected TCP descriptor gets by default, in milliseconds: half the bound of a
// stalled frame.
const int SOCKET_SEND_TIMEOUT_MS = 500;
// The bound of Connect as a whole, name resolution and every address included (setting
// CONNECT_TIMEOUT_MS), by default.
const int SOCKET_CONNECT_TIMEOUT_MS = 10000;
// A frame that has not left within this bound ends the link (setting SEND_STALL_MS), by default; each
// blocking send waits at most half of it.
const int SEND_STALL_MS_DEFAULT = 1000;

// The bounds in force for every socket of the process, in milliseconds (at least 1, resp. 2); any thread.
// A changed send-stall bound applies to descriptors connected afterwards and to every frame sent from then
// on.
void set_connect_timeout_ms(int ms);
int connect_timeout_ms();
void set_send_stall_ms(int ms);
int send_stall_ms();
// The send time-out of a newly connected descriptor: half the send-stall bound.
int socket_send_timeout_ms();

// The addresses that a host name stands for, in the resolver's order, each with `port` filled in.
// Returns 0, or a getaddrinfo error code (EAI_*) with `error` holding its text. Tests install another
// resolver with set_os_resolver (null restores getaddrinfo); it runs on a thread of its own and may block.
typedef int (*os_resolver_t)(const char* name, uint16_t port, int sock_type,
                             std::vector<struct sockaddr_storage>* addrs, std::string* error);
void set_os_resolver(os_resolver_t resolver);
// Resolves `name` with the installed resolver on a thread of its own, waiting at most timeout_ms: 0 with
// `addrs` filled, a getaddrinfo error code with `error` set, or 1 when no answer came in time (`error`
// says so). A resolver that never answers keeps only its own thread.
int resolve_host_name(const char* name, uint16_t port, int sock_type, int timeout_ms,
                      std::vector<struct sockaddr_storage>* addrs, std::string* error);
// Text of an IPv4 or IPv6 address (an IPv4-mapped IPv6 address as dotted IPv4) in `out`; false when the
// family is another.
bool sockaddr_text(const struct sockaddr_storage& addr, std::string* out);

class OSSocket {
  public:
    // sock_type: QOR_PROTOCOL_TCP (1) or QOR_PROTOCOL_UDP (2). No system call until Connect, Listen or
    // socket_attach.
    OSSocket(int sock_type, bool auto_delete);
    virtual ~OSSocket();

    OSSocket(const OSSocket&) = delete;
    OSSocket& operator=(const OSSocket&) = delete;

    // Connects to ip and port, from the local IPv4 address bind when it is not null. ip is a dotted IPv4
    // address (connected as it stands), an IPv6 literal, or a host name, which is resolved (both families,
    // in the resolver's order) and whose addresses are tried in turn until one connects. The whole call,
    // resolution included, is bounded by connect_timeout_ms(). Leaves the descriptor blocking, with the
    // send time-out and TCP_NODELAY. False (last error recorded, except for a null ip or port 0) on
    // failure; resolve_error() then tells whether the name did not resolve.
    virtual bool Connect(const char* ip, uint16_t port, const char* bind);
    // After a failed Connect: the text of a failed resolution ("" when the name resolved, or none was
    // needed).
    const std::string& resolve_error() const { return resolve_error_; }
    // Binds to ip:port (port 0 is refused) with address reuse and listens with a backlog of 128.
    virtual bool Listen(const char* ip, uint16_t port);
    // TCP only. With a non-zero timeout waits that long for a pending connection first; when none comes
    // the result is true and new_sock stays without a descriptor. The accepted descriptor gets the 0.5 s
    // send time-out and is attached to new_sock.
    virtual bool Accept(OSSocket* new_sock, int timeout);
    // timeout in ms; 0 or less sends or receives without waiting for readiness first.
    // Send: bytes accepted (> 0, maybe fewer than bytes); 0 on time-out or when nothing was accepted;
    // -1 on failure or without a descriptor (the latter records nothing). Never raises SIGPIPE.
    virtual int Send(const char* data, int bytes, int timeout);
    // Send of the count pieces in iov, in order, with one system call; same results as Send.
    virtual int SendV(const struct iovec* iov, int count, int timeout);
    // The pieces in one sendmsg that never waits: bytes accepted (> 0), 0 when the socket takes nothing
    // now, -1 on failure or without a descriptor.
    int SendVNow(const struct iovec* iov, int count);
    // Recv: bytes received (> 0); 0 on time-out; -1 on failure, when the peer closed the connection, or
    // without a descriptor (the latter records nothing).
    virtual int Recv(char* buf, int bytes, int timeout);
    // Like Recv, but the bytes stay queued and the call waits until bytes bytes are queued; 0 on time-out
    // or when the peer closed the connection.
    virtual int Peek(char* buf, int bytes, int timeout);

    // Closes the descriptor if there is one; harmless when repeated.
    void Close();
    // Shuts both directions of the connection down but keeps the descriptor, so that a thread blocked in
    // a wait or a call on it wakes up at once and the descriptor number cannot be reused under it. The
    // descriptor is released by Close or the destructor. Harmless without a descriptor or when repeated.
    void Shutdown();

    int sock_type() const { return sock_type_; }
    bool auto_delete() const { return auto_delete_; }
    void set_auto_delete(bool auto_delete) { auto_delete_ = auto_delete; }
    int os_socket() const { return os_socket_.load(std::memory_order_acquire); }

    // Building blocks, also callable directly. Each records its failure under code 6.
    bool socket_create();
    // A descriptor of the address family `family` (AF_INET or AF_INET6); Connect makes one per address it
    // tries. Virtual so that a socket that must be tracked can make it under a lock of its own.
    virtual bool socket_create(int family);
    bool socket_bind(const char* ip, uint16_t port);
    bool socket_listen();
    bool socket_connect(const char* ip, uint16_t port);
    // Connects the descriptor to `addr`, waiting until the monotonic time deadline_ms at most.
    bool socket_connect(const struct sockaddr* addr, socklen_t len, int64_t deadline_ms);
    // Takes s as this object's descriptor (false if it already has one) and reads its socket type.
    bool socket_attach(int s);
    // Waits at most timeout ms until the descriptor is readable (type 1) or writable (any other type).
    // Returns the count of ready descriptors (> 0), 0 on time-out, SOCKET_SELECT_NOT_READY, or a negative
    // result when the wait failed. Interrupting signals only shorten the remaining wait. Works for any
    // descriptor number.
    int socket_select(int type, int timeout);

    // The address as text in a buffer of the calling thread (overwritten by its next call): dotted IPv4
    // (also for an IPv4-mapped IPv6 address), or the IPv6 text; null when the system cannot tell.
    const char* get_peer_addr() const;
    const char* get_local_addr() const;
    // Port in host byte order, 0 when the system cannot tell.
    uint16_t get_peer_port() const;
    uint16_t get_local_port() const;

  protected:
    int sock_type_;
    bool auto_delete_;
    std::atomic<int> os_socket_;
    // The receive time-out (SO_RCVTIMEO, ms) that Recv last set on the descriptor: 0 for none, -1 when
    // unknown (an attached descriptor). Used only by the receiving thread.
    int recv_timeout_ms_;
    std::string resolve_error_;
};

// Start and stop hooks of the socket library: nothing to do on this platform.
bool os_socket_startup();
void os_socket_cleanup();
// Enables SO_REUSEADDR on sock; returns the setsockopt result.
int _set_socket_reuseaddr(int sock);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_OS_SOCKET_H_
