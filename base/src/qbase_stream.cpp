/*
 * Reads length-prefixed data: a four-byte signed count, then that many bytes. The two copying
 * readers compare the count with the caller's buffer first, and one that is too large throws
 * before any payload byte is taken.
 */
#include "qbase_stream.h"

#include <cstdio>

#include "qbase_error.h"
#include "qbase_exception.h"

namespace QOR {
namespace Base {

void Stream::read_string(char* buf, int buf_size) {
    int32_t len = 0;
    read_some(&len, 4, 4);
    if (len <= 0) {
        if (buf_size > 0)
            buf[0] = '\0';
        return;
    }
    if (len > buf_size)
        read_overflow(len, buf_size);
    read_some(buf, len, len);
    // The terminator replaces the last received byte: a count of 5 puts it at buf[4], so the count
    // has to include the sender's NUL.
    buf[len - 1] = '\0';
}

int32_t Stream::Read(byte_t* buf, int32_t buf_size) {
    int32_t len = 0;
    read_some(&len, 4, 4);
    if (len <= 0)
        return 0;
    if (len > buf_size)
        read_overflow(len, buf_size);
    read_some(buf, len, len);
    return len;
}

int32_t Stream::ReadPtr(byte_t** p) {
    int32_t len = 0;
    read_some(&len, 4, 4);
    *p = nullptr;
    if (len <= 0)
        return 0;
    void* data = nullptr;
    read_ptr(&data, len);
    *p = static_cast<byte_t*>(data);
    return len;
}

void Stream::read_overflow(int32_t len, int32_t buf_size) {
    char msg[EXCEPTION_MSG_SIZE];
    snprintf(msg, sizeof(msg), "read function failed.(length > buffer). length: %d buffer: %d.", len,
             buf_size);
    throw SessionException(BASE_ERROR_SESSION_IO, msg, __FILE__, __LINE__);
}

}  // namespace Base
}  // namespace QOR
