// The guest API's encryption helpers over the framework's key store, MD5 and AES.
#include "qapi_encrypt_helper.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "qbase_aes.h"
#include "qbase_crypto_pk.h"
#include "qbase_error.h"
#include "qbase_md5.h"
#include "qbase_os_sync.h"
#include "qbase_util.h"

namespace QOR {
namespace API {

namespace {

// The host server's public key: the public half of the pair whose private half opens login passwords.
// It belongs to the deployment and comes from the configuration, never from the code.
std::mutex host_key_mutex;
unsigned char sodium_publick_key[32];
bool host_key_ready = false;

// Held across fork() (it guards a few bytes and is never held while waiting for another lock), so that
// a child that logs in never meets it held by a thread that did not survive the fork.
[[maybe_unused]] const int host_key_fork_handlers = Base::hold_across_fork<std::mutex, &host_key_mutex>();

// The private key that sodium_decode opens boxes with. Its contents are a secret: never logged.
const char* const kPrivateKeyFile = "D://private_key.bin";

// Base::base64char again, as a constant expression for the decode table built at compile time.
constexpr char codes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kSkip = 253;
constexpr unsigned char kPad = 254;
constexpr unsigned char kInvalid = 255;

// Decode table: alphabet characters give 0 to 63, LF, CR and space are skipped, "=" pads, all else is
// invalid.
struct DecodeMap {
    unsigned char value[256];
    constexpr DecodeMap() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(codes[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('\n')] = kSkip;
        value[static_cast<unsigned char>('\r')] = kSkip;
        value[static_cast<unsigned char>(' ')] = kSkip;
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr DecodeMap map;

constexpr int kNotBase64 = -1;
constexpr int kNoRoom = -2;

// The API decoder with a bound on the output: kNoRoom when more than `capacity` bytes would be written
// (nothing beyond `capacity` is touched), kNotBase64 at a foreign byte.
int decode_bounded(const unsigned char* in, unsigned char* out, size_t capacity) {
    int pad = 3;  // an "=" lowers it for this group and every later one
    uint32_t bits = 0;
    int taken = 0;
    size_t written = 0;
    for (; *in != '\0'; ++in) {
        unsigned char v = map.value[*in];
        if (v == kInvalid)
            return kNotBase64;
        if (v == kSkip)
            continue;
        if (v == kPad) {
            --pad;
            v = 0;
        }
        bits = (bits << 6) | v;
        if (++taken < 4)
            continue;
        const unsigned char group[3] = {static_cast<unsigned char>(bits >> 16),
                                        static_cast<unsigned char>(bits >> 8),
                                        static_cast<unsigned char>(bits)};
        const int count = pad >= 3 ? 3 : (pad == 2 ? 2 : 1);
        if (written + static_cast<size_t>(count) > capacity)
            return kNoRoom;
        std::memcpy(out + written, group, static_cast<size_t>(count));
        written += static_cast<size_t>(count);
        bits = 0;
        taken = 0;
    }
    return static_cast<int>(written);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool set_host_public_key(const unsigned char* key) {
    if (key == nullptr)
        return false;
    unsigned char any = 0;
    for (int i = 0; i < 32; ++i)
        any |= key[i];
    if (any == 0)
        return false;
    std::lock_guard<std::mutex> hold(host_key_mutex);
    std::memcpy(sodium_publick_key, key, sizeof(sodium_publick_key));
    host_key_ready = true;
    return true;
}

bool set_host_public_key_hex(const char* text) {
    if (text == nullptr)
        return false;
    while (is_blank(*text))
        ++text;
    // strnlen first, so that a short text is refused without reading past its end.
    unsigned char key[32];
    if (strnlen(text, 64) < 64 || Base::asc2hex(text, 64, reinterpret_cast<char*>(key), sizeof(key)) != 32)
        return false;
    for (const char* rest = text + 64; *rest != '\0'; ++rest) {
        if (!is_blank(*rest))
            return false;
    }
    return set_host_public_key(key);
}

void clear_host_public_key() {
    std::lock_guard<std::mutex> hold(host_key_mutex);
    std::memset(sodium_publick_key, 0, sizeof(sodium_publick_key));
    host_key_ready = false;
}

bool host_public_key_ready() {
    std::lock_guard<std::mutex> hold(host_key_mutex);
    return host_key_ready;
}

int sodium_encode(char* input, unsigned int in_len, char* output, unsigned int out_len) {
    unsigned char key[32];
    {
        std::lock_guard<std::mutex> hold(host_key_mutex);
        if (!host_key_ready)
            return 0;
        std::memcpy(key, sodium_publick_key, sizeof(key));
    }
    // The store keeps the host key afterwards, so that sodium_decode can open what was sealed here; the
    // seal itself uses the copy, whatever another thread loads into the store meanwhile.
    set_public_key_by_string(key);
    const uint64_t sealed = uint64_t(in_len) + CIPHERTEXT_EXTRA_LENGTH;
    if (out_len < sealed || sealed > INT32_MAX)
        return 0;
    if (!crypto_pk_seal(output, input, static_cast<int>(in_len), key))
        return 0;
    return static_cast<int>(sealed);
}

int sodium_decode(char* input, unsigned int in_len, char* output, unsigned int out_len) {
    if (!set_private_key(kPrivateKeyFile))
        return 0;
    if (in_len < static_cast<unsigned int>(CIPHERTEXT_EXTRA_LENGTH) || in_len > INT32_MAX)
        return 0;
    const unsigned int opened = in_len - CIPHERTEXT_EXTRA_LENGTH;
    if (out_len < opened)
        return 0;
    if (!crypto_pk_decrypt(output, input, static_cast<int>(in_len)))
        return 0;
    return static_cast<int>(opened);
}

bool get_md5_key(const char* input, int bytes, char* output, uint64_t salt) {
    if (output == nullptr)
        return false;
    char buffer[128] = {};
    size_t used = 0;
    if (input != nullptr && bytes > 0) {
        const size_t length = strnlen(input, static_cast<size_t>(bytes));
        if (length < static_cast<size_t>(bytes)) {
            used = length < sizeof(buffer) - 1 ? length : sizeof(buffer) - 1;
            std::memcpy(buffer, input, used);
        }
    }
    std::snprintf(buffer + used, sizeof(buffer) - used, "%" PRIu64, salt);
    Base::calc_md5(buffer, static_cast<int>(std::strlen(buffer)), output);
    return true;
}

int base64_encode(const unsigned char* in, unsigned long len, unsigned char* out) {
    return static_cast<int>(Base::base64_encode_text(in, len, reinterpret_cast<char*>(out)));
}

int base64_decode(const unsigned char* in, unsigned char* out) {
    return decode_bounded(in, out, SIZE_MAX);
}

int calc_encrypt(const char* input, int bytes, char* output, int out_bytes, const char* key, int key_bytes) {
    if (input == nullptr || output == nullptr || key == nullptr)
        return 0;
    // The padded ciphertext needs at most 16 bytes more than the input and never more than `out_bytes`
    // (Encrypt refuses it otherwise), so the work buffer need not be larger than the smaller of the two.
    const int64_t need = int64_t(bytes > 0 ? bytes : 0) + 16;
    const int64_t limit = need < out_bytes ? need : out_bytes;
    const size_t work_size = limit > 0 ? static_cast<size_t>(limit) : 1;
    int size;
    try {
        std::vector<char> work(work_size, '\0');
        std::memcpy(work.data(), input, strnlen(input, work_size));
        {
            Base::Aes aes(key, key_bytes > 0 && key_bytes <= 32 ? key_bytes * 8 : 0);
            size = aes.Encrypt(work.data(), bytes, out_bytes);
        }
        if (size > 0) {
            const int64_t text = (int64_t(size) + 2) / 3 * 4 + 1;
            if (text > out_bytes) {
                Base::set_last_error(__FILE__, __LINE__, Base::BASE_ERROR_AES,
                                     "the encrypt buffer is too samll.(%d:%d)", static_cast<int>(text),
                                     out_bytes);
                size = -2;
            } else {
                base64_encode(reinterpret_cast<const unsigned char*>(work.data()),
                              static_cast<unsigned long>(size), reinterpret_cast<unsigned char*>(output));
            }
        }
        // On a refusal the buffer still holds the plaintext.
        sodium_memzero(work.data(), work.size());
    } catch (const std::bad_alloc&) {
        Base::set_last_error(__FILE__, __LINE__, Base::BASE_ERROR_AES, "no memory for %zu bytes.", work_size);
        size = -2;
    }
    return size;
}

int calc_decrypt(const char* input, char* output, int out_bytes, const char* key, int key_bytes) {
    if (input == nullptr || output == nullptr || key == nullptr)
        return 0;
    // Every four characters decode into at most three bytes.
    const size_t capacity = out_bytes > 0 ? static_cast<size_t>(out_bytes) : 0;
    const size_t most = std::strlen(input) / 4 * 3 + 3;
    const size_t work_size = most < capacity ? most : (capacity > 0 ? capacity : 1);
    int result;
    try {
        std::vector<unsigned char> work(work_size, 0);
        const int decoded =
            decode_bounded(reinterpret_cast<const unsigned char*>(input), work.data(), capacity);
        if (decoded == kNotBase64) {
            Base::set_last_error(__FILE__, __LINE__, Base::BASE_ERROR_AES, "the decrypt text is not base64.");
            result = -4;
        } else if (decoded == kNoRoom) {
            Base::set_last_error(__FILE__, __LINE__, Base::BASE_ERROR_AES,
                                 "the decrypt buffer is too small.(%d)", out_bytes);
            result = -2;
        } else {
            Base::Aes aes(key, key_bytes > 0 && key_bytes <= 32 ? key_bytes * 8 : 0);
            std::memcpy(output, work.data(), static_cast<size_t>(decoded));
            result = aes.Decrypt(output, decoded);
        }
    } catch (const std::bad_alloc&) {
        Base::set_last_error(__FILE__, __LINE__, Base::BASE_ERROR_AES, "no memory for %zu bytes.", work_size);
        result = -2;
    }
    return result;
}

}  // namespace API
}  // namespace QOR
