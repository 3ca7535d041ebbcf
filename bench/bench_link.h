// The benchmark's own end of the framed TCP protocol, over the test peer's codec (tests/peer): frames and
// service-call headers at explicit byte offsets (nothing from the library), so the peer checks the
// library's bytes on its own.
// A BenchLink wraps one connected socket: any thread may send (sends are serialised by the link's mutex);
// exactly one thread reads (next_message). The link owns its descriptor.
#ifndef QOR_BENCH_BENCH_LINK_H_
#define QOR_BENCH_BENCH_LINK_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "peer_net.h"
#include "peer_wire.h"

namespace qor_bench {

using qor_peer::get_le16;
using qor_peer::get_le32;
using qor_peer::get_le64;
using qor_peer::kFrameHeader;
using qor_peer::kFrameMax;
using qor_peer::kScHeader;
using qor_peer::put_frame_word;
using qor_peer::put_le16;
using qor_peer::put_le32;
using qor_peer::put_le64;
using qor_peer::write_all;
constexpr uint8_t kFlagEnd = qor_peer::kFlagEnd;
constexpr size_t kMessageStart = kFrameHeader + kScHeader;

// Writes the 32-byte frame header and the 16-byte service-call header of a one-frame message whose body
// has body_len bytes; the body goes at out + kMessageStart.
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

using qor_peer::loopback_pair;
using qor_peer::set_nodelay;

}  // namespace qor_bench

#endif  // QOR_BENCH_BENCH_LINK_H_
