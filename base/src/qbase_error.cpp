#include "qbase_error.h"

#include <pthread.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qbase_time.h"

namespace QOR {
namespace Base {

namespace {

// Holds the thread-specific data key of the last-error records, created when the library is loaded.
// The key is never deleted: threads of the host process may still fail and end while static
// destructors run, and a deleted key would leak or confuse their records.
struct _error_key_t {
    pthread_key_t key;
    bool valid;
    _error_key_t() { valid = pthread_key_create(&key, _error_cleanup) == 0; }
};

// Created on first use as well, so that other static initialisers may record errors in any order.
_error_key_t& error_key() {
    static _error_key_t* key = new _error_key_t;
    return *key;
}

const bool error_key_at_load = error_key().valid;

error_t* _get_error() {
    _error_key_t& _error_key = error_key();
    if (!_error_key.valid) {
        return nullptr;
    }
    error_t* record = static_cast<error_t*>(pthread_getspecific(_error_key.key));
    if (record != nullptr) {
        return record;
    }
    record = static_cast<error_t*>(calloc(1, sizeof(error_t)));
    if (record == nullptr) {
        return nullptr;
    }
    record->msg = static_cast<char*>(calloc(1, ERROR_MSG_SIZE));
    if (record->msg == nullptr || pthread_setspecific(_error_key.key, record) != 0) {
        free(record->msg);
        free(record);
        return nullptr;
    }
    return record;
}

}  // namespace

void _error_cleanup(void* p) {
    error_t* record = static_cast<error_t*>(p);
    if (record != nullptr) {
        free(record->msg);
        free(record);
    }
}

const char* get_file_name(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') {
            name = c + 1;
        }
    }
    return name;
}

int dup_os_error(char* buf, int size) {
    int err = errno;
    if (buf == nullptr || size <= 0) {
        return err;
    }
    buf[0] = '\0';
    if (err == 0) {
        return 0;
    }
    size_t cap = static_cast<size_t>(size);
    size_t pos = 0;
    os_append(buf, cap, &pos, "[OS:%d]", err);
    char desc[256];
    const char* text = strerror_r(err, desc, sizeof(desc));  // the GNU form returns the text to use
    size_t len = strlen(text);
    if (pos + len < cap) {
        memcpy(buf + pos, text, len + 1);
    }
    errno = err;
    return err;
}

void set_last_error(const char* file, int line, int32_t errcode, const char* errmsg, ...) {
    int saved_errno = errno;  // before anything here can change it
    error_t* record = _get_error();
    if (record == nullptr) {
        errno = saved_errno;
        return;
    }
    record->is_set = false;
    record->code = errcode;
    record->msg[0] = '\0';
    record->line = line;
    record->file = get_file_name(file);
    record->is_set = true;
    record->is_log = true;

    size_t pos = 0;
    os_append(record->msg, ERROR_MSG_SIZE, &pos, "[QOR:%d]", errcode);
    if (errmsg != nullptr) {
        va_list args;
        va_start(args, errmsg);
        os_vappend(record->msg, ERROR_MSG_SIZE, &pos, errmsg, args);
        va_end(args);
    }
    errno = saved_errno;
    dup_os_error(record->msg + pos, static_cast<int>(ERROR_MSG_SIZE - pos));
    errno = saved_errno;
}

const error_t* get_last_error(bool reset) {
    int saved_errno = errno;
    error_t* record = _get_error();
    if (record != nullptr && reset) {
        record->is_set = false;
    }
    errno = saved_errno;
    if (record == nullptr) {
        // Out of memory: hand out an empty record rather than null.
        static char empty_text[1] = {'\0'};
        static const error_t empty = {0, empty_text, 0, nullptr, false, false};
        return &empty;
    }
    return record;
}

void clear_last_error_log() {
    int saved_errno = errno;
    error_t* record = _get_error();
    if (record != nullptr) {
        record->is_log = false;
    }
    errno = saved_errno;
}

}  // namespace Base
}  // namespace QOR
