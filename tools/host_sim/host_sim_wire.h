// Byte-level pieces of the host server simulator: little-endian field access at explicit offsets, the
// frame cutter for messages it sends, the frame reassembler for messages it receives, the login
// parameter string parser and an MD5 digest. Pure functions and value types, no I/O; the simulator's
// single event loop owns every object, so none of it is thread-safe or needs to be.
// Deliberately independent of the library's session and stream classes: the simulator is the peer the
// library is tested against, so it spells out every byte itself.
#ifndef QOR_TOOLS_HOST_SIM_WIRE_H_
#define QOR_TOOLS_HOST_SIM_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

typedef std::vector<uint8_t> Bytes;

// Wire constants. A frame is a 32-byte header followed by data; the word at offset 8 holds seq (bits
// 0-43), flag (44-47) and size (48-63, header included). A message starts with a 16-byte header:
// magic (0), code (4), status bits 0-1 and acc_id bits 2-15 (6), sequence (8).
const size_t kFrameHeader = 32;
const size_t kFrameMax = 65532;
const size_t kUnitMax = kFrameMax - kFrameHeader;  // 65500
const size_t kMsgHeader = 16;
const unsigned kFlagEnd = 2;

const uint16_t kCodeLogin = 1;
const uint16_t kCodeLogout = 2;
const uint16_t kCodeHeartbeat = 5;
const uint16_t kCodeServerInfo = 6;
const uint16_t kCodeQueryServer = 7;
const uint16_t kCodeResumeEnd = 9;
const uint16_t kCodeResume = 12;
const uint16_t kCodeLoginEx = 19;
const uint16_t kCodeOperateResult = 8021;
const uint16_t kCodeOperate = 8022;
const uint16_t kCodeLoginCheckResult = 8023;
const uint16_t kCodeLoginCheck = 8024;
const uint16_t kCodeLog = 8025;
const uint16_t kCodeUploadResult = 8031;
const uint16_t kCodeUpload = 8032;
const uint16_t kCodeParamResult = 8033;
const uint16_t kCodeParam = 8034;

// Little-endian reads and writes at an offset; the caller checks bounds.
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);
void put_u16(uint8_t* p, uint16_t v);
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);

void append_u8(Bytes& out, uint8_t v);
void append_u16(Bytes& out, uint16_t v);
void append_u32(Bytes& out, uint32_t v);
void append_u64(Bytes& out, uint64_t v);
void append_bytes(Bytes& out, const void* data, size_t n);
// A fixed-width text field: the text's bytes, cut at `width`, padded with zero bytes.
void append_fixed(Bytes& out, const std::string& text, size_t width);

// Text of a fixed-width field up to its first NUL, never beyond `width`.
std::string fixed_text(const uint8_t* p, size_t width);
// Whether the field holds a NUL inside its width.
bool fixed_has_nul(const uint8_t* p, size_t width);

std::string to_hex(const uint8_t* p, size_t n);
// Parses hex digits (either case, no separators); false on an odd count or a foreign character.
bool from_hex(const std::string& text, Bytes* out);

// One outgoing message cut into frames. Units are appended whole to the current frame while it stays
// within 65532 bytes; a unit that does not fit closes the frame (flag 0) and opens the next one. The
// frame sequence numbers come from the caller's per-link counter, which is advanced.
class FrameWriter {
  public:
    FrameWriter(uint64_t* seq_counter, uint16_t code, uint16_t status = 0, uint16_t acc_id = 0);
    // False (and nothing appended) when the unit is larger than 65500 bytes.
    bool unit(const void* data, size_t n);
    bool unit(const Bytes& b) { return unit(b.data(), b.size()); }
    // Closes the last frame with the end-of-message flag and returns every frame's bytes in order.
    Bytes finish();
    size_t frame_count() const { return frames_; }
    uint16_t code() const { return code_; }

  private:
    void close_frame(unsigned flag);

    uint64_t* seq_;
    uint16_t code_;
    Bytes out_;
    size_t frame_start_ = 0;
    size_t frames_ = 0;
};

// A whole message received: its header fields, its body (the data of all its frames after the
// 16-byte header, concatenated) and how it travelled.
struct Message {
    uint32_t magic = 0;
    uint16_t code = 0;
    uint16_t status = 0;
    uint16_t acc_id = 0;
    uint64_t sequence = 0;
    Bytes body;
    std::vector<size_t> frame_sizes;  // whole frame sizes, headers included
    uint64_t first_seq = 0;
};

// Reassembles frames from a byte stream. Feed bytes as they arrive, then take messages until none is
// complete. A broken stream (a frame size outside 32..65532, a first frame too short for the message
// header, a message above the size cap) sets error() and stops producing messages. Sequence gaps and
// unknown flag bits are reported as warnings but do not stop the stream.
class FrameReader {
  public:
    explicit FrameReader(size_t max_message = 64u << 20) : max_message_(max_message) {}
    void feed(const uint8_t* data, size_t n);
    // True and fills `msg` when a whole message is available.
    bool next(Message* msg);
    const std::string& error() const { return error_; }
    // Warnings collected since the last call (sequence gaps, stray flag bits); cleared by the call.
    std::vector<std::string> take_warnings();
    uint64_t frames_seen() const { return frames_seen_; }

  private:
    Bytes in_;
    size_t pos_ = 0;
    size_t max_message_;
    bool in_message_ = false;
    Message cur_;
    uint64_t expect_seq_ = 1;
    uint64_t frames_seen_ = 0;
    std::string error_;
    std::vector<std::string> warnings_;
};

// The login parameter string "count#len#value...": its values in order ("0#" gives an empty value).
struct LoginParams {
    bool ok = false;
    std::string error;
    std::vector<std::string> values;
};
LoginParams parse_login_params(const std::string& text);

// MD5 (RFC 1321) of `n` bytes as 32 lower-case hex digits.
std::string md5_hex(const void* data, size_t n);

}  // namespace hostsim

#endif  // QOR_TOOLS_HOST_SIM_WIRE_H_
