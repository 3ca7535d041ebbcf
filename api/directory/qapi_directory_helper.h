// Path and directory helpers of the guest API: the executable's folder, absolute paths beside it, creation
// of (nested) folders, opening a name confined below a folder, and the removal of daily log files older than
// seven days.
// Stateless; any thread may call them. Output buffers belong to the caller, who passes their size and zeroes
// them beforehand where a function says so.
#ifndef QOR_API_DIRECTORY_QAPI_DIRECTORY_HELPER_H_
#define QOR_API_DIRECTORY_QAPI_DIRECTORY_HELPER_H_

#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace QOR {
namespace API {

// Age limit of log files, in seconds (seven days).
const long QOR_PAST_LOG_SECONDS = 604800;

// Writes the executable's folder, ending in a slash, into `path` (a zeroed buffer of `nsize` bytes); leaves
// it empty when "/proc/self/exe" cannot be read or the folder does not fit.
void get_module_path(char* path, int nsize);

// Makes `path` absolute into the zeroed buffer `abs_path` of `nsize` bytes: an absolute path is copied, a
// relative one is appended to the executable's folder. `abs_path` stays empty when the result does not fit
// or the executable's folder cannot be found: it never names anything but the path asked for.
void get_abs_full_path(const char* path, char* abs_path, int nsize);

// Makes sure that the folder `path` (absolute, or relative to the executable's folder) exists, creating it
// with mode 0755 as the umask allows, and with `with_parents` its missing parents level by level too. An
// existing folder (or a link to one) is used as it is, its mode unchanged. True when it exists afterwards.
bool find_or_create_directory(const char* path, bool with_parents = true);

// How open_beneath resolves a name: by the kernel (openat2) where it can, else by the library's own walk;
// or always by the walk. Both give the same results; the choice is a seam for tests.
enum QOR_BENEATH_MODE { QOR_BENEATH_KERNEL = 0, QOR_BENEATH_WALK = 1 };
void set_open_beneath_mode(QOR_BENEATH_MODE mode);

// Opens `name` below the folder of the descriptor `dir_fd` with open's `flags` and `mode` (O_CLOEXEC
// added), resolving it from that descriptor and never through a path string, so that no component can
// take it out of the folder: an absolute name, an absolute symlink, or a ".." (of the name or of a relative
// symlink) that would climb above the folder fails with EXDEV; more than 40 symlinks, or a /proc magic
// link, with ELOOP. A relative symlink that stays below is followed, the last component's too. The kernel's
// openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) resolves when it is there; without it (ENOSYS, or EPERM
// under a seccomp filter) a walk component by component with openat and O_NOFOLLOW does. Other failures
// keep open's errno (ENOENT, ENOTDIR, EISDIR, ENAMETOOLONG, ...). The new descriptor, or -1 with errno set.
// Any thread.
int open_beneath(int dir_fd, const char* name, int flags, mode_t mode);

// Removes from the folder `path` every regular file named `filename` + ".YYYYMMDD" (the daily pattern) that
// sorts byte-wise before the name of the day seven days ago (local time), and a regular file named exactly
// `filename`. Links, folders and other names stay. Null or empty arguments do nothing.
void clean_up_past_log(const char* path, const char* filename);

// The same with the current time given as `now` (seconds since the epoch).
void clean_up_past_log_at(const char* path, const char* filename, time_t now);

// Writes the threshold name of `clean_up_past_log_at` into `out` (`size` bytes); false when it does not fit.
bool past_log_threshold_name(const char* filename, time_t now, char* out, size_t size);

// Replaces every `find_char` by `replace_char` in the first `count` characters of `dst`, stopping at a NUL.
void string_replace_char(char* dst, size_t count, char find_char, char replace_char);

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_DIRECTORY_QAPI_DIRECTORY_HELPER_H_
