// Shared pieces of the fuzz targets: a reader that takes typed fields off the fuzz input, a TCP session
// whose socket is one end of a socketpair (the other end plays the peer), a peer thread that writes bytes
// and drains what the library sends, and a guard on connect() that keeps every connection of a fuzz
// process on 127.0.0.1. Each object is used by one thread; the guard's settings are process-wide.
#ifndef QOR_FUZZ_COMMON_FUZZ_COMMON_H_
#define QOR_FUZZ_COMMON_FUZZ_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peer_net.h"
#include "peer_temp_dir.h"
#include "peer_wire.h"

namespace QOR {
namespace Base {
class SessionTCP;
}
}  // namespace QOR

namespace qor_fuzz {

typedef qor_peer::Bytes Bytes;

// Aborts with a message: a broken invariant is a finding, reported like a sanitizer error.
[[noreturn]] void fuzz_fail(const char* what, const char* detail = "");
#define FUZZ_CHECK(cond, detail)                                     \
    do {                                                             \
        if (!(cond))                                                 \
            ::qor_fuzz::fuzz_fail("check failed: " #cond, (detail)); \
    } while (0)

// Takes fields off the front of the input; past its end every field reads as 0 and every byte run as empty.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    // Up to n bytes (fewer at the end of the input).
    Bytes take(size_t n);
    // Everything that is left.
    Bytes rest();
    size_t remaining() const { return size_; }

  private:
    const uint8_t* data_;
    size_t size_;
};

// The peer's bytes are built and checked with the test peer's own codec (tests/peer), which knows
// nothing of the library.
using qor_peer::put_frame;
using qor_peer::put_le16;
using qor_peer::put_le32;
using qor_peer::put_le64;
inline void put_bytes(Bytes& out, const void* p, size_t n) {
    qor_peer::put_raw(out, p, n);
}
// A service-call header (16 bytes) with the given code and status; everything else 0.
inline void put_sc_hdr(Bytes& out, uint16_t code, uint16_t status = 0) {
    qor_peer::put_sc_head(out, qor_peer::sc_head(code, 0, static_cast<uint8_t>(status)));
}
// A message whose header and body travel in one frame with the end-of-message flag.
inline void put_message(Bytes& out, uint64_t seq, uint16_t code, const Bytes& body, uint16_t status = 0) {
    qor_peer::put_message(out, seq, qor_peer::sc_head(code, 0, static_cast<uint8_t>(status)), body);
}

// A message as the library framed it (code and body are what the fuzz targets look at).
typedef qor_peer::Message WireMessage;
// Cuts what the library sent into messages, checking the framing rules on the way (qor_peer::WireReader:
// frame sizes of 32 to 65532, seq numbers 1, 2, 3, ... without gaps, every message opening with its
// 16-byte header and ending with the end-of-message flag). False, with `error` set, at the first
// violation; a message cut short by the end of the bytes is not an error (the connection may have been
// closed at any point).
bool parse_wire(const Bytes& bytes, std::vector<WireMessage>* out, std::string* error);

// A TCP session on one end of an AF_UNIX socketpair; peer_fd() is the other end. The destructor deletes the
// session (which closes its end) and closes the peer end.
class PairSession {
  public:
    PairSession();
    ~PairSession();
    PairSession(const PairSession&) = delete;
    PairSession& operator=(const PairSession&) = delete;
    QOR::Base::SessionTCP* session() const { return session_; }
    int peer_fd() const { return peer_fd_; }

  private:
    QOR::Base::SessionTCP* session_;
    int peer_fd_;
};

// The peer side of a connection on its own thread: writes `bytes`, shuts its sending direction down, and
// reads and keeps whatever arrives until the other side closes. Join() waits for the end and returns what
// was received.
class Peer {
  public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // The peer takes ownership of fd when own_fd is true.
    void Start(int fd, Bytes bytes, bool own_fd);
    const Bytes& Join();

  private:
    void Run();
    int fd_ = -1;
    bool own_fd_ = false;
    Bytes out_;
    Bytes in_;
    std::thread thread_;
};

// Connection guard: every connect() of the process to anything but 127.0.0.1 fails with ECONNREFUSED, and
// so does a connect to 127.0.0.1 unless its port is the alias (which is rewritten to the real port) or the
// real port itself. Peer bytes written by the fuzzer can name any address; this keeps the traffic local.
void guard_set_port(uint16_t alias_port, uint16_t real_port);
// Number of connects refused so far.
unsigned long guard_refused();

// A listening TCP socket on 127.0.0.1 with a system-chosen port; a failure to listen is a finding.
// Accept() returns a connected descriptor or -1 after timeout_ms.
class Listener : public qor_peer::Listener {
  public:
    Listener();
};

// Closes fd with an immediate reset, so that no TIME_WAIT state is left behind by millions of short
// connections. Use only once the other side has closed (nothing of ours is lost).
using qor_peer::close_with_reset;

// A fresh, empty directory under the system's temporary folder, removed with its files by the destructor;
// a failure to make it is a finding.
class TempDir : public qor_peer::TempDir {
  public:
    TempDir();
};

}  // namespace qor_fuzz

#endif  // QOR_FUZZ_COMMON_FUZZ_COMMON_H_
