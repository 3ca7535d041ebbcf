// The guest API's encryption helpers: the host server's public key (a setting), sealing the login
// password for it, salted MD5 texts, the API's base64 codec and AES string encryption.
// Every function may run on any thread; the host key is guarded by a mutex. Output buffers are the
// caller's. calc_encrypt and calc_decrypt (declared in qor_string_encrypt.h, installed) leave the shared
// library as C++ functions.
#ifndef QOR_API_QAPI_ENCRYPT_HELPER_H_
#define QOR_API_QAPI_ENCRYPT_HELPER_H_

#include <cstdint>

#include "qor_base.h"
#include "qor_string_encrypt.h"

namespace QOR {
namespace API {

// Installs the host server's public key (32 bytes of Curve25519) that sodium_encode seals for. False for
// a null pointer or an all-zero key; the installed key is then unchanged.
bool set_host_public_key(const unsigned char* key);
// The same from 64 hexadecimal digits (either case; surrounding white space is ignored), the form of the
// configuration key HOST_PUBLIC_KEY. False for any other text; the installed key is then unchanged.
bool set_host_public_key_hex(const char* text);
// Forgets the host key: sodium_encode fails until a key is installed again.
void clear_host_public_key();
// True while a host key is installed.
bool host_public_key_ready();

// Seals `in_len` bytes of `input` for the host server into `output` (anonymous sealed box, a fresh
// ephemeral key each time). Returns `in_len` + 48, or 0 when no host key is installed, `out_len` is
// smaller than that, or sealing fails. Records and logs nothing.
int sodium_encode(char* input, unsigned int in_len, char* output, unsigned int out_len);
// Opens a sealed box of `in_len` bytes with the private key read from the file "D://private_key.bin"
// and the public key held by the key store. Returns `in_len` - 48, or 0 when the key file cannot be
// read, `in_len` is below 48, `out_len` is too small, or the box does not open.
int sodium_decode(char* input, unsigned int in_len, char* output, unsigned int out_len);

// Writes the MD5 text (32 lowercase hexadecimal digits and a NUL, 33 bytes) of `input` followed by the
// decimal digits of `salt`. `input` takes part only when it is shorter than `bytes` characters; input
// and digits are cut to 127 characters. False only for a null `output`.
bool get_md5_key(const char* input, int bytes, char* output, uint64_t salt);

// Encodes `len` bytes as base64 (standard alphabet, "=" padding, no line breaks) with a NUL behind;
// `out` must hold 4 * ceil(len / 3) + 1 bytes. Returns the number of characters, NUL not counted.
int base64_encode(const unsigned char* in, unsigned long len, unsigned char* out);
// Decodes NUL-terminated base64 text, skipping line feeds, carriage returns and spaces; a last group
// of fewer than four characters is dropped. Returns the number of bytes written (not terminated), or -1
// at the first byte outside the alphabet, "=" and those three (what was written before stays).
int base64_decode(const unsigned char* in, unsigned char* out);

// calc_encrypt and calc_decrypt: qor_string_encrypt.h, the public header of the two.

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_QAPI_ENCRYPT_HELPER_H_
