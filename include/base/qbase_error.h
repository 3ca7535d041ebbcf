// Per-thread last error of the framework. A failing framework function records code, text and source
// position with set_last_error and reports failure by its result; readers take the record with
// get_last_error. Each thread reads and writes only its own record, so no lock is involved; the record
// belongs to the thread and is freed when the thread ends.
#ifndef QOR_BASE_QBASE_ERROR_H_
#define QOR_BASE_QBASE_ERROR_H_

#include <cstdint>

namespace QOR {
namespace Base {

// Small error codes raised by the framework's own functions (last error and exceptions).
enum BASE_ERROR_CODE : int32_t {
    BASE_ERROR_NONE = 0,
    BASE_ERROR_LOGIN = 1,        // runtime start-up and the login handshake
    BASE_ERROR_THREAD = 2,       // thread creation
    BASE_ERROR_SESSION_MGR = 5,  // the session table
    BASE_ERROR_SOCKET = 6,       // socket operations
    BASE_ERROR_SESSION_TCP = 8,  // TCP session creation and initialisation
    BASE_ERROR_AES = 9,          // the AES cipher
    BASE_ERROR_SESSION_IO = 13,  // every SessionException of session input and output
};

const int ERROR_MSG_SIZE = 512;  // bytes of a record's text buffer, NUL included

// One thread's last error. glibc also defines ::error_t; name this one QOR::Base::error_t.
typedef struct error_struct {
    int32_t code;      // 0 while nothing has been recorded
    char* msg;         // ERROR_MSG_SIZE bytes owned by the record, NUL-terminated
    int line;          // source line of the failure site
    const char* file;  // file-name part of the failure site's path (points into the caller's literal)
    bool is_set;       // set by set_last_error, cleared by get_last_error(true)
    bool is_log;       // set by set_last_error, cleared once the log writer has appended the text
} error_t;

// Records a failure of the calling thread: the text becomes "[QOR:<code>]", then errmsg formatted with
// the arguments (errmsg may be null), then the pending errno as "[OS:<n>]<description>", each piece cut
// to the space left of ERROR_MSG_SIZE. errno is left as it was on entry.
void set_last_error(const char* file, int line, int32_t errcode, const char* errmsg, ...)
    __attribute__((format(printf, 4, 5)));

// The calling thread's record, created on first use (code 0, empty text, null file). With reset true
// clears is_set first; the code and text stay readable. Never null unless memory is exhausted.
const error_t* get_last_error(bool reset);

// The log writer's hand-over: clears is_log of the calling thread's record.
void clear_last_error_log();

// The file-name part of path: what follows its last '/' or '\'; path itself when it has neither; the
// empty text when it ends in one (or path is null). Points into path.
const char* get_file_name(const char* path);

// Returns errno and writes "[OS:<n>]" into buf (cut to size), followed by the system's description when
// that fits whole; returns 0 and leaves buf empty when errno is 0. errno is not changed.
int dup_os_error(char* buf, int size);

// Destructor of a thread's record, run by the thread-specific data key when the thread ends.
void _error_cleanup(void* record);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_ERROR_H_
