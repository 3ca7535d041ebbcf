// A scripted server peer for login tests: listens on 127.0.0.1 (port chosen by the system), accepts
// connections and speaks frames and service-call headers that it encodes and decodes itself, byte by byte
// at explicit offsets, without the library's session classes. One connection belongs to one thread.
#ifndef QOR_TESTS_SUPPORT_LOGIN_PEER_H_
#define QOR_TESTS_SUPPORT_LOGIN_PEER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace login_peer {

typedef std::vector<uint8_t> Bytes;

void put_le16(Bytes& out, uint16_t value);
void put_le32(Bytes& out, uint32_t value);
void put_le64(Bytes& out, uint64_t value);
void put_raw(Bytes& out, const void* data, size_t size);
// `text` in a field of `field_size` bytes, the rest zero; a longer text is cut to the field (no NUL).
void put_field(Bytes& out, const std::string& text, size_t field_size);
uint16_t get_le16(const uint8_t* p);
uint32_t get_le32(const uint8_t* p);
uint64_t get_le64(const uint8_t* p);
// Text of a fixed field up to its first NUL (or the field's end).
std::string get_field(const uint8_t* p, size_t field_size);
std::string hex(const uint8_t* p, size_t size);

// A 48-byte self-description: id, version bytes, name (32), type.
Bytes server_info_bytes(uint64_t id, uint32_t version, const std::string& name, int32_t type);
// A 258-byte login answer: uid, then the text in its 256-byte field.
Bytes login_answer_bytes(uint16_t uid, const std::string& msg);
// A 24-byte name-server answer: ip (16), port, padding, socket type.
Bytes query_answer_bytes(const std::string& ip, uint16_t port, int32_t sock_type);

struct Message {
    uint16_t code = 0;
    uint16_t status = 0;  // the 2-bit status of the header
    Bytes header;         // the 16 bytes of the service-call header
    Bytes body;           // the body, all frames joined
    std::vector<uint64_t> frame_seqs;
};

class Conn {
  public:
    explicit Conn(int fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads one whole message (frames up to the end-of-message flag). Heartbeats (code 5) are skipped
    // unless `keep_heartbeats`. False on time-out, close or a malformed frame.
    bool Read(Message* msg, int timeout_ms = 5000, bool keep_heartbeats = false);
    // Sends one message as a single frame with the next frame sequence number.
    bool Send(uint16_t code, const Bytes& body, uint16_t status = 0);
    bool SendRaw(const Bytes& bytes);
    // Waits until the other side has closed (reading and dropping whatever still arrives).
    bool WaitClosed(int timeout_ms = 5000);
    void Close();
    int fd() const { return fd_; }

  private:
    bool ReadExact(uint8_t* out, size_t size, int timeout_ms);
    int fd_;
    uint64_t seq_ = 0;
};

class Listener {
  public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port() const { return port_; }
    // The next connection, or null after `timeout_ms`.
    std::unique_ptr<Conn> Accept(int timeout_ms = 5000);

  private:
    int fd_;
    uint16_t port_;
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

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t unused_port();

}  // namespace login_peer

#endif  // QOR_TESTS_SUPPORT_LOGIN_PEER_H_
