// MD5 message digest (RFC 1321) and its 32-character lowercase hexadecimal text.
// Pure functions over their arguments: any thread may call them; a context belongs to one caller at a time.
// Output buffers are the caller's: 16 bytes for a digest, 33 bytes for a digest text.
#ifndef QOR_BASE_QBASE_MD5_H_
#define QOR_BASE_QBASE_MD5_H_

#include <cstdint>

namespace QOR {
namespace Base {

// Running state of one digest: the four chaining words, the message length in bits (low word first) and
// the bytes of a block not yet processed.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
// Adds inputLen bytes of input; may be called any number of times between MD5Init and MD5Final.
void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int inputLen);
// Writes the 16-byte digest and wipes the context; the context needs MD5Init before it is used again.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

// Writes the MD5 of the first `bytes` bytes of `input` as 32 lowercase hexadecimal digits and a NUL into
// `output` (33 bytes). A null `input` or a `bytes` of 0 or less digests the empty message.
void calc_md5(const char* input, int bytes, char* output);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_MD5_H_
