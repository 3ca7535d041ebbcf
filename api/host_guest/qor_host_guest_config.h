// Settings of the guest API read from "config.ini" beside the executable: one line at a time, by a pure
// parser that does no I/O, plus the file reader that feeds it. Plain data; the instance's start-up fills one
// HostGuestConfig on its own thread before any other thread can see it.
#ifndef QOR_API_HOST_GUEST_QOR_HOST_GUEST_CONFIG_H_
#define QOR_API_HOST_GUEST_QOR_HOST_GUEST_CONFIG_H_

#include <cstddef>
#include <cstdint>

namespace QOR {
namespace API {

// Longest host login password, without its NUL.
const size_t QOR_HOST_PASSWORD_MAX = 31;
// Size of a configuration line buffer; a longer line is read as several lines.
const size_t QOR_CONFIG_LINE_SIZE = 1024;
// The configuration file is read up to this many bytes; the rest is ignored.
const long QOR_CONFIG_MAX_BYTES = 4L * 1024 * 1024;
// LOG_MAX_SIZE_MB: the size limit of a daily log file in MiB, its default and its range.
const int64_t QOR_LOG_MAX_SIZE_MB_DEFAULT = 1024;
const int64_t QOR_LOG_MAX_SIZE_MB_MIN = 1;
const int64_t QOR_LOG_MAX_SIZE_MB_MAX = 1024 * 1024;

enum QOR_SETTING_STATE {
    QOR_SETTING_MISSING = 0,
    QOR_SETTING_VALID = 1,
    QOR_SETTING_INVALID = 2,
};

struct HostGuestConfig {
    int32_t log_level = 4;
    uint32_t heart_beat = 15;
    int32_t client_id = 1;
    int64_t log_max_size_mb = QOR_LOG_MAX_SIZE_MB_DEFAULT;
    // SEND_QUEUE_KB as written: 0 sends on the caller's thread (see qor_host_guest_send_queue.h).
    int64_t send_queue_kb = 0;

    // The password as written; INVALID when it is empty or longer than QOR_HOST_PASSWORD_MAX.
    QOR_SETTING_STATE password_state = QOR_SETTING_MISSING;
    char password[QOR_CONFIG_LINE_SIZE] = {0};

    QOR_SETTING_STATE public_key_state = QOR_SETTING_MISSING;
    unsigned char public_key[32] = {0};

    // The folder that uploads are confined to, as written; INVALID when the value is empty.
    QOR_SETTING_STATE upload_dir_state = QOR_SETTING_MISSING;
    char upload_dir[QOR_CONFIG_LINE_SIZE] = {0};
};

// Copies `src` without leading and trailing space characters (only ' ') into `dest`, which must hold
// strlen(src) + 1 bytes. 0 on success, -1 if either pointer is null.
int trim_space(const char* src, char* dest);

// Extracts the value of `key` from one configuration line into `value` (QOR_CONFIG_LINE_SIZE bytes): the
// text after the first '=' behind the first occurrence of `key`, without surrounding spaces. False, with
// `value` unchanged, when the line does not hold `key` or no '=' follows it.
bool get_config_value(const char* line, const char* key, char* value);

// Applies one configuration line: "LOG_LEVEL", "HEART_BEAT", "CLIENT_ID" (substring match, in this order of
// precedence, decimal values as strtol reads them; LOG_LEVEL saturated to the 32-bit range), and on lines
// holding none of those "HOST_PASSWORD" (spaces and the line end removed), "HOST_PUBLIC_KEY" (64 hexadecimal
// digits), "LOG_MAX_SIZE_MB" and "SEND_QUEUE_KB" (decimal) and "UPLOAD_DIR" (read like HOST_PASSWORD). Other
// lines are ignored.
void apply_config_line(const char* line, HostGuestConfig* config);

// Reads the file `path` line by line into `config`, at most QOR_CONFIG_MAX_BYTES of it. False (config
// untouched) when it cannot be opened or is not a regular file (a FIFO, a device, a folder, also behind a
// link): reading one could block or never end.
bool read_config_file(const char* path, HostGuestConfig* config);

// Parses 64 hexadecimal digits into 32 bytes; false for any other text.
bool parse_hex_key(const char* text, unsigned char key[32]);

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_HOST_GUEST_QOR_HOST_GUEST_CONFIG_H_
