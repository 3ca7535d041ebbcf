// AES as FIPS-197 defines it, byte by byte: S-box look-ups and field multiplication by shifting.
#include "qbase_aes.h"

#include <cstring>

#include "qbase_error.h"

namespace QOR {
namespace Base {

namespace {

// Encrypts and decrypts buffers in place with AES, each 16-byte block independently of the others,
// and fills the end with padding bytes that hold their own count. SetKey only stores the raw key
// and the round count; Encrypt and Decrypt expand it into word_ on each call and then pass every
// block to cipher or inv_cipher. Those two point state_ at a local copy of the block, and the
// round steps work through that pointer, so the steps may run only inside them and one object must
// not serve two threads at once. Failures return a negative number and set the last error.
constexpr int32_t kAesError = BASE_ERROR_AES;

// The S-box, then the inverse S-box.
constexpr uint8_t kSbox[512] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca,
    0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd,
    0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23,
    0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a,
    0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20,
    0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d,
    0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38,
    0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17,
    0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46,
    0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3,
    0xac, 0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4,
    0xea, 0x65, 0x7a, 0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f,
    0x4b, 0xbd, 0x8b, 0x8a, 0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86,
    0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55,
    0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb,
    0x16,
    // inverse
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb, 0x7c,
    0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb, 0x54, 0x7b,
    0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e, 0x08, 0x2e, 0xa1,
    0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25, 0x72, 0xf8, 0xf6, 0x64,
    0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92, 0x6c, 0x70, 0x48, 0x50, 0xfd,
    0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84, 0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc,
    0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06, 0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f,
    0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b, 0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea,
    0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73, 0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2,
    0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e, 0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7,
    0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b, 0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0,
    0xfe, 0x78, 0xcd, 0x5a, 0xf4, 0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59,
    0x27, 0x80, 0xec, 0x5f, 0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93,
    0xc9, 0x9c, 0xef, 0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53,
    0x99, 0x61, 0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c,
    0x7d};

// Round constants, each in the first byte of its word; index 0 is unused.
constexpr uint8_t kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplication by x (that is {02}) in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1: a shift and a reduction.
inline uint8_t xtime(uint8_t a) {
    // The cast drops the bit shifted out at the top, and 0x1b reduces the rest: 0x57 gives 0xae,
    // while 0xae has its top bit set and gives 0x5c ^ 0x1b = 0x47.
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

}  // namespace

Aes::Aes(const char* key, int bits) : key_size_(0), rounds_(0), key_{}, state_(nullptr), word_{} {
    // The result is not lost: a refused key leaves key_size_ at 0, which Encrypt and Decrypt later
    // report as -1.
    SetKey(key, bits);
}

Aes::~Aes() {
    // The key and its schedule are secrets of the caller; do not leave them in freed memory.
    volatile uint8_t* bytes = key_;
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead, as
    // it may with a plain memset on an object whose life ends here.
    for (size_t i = 0; i < sizeof(key_); ++i)
        bytes[i] = 0;
    volatile uint8_t* schedule = &word_[0][0].u8[0];
    for (size_t i = 0; i < sizeof(word_); ++i)
        schedule[i] = 0;
}

bool Aes::SetKey(const char* key, int bits) {
    int words = 0;
    switch (bits) {
        case 128:
            words = 4;
            break;
        case 192:
            words = 6;
            break;
        case 256:
            words = 8;
            break;
        default:
            break;
    }
    // A refused key also disables one set earlier, because key_size_ 0 makes Encrypt and Decrypt
    // fail.
    if (words == 0 || key == nullptr) {
        key_size_ = 0;
        return false;
    }
    key_size_ = words;
    // Keys of 4, 6 and 8 words take 10, 12 and 14 rounds.
    rounds_ = words + 6;
    std::memset(key_, 0, sizeof(key_));
    // The key is raw bytes, not a string: a zero byte does not end it, and the caller must supply
    // all 16, 24 or 32 bytes.
    std::memcpy(key_, key, static_cast<size_t>(4 * words));
    return true;
}

void Aes::key_expansion() {
    // One round key of four words for each round and one for the start: 44, 52 or 60 words.
    const int total = 4 * (rounds_ + 1);
    for (int i = 0; i < key_size_; ++i)
        std::memcpy(word_[i / 4][i % 4].u8, key_ + 4 * i, 4);
    // Each further word is the word one key length back XORed with its predecessor. The
    // predecessor is copied into temp because some positions transform it first, and the stored
    // word must stay as it is.
    for (int i = key_size_; i < total; ++i) {
        word_t temp = word_[(i - 1) / 4][(i - 1) % 4];
        if (i % key_size_ == 0) {
            const uint8_t first = temp.u8[0];
            // At each multiple of the key length the bytes rotate by one, pass the S-box and take
            // in a round constant. The highest index used is 43 / 4 = 10, for a 128-bit key, which
            // is the last entry of kRcon.
            temp.u8[0] = static_cast<uint8_t>(kSbox[temp.u8[1]] ^ kRcon[i / key_size_]);
            temp.u8[1] = kSbox[temp.u8[2]];
            temp.u8[2] = kSbox[temp.u8[3]];
            temp.u8[3] = kSbox[first];
        } else if (key_size_ > 6 && i % key_size_ == 4) {
            // Only 256-bit keys get here: their words halfway between two rotations pass the S-box
            // without rotation or constant.
            for (auto& byte : temp.u8)
                byte = kSbox[byte];
        }
        const word_t& back = word_[(i - key_size_) / 4][(i - key_size_) % 4];
        word_t& out = word_[i / 4][i % 4];
        for (int b = 0; b < 4; ++b)
            out.u8[b] = back.u8[b] ^ temp.u8[b];
    }
}

// XOR undoes itself, so encryption and decryption share this step. Whole words can be combined on
// any byte order, since both sides have the same layout.
void Aes::add_round_key(int r) {
    for (int c = 0; c < 4; ++c)
        state_[c].u32 ^= word_[r][c].u32;
}

void Aes::sub_bytes(bool inverse) {
    const uint8_t* box = inverse ? kSbox + 256 : kSbox;
    for (int c = 0; c < 4; ++c) {
        for (auto& byte : state_[c].u8)
            byte = box[byte];
    }
}

void Aes::shift_rows(bool inverse) {
    // Row r moves r columns to the left when encrypting, to the right when decrypting.
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4];
        for (int c = 0; c < 4; ++c)
            row[c] = state_[c].u8[r];
        for (int c = 0; c < 4; ++c) {
            // Adding 4 keeps the left operand of % from going negative. For row 1, column 0 takes
            // its byte from column 1 when encrypting and from column 3 when decrypting.
            const int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
            state_[c].u8[r] = row[from];
        }
    }
}

void Aes::mix_columns(bool inverse) {
    // Each column is multiplied by {03}x^3 + {01}x^2 + {01}x + {02}. The inverse, {0b}x^3 + {0d}x^2 +
    // {09}x + {0e}, equals that product after a multiplication by {04}x^2 + {05}, which adds
    // {04}(a0 ^ a2) to a0 and a2 and {04}(a1 ^ a3) to a1 and a3.
    for (int c = 0; c < 4; ++c) {
        uint8_t* a = state_[c].u8;
        if (inverse) {
            const uint8_t even = xtime(xtime(static_cast<uint8_t>(a[0] ^ a[2])));
            const uint8_t odd = xtime(xtime(static_cast<uint8_t>(a[1] ^ a[3])));
            a[0] ^= even;
            a[1] ^= odd;
            a[2] ^= even;
            a[3] ^= odd;
        }
        const uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
        // a[0] is overwritten before the last line needs its old value.
        const uint8_t first = a[0];
        // With `all` expanded this is {02}a0 ^ {03}a1 ^ a2 ^ a3, the first row of the matrix
        // product, at the cost of a single xtime.
        a[0] ^= all ^ xtime(static_cast<uint8_t>(a[0] ^ a[1]));
        a[1] ^= all ^ xtime(static_cast<uint8_t>(a[1] ^ a[2]));
        a[2] ^= all ^ xtime(static_cast<uint8_t>(a[2] ^ a[3]));
        a[3] ^= all ^ xtime(static_cast<uint8_t>(a[3] ^ first));
    }
}

void Aes::cipher(uint8_t* data) {
    // The block is worked on in an aligned copy: the caller's buffer has no particular alignment.
    word_t block[4];
    std::memcpy(block, data, sizeof(block));
    state_ = block;
    add_round_key(0);
    for (int r = 1; r < rounds_; ++r) {
        sub_bytes(false);
        shift_rows(false);
        mix_columns(false);
        add_round_key(r);
    }
    // The last round has no mix_columns, which is why it stands outside the loop.
    sub_bytes(false);
    shift_rows(false);
    add_round_key(rounds_);
    // The block is a local, so the pointer must not outlive this call.
    state_ = nullptr;
    std::memcpy(data, block, sizeof(block));
}

void Aes::inv_cipher(uint8_t* data) {
    word_t block[4];
    std::memcpy(block, data, sizeof(block));
    state_ = block;
    add_round_key(rounds_);
    for (int r = rounds_ - 1; r >= 1; --r) {
        shift_rows(true);
        sub_bytes(true);
        // The round key comes off before the columns are unmixed, the reverse of cipher. Swapping
        // the two would need round keys that had themselves gone through the inverse mix.
        add_round_key(r);
        mix_columns(true);
    }
    shift_rows(true);
    sub_bytes(true);
    add_round_key(0);
    state_ = nullptr;
    std::memcpy(data, block, sizeof(block));
}

int Aes::Encrypt(char* data, int data_size, int buf_size) {
    if (key_size_ == 0) {
        set_last_error(__FILE__, __LINE__, kAesError, "key must be specified.");
        return -1;
    }
    // Sizes are checked in 64 bits so that a length near INT_MAX cannot wrap.
    const int64_t size = data_size < 0 ? -1 : (int64_t(data_size) / 16 + 1) * 16;
    // The buffer must hold the padded size, not just the text: 15 bytes need 16, but 16 bytes need
    // 32. On failure nothing has been written.
    if (data == nullptr || size < 0 || size > buf_size) {
        set_last_error(__FILE__, __LINE__, kAesError, "the encrypt buffer is too samll.(%d:%d)",
                       static_cast<int>(size), buf_size);
        return -2;
    }
    // Between 1 and 16 bytes are added, each holding that number. A text of 5 bytes gets 11 bytes
    // of value 11; one that already fills its blocks gets a whole block of 16s, so Decrypt can
    // always read a count from the last byte.
    const int padding = static_cast<int>(size) - data_size;
    std::memset(data + data_size, padding, static_cast<size_t>(padding));
    key_expansion();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    for (int64_t offset = 0; offset < size; offset += 16)
        cipher(bytes + offset);
    return static_cast<int>(size);
}

int Aes::Decrypt(char* data, int size) {
    if (key_size_ == 0) {
        set_last_error(__FILE__, __LINE__, kAesError, "key must be specified.");
        return -1;
    }
    // A ciphertext has at least one block: with none there is no padding length to read.
    if (data == nullptr || size <= 0 || size % 16 != 0) {
        set_last_error(__FILE__, __LINE__, kAesError, "the decrypt data must be Multiples of 16.");
        return -2;
    }
    key_expansion();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    for (int offset = 0; offset < size; offset += 16)
        inv_cipher(bytes + offset);
    // The count is read as signed, so bytes from 0x80 up turn negative and fail the range check.
    // The buffer has already been overwritten with decrypted bytes by then, even when -3 is
    // returned.
    const int padding = static_cast<int8_t>(bytes[size - 1]);
    if (padding >= 1 && padding <= 16)
        return size - padding;
    set_last_error(__FILE__, __LINE__, kAesError, "the padding size is not illegitimate(%d).", padding);
    return -3;
}

int Aes::Decrypt_Str(char* data, int data_size) {
    // Passing -1 as the size lets Decrypt report the bad argument, after its own check for a
    // missing key.
    if (data == nullptr || data_size < 0)
        return Decrypt(data, -1);
    // Converting in place works because byte k is written only after digits 2k and 2k + 1 have
    // been read, and later digits lie further on. "4f" becomes 0x4f, and an odd last digit is
    // ignored.
    for (int k = 0; 2 * k + 1 < data_size; ++k) {
        const int value = 16 * hex_to_bin(data[2 * k]) + hex_to_bin(data[2 * k + 1]);
        data[k] = static_cast<char>(static_cast<uint8_t>(value & 0xff));
    }
    // Two digits make one byte, so a single block takes 32 digits.
    return Decrypt(data, data_size / 2);
}

int hex_to_bin(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // This lies outside the 0 to 15 that a digit of either case yields.
    return -1000;
}

}  // namespace Base
}  // namespace QOR
