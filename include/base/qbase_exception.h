// Exceptions of the framework. Thrown by value, caught by reference. Session input and output throw
// SessionException (code 13) after closing the session and releasing its lock. An exception owns a copy
// of its message; the source path is kept as the pointer passed in (a string literal).
#ifndef QOR_BASE_QBASE_EXCEPTION_H_
#define QOR_BASE_QBASE_EXCEPTION_H_

#include <cstdint>

namespace QOR {
namespace Base {

const int EXCEPTION_MSG_SIZE = 256;  // bytes of error_message_, NUL included

class Exception {
  public:
    Exception();
    // A message of EXCEPTION_MSG_SIZE characters or more keeps its first 255; null gives the empty text.
    Exception(int32_t code, const char* message, const char* file, int line);
    virtual ~Exception();

    int line() const { return line_; }
    // The part of the source path after its last backslash; the whole path when it has none (a forward
    // slash is not a separator here: pass the result through get_file_name for the short name).
    const char* src_file() const;
    int32_t error_code() const { return error_code_; }
    void set_error_code(int32_t code) { error_code_ = code; }
    const char* error_message() const { return error_message_; }
    // Replaces the message, cut to 255 characters; null gives the empty text.
    void set_error_message(const char* message);
    // Sets the code and the message formatted from fmt (cut to 255 characters).
    void SetError(int32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  protected:
    int line_;
    const char* src_file_;
    int32_t error_code_;
    char error_message_[EXCEPTION_MSG_SIZE];
};

class SessionException : public Exception {
  public:
    SessionException(int32_t code, const char* message, const char* file, int line)
        : Exception(code, message, file, line) {}
};

class MemException : public Exception {
  public:
    MemException(int32_t code, const char* message, const char* file, int line)
        : Exception(code, message, file, line) {}
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_EXCEPTION_H_
