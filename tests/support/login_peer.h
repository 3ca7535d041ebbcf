// A scripted server peer for login tests, over the test peer library (tests/peer): listens on 127.0.0.1
// (port chosen by the system), accepts connections and speaks frames and service-call headers that it
// encodes and decodes itself, byte by byte at explicit offsets, without the library's session classes.
// One connection belongs to one thread.
#ifndef QOR_TESTS_SUPPORT_LOGIN_PEER_H_
#define QOR_TESTS_SUPPORT_LOGIN_PEER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_net.h"
#include "peer_wire.h"

namespace login_peer {

typedef qor_peer::Bytes Bytes;

using qor_peer::get_field;
using qor_peer::get_le16;
using qor_peer::get_le32;
using qor_peer::get_le64;
using qor_peer::hex;
using qor_peer::put_field;
using qor_peer::put_le16;
using qor_peer::put_le32;
using qor_peer::put_le64;
using qor_peer::put_raw;
using qor_peer::unused_port;

// A 48-byte self-description: id, version bytes, name (32), type.
Bytes server_info_bytes(uint64_t id, uint32_t version, const std::string& name, int32_t type);
// A 258-byte login answer: uid, then the text in its 256-byte field.
Bytes login_answer_bytes(uint16_t uid, const std::string& msg);
// A 24-byte name-server answer: ip (16), port, padding, socket type.
Bytes query_answer_bytes(const std::string& ip, uint16_t port, int32_t sock_type);

// A whole message as received: header fields, the 16 header bytes, the body, and its frames.
typedef qor_peer::Message Message;

// The peer library's connection under the names the login tests use.
class Conn : public qor_peer::Connection {
  public:
    explicit Conn(int fd) : qor_peer::Connection(fd) {}

    // Reads one whole message (frames up to the end-of-message flag). Heartbeats (code 5) are skipped
    // unless `keep_heartbeats`. False on time-out, close or a malformed frame.
    bool Read(Message* msg, int timeout_ms = 5000, bool keep_heartbeats = false) {
        return ReadMessage(msg, timeout_ms, !keep_heartbeats);
    }
    // Sends one message as a single frame with the next frame sequence number.
    bool Send(uint16_t code, const Bytes& body, uint16_t status = 0) {
        return SendMessage(qor_peer::sc_head(code, 0, static_cast<uint8_t>(status)), body);
    }
    bool SendRaw(const Bytes& bytes) { return qor_peer::Connection::Send(bytes); }
    // Waits until the other side has closed (reading and dropping whatever still arrives).
    bool WaitClosed(int timeout_ms = 5000) { return qor_peer::Connection::WaitClosed(timeout_ms); }
};

class Listener {
  public:
    // On 127.0.0.1, or on ::1 with ipv6.
    explicit Listener(bool ipv6 = false) : listener_(0, 64, ipv6) {}
    uint16_t port() const { return listener_.port(); }
    // The next connection, or null after `timeout_ms`.
    std::unique_ptr<Conn> Accept(int timeout_ms = 5000);

  private:
    qor_peer::Listener listener_;
};

// Runs a peer script on its own thread; the destructor waits for it.
class PeerThread {
  public:
    explicit PeerThread(std::function<void()> script) : thread_(std::move(script)) {}
    ~PeerThread() { Join(); }
    void Join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::thread thread_;
};

}  // namespace login_peer

#endif  // QOR_TESTS_SUPPORT_LOGIN_PEER_H_
