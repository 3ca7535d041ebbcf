#include "qapi_directory_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace QOR {
namespace API {

namespace {

// Folders are created with read and search rights for everybody but write rights for the owner alone (the
// umask may take more away): nobody else may plant files or links in them. An existing folder's mode is
// left as its owner set it.
const mode_t kDirectoryMode = 0755;

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const char* path) {
    return mkdir(path, kDirectoryMode) == 0;
}

// True for a name "<filename>.<8 digits>", the daily pattern of the log writer.
bool is_daily_name(const char* name, const char* filename) {
    size_t n = strlen(filename);
    if (strncmp(name, filename, n) != 0 || name[n] != '.')
        return false;
    const char* digits = name + n + 1;
    for (int i = 0; i < 8; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    }
    return digits[8] == '\0';
}

}  // namespace

void string_replace_char(char* dst, size_t count, char find_char, char replace_char) {
    if (dst == nullptr)
        return;
    for (size_t i = 0; i < count && dst[i] != '\0'; ++i) {
        if (dst[i] == find_char)
            dst[i] = replace_char;
    }
}

void get_module_path(char* path, int nsize) {
    if (path == nullptr || nsize <= 1)
        return;
    ssize_t n = readlink("/proc/self/exe", path, static_cast<size_t>(nsize - 1));
    // A target that fills the whole buffer may have been cut: treat it as unreadable.
    if (n <= 0 || n >= nsize - 1) {
        memset(path, 0, static_cast<size_t>(nsize));
        return;
    }
    path[n] = '\0';
    string_replace_char(path, static_cast<size_t>(n), '\\', '/');
    char* last = strrchr(path, '/');
    if (last == nullptr) {
        path[0] = '\0';
        return;
    }
    last[1] = '\0';
}

void get_abs_full_path(const char* path, char* abs_path, int nsize) {
    if (path == nullptr || abs_path == nullptr || nsize <= 1)
        return;
    abs_path[0] = '\0';
    size_t path_len = strlen(path);
    // A path that does not fit stays empty: a cut path, or the folder alone, would name something else.
    if (path[0] == '/' || path[0] == '\\') {
        if (path_len < static_cast<size_t>(nsize))
            memcpy(abs_path, path, path_len + 1);
        return;
    }
    get_module_path(abs_path, nsize);
    size_t dir_len = strlen(abs_path);
    if (dir_len == 0)
        return;  // without the executable's folder there is nothing to resolve against
    if (dir_len + path_len < static_cast<size_t>(nsize)) {
        memcpy(abs_path + dir_len, path, path_len + 1);
    } else {
        memset(abs_path, 0, static_cast<size_t>(nsize));
    }
}

bool find_or_create_directory(const char* path, bool with_parents) {
    if (path == nullptr || path[0] == '\0')
        return false;
    char full[1024] = {0};
    get_abs_full_path(path, full, sizeof(full));
    if (full[0] == '\0')
        return false;
    size_t len = strlen(full);
    string_replace_char(full, len, '\\', '/');
    if (len > 1 && full[len - 1] == '/')
        full[--len] = '\0';

    if (is_directory(full))
        return true;
    if (make_directory(full))
        return true;
    if (!with_parents)
        return errno == EEXIST && is_directory(full);

    // Create the missing parents one level at a time; a prefix ending in ':' is a drive name, not a folder.
    for (size_t i = 1; i <= len; ++i) {
        if (full[i] != '/' && full[i] != '\0')
            continue;
        if (full[i - 1] == ':')
            continue;
        std::string prefix(full, i);
        if (is_directory(prefix.c_str()))
            continue;
        if (!make_directory(prefix.c_str()) && !is_directory(prefix.c_str()))
            return false;
    }
    return true;
}

bool past_log_threshold_name(const char* filename, time_t now, char* out, size_t size) {
    if (filename == nullptr || out == nullptr || size == 0)
        return false;
    time_t past = now - QOR_PAST_LOG_SECONDS;
    struct tm tm_past;
    if (localtime_r(&past, &tm_past) == nullptr)
        return false;
    int n = snprintf(out, size, "%s.%04d%02d%02d", filename, tm_past.tm_year + 1900, tm_past.tm_mon + 1,
                     tm_past.tm_mday);
    return n > 0 && static_cast<size_t>(n) < size;
}

void clean_up_past_log_at(const char* path, const char* filename, time_t now) {
    if (path == nullptr || filename == nullptr || path[0] == '\0')
        return;
    char threshold[512] = {0};
    if (!past_log_threshold_name(filename, now, threshold, sizeof(threshold)))
        return;

    std::string dir_name(path);
    for (char& c : dir_name) {
        if (c == '\\')
            c = '/';
    }
    if (dir_name.back() != '/')
        dir_name.push_back('/');

    DIR* dir = opendir(dir_name.c_str());
    if (dir == nullptr)
        return;
    int dir_fd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        // The bare name (no date) sorts before every threshold: it goes too.
        bool bare = strcmp(entry->d_name, filename) == 0;
        if (!bare && (!is_daily_name(entry->d_name, filename) || strcmp(entry->d_name, threshold) >= 0))
            continue;
        // Only a regular file goes; a link (to whatever it points at), a folder or a device stays. The
        // name is removed relative to the open folder, so a link planted meanwhile is removed itself at
        // most, never its target.
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(dir);
}

void clean_up_past_log(const char* path, const char* filename) {
    clean_up_past_log_at(path, filename, time(nullptr));
}

}  // namespace API
}  // namespace QOR
