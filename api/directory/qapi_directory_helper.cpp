#include "qapi_directory_helper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace QOR {
namespace API {

namespace {

const mode_t kDirectoryMode = 0777;

bool is_directory(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return false;
    closedir(dir);
    return true;
}

bool make_directory(const char* path) {
    if (mkdir(path, kDirectoryMode) != 0)
        return false;
    // mkdir honours the umask; the folder is meant to be shared by every process of the guest's user set.
    chmod(path, kDirectoryMode);
    return true;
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
    if (path[0] == '/' || path[0] == '\\') {
        size_t n = strnlen(path, static_cast<size_t>(nsize - 1));
        memcpy(abs_path, path, n);
        abs_path[n] = '\0';
        return;
    }
    get_module_path(abs_path, nsize);
    size_t dir_len = strlen(abs_path);
    size_t path_len = strlen(path);
    if (path_len < static_cast<size_t>(nsize) && dir_len + path_len < static_cast<size_t>(nsize)) {
        memcpy(abs_path + dir_len, path, path_len + 1);
    }
}

bool find_or_create_directory(const char* path) {
    if (path == nullptr)
        return false;
    char full[1024] = {0};
    get_abs_full_path(path, full, sizeof(full));
    if (full[0] == '\0')
        return false;
    size_t len = strlen(full);
    string_replace_char(full, len, '\\', '/');
    if (len > 1 && full[len - 1] == '/')
        full[--len] = '\0';

    if (is_directory(full)) {
        chmod(full, kDirectoryMode);
        return true;
    }
    if (make_directory(full))
        return true;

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
    while (struct dirent* entry = readdir(dir)) {
        if (strstr(entry->d_name, filename) == nullptr)
            continue;
        if (strcmp(entry->d_name, threshold) >= 0)
            continue;
        std::string victim = dir_name + entry->d_name;
        unlink(victim.c_str());
    }
    closedir(dir);
}

void clean_up_past_log(const char* path, const char* filename) {
    clean_up_past_log_at(path, filename, time(nullptr));
}

}  // namespace API
}  // namespace QOR
