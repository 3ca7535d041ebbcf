// OSSocket: one IPv4 socket descriptor (TCP stream or UDP datagram) with a bounded connect, readiness
// waits and sends and receives with optional time-outs. Every failure is reported by the result and
// recorded in the calling thread's last error with code 6. No lock: one thread sends and one thread
// receives at a time (the session's locks see to that); Close and Shutdown may come from any thread.
// The object owns its descriptor and closes it on destruction.
#ifndef QOR_BASE_QBASE_OS_SOCKET_H_
#define QOR_BASE_QBASE_OS_SOCKET_H_

#include <atomic>
#include <cstdint>

struct iovec;

namespace QOR {
namespace Base {

// Result of socket_select when the wait returned but the descriptor is not among the ready ones.
const int SOCKET_SELECT_NOT_READY = -1000;
// Send time-out that every connected TCP descriptor gets, in milliseconds.
const int SOCKET_SEND_TIMEOUT_MS = 500;

class OSSocket {
  public:
    // sock_type: QOR_PROTOCOL_TCP (1) or QOR_PROTOCOL_UDP (2). No system call until Connect, Listen or
    // socket_attach.
    OSSocket(int sock_type, bool auto_delete);
    virtual ~OSSocket();

    OSSocket(const OSSocket&) = delete;
    OSSocket& operator=(const OSSocket&) = delete;

    // Connects to ip (dotted IPv4, no name resolution) and port, from the local address bind when it is
    // not null. Waits at most about 10 s per round for the connection. Leaves the descriptor blocking, with
    // a 0.5 s send time-out and TCP_NODELAY. False (last error recorded, except for a null ip or port 0)
    // on failure.
    virtual bool Connect(const char* ip, uint16_t port, const char* bind);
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
    bool socket_bind(const char* ip, uint16_t port);
    bool socket_listen();
    bool socket_connect(const char* ip, uint16_t port);
    // Takes s as this object's descriptor (false if it already has one) and reads its socket type.
    bool socket_attach(int s);
    // Waits at most timeout ms until the descriptor is readable (type 1) or writable (any other type).
    // Returns the count of ready descriptors (> 0), 0 on time-out, SOCKET_SELECT_NOT_READY, or a negative
    // result when the wait failed. Interrupting signals only shorten the remaining wait. Works for any
    // descriptor number.
    int socket_select(int type, int timeout);

    // Dotted IPv4 text in a buffer of the calling thread (overwritten by its next call), or null when the
    // system cannot tell.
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
};

// Start and stop hooks of the socket library: nothing to do on this platform.
bool os_socket_startup();
void os_socket_cleanup();
// Enables SO_REUSEADDR on sock; returns the setsockopt result.
int _set_socket_reuseaddr(int sock);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_OS_SOCKET_H_
