// Anonymous sealed boxes (libsodium crypto_box_seal) over a process-wide key store, and the framework's
// base64 codec (standard alphabet, "=" padding). Any thread may seal, open or load keys: the store is
// guarded by a mutex and libsodium is initialised once, on first use. The private key is a secret: it is
// never logged and stays only in the store. Output buffers are the caller's.
#ifndef QOR_BASE_QBASE_CRYPTO_PK_H_
#define QOR_BASE_QBASE_CRYPTO_PK_H_

#include <cstddef>

// A sealed box is this many bytes longer than what it seals (ephemeral public key and tag).
constexpr int CIPHERTEXT_EXTRA_LENGTH = 48;

// Loads the recipient public key (32 bytes of Curve25519) from the first 32 bytes of a binary file.
// False when the file cannot be opened or holds fewer than 32 bytes; the stored key is then unchanged.
bool set_public_key(const char* public_key_file);
// Loads the recipient public key from 32 bytes at `str`. False only for a null `str`.
bool set_public_key_by_string(const unsigned char* str);
// Loads the recipient private key from the first 32 bytes of a binary file; same rules as set_public_key.
bool set_private_key(const char* private_key_file);
// Forgets both keys (wiping their bytes); later seals and opens fail until keys are loaded again.
void reset_crypto_pk_keys();

// Seals `length` bytes of `plaintext` for the stored public key; `ciphertext` receives `length` + 48
// bytes. False when no public key is loaded, `length` is negative or libsodium fails.
bool crypto_pk_encrypt(char* ciphertext, char* plaintext, int length);
// As crypto_pk_encrypt, for the 32-byte `public_key` given instead of the stored one.
bool crypto_pk_seal(char* ciphertext, const char* plaintext, int length, const unsigned char* public_key);
// Opens a sealed box of `length` bytes with the stored key pair; `plaintext` receives `length` - 48 bytes.
// False when either key is missing, the box is shorter than 48 bytes, or it does not open (wrong key,
// damaged box); `plaintext` is then unspecified.
bool crypto_pk_decrypt(char* plaintext, char* ciphertext, int length);

namespace QOR {
namespace Base {

// The base64 alphabet shared by both codecs of the library.
extern const char* const base64char;

// Encodes `binlength` bytes into NUL-terminated text of 4 * ceil(binlength / 3) characters; `base64` must
// hold that plus 1. A `binlength` of 0 or less gives the empty text.
void base64_encode(const unsigned char* bindata, char* base64, int binlength);
// The encoder behind both base64_encode forms of the library (this one and the guest API's): the same
// text for a byte count of any size. Returns the text's length, the NUL not counted.
size_t base64_encode_text(const unsigned char* bindata, size_t binlength, char* base64);
// Decodes whole, padded four-character groups until the NUL or the first group holding "=". Characters
// outside the alphabet decode as all ones (no error, no white space skipped); a last group cut short by
// the NUL is dropped. Returns the number of bytes written (not terminated); `bindata` needs
// 3 * (strlen(base64) / 4) bytes.
int base64_decode(const char* base64, unsigned char* bindata);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_CRYPTO_PK_H_
