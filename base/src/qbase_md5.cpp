// MD5 over 64-byte blocks, little-endian words, as RFC 1321 defines it.
#include "qbase_md5.h"

#include <cstring>

namespace QOR {
namespace Base {

namespace {

// Per-step additive constants: the integer part of 2^32 * |sin(i + 1)|.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Built byte by byte, so neither host byte order nor alignment matters: 78 56 34 12 gives
// 0x12345678. The casts come before the shifts because p[3] << 24 could overflow an int.
inline uint32_t load_le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Mixes one 64-byte block into state. It keeps nothing else between calls, so blocks must arrive
// in message order.
void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Round 1 reads the words in the order 1, 6, 11 and so on: i = 16 gives 81 % 16 =
                // 1. Round 2 starts 5, 8 and round 3 starts 0, 7. The odd multipliers make each
                // round use all 16 words once.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The sums are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
        const uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the state from before it, not stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

// Must run before the first MD5Update. count is the message length in bits, low word first.
void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

// Accepts the message in pieces of any size. Whole blocks are hashed at once, and up to 63
// remaining bytes wait in buffer for the next call.
void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int inputLen) {
    // The bytes already waiting, taken before count changes: after 70 bytes count is 560 bits, and
    // 70 & 63 is 6.
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    const uint32_t bits = static_cast<uint32_t>(inputLen) << 3;
    context->count[0] += bits;
    // A sum smaller than its addend has wrapped, so a carry goes to the high word. The next line
    // adds the three top bits that the shift by 3 pushed out.
    if (context->count[0] < bits)
        ++context->count[1];
    context->count[1] += static_cast<uint32_t>(inputLen >> 29);

    const unsigned int room = 64 - index;
    unsigned int i = 0;
    // With 6 bytes waiting and 200 new ones, 58 complete the buffer, blocks at 58 and 122 are
    // hashed straight from input, and the last 14 are stored at index 0.
    if (inputLen >= room) {
        std::memcpy(&context->buffer[index], input, room);
        transform(context->state, context->buffer);
        for (i = room; i + 63 < inputLen; i += 64)
            transform(context->state, &input[i]);
        index = 0;
    }
    if (inputLen > i)
        std::memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    unsigned char length[8];
    // The length is saved first, because the padding below goes through MD5Update and raises
    // count.
    store_le32(length, context->count[0]);
    store_le32(length + 4, context->count[1]);

    // Pad with one bit and zeros to 56 bytes modulo 64, then append the original length in bits.
    unsigned char padding[64] = {0x80};
    const unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Index 3 takes 53 bytes of padding and index 60 takes 60, reaching 56 or 120. Index 56 takes
    // a full 64, the most padding can supply. The 8 length bytes then end a block exactly, so
    // nothing stays in buffer.
    const unsigned int pad_len = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, padding, pad_len);
    MD5Update(context, length, 8);

    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, context->state[i]);
    // Clears the state and any message bytes left in it; the context needs MD5Init before it is
    // used again.
    std::memset(context, 0, sizeof(*context));
}

// Writes 32 lowercase hex digits and a terminator, so output needs 33 bytes. A null input or a
// bytes value of zero or less gives the digest of the empty message.
void calc_md5(const char* input, int bytes, char* output) {
    static const char kHex[] = "0123456789abcdef";
    MD5_CTX context;
    MD5Init(&context);
    if (input != nullptr && bytes > 0) {
        // The const_cast only suits the parameter type; MD5Update reads input and does not write
        // to it.
        MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(input)),
                  static_cast<unsigned int>(bytes));
    }
    unsigned char digest[16];
    MD5Final(digest, &context);
    for (int i = 0; i < 16; ++i) {
        // High half first, so the byte 0xd4 becomes "d4".
        output[2 * i] = kHex[digest[i] >> 4];
        output[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    output[32] = '\0';
}

}  // namespace Base
}  // namespace QOR
