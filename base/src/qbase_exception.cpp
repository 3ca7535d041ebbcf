/*
 * Carries an error code, a message held in a buffer inside the object, and the place of the
 * failure. Message text is copied in, while the source path is kept only as a pointer and must
 * outlive the exception. A null message or format leaves the text empty.
 */
#include "qbase_exception.h"

#include <cstdarg>
#include <cstring>

#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

// At most EXCEPTION_MSG_SIZE - 1 bytes are taken, so the terminator still fits; longer text is
// cut.
void copy_message(char* dest, const char* message) {
    dest[0] = '\0';
    if (message == nullptr) {
        return;
    }
    size_t len = strnlen(message, EXCEPTION_MSG_SIZE - 1);
    memcpy(dest, message, len);
    dest[len] = '\0';
}

}  // namespace

Exception::Exception() : line_(0), src_file_(nullptr), error_code_(0) {
    error_message_[0] = '\0';
}

Exception::Exception(int32_t code, const char* message, const char* file, int line)
    : line_(line), src_file_(file), error_code_(code) {
    copy_message(error_message_, message);
}

Exception::~Exception() {}

const char* Exception::src_file() const {
    if (src_file_ == nullptr) {
        return "";
    }
    const char* slash = strrchr(src_file_, '\\');
    return slash == nullptr ? src_file_ : slash + 1;
}

void Exception::set_error_message(const char* message) {
    copy_message(error_message_, message);
}

void Exception::SetError(int32_t code, const char* fmt, ...) {
    error_code_ = code;
    error_message_[0] = '\0';
    if (fmt == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    os_vsprintf(error_message_, sizeof(error_message_), fmt, args);
    va_end(args);
}

}  // namespace Base
}  // namespace QOR
