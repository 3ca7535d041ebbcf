// Settings of the guest API read from "config.ini" beside the executable (or the file that
// QOR_MONITOR_CONFIG names): one line at a time, by a pure parser that does no I/O, plus the file reader that
// feeds it. Plain data; the instance's start-up fills one
// HostGuestConfig on its own thread before any other thread can see it.
#ifndef QOR_API_HOST_GUEST_QOR_HOST_GUEST_CONFIG_H_
#define QOR_API_HOST_GUEST_QOR_HOST_GUEST_CONFIG_H_

#include <cstddef>
#include <cstdint>

#include "qbase_login.h"
#include "qbase_os_socket.h"
#include "qor_host_guest_link_keeper.h"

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

// SEND_QUEUE_FULL: what a caller of SendMsg gets when the send queue is full.
enum QOR_SEND_QUEUE_FULL_MODE {
    QOR_SEND_QUEUE_FULL_DROP = 0,     // the message is dropped and counted, SendMsg returns -2
    QOR_SEND_QUEUE_FULL_WAIT = 1,     // the caller waits for room, bounded by the send-stall bound
    QOR_SEND_QUEUE_FULL_INVALID = 2,  // a value other than "drop" or "wait": dropping, with a WARNING
};

// Every field holds the value as written (or its default); clamping to a range is the user's business, so
// that it can name the written value in its WARNING.
struct HostGuestConfig {
    int32_t log_level = 4;
    uint32_t heart_beat = 15;
    int32_t client_id = 1;
    int64_t log_max_size_mb = QOR_LOG_MAX_SIZE_MB_DEFAULT;
    // SEND_QUEUE_KB as written: 0 sends on the caller's thread (see qor_host_guest_send_queue.h).
    int64_t send_queue_kb = 0;
    QOR_SEND_QUEUE_FULL_MODE send_queue_full = QOR_SEND_QUEUE_FULL_DROP;
    // LOG_FLUSH_MS: 0 writes every log line at once; n > 0 batches INFO and lower lines for up to n ms.
    int64_t log_flush_ms = 0;
    // AUTO_RECONNECT: non-zero keeps the link by logging in again after it ends.
    int64_t auto_reconnect = 0;
    int64_t reconnect_min_ms = QOR_RECONNECT_MIN_MS_DEFAULT;
    int64_t reconnect_max_ms = QOR_RECONNECT_MAX_MS_DEFAULT;
    // Bounds of the link: connecting, each answer of the handshake, a frame that does not leave.
    int64_t connect_timeout_ms = Base::SOCKET_CONNECT_TIMEOUT_MS;
    int64_t answer_timeout_ms = Base::LOGIN_RECV_TIMEOUT_MS;
    int64_t send_stall_ms = Base::SEND_STALL_MS_DEFAULT;

    // The password as written; INVALID when it is empty or longer than QOR_HOST_PASSWORD_MAX.
    QOR_SETTING_STATE password_state = QOR_SETTING_MISSING;
    char password[QOR_CONFIG_LINE_SIZE] = {0};

    QOR_SETTING_STATE public_key_state = QOR_SETTING_MISSING;
    unsigned char public_key[32] = {0};

    // The folder that uploads are confined to, as written; INVALID when the value is empty.
    QOR_SETTING_STATE upload_dir_state = QOR_SETTING_MISSING;
    char upload_dir[QOR_CONFIG_LINE_SIZE] = {0};

    // LOG_DIR: the folder of the daily log files instead of "<executable's folder>/log"; INVALID unless
    // the value is an absolute path.
    QOR_SETTING_STATE log_dir_state = QOR_SETTING_MISSING;
    char log_dir[QOR_CONFIG_LINE_SIZE] = {0};
};

// Copies `src` without leading and trailing space characters (only ' ') into `dest`, which must hold
// strlen(src) + 1 bytes. 0 on success, -1 if either pointer is null.
int trim_space(const char* src, char* dest);

// Extracts the value of `key` from one configuration line into `value` (QOR_CONFIG_LINE_SIZE bytes): the
// text after the first '=' behind the first occurrence of `key`, without surrounding spaces. False, with
// `value` unchanged, when the line does not hold `key` or no '=' follows it.
bool get_config_value(const char* line, const char* key, char* value);

// Applies one configuration line. The keys this library added (HOST_PASSWORD, HOST_PUBLIC_KEY, UPLOAD_DIR,
// LOG_MAX_SIZE_MB, SEND_QUEUE_KB, SEND_QUEUE_FULL, LOG_DIR, LOG_FLUSH_MS, AUTO_RECONNECT, RECONNECT_MIN_MS,
// RECONNECT_MAX_MS, CONNECT_TIMEOUT_MS, ANSWER_TIMEOUT_MS, SEND_STALL_MS) are read only from a line that
// starts with the key (after blanks) followed by '=' (blanks allowed before it); their value is the rest of
// the line without surrounding blanks and line-end characters (decimal keys as strtol reads it). Any other
// line is read by the protocol's rule: "LOG_LEVEL", "HEART_BEAT", "CLIENT_ID" found anywhere in the line (in
// this order of precedence, one key per line; LOG_LEVEL saturated to the 32-bit range). Other lines are
// ignored.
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
