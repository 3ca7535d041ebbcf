// The test peer's end of a TCP link on 127.0.0.1: deadlines, whole writes and reads, a listener on a port
// that the system chooses, and a Connection that reads and writes frames and messages with the peer's own
// codec (peer_wire.h). Every wait has a deadline. A Listener or Connection belongs to one thread at a
// time and owns its descriptor.
#ifndef QOR_TESTS_PEER_PEER_NET_H_
#define QOR_TESTS_PEER_PEER_NET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "peer_wire.h"

namespace qor_peer {

// A point in time on the monotonic clock, `timeout_ms` from its creation.
class Deadline {
  public:
    explicit Deadline(int timeout_ms)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
    // Milliseconds left, 0 once passed.
    int left_ms() const;
    bool passed() const { return left_ms() == 0; }

  private:
    std::chrono::steady_clock::time_point end_;
};

// Waits until fd is readable (or at its end, or failed); false when the deadline comes first.
bool wait_readable(int fd, const Deadline& deadline);

// Writes every byte, retrying after signals and short writes; a socket is written without SIGPIPE.
// False when fd is negative or a write fails or accepts nothing.
bool write_all(int fd, const void* p, size_t n);
inline bool write_all(int fd, const Bytes& b) {
    return write_all(fd, b.data(), b.size());
}
inline bool write_all(int fd, const std::string& s) {
    return write_all(fd, s.data(), s.size());
}

// Reads exactly n bytes before the deadline. False on time-out (errno ETIMEDOUT), at the end of the
// stream (errno 0) or on a failed receive (its errno); *got, when given, receives the count read.
bool read_exact(int fd, void* p, size_t n, const Deadline& deadline, size_t* got = nullptr);

void set_nodelay(int fd);
// Closes fd with a reset (SO_LINGER 0) instead of an orderly end; no TIME_WAIT is left behind.
void close_with_reset(int fd);

// A listening TCP socket on 127.0.0.1 (on ::1 with ipv6) with a system-chosen port. recv_buf > 0 sets
// SO_RCVBUF, which accepted connections inherit (small buffers make a sender stall quickly).
class Listener {
  public:
    explicit Listener(int recv_buf = 0, int backlog = 64, bool ipv6 = false);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // The next connection (TCP_NODELAY, close-on-exec), or -1 when none came within timeout_ms.
    int Accept(int timeout_ms);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A blocking connect to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_loopback(uint16_t port);
// Two connected TCP descriptors on 127.0.0.1, both TCP_NODELAY; false (both -1) on failure.
bool loopback_pair(int* a, int* b);
// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t unused_port();

// One connected socket, read and written with the peer's codec. Frames it sends are numbered 1, 2, 3, ...
class Connection {
  public:
    explicit Connection(int fd = -1) : fd_(fd) {}
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Takes fd over, closing the one held before and restarting the frame numbers.
    void Adopt(int fd);
    // Closes in order (FIN), or with a reset when reset is true. Harmless when closed.
    void Close(bool reset = false);

    bool Send(const void* p, size_t n) { return write_all(fd_, p, n); }
    bool Send(const Bytes& b) { return write_all(fd_, b); }
    // One message in one frame with the end-of-message flag and the next frame number.
    bool SendMessage(const ScHead& h, const Bytes& body);
    // Takes the next frame number, for frames the caller builds itself.
    uint64_t TakeSeq() { return ++seq_; }

    bool ReadExact(void* p, size_t n, int timeout_ms, size_t* got = nullptr);
    // One frame; false on time-out, close or a size below the header's.
    bool ReadFrame(Frame* f, int timeout_ms);
    // Frames up to one with the end-of-message flag, each frame with its own timeout_ms; heartbeat
    // messages are skipped when skip_heartbeats. False on time-out, close, or a message shorter than its
    // service-call header.
    bool ReadMessage(Message* m, int timeout_ms, bool skip_heartbeats = true);
    // True when no byte arrives within timeout_ms.
    bool Quiet(int timeout_ms);
    // Reads and drops data until the other side has closed (true) or the time is up (false).
    bool WaitClosed(int timeout_ms);
    // True once a read saw the end of the stream or a failure; last_errno() is then the receive's errno
    // (0 at an orderly end).
    bool closed() const { return closed_; }
    int last_errno() const { return last_errno_; }

  private:
    int fd_;
    uint64_t seq_ = 0;
    bool closed_ = false;
    int last_errno_ = 0;
};

}  // namespace qor_peer

#endif  // QOR_TESTS_PEER_PEER_NET_H_
