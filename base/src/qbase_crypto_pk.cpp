// Sealed-box key store and the framework's base64 codec.
#include "qbase_crypto_pk.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "qbase_os_sync.h"

static_assert(CIPHERTEXT_EXTRA_LENGTH == crypto_box_SEALBYTES, "a sealed box adds a public key and a tag");
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32, "Curve25519 keys");

namespace {

// The store. Seals and opens copy the keys out under the mutex and work on the copies, so a key load on
// another thread never changes a key halfway through a seal.
std::mutex crypto_pk_mutex;
unsigned char crypto_pk_pk[crypto_box_PUBLICKEYBYTES];
unsigned char crypto_pk_sk[crypto_box_SECRETKEYBYTES];
bool public_key_ready = false;
bool private_key_ready = false;

// Held across fork() (it guards the key bytes and is never held while waiting for another lock), so that
// a child that seals a login password never meets it held by a thread that did not survive the fork.
[[maybe_unused]] const int key_store_fork_handlers =
    QOR::Base::hold_across_fork<std::mutex, &crypto_pk_mutex>();

// sodium_init must precede the first use of its random source; it may fail only when the system offers
// no randomness, and then nothing is sealed.
bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Reads exactly 32 key bytes from the start of a file into `key`. The bytes pass through a local buffer
// that is wiped afterwards, since one of the keys is private.
bool read_key_file(const char* path, unsigned char* key, bool* ready) {
    if (path == nullptr)
        return false;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    unsigned char bytes[32];
    const size_t got = std::fread(bytes, 1, sizeof(bytes), file);
    std::fclose(file);
    const bool whole = got == sizeof(bytes);
    if (whole) {
        std::lock_guard<std::mutex> hold(crypto_pk_mutex);
        std::memcpy(key, bytes, sizeof(bytes));
        *ready = true;
    }
    sodium_memzero(bytes, sizeof(bytes));
    return whole;
}

}  // namespace

bool set_public_key(const char* public_key_file) {
    return read_key_file(public_key_file, crypto_pk_pk, &public_key_ready);
}

bool set_public_key_by_string(const unsigned char* str) {
    if (str == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(crypto_pk_mutex);
    std::memcpy(crypto_pk_pk, str, sizeof(crypto_pk_pk));
    public_key_ready = true;
    return true;
}

bool set_private_key(const char* private_key_file) {
    return read_key_file(private_key_file, crypto_pk_sk, &private_key_ready);
}

void reset_crypto_pk_keys() {
    std::lock_guard<std::mutex> hold(crypto_pk_mutex);
    sodium_memzero(crypto_pk_pk, sizeof(crypto_pk_pk));
    sodium_memzero(crypto_pk_sk, sizeof(crypto_pk_sk));
    public_key_ready = false;
    private_key_ready = false;
}

bool crypto_pk_seal(char* ciphertext, const char* plaintext, int length, const unsigned char* public_key) {
    if (ciphertext == nullptr || public_key == nullptr || length < 0 || (plaintext == nullptr && length > 0))
        return false;
    if (!sodium_ready())
        return false;
    static const unsigned char empty = 0;
    const unsigned char* message = length > 0 ? reinterpret_cast<const unsigned char*>(plaintext) : &empty;
    return crypto_box_seal(reinterpret_cast<unsigned char*>(ciphertext), message,
                           static_cast<unsigned long long>(length), public_key) == 0;
}

bool crypto_pk_encrypt(char* ciphertext, char* plaintext, int length) {
    unsigned char pk[crypto_box_PUBLICKEYBYTES];
    {
        std::lock_guard<std::mutex> hold(crypto_pk_mutex);
        if (!public_key_ready)
            return false;
        std::memcpy(pk, crypto_pk_pk, sizeof(pk));
    }
    return crypto_pk_seal(ciphertext, plaintext, length, pk);
}

bool crypto_pk_decrypt(char* plaintext, char* ciphertext, int length) {
    if (plaintext == nullptr || ciphertext == nullptr || length < CIPHERTEXT_EXTRA_LENGTH)
        return false;
    if (!sodium_ready())
        return false;
    unsigned char pk[crypto_box_PUBLICKEYBYTES];
    unsigned char sk[crypto_box_SECRETKEYBYTES];
    {
        std::lock_guard<std::mutex> hold(crypto_pk_mutex);
        if (!public_key_ready || !private_key_ready)
            return false;
        std::memcpy(pk, crypto_pk_pk, sizeof(pk));
        std::memcpy(sk, crypto_pk_sk, sizeof(sk));
    }
    const int opened = crypto_box_seal_open(reinterpret_cast<unsigned char*>(plaintext),
                                            reinterpret_cast<const unsigned char*>(ciphertext),
                                            static_cast<unsigned long long>(length), pk, sk);
    sodium_memzero(sk, sizeof(sk));
    return opened == 0;
}

namespace QOR {
namespace Base {

const char* const base64char = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_encode_text(const unsigned char* bindata, size_t binlength, char* base64) {
    size_t out = 0;
    size_t i = 0;
    for (; i + 2 < binlength; i += 3) {
        const unsigned v = (unsigned(bindata[i]) << 16) | (unsigned(bindata[i + 1]) << 8) | bindata[i + 2];
        base64[out++] = base64char[(v >> 18) & 0x3f];
        base64[out++] = base64char[(v >> 12) & 0x3f];
        base64[out++] = base64char[(v >> 6) & 0x3f];
        base64[out++] = base64char[v & 0x3f];
    }
    if (i < binlength) {
        const bool two = i + 1 < binlength;
        const unsigned v = (unsigned(bindata[i]) << 16) | (two ? unsigned(bindata[i + 1]) << 8 : 0u);
        base64[out++] = base64char[(v >> 18) & 0x3f];
        base64[out++] = base64char[(v >> 12) & 0x3f];
        base64[out++] = two ? base64char[(v >> 6) & 0x3f] : '=';
        base64[out++] = '=';
    }
    base64[out] = '\0';
    return out;
}

void base64_encode(const unsigned char* bindata, char* base64, int binlength) {
    base64_encode_text(bindata, binlength > 0 ? static_cast<size_t>(binlength) : 0, base64);
}

namespace {

// Position of `c` in the alphabet, or all ones for any other byte.
unsigned char base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0xff;
}

}  // namespace

int base64_decode(const char* base64, unsigned char* bindata) {
    int out = 0;
    for (const char* group = base64; group[0] != '\0'; group += 4) {
        // Never read past the NUL: a group cut short ends the text.
        if (group[1] == '\0' || group[2] == '\0' || group[3] == '\0')
            break;
        const unsigned char a = base64_value(group[0]);
        const unsigned char b = base64_value(group[1]);
        const unsigned char c = base64_value(group[2]);
        const unsigned char d = base64_value(group[3]);
        bindata[out++] = static_cast<unsigned char>((a << 2) | ((b >> 4) & 0x03));
        if (group[2] == '=')
            break;
        bindata[out++] = static_cast<unsigned char>((b << 4) | ((c >> 2) & 0x0f));
        if (group[3] == '=')
            break;
        bindata[out++] = static_cast<unsigned char>((c << 6) | (d & 0x3f));
    }
    return out;
}

}  // namespace Base
}  // namespace QOR
