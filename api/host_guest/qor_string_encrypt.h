// String encryption helpers that libqormonitorguestapi exports for C++ callers: a text is encrypted with
// a raw AES key and handed back as base64 text, and such text is decoded and decrypted again. They have
// nothing to do with the link to the host server (the library never calls them) and may run on any
// thread; output buffers are the caller's. C++ only: the functions have C++ linkage in QOR::API.
#ifndef QOR_API_QOR_STRING_ENCRYPT_H_
#define QOR_API_QOR_STRING_ENCRYPT_H_

#ifndef __cplusplus
#error "qor_string_encrypt.h declares C++ functions; include it from C++"
#endif

#include "qor_base.h"

namespace QOR {
namespace API {

// Encrypts the first `bytes` bytes of the string `input` (zeros behind its NUL) with AES-ECB and PKCS#7
// padding under the raw `key` of `key_bytes` (16, 24 or 32) bytes, and writes the ciphertext as base64
// text with a NUL into `output`, whose capacity is `out_bytes`. Returns the ciphertext length; 0 for a
// null argument; -1 for a key of another size; -2 when the ciphertext or its text does not fit into
// `out_bytes` (output untouched). The reason of a negative result is in the thread's last error.
QOR_EXPORT int calc_encrypt(const char* input, int bytes, char* output, int out_bytes, const char* key,
                            int key_bytes);
// Decodes base64 text and decrypts it into `output` (capacity `out_bytes`). Returns the plaintext length;
// the plaintext is followed by its padding bytes and no NUL. 0 for a null argument; -1 for a key of
// another size; -2 when the decoded bytes do not fit into `out_bytes` or are not a positive multiple of
// 16 bytes; -3 for a wrong key or damaged data; -4 when the text is not base64 (output untouched).
QOR_EXPORT int calc_decrypt(const char* input, char* output, int out_bytes, const char* key, int key_bytes);

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_QOR_STRING_ENCRYPT_H_
