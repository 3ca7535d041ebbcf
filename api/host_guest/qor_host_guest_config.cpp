#include "qor_host_guest_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qbase_util.h"

namespace QOR {
namespace API {

namespace {

const char* const kLogLevelKey = "LOG_LEVEL";
const char* const kHeartBeatKey = "HEART_BEAT";
const char* const kClientIdKey = "CLIENT_ID";
const char* const kPasswordKey = "HOST_PASSWORD";
const char* const kPublicKeyKey = "HOST_PUBLIC_KEY";
const char* const kLogMaxSizeKey = "LOG_MAX_SIZE_MB";
const char* const kUploadDirKey = "UPLOAD_DIR";
const char* const kSendQueueKey = "SEND_QUEUE_KB";

// Text that does not start with a number gives 0, anything behind the digits is ignored, and a
// number too large for long becomes LONG_MAX or LONG_MIN.
long decimal_value(const char* text) {
    return strtol(text, nullptr, 10);
}

int32_t saturated_int32(long v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int trim_space(const char* src, char* dest) {
    if (src == nullptr || dest == nullptr)
        return -1;
    const char* begin = src;
    while (*begin == ' ')
        ++begin;
    const char* end = begin + strlen(begin);
    while (end > begin && end[-1] == ' ')
        --end;
    size_t n = static_cast<size_t>(end - begin);
    // memmove, because `dest` may overlap `src`, as when a text is trimmed in place.
    memmove(dest, begin, n);
    dest[n] = '\0';
    return 0;
}

bool get_config_value(const char* line, const char* key, char* value) {
    if (line == nullptr || key == nullptr || value == nullptr)
        return false;
    const char* at = strstr(line, key);
    if (at == nullptr)
        return false;
    char rest[QOR_CONFIG_LINE_SIZE] = {0};
    const char* after_key = at + strlen(key);
    // trim_space needs room for the whole text and its NUL: 1023 characters behind the key still
    // fit, 1024 are refused.
    if (strlen(after_key) >= sizeof(rest))
        return false;
    trim_space(after_key, rest);
    const char* eq = strchr(rest, '=');
    // A key with an equals sign only before it ("A=1 LOG_LEVEL") has no value of its own.
    if (eq == nullptr)
        return false;
    // Only spaces are trimmed: "LOG_LEVEL = 5 \n" yields "5 \n", because the line end stops the
    // trim from the right. strtol still reads 5.
    trim_space(eq + 1, value);
    return true;
}

bool parse_hex_key(const char* text, unsigned char key[32]) {
    if (text == nullptr || strlen(text) != 64)
        return false;
    // Decoded apart first: a key with a bad digit leaves the old one untouched.
    char bytes[32];
    if (Base::asc2hex(text, 64, bytes, sizeof(bytes)) != 32)
        return false;
    memcpy(key, bytes, sizeof(bytes));
    return true;
}

namespace {

void apply_password(const char* value, HostGuestConfig* config) {
    memcpy(config->password, value, sizeof(config->password));
    size_t n = strlen(value);
    config->password_state = n > 0 && n <= QOR_HOST_PASSWORD_MAX ? QOR_SETTING_VALID : QOR_SETTING_INVALID;
}

void apply_public_key(const char* value, HostGuestConfig* config) {
    config->public_key_state =
        parse_hex_key(value, config->public_key) ? QOR_SETTING_VALID : QOR_SETTING_INVALID;
}

void apply_upload_dir(const char* value, HostGuestConfig* config) {
    memcpy(config->upload_dir, value, sizeof(config->upload_dir));
    config->upload_dir_state = value[0] != '\0' ? QOR_SETTING_VALID : QOR_SETTING_INVALID;
}

void apply_log_dir(const char* value, HostGuestConfig* config) {
    memcpy(config->log_dir, value, sizeof(config->log_dir));
    config->log_dir_state = value[0] == '/' ? QOR_SETTING_VALID : QOR_SETTING_INVALID;
}

template <int64_t HostGuestConfig::*Field>
void apply_decimal(const char* value, HostGuestConfig* config) {
    config->*Field = static_cast<int64_t>(decimal_value(value));
}

void apply_send_queue_full(const char* value, HostGuestConfig* config) {
    if (strcmp(value, "drop") == 0)
        config->send_queue_full = QOR_SEND_QUEUE_FULL_DROP;
    else if (strcmp(value, "wait") == 0)
        config->send_queue_full = QOR_SEND_QUEUE_FULL_WAIT;
    else
        config->send_queue_full = QOR_SEND_QUEUE_FULL_INVALID;
}

// The keys that this library added to the configuration. Each is read only from a line that starts with it
// (after blanks) and an equals sign, so that no value can hide a key or be taken for one: a password may hold
// "CLIENT_ID", a folder "LOG_LEVEL".
struct AddedKey {
    const char* name;
    void (*apply)(const char* value, HostGuestConfig* config);
};

const AddedKey kAddedKeys[] = {
    {kPasswordKey, apply_password},
    {kPublicKeyKey, apply_public_key},
    {kUploadDirKey, apply_upload_dir},
    {kLogMaxSizeKey, apply_decimal<&HostGuestConfig::log_max_size_mb>},
    {kSendQueueKey, apply_decimal<&HostGuestConfig::send_queue_kb>},
    {"SEND_QUEUE_FULL", apply_send_queue_full},
    {"LOG_DIR", apply_log_dir},
    {"LOG_FLUSH_MS", apply_decimal<&HostGuestConfig::log_flush_ms>},
    {"AUTO_RECONNECT", apply_decimal<&HostGuestConfig::auto_reconnect>},
    {"RECONNECT_MIN_MS", apply_decimal<&HostGuestConfig::reconnect_min_ms>},
    {"RECONNECT_MAX_MS", apply_decimal<&HostGuestConfig::reconnect_max_ms>},
    {"CONNECT_TIMEOUT_MS", apply_decimal<&HostGuestConfig::connect_timeout_ms>},
    {"ANSWER_TIMEOUT_MS", apply_decimal<&HostGuestConfig::answer_timeout_ms>},
    {"SEND_STALL_MS", apply_decimal<&HostGuestConfig::send_stall_ms>},
};

// The added key that `line` starts with ("KEY=" or "KEY =" after blanks), and where its value begins.
const AddedKey* find_added_key(const char* line, const char** value_begin) {
    const char* begin = line;
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    for (const AddedKey& key : kAddedKeys) {
        size_t n = strlen(key.name);
        if (strncmp(begin, key.name, n) != 0)
            continue;
        const char* eq = begin + n;
        while (*eq == ' ' || *eq == '\t')
            ++eq;
        if (*eq != '=')
            continue;
        *value_begin = eq + 1;
        return &key;
    }
    return nullptr;
}

// The value text without blanks and line-end characters on either side, cut to a line buffer.
void copy_value_text(const char* begin, char* value) {
    const char* end = begin + strlen(begin);
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r'))
        --end;
    size_t n = static_cast<size_t>(end - begin);
    if (n >= QOR_CONFIG_LINE_SIZE)
        n = QOR_CONFIG_LINE_SIZE - 1;
    memcpy(value, begin, n);
    value[n] = '\0';
}

}  // namespace

void apply_config_line(const char* line, HostGuestConfig* config) {
    if (line == nullptr || config == nullptr)
        return;
    if (strchr(line, '=') == nullptr)
        return;
    char value[QOR_CONFIG_LINE_SIZE] = {0};
    const char* value_begin = nullptr;
    if (const AddedKey* key = find_added_key(line, &value_begin)) {
        copy_value_text(value_begin, value);
        key->apply(value, config);
        return;
    }
    // The protocol's own keys: found anywhere in a line, one key per line in this order.
    if (strstr(line, kLogLevelKey) != nullptr) {
        if (get_config_value(line, kLogLevelKey, value))
            config->log_level = saturated_int32(decimal_value(value));
    } else if (strstr(line, kHeartBeatKey) != nullptr) {
        if (get_config_value(line, kHeartBeatKey, value)) {
            config->heart_beat = static_cast<uint32_t>(decimal_value(value));
        }
    } else if (strstr(line, kClientIdKey) != nullptr) {
        if (get_config_value(line, kClientIdKey, value))
            config->client_id = static_cast<int32_t>(decimal_value(value));
    }
}

bool read_config_file(const char* path, HostGuestConfig* config) {
    if (path == nullptr || config == nullptr)
        return false;
    // Non-blocking, so that a FIFO at the name cannot hold the open; the type is checked on what was opened.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // From here the stream owns the descriptor, and fclose closes both; before that, each failure
    // path closes `fd` itself.
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    char line[QOR_CONFIG_LINE_SIZE] = {0};
    // The limit is tested before each read, so a line that begins just below it is still read in
    // full.
    while (ftell(file) < QOR_CONFIG_MAX_BYTES && fgets(line, sizeof(line), file) != nullptr) {
        apply_config_line(line, config);
        memset(line, 0, sizeof(line));
    }
    fclose(file);
    return true;
}

}  // namespace API
}  // namespace QOR
