#include "qapi_directory_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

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

// ---- open_beneath -----------------------------------------------------------------------------------------

namespace {

std::atomic<int> g_beneath_mode{QOR_BENEATH_KERNEL};
// Set once openat2 answered ENOSYS: the kernel has none, so it is not asked again.
std::atomic<bool> g_no_openat2{false};
// The kernel's own bound on the symlinks of one resolution.
const int kMaxLinks = 40;

int open_beneath_kernel(int dir_fd, const char* name, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode for a call that creates nothing.
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced a ".." of the resolution and the kernel could not rule out an
    // escape; the resolution is simply tried again, a few times.
    long fd;
    int raced = 0;
    do {
        fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < 3)));
    return static_cast<int>(fd);
}

// Puts the components of `text` (split at '/', empty ones and "." included: they are skipped when taken)
// at the front of `pending`, in order.
void push_front_components(std::deque<std::string>* pending, const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('/', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        pending->push_front(*it);
}

// The folders walked through, innermost last; the descriptors it opened are closed with it, the base is
// the caller's.
class FolderStack {
  public:
    explicit FolderStack(int base) : base_(base) {}
    ~FolderStack() {
        for (int fd : fds_)
            close(fd);
    }
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;
    int top() const { return fds_.empty() ? base_ : fds_.back(); }
    void push(int fd) { fds_.push_back(fd); }
    // Back to the enclosing folder; false at the base, which nothing may climb above.
    bool pop() {
        if (fds_.empty())
            return false;
        close(fds_.back());
        fds_.pop_back();
        return true;
    }

  private:
    int base_;
    std::vector<int> fds_;
};

// Replaces the symlink open as `link` (O_PATH | O_NOFOLLOW) by its target's components at the front of
// `pending`; closes `link`. False with errno: ELOOP past kMaxLinks, EXDEV for an absolute target.
bool follow_link(int link, std::deque<std::string>* pending, int* links) {
    char target[PATH_MAX + 1];
    ssize_t n = readlinkat(link, "", target, sizeof target);
    int err = errno;
    close(link);
    if (n < 0) {
        errno = err;
        return false;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (++*links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    if (n == 0) {
        errno = ENOENT;
        return false;
    }
    if (target[0] == '/') {
        errno = EXDEV;
        return false;
    }
    push_front_components(pending, std::string(target, static_cast<size_t>(n)));
    return true;
}

// The file type of the descriptor `fd`, or 0 with errno when it cannot be had (`fd` is then closed).
mode_t file_type(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return 0;
    }
    return st.st_mode & S_IFMT;
}

// Every folder is opened by one component from the folder before it, without following a symlink; a
// symlink met on the way is replaced by its target's components, and a ".." goes back to the folder the
// walk came from, never above the base: the same confinement that RESOLVE_BENEATH gives.
int open_beneath_walk(int dir_fd, const char* name, int flags, mode_t mode) {
    if (name[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    std::deque<std::string> pending;
    push_front_components(&pending, name);
    FolderStack folders(dir_fd);
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!folders.pop()) {
                errno = EXDEV;
                return -1;
            }
            continue;
        }
        if (pending.empty()) {
            int fd = openat(folders.top(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            // ELOOP under O_NOFOLLOW: the last component is a symlink.
            if (fd >= 0 || errno != ELOOP)
                return fd;
        }
        int fd = openat(folders.top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        mode_t type = file_type(fd);
        if (type == 0)
            return -1;
        if (type == S_IFLNK) {
            if (!follow_link(fd, &pending, &links))
                return -1;
            continue;
        }
        if (type != S_IFDIR || pending.empty()) {
            // A file in the middle of the name; or, at its end, what refused O_NOFOLLOW is no symlink.
            close(fd);
            errno = pending.empty() ? ELOOP : ENOTDIR;
            return -1;
        }
        folders.push(fd);
    }
    // The name ends on a folder ("sub/", "sub/.", a link to "sub/").
    errno = EISDIR;
    return -1;
}

}  // namespace

void set_open_beneath_mode(QOR_BENEATH_MODE mode) {
    g_beneath_mode.store(mode);
}

int open_beneath(int dir_fd, const char* name, int flags, mode_t mode) {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (g_beneath_mode.load() != QOR_BENEATH_WALK && !g_no_openat2.load()) {
        int fd = open_beneath_kernel(dir_fd, name, flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        // EPERM may also be the file's own answer: the walk then gets it again.
        if (errno == ENOSYS)
            g_no_openat2.store(true);
    }
    return open_beneath_walk(dir_fd, name, flags, mode);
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
