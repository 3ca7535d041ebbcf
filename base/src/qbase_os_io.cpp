/*
 * Thin wrappers over the POSIX file and directory calls, working on plain descriptors and
 * directory streams. They hold no state of their own: position and open status live in the kernel,
 * and the caller must close what it opens. Most report failure as -1, false or null, while closing
 * and syncing a file report nothing.
 */
#include "qbase_os_io.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace QOR {
namespace Base {

os_file_t os_file_open(const char* filename, int flags, os_mode_t mod) {
    if (filename == nullptr) {
        return -1;
    }
    return open(filename, flags, mod);
}

void os_file_close(os_file_t fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// Returns the bytes moved, which may be fewer than count, 0 at end of file and -1 on error. A
// negative count is refused because the cast to size_t would make it enormous.
int os_file_read(os_file_t fd, void* buf, int count) {
    if (count < 0) {
        return -1;
    }
    return static_cast<int>(read(fd, buf, static_cast<size_t>(count)));
}

int os_file_write(os_file_t fd, const void* buf, int count) {
    if (count < 0) {
        return -1;
    }
    return static_cast<int>(write(fd, buf, static_cast<size_t>(count)));
}

int64_t os_file_seek(os_file_t fd, int64_t offset, int whence) {
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

void os_file_sync(os_file_t fd, bool only_data) {
    if (only_data) {
        fdatasync(fd);
    } else {
        fsync(fd);
    }
}

bool os_file_truncate(os_file_t fd, int64_t offset) {
    return ftruncate(fd, static_cast<off_t>(offset)) == 0;
}

// Measures by seeking to the end and back, so no other thread may use this descriptor's position
// meanwhile. A descriptor that cannot seek, such as a pipe, gives -1.
int64_t os_file_size(os_file_t fd) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, pos, SEEK_SET);
    return static_cast<int64_t>(size);
}

bool os_file_delete(const char* name) {
    return name != nullptr && unlink(name) == 0;
}

bool os_dir_create(const char* dirname, os_mode_t mod) {
    if (dirname == nullptr) {
        return false;
    }
    if (mkdir(dirname, mod) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    // EEXIST is also raised when a plain file has the name, so only an existing directory counts
    // as success.
    struct stat st;
    return stat(dirname, &st) == 0 && S_ISDIR(st.st_mode);
}

os_dir_t os_dir_open(const char* dirname) {
    return dirname == nullptr ? nullptr : opendir(dirname);
}

// Returns 0 with an entry filled in, 1 at the end of the directory and -1 on error; errno is
// cleared first because readdir returns null for both of the last two.
int os_dir_read(os_dir_t dir, os_dirent_t* entry) {
    if (dir == nullptr || entry == nullptr) {
        return -1;
    }
    // readdir on a stream of its own is safe between threads; readdir_r is deprecated.
    errno = 0;
    struct dirent* next = readdir(dir);
    if (next == nullptr) {
        return errno == 0 ? 1 : -1;
    }
    // The platform's record may be shorter than os_dirent_t (its name is only as long as it needs), so
    // copy field by field rather than the whole record size.
    memset(entry, 0, sizeof(*entry));
    entry->d_ino = next->d_ino;
    entry->d_off = next->d_off;
    entry->d_reclen = next->d_reclen;
    entry->d_type = next->d_type;
    size_t len = strnlen(next->d_name, sizeof(entry->d_name) - 1);
    memcpy(entry->d_name, next->d_name, len);
    return 0;
}

int os_dir_close(os_dir_t dir) {
    return dir == nullptr ? -1 : closedir(dir);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool os_file_exist(const char* filename) {
    struct stat st;
    return filename != nullptr && lstat(filename, &st) == 0;
}

}  // namespace Base
}  // namespace QOR
