// The test peer's own codec of the framed TCP protocol: little-endian fields, the 32-byte frame header
// and the 16-byte service-call header, encoded and decoded byte by byte at explicit offsets. It uses
// nothing of the library, so tests, fuzz targets and benchmarks check the library's bytes against a
// second implementation. Pure functions over bytes; a WireReader belongs to one thread.
#ifndef QOR_TESTS_PEER_PEER_WIRE_H_
#define QOR_TESTS_PEER_PEER_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor_peer {

typedef std::vector<uint8_t> Bytes;

constexpr size_t kFrameHeader = 32;  // frame header; only the word at offset 8 carries anything
constexpr size_t kScHeader = 16;     // service-call header at the start of every message
constexpr size_t kFrameMax = 65532;  // largest frame, header included
constexpr uint8_t kFlagEnd = 2;      // last frame of its message
constexpr uint16_t kCodeHeartbeat = 5;

// ---- Little-endian fields ----

inline void put_le16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t get_le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* at) {
    return static_cast<uint64_t>(get_le32(at)) | (static_cast<uint64_t>(get_le32(at + 4)) << 32);
}

// Appending forms.
void put_le16(Bytes& out, uint16_t v);
void put_le32(Bytes& out, uint32_t v);
void put_le64(Bytes& out, uint64_t v);
void put_raw(Bytes& out, const void* p, size_t n);
// `text` in a field of `width` bytes, the rest zero; a longer text is cut to the field (no NUL).
void put_field(Bytes& out, const std::string& text, size_t width);
// Counted text: a signed 32-bit length that counts the NUL (0 for null), then the bytes and the NUL.
void put_text(Bytes& out, const char* text);

// Bounds-checked reads at an offset of a byte vector (std::out_of_range past the end).
uint16_t get_le16(const Bytes& v, size_t off);
uint32_t get_le32(const Bytes& v, size_t off);
uint64_t get_le64(const Bytes& v, size_t off);
// The text of a fixed field up to its first NUL (or the field's end).
std::string get_field(const uint8_t* at, size_t width);
// "00 20 30 ..." for failure messages.
std::string hex(const uint8_t* p, size_t n);
std::string hex(const Bytes& v, size_t off = 0, size_t n = SIZE_MAX);

// ---- Frame header: 32 bytes, zero apart from the word at offset 8 ----
// The word: seq in bits 0-43 (bytes 8 to 12 and the low nibble of byte 13), flag in bits 44-47 (the high
// nibble of byte 13), size in bits 48-63 (bytes 14 and 15). Size counts the header.

struct FrameHead {
    uint64_t seq = 0;
    uint8_t flag = 0;
    uint16_t size = 0;
};

// Writes only the word (bytes 8 to 15) of the frame header at `at`.
inline void put_frame_word(uint8_t* at, uint64_t seq, uint8_t flag, uint16_t size) {
    for (int i = 0; i < 5; ++i)
        at[8 + i] = static_cast<uint8_t>(seq >> (8 * i));
    at[13] = static_cast<uint8_t>(((seq >> 40) & 0x0F) | ((flag & 0x0F) << 4));
    put_le16(at + 14, size);
}
// Writes the whole 32-byte header: zeros and the word.
inline void put_frame_head(uint8_t* at, uint64_t seq, uint8_t flag, uint16_t size) {
    for (size_t i = 0; i < kFrameHeader; ++i)
        at[i] = 0;
    put_frame_word(at, seq, flag, size);
}
inline FrameHead get_frame_head(const uint8_t* at) {
    FrameHead h;
    for (int i = 4; i >= 0; --i)
        h.seq = (h.seq << 8) | at[8 + i];
    h.seq |= static_cast<uint64_t>(at[13] & 0x0F) << 40;
    h.flag = static_cast<uint8_t>(at[13] >> 4);
    h.size = get_le16(at + 14);
    return h;
}

// ---- Service-call header: magic u32 @0, code u16 @4, status (bits 0-1) | acc_id << 2 u16 @6,
// sequence u64 @8 ----

struct ScHead {
    uint32_t magic = 0;
    uint16_t code = 0;
    uint8_t status = 0;
    uint16_t acc_id = 0;
    uint64_t sequence = 0;
};

inline void put_sc_head(uint8_t* at, const ScHead& h) {
    put_le32(at, h.magic);
    put_le16(at + 4, h.code);
    put_le16(at + 6, static_cast<uint16_t>((h.status & 0x3) | ((h.acc_id & 0x3FFF) << 2)));
    put_le64(at + 8, h.sequence);
}
inline ScHead get_sc_head(const uint8_t* at) {
    ScHead h;
    h.magic = get_le32(at);
    h.code = get_le16(at + 4);
    uint16_t bits = get_le16(at + 6);
    h.status = static_cast<uint8_t>(bits & 0x3);
    h.acc_id = static_cast<uint16_t>(bits >> 2);
    h.sequence = get_le64(at + 8);
    return h;
}
inline ScHead sc_head(uint16_t code, uint16_t acc_id = 0, uint8_t status = 0) {
    ScHead h;
    h.code = code;
    h.acc_id = acc_id;
    h.status = status;
    return h;
}

// Appends a frame: its header with seq, flag and size = 32 + data.size() (or size_override when it is
// 0 or more, written as it is to make malformed frames), then the data.
void put_frame(Bytes& out, uint64_t seq, uint8_t flag, const Bytes& data, int size_override = -1);
void put_sc_head(Bytes& out, const ScHead& h);
// Appends a whole message in one frame with the end-of-message flag: header `h`, then `body`.
void put_message(Bytes& out, uint64_t seq, const ScHead& h, const Bytes& body);

// ---- Frames and messages as received ----

struct Frame {
    uint64_t seq = 0;
    uint8_t flag = 0;
    uint16_t size = 0;
    Bytes bytes;  // the whole frame, header included
    Bytes data() const { return Bytes(bytes.begin() + kFrameHeader, bytes.end()); }
};

struct Message {
    uint32_t magic = 0;
    uint16_t code = 0;
    uint8_t status = 0;
    uint16_t acc_id = 0;
    uint64_t sequence = 0;
    Bytes header;               // the 16 bytes of the service-call header
    Bytes body;                 // the data of all frames after the header
    std::vector<Frame> frames;  // as received
    std::vector<uint64_t> frame_seqs() const;
};

// Fills the header fields of `m` from its first kScHeader bytes of `data` and the body from the rest;
// false when data is shorter than a header.
bool split_message(const Bytes& data, Message* m);

// Cuts a byte stream, given in pieces of any size, into messages and checks every rule a sender must
// keep: frame sizes 32 to 65532, seq numbers without gaps from `first_seq`, no flag but end-of-message,
// a first frame that holds the whole service-call header. After a broken rule it stays broken.
class WireReader {
  public:
    enum Status { kMessage, kNeedMore, kBroken };

    // keep_frames: every returned message lists its frames in m->frames (otherwise that stays empty).
    explicit WireReader(uint64_t first_seq = 1, bool keep_frames = false)
        : next_seq_(first_seq), keep_frames_(keep_frames) {}
    void Feed(const uint8_t* p, size_t n);
    void Feed(const Bytes& b) { Feed(b.data(), b.size()); }
    // The next whole message, kNeedMore when its bytes have not all come, or kBroken with error() saying
    // which rule broke.
    Status Next(Message* m);
    const std::string& error() const { return error_; }
    // Bytes fed but not yet part of a returned message or a taken frame.
    size_t pending() const { return buf_.size() - begin_; }

  private:
    Bytes buf_;
    size_t begin_ = 0;
    uint64_t next_seq_;
    bool keep_frames_;
    bool in_message_ = false;
    std::vector<Frame> frames_;
    Bytes data_;
    std::string error_;
};

}  // namespace qor_peer

#endif  // QOR_TESTS_PEER_PEER_WIRE_H_
