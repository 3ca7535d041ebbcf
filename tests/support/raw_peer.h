// RawPeer: a scripted TCP peer on 127.0.0.1 for transport and protocol tests, over the test peer library
// (tests/peer). It listens on a port that the system chooses, accepts one connection and exchanges bytes
// that the test encodes and decodes itself with explicit little-endian offsets, independent of the
// library's structs, so that wire formats are checked against a second implementation. One thread drives
// a RawPeer at a time; every wait has a deadline. The peer owns its descriptors and closes them on
// destruction.
//
// Typical use:
//   RawPeer peer;                                   // listening
//   sock->Connect("127.0.0.1", peer.port(), nullptr);
//   ASSERT_TRUE(peer.Accept());
//   peer.Send(raw_message(1, 8022, Bytes().u32(0).vec()));
//   RawMessage m; ASSERT_TRUE(peer.RecvMessage(&m));
#ifndef QOR_TESTS_SUPPORT_RAW_PEER_H_
#define QOR_TESTS_SUPPORT_RAW_PEER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_net.h"
#include "peer_wire.h"
#include "qbase_session_tcp.h"

namespace QOR {
namespace Test {

typedef qor_peer::Bytes ByteVec;

// Little-endian byte builder: Bytes().u16(5).u32(7).text("ab").vec().
class Bytes {
  public:
    Bytes& u8(uint8_t v);
    Bytes& u16(uint16_t v);
    Bytes& u32(uint32_t v);
    Bytes& u64(uint64_t v);
    Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Bytes& raw(const void* p, size_t n);
    Bytes& raw(const ByteVec& v) { return raw(v.data(), v.size()); }
    Bytes& fill(size_t n, uint8_t value = 0);
    // Counted text: a signed 32-bit length that counts the NUL (0 for null), then the bytes with the NUL.
    Bytes& text(const char* s);
    const ByteVec& vec() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

  private:
    ByteVec bytes_;
};

using qor_peer::get_le16;
using qor_peer::get_le32;
using qor_peer::get_le64;
using qor_peer::hex;

// One frame: 32-byte header (zero apart from the word at offset 8: seq bits 0-43, flag bits 44-47,
// size bits 48-63) followed by data. size_override >= 0 writes that size instead of 32 + data.size().
ByteVec raw_frame(uint64_t seq, uint8_t flag, const ByteVec& data, int size_override = -1);
// Service-call header, 16 bytes: magic u32 @0, code u16 @4, status (bits 0-1) | acc_id << 2 u16 @6,
// sequence u64 @8.
ByteVec raw_sc_hdr(uint16_t code, uint16_t acc_id = 0, uint8_t status = 0, uint64_t sequence = 0,
                   uint32_t magic = 0);
// A whole message in one frame with the end-of-message flag (2).
ByteVec raw_message(uint64_t seq, uint16_t code, const ByteVec& body, uint16_t acc_id = 0);
ByteVec concat(const std::vector<ByteVec>& parts);

const uint8_t RAW_FLAG_END = qor_peer::kFlagEnd;
const uint16_t RAW_HEARTBEAT = qor_peer::kCodeHeartbeat;

typedef qor_peer::Frame RawFrame;
typedef qor_peer::Message RawMessage;

// A listener and the one connection it accepted, from the test peer library.
class RawPeer {
  public:
    // Listens on 127.0.0.1 with a system-chosen port; ok() tells whether that worked. recv_buf > 0 sets
    // SO_RCVBUF of the accepted connection (inherited from the listener) to make stalls come quickly.
    explicit RawPeer(int recv_buf = 0) : listener_(recv_buf) {}

    bool ok() const { return listener_.ok(); }
    uint16_t port() const { return listener_.port(); }
    // Accepts one connection (replacing an earlier one); false when none arrives in time.
    bool Accept(int timeout_ms = 5000);
    int conn_fd() const { return conn_.fd(); }

    // Writes all bytes (TCP_NODELAY is on, so separate calls leave as separate segments).
    bool Send(const ByteVec& bytes) { return conn_.Send(bytes); }
    bool Send(const void* p, size_t n) { return conn_.Send(p, n); }
    // Reads exactly n bytes; false on time-out or close (*got, when given, receives the count read).
    bool RecvExact(void* p, size_t n, int timeout_ms = 5000, size_t* got = nullptr) {
        return conn_.ReadExact(p, n, timeout_ms, got);
    }
    bool RecvFrame(RawFrame* frame, int timeout_ms = 5000) { return conn_.ReadFrame(frame, timeout_ms); }
    // Reads frames up to one with the end-of-message flag; heartbeat messages are skipped unless
    // skip_heartbeats is false.
    bool RecvMessage(RawMessage* msg, int timeout_ms = 5000, bool skip_heartbeats = true) {
        return conn_.ReadMessage(msg, timeout_ms, skip_heartbeats);
    }
    // True when no byte arrives within timeout_ms.
    bool Quiet(int timeout_ms) { return conn_.Quiet(timeout_ms); }
    // Waits until the other side has closed: reads and drops data until end of stream or a reset.
    bool WaitClosed(int timeout_ms = 5000) { return conn_.WaitClosed(timeout_ms); }
    // Closes the connection in order (FIN), or with a reset when reset is true.
    void CloseConnection(bool reset = false) { conn_.Close(reset); }

  private:
    qor_peer::Listener listener_;
    qor_peer::Connection conn_;
};

// A RawPeer with a SessionTCP connected to it (a QOSocket that the session owns). session is null when
// the set-up failed; the session is deleted with the object.
struct RawPeerSession {
    explicit RawPeerSession(int peer_recv_buf = 0, int buf_size = QOR::Base::SESSION_TCP_BUF_SIZE);
    ~RawPeerSession();
    RawPeerSession(const RawPeerSession&) = delete;
    RawPeerSession& operator=(const RawPeerSession&) = delete;

    RawPeer peer;
    QOR::Base::SessionTCP* session = nullptr;
};

}  // namespace Test
}  // namespace QOR

#endif  // QOR_TESTS_SUPPORT_RAW_PEER_H_
