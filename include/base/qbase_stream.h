// Stream: the abstract byte stream through which every message body is written and read, with the typed
// write and read operations that all message code uses. One write operation is one write unit: it never
// spans two frames and holds at most 65500 bytes; a read never spans two frames either. Values are written
// as they lie in memory (little-endian x86-64), structure padding included. A Stream has no state and no
// lock of its own; the session's locks decide who may write or read (see qbase_session.h).
#ifndef QOR_BASE_QBASE_STREAM_H_
#define QOR_BASE_QBASE_STREAM_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace QOR {
namespace Base {

typedef uint8_t byte_t;

class Stream {
  public:
    virtual ~Stream() {}

    // Points *data_ptr at the next bytes bytes of the message inside the receive buffer and advances past
    // them. The pointer may be unaligned: copy the bytes out (memcpy) before using them as a typed record.
    virtual void read_ptr(void** data_ptr, int bytes) {
        (void)data_ptr;
        (void)bytes;
    }
    // Copies read_bytes bytes of the message to data and advances by total_bytes.
    virtual void read_some(void* data, int read_bytes, int total_bytes) = 0;
    // Appends one write unit: copies write_bytes bytes from data and advances by total_bytes.
    virtual void write_some(const void* data, int write_bytes, int total_bytes) = 0;
    virtual void flush() {}

    // One write unit of n bytes.
    void write(const void* p, int n) { write_some(p, n, n); }
    // One write unit of n bytes, exactly as write puts it on the wire, but a stream may send a large one
    // from where it lies instead of copying it: the bytes must stay unchanged until the message has been
    // ended or has failed, and are not read after that. This version copies them, as write does.
    virtual void write_external(const void* p, int n) { write_some(p, n, n); }
    void read(void* p, int n) { read_some(p, n, n); }

    // One write unit holding the value's bytes (sizeof(T)). Pointers are excluded: texts have their own
    // operators below, and writing an address is never meant.
    template <typename T, typename = typename std::enable_if<std::is_trivially_copyable<T>::value &&
                                                             !std::is_pointer<T>::value>::type>
    Stream& operator<<(const T& value) {
        write_some(&value, static_cast<int>(sizeof(T)), static_cast<int>(sizeof(T)));
        return *this;
    }
    template <typename T, typename = typename std::enable_if<std::is_trivially_copyable<T>::value &&
                                                             !std::is_pointer<T>::value &&
                                                             !std::is_const<T>::value>::type>
    Stream& operator>>(T& value) {
        read_some(&value, static_cast<int>(sizeof(T)), static_cast<int>(sizeof(T)));
        return *this;
    }

    // Counted text: a signed 32-bit length L = strlen(s) + 1 (0 for null) as one unit, then, when L > 0,
    // the L bytes of s with its NUL as a second unit.
    Stream& operator<<(const char* s) {
        int32_t len = s == nullptr ? 0 : static_cast<int32_t>(strlen(s) + 1);
        write_some(&len, 4, 4);
        if (len > 0)
            write_some(s, len, len);
        return *this;
    }
    Stream& operator<<(char* s) { return *this << static_cast<const char*>(s); }

    // Counted text read in place: *s becomes null for L <= 0, otherwise it points at the L bytes inside
    // the receive buffer (valid as read_ptr says), whose last byte is forced to NUL so that the text is
    // always terminated.
    Stream& operator>>(char** s) {
        int32_t len = 0;
        read_some(&len, 4, 4);
        *s = nullptr;
        if (len > 0) {
            void* p = nullptr;
            read_ptr(&p, len);
            if (p != nullptr) {
                *s = static_cast<char*>(p);
                (*s)[len - 1] = '\0';
            }
        }
        return *this;
    }
    // Counted text copied into buf of buf_size bytes, always NUL-terminated (empty for L <= 0). A text
    // that does not fit is refused: the session fails as for any read failure.
    void read_string(char* buf, int buf_size);
    template <size_t N>
    Stream& operator>>(char (&buf)[N]) {
        read_string(buf, static_cast<int>(N));
        return *this;
    }

    // Byte array: n as a signed 32-bit unit, then, when n > 0, the n bytes as a second unit.
    void Write(const byte_t* p, int32_t n) {
        write_some(&n, 4, 4);
        if (n > 0)
            write_some(p, n, n);
    }
    // Counterpart of Write into buf of buf_size bytes; returns n (0 for n <= 0). An array that does not
    // fit is refused as in read_string.
    int32_t Read(byte_t* buf, int32_t buf_size);
    // Counterpart of Write read in place: *p points at the n bytes (null for n <= 0); returns n.
    int32_t ReadPtr(byte_t** p);
    // n raw bytes as one write unit, without a length.
    void WriteRaw(const void* p, int32_t n) { write_some(p, n, n); }

  protected:
    // Called when a counted text or array is larger than the caller's buffer. The session's version
    // closes the session, releases the read lock and throws SessionException.
    virtual void read_overflow(int32_t len, int32_t buf_size);
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_STREAM_H_
