// Thin wrappers over file and folder calls. Stateless; any thread may call them. Failures are reported
// by the result alone: nothing is logged and no last error is recorded.
#ifndef QOR_BASE_QBASE_OS_IO_H_
#define QOR_BASE_QBASE_OS_IO_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>

namespace QOR {
namespace Base {

typedef int os_file_t;  // file descriptor; -1 means none
typedef mode_t os_mode_t;
typedef DIR* os_dir_t;
typedef struct dirent os_dirent_t;

// open(2) with flags and mod unchanged; -1 on failure.
os_file_t os_file_open(const char* filename, int flags, os_mode_t mod);
void os_file_close(os_file_t fd);
// Bytes read, 0 at the end, -1 on failure.
int os_file_read(os_file_t fd, void* buf, int count);
// Bytes written or -1.
int os_file_write(os_file_t fd, const void* buf, int count);
// The new offset or -1.
int64_t os_file_seek(os_file_t fd, int64_t offset, int whence);
// only_data true: data only (fdatasync); false: data and metadata (fsync).
void os_file_sync(os_file_t fd, bool only_data);
// True when the file was cut or extended to offset bytes.
bool os_file_truncate(os_file_t fd, int64_t offset);
// Size in bytes with the position left unchanged; -1 when the position cannot be read.
int64_t os_file_size(os_file_t fd);
// True when the name was removed.
bool os_file_delete(const char* name);
// True when the folder was created or already exists as a folder (links followed).
bool os_dir_create(const char* dirname, os_mode_t mod);
// Null on failure; close with os_dir_close.
os_dir_t os_dir_open(const char* dirname);
// 0: the next entry was copied into *entry; 1: no more entries; -1: error.
int os_dir_read(os_dir_t dir, os_dirent_t* entry);
// The platform's result; -1 for a null handle.
int os_dir_close(os_dir_t dir);
// True when the name exists (any kind of entry, a dangling link included).
bool os_file_exist(const char* filename);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_OS_IO_H_
