/*
 * Converts between raw little-endian bytes and the simulator's messages, in both directions. On
 * the way out, FrameWriter reserves each frame's header as zeros, appends units behind it, and
 * fills the header in once the frame's size is known. On the way in, FrameReader buffers whatever
 * bytes arrive and walks them frame by frame, carrying a half-built message across calls to next.
 * Both sides rest on the get and put helpers, which work a byte at a time and so depend on neither
 * host byte order nor pointer alignment. The login string parser and the MD5 digest stand apart
 * from the framing and keep no state between calls.
 */
#include "host_sim_wire.h"

#include <cstring>

namespace hostsim {

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t* p) {
    // Each byte is widened before shifting, because p[3] << 24 on a promoted int could run into
    // the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_u64(const uint8_t* p) {
    return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void append_u8(Bytes& out, uint8_t v) {
    out.push_back(v);
}

void append_u16(Bytes& out, uint16_t v) {
    uint8_t b[2];
    put_u16(b, v);
    out.insert(out.end(), b, b + 2);
}

void append_u32(Bytes& out, uint32_t v) {
    uint8_t b[4];
    put_u32(b, v);
    out.insert(out.end(), b, b + 4);
}

void append_u64(Bytes& out, uint64_t v) {
    uint8_t b[8];
    put_u64(b, v);
    out.insert(out.end(), b, b + 8);
}

// The data must not point into out itself: vector insert does not accept a range from its own
// elements, and growth could move them.
void append_bytes(Bytes& out, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

// Text "abc" in width 8 becomes three bytes and five zeros. Text that fills or exceeds the width
// leaves no terminating NUL, so readers must bound themselves by the width, as fixed_text does.
void append_fixed(Bytes& out, const std::string& text, size_t width) {
    size_t n = text.size() < width ? text.size() : width;
    append_bytes(out, text.data(), n);
    out.insert(out.end(), width - n, 0);
}

std::string fixed_text(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool fixed_has_nul(const uint8_t* p, size_t width) {
    return memchr(p, 0, width) != nullptr;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Returns -1 for a non-digit, which from_hex tests before combining: "4f" gives 4 * 16 + 15 = 79.
static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& text, Bytes* out) {
    if (text.size() % 2 != 0)
        return false;
    // Digits collect in a local buffer, so the caller's out stays untouched when a later character
    // fails.
    Bytes b;
    b.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        b.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    *out = std::move(b);
    return true;
}

// ---- frames out ----

FrameWriter::FrameWriter(uint64_t* seq_counter, uint16_t code, uint16_t status, uint16_t acc_id)
    : seq_(seq_counter), code_(code) {
    // The first frame's header is only reserved here; close_frame fills in its word at offset 8
    // later. The message header follows as ordinary data, so it counts towards the first frame's
    // size.
    out_.assign(kFrameHeader, 0);
    uint8_t hdr[kMsgHeader] = {};
    put_u16(hdr + 4, code);
    // Status 1 with acc_id 5 packs to 1 | 20 = 21. Only 14 bits remain for acc_id, so the cast
    // drops its top two bits.
    put_u16(hdr + 6, static_cast<uint16_t>((status & 3u) | (static_cast<unsigned>(acc_id) << 2)));
    append_bytes(out_, hdr, sizeof hdr);
}

bool FrameWriter::unit(const void* data, size_t n) {
    if (n > kUnitMax)
        return false;
    // The sum counts the open frame's header and data. A 65500-byte unit sent first does not fit
    // beside the message header (48 + 65500 > 65532), so a 48-byte frame is closed and the unit
    // fills the next one exactly.
    if (out_.size() - frame_start_ + n > kFrameMax) {
        close_frame(0);
        frame_start_ = out_.size();
        out_.insert(out_.end(), kFrameHeader, 0);
    }
    append_bytes(out_, data, n);
    return true;
}

void FrameWriter::close_frame(unsigned flag) {
    uint64_t size = out_.size() - frame_start_;
    // The shared counter advances once per closed frame, so writers on one link must finish in the
    // order their bytes are sent. The mask keeps the number out of the flag bits.
    uint64_t seq = (*seq_)++ & ((uint64_t(1) << 44) - 1);
    // Sequence 1, flag 2 and size 48 give 0x0030200000000001. The size fits its 16 bits because
    // unit keeps frames within kFrameMax.
    uint64_t word = seq | (static_cast<uint64_t>(flag & 15u) << 44) | (size << 48);
    put_u64(out_.data() + frame_start_ + 8, word);
    ++frames_;
}

// Call this once, as the last step: the buffer is moved out, and another unit or finish would work
// on offsets into bytes that are gone.
Bytes FrameWriter::finish() {
    close_frame(kFlagEnd);
    return std::move(out_);
}

// ---- frames in ----

void FrameReader::feed(const uint8_t* data, size_t n) {
    if (!error_.empty())
        return;
    // Consumed bytes are dropped lazily. A fully read buffer is cleared at no copying cost;
    // otherwise the unread tail is shifted down only after more than 1 MiB has been consumed,
    // which avoids moving it on each feed.
    if (pos_ > 0 && pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
    } else if (pos_ > (1u << 20)) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    in_.insert(in_.end(), data, data + n);
}

// Consumes frames until one carries the end flag, then hands over the message. It returns false
// both when more bytes are needed and when the stream is broken, so callers tell the two apart
// through error(). Further messages may already be buffered after a true result.
bool FrameReader::next(Message* msg) {
    while (error_.empty() && in_.size() - pos_ >= kFrameHeader) {
        const uint8_t* f = in_.data() + pos_;
        uint64_t word = get_u64(f + 8);
        uint64_t seq = word & ((uint64_t(1) << 44) - 1);
        unsigned flag = static_cast<unsigned>((word >> 44) & 15u);
        size_t size = static_cast<size_t>(word >> 48);
        // The size is checked before waiting for the frame's bytes. A size below 32 would make the
        // data length below wrap around, and a size of 0 would never advance pos_.
        if (size < kFrameHeader || size > kFrameMax) {
            error_ = "invalid frame size " + std::to_string(size);
            return false;
        }
        // Nothing has been consumed or counted yet, so an incomplete frame is simply parsed again
        // from its header after the next feed.
        if (in_.size() - pos_ < size)
            return false;
        ++frames_seen_;
        if (seq != expect_seq_) {
            warnings_.push_back("frame seq " + std::to_string(seq) + " where " + std::to_string(expect_seq_) +
                                " was expected");
        }
        // Expectation restarts from the received number, so one gap yields one warning: after 1,
        // 2, 5, 6 only frame 5 is reported.
        expect_seq_ = seq + 1;
        if ((flag & ~kFlagEnd) != 0)
            warnings_.push_back("frame flag bits " + std::to_string(flag));
        const uint8_t* data = f + kFrameHeader;
        size_t data_len = size - kFrameHeader;
        if (!in_message_) {
            if (data_len < kMsgHeader) {
                error_ = "first frame of a message holds " + std::to_string(data_len) +
                         " bytes, less than a header";
                return false;
            }
            cur_ = Message();
            cur_.magic = get_u32(data);
            cur_.code = get_u16(data + 4);
            uint16_t bits = get_u16(data + 6);
            cur_.status = bits & 3u;
            cur_.acc_id = static_cast<uint16_t>(bits >> 2);
            cur_.sequence = get_u64(data + 8);
            cur_.first_seq = seq;
            cur_.body.assign(data + kMsgHeader, data + data_len);
            in_message_ = true;
        } else {
            // Checked before the insert, so an oversized continuation is never copied. The body
            // excludes the 16-byte message header.
            if (cur_.body.size() + data_len > max_message_) {
                error_ = "message larger than " + std::to_string(max_message_) + " bytes";
                return false;
            }
            cur_.body.insert(cur_.body.end(), data, data + data_len);
        }
        cur_.frame_sizes.push_back(size);
        pos_ += size;
        if (flag & kFlagEnd) {
            in_message_ = false;
            *msg = std::move(cur_);
            // Resets the moved-from message, whose contents are otherwise unspecified.
            cur_ = Message();
            return true;
        }
    }
    return false;
}

std::vector<std::string> FrameReader::take_warnings() {
    std::vector<std::string> w;
    w.swap(warnings_);
    return w;
}

// ---- login parameter string ----

static bool read_number(const std::string& s, size_t* pos, long* value) {
    size_t p = *pos;
    long v = 0;
    size_t digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        v = v * 10 + (s[p] - '0');
        // Testing after each digit keeps v far below the range of long, however many digits
        // follow.
        if (v > 1000000)
            return false;
        ++p;
        ++digits;
    }
    if (digits == 0 || p >= s.size() || s[p] != '#')
        return false;
    *pos = p + 1;
    *value = v;
    return true;
}

// "2#3#abc0#" yields "abc" and an empty string. Values are taken by length, so they may contain
// '#' themselves. On failure, values parsed so far remain in the result with ok false.
LoginParams parse_login_params(const std::string& text) {
    LoginParams r;
    size_t pos = 0;
    long count = 0;
    if (!read_number(text, &pos, &count)) {
        r.error = "no parameter count";
        return r;
    }
    for (long i = 0; i < count; ++i) {
        long len = 0;
        if (!read_number(text, &pos, &len)) {
            r.error = "parameter " + std::to_string(i + 1) + " has no length";
            return r;
        }
        // read_number leaves pos at most at the end of the text, so this subtraction cannot wrap;
        // adding len to pos is done only once it is known to fit.
        if (text.size() - pos < static_cast<size_t>(len)) {
            r.error = "parameter " + std::to_string(i + 1) + " is shorter than its length";
            return r;
        }
        r.values.push_back(text.substr(pos, static_cast<size_t>(len)));
        pos += static_cast<size_t>(len);
    }
    if (pos != text.size()) {
        r.error = "text follows the last parameter";
        return r;
    }
    r.ok = true;
    return r;
}

// ---- MD5 (RFC 1321) ----

namespace {

// Running digest state, starting from the standard initial values; block folds in 64 bytes at a
// time, so the order of calls matters.
struct Md5 {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    // Shifts must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the table
    // below uses 4 to 23.
    static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    void block(const uint8_t* p) {
        static const uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = get_u32(p + 4 * i);
        uint32_t A = a, B = b, C = c, D = d;
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (B & C) | (~B & D);
                // Each group of 16 steps visits all 16 words in a different order: the second
                // starts at word 1 and steps by 5, the third at 5 by 3, the fourth at 0 by 7.
                g = i;
            } else if (i < 32) {
                f = (D & B) | (~D & C);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = B ^ C ^ D;
                g = (3 * i + 5) % 16;
            } else {
                f = C ^ (B | ~D);
                g = (7 * i) % 16;
            }
            // The old D is saved first because it becomes the next A, while the old A is still
            // needed in the rotation.
            uint32_t t = D;
            D = C;
            C = B;
            B = B + rotl(A + f + k[i] + m[g], r[i]);
            A = t;
        }
        a += A;
        b += B;
        c += C;
        d += D;
    }
};

}  // namespace

std::string md5_hex(const void* data, size_t n) {
    Md5 h;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t full = n / 64;
    for (size_t i = 0; i < full; ++i)
        h.block(p + 64 * i);
    uint8_t tail[128] = {};
    size_t rest = n % 64;
    memcpy(tail, p + 64 * full, rest);
    tail[rest] = 0x80;
    // Padding needs one marker byte and eight length bytes. With 55 left over, 55 + 1 + 8 = 64
    // fits one block; with 56 the length spills into a second.
    size_t tail_len = rest < 56 ? 64 : 128;
    // The length is in bits and covers the whole input, not just the tail.
    put_u64(tail + tail_len - 8, static_cast<uint64_t>(n) * 8);
    h.block(tail);
    if (tail_len == 128)
        h.block(tail + 64);
    uint8_t digest[16];
    put_u32(digest, h.a);
    put_u32(digest + 4, h.b);
    put_u32(digest + 8, h.c);
    put_u32(digest + 12, h.d);
    return to_hex(digest, 16);
}

}  // namespace hostsim
