// The benchmark's own end of the framed TCP protocol: encodes and decodes frames and service-call headers
// with explicit byte offsets (nothing from the library), so the peer checks the library's bytes on its own.
// A BenchLink wraps one connected socket: any thread may send (sends are serialised by the link's mutex);
// exactly one thread reads (next_message). The link owns its descriptor.
#ifndef QOR_BENCH_BENCH_LINK_H_
#define QOR_BENCH_BENCH_LINK_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qor_bench {

constexpr size_t kFrameHeader = 32;  // frame header; the word at offset 8 holds seq, flag and size
constexpr size_t kScHeader = 16;     // service-call header: magic, code at 4, status/acc_id at 6, sequence
constexpr size_t kFrameMax = 65532;  // largest frame, header included
constexpr uint32_t kFlagEnd = 2;     // end-of-message flag (high nibble of byte 13)
constexpr size_t kMessageStart = kFrameHeader + kScHeader;

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Writes the word at offset 8 of a frame header: seq in bits 0-43, flag in 44-47, size in 48-63.
inline void put_frame_word(uint8_t* frame, uint64_t seq, uint32_t flag, uint32_t size) {
    put64(frame + 8, (seq & ((uint64_t{1} << 44) - 1)) | (static_cast<uint64_t>(flag & 0xF) << 44) |
                         (static_cast<uint64_t>(size & 0xFFFF) << 48));
}

// Writes the 32-byte frame header (zero apart from the word) and the 16-byte service-call header of a
// one-frame message whose body has body_len bytes; the body goes at out + kMessageStart.
void put_message_start(uint8_t* out, uint64_t seq, uint16_t code, uint16_t acc_id, size_t body_len);

// One whole message as received: the code and account identifier of its header, and its body.
struct Message {
    uint16_t code = 0;
    uint16_t acc_id = 0;
    const uint8_t* body = nullptr;  // valid until the next call of next_message
    size_t len = 0;
};

class BenchLink {
  public:
    explicit BenchLink(int fd);
    ~BenchLink();
    BenchLink(const BenchLink&) = delete;
    BenchLink& operator=(const BenchLink&) = delete;

    int fd() const { return fd_; }
    // Sends one message of at most 65484 body bytes as one frame with one send loop; false when the
    // socket failed.
    bool send_message(uint16_t code, uint16_t acc_id, const void* body, size_t len);
    // Blocks for the next whole message (frames reassembled, every frame checked for size and gapless
    // numbering). False when the connection ended or the stream is broken.
    bool next_message(Message* msg);
    // Shuts the socket down so that a blocked reader returns.
    void shutdown();

  private:
    bool fill();

    int fd_;
    std::mutex tx_mutex_;
    uint64_t tx_seq_ = 0;
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> rx_;
    size_t rx_begin_ = 0;
    size_t rx_end_ = 0;
    uint64_t rx_seq_ = 0;
    std::vector<uint8_t> assembled_;
    bool assembling_ = false;
};

// Sends all bytes with as many send calls as the socket needs; false on failure.
bool send_all(int fd, const void* data, size_t len);
// A listening socket on 127.0.0.1 with a port chosen by the system; -1 on failure.
int listen_loopback(uint16_t* port);
// A connected TCP_NODELAY pair over loopback; false on failure.
bool loopback_pair(int* host_fd, int* guest_fd);
void set_nodelay(int fd);

}  // namespace qor_bench

#endif  // QOR_BENCH_BENCH_LINK_H_
