/*
 * Keeps calling write until the whole string has gone out, because a pipe may take only part of it
 * in one call.
 */
#include "fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace qor_test {

bool write_all(int fd, const std::string& data) {
    if (fd < 0)
        return false;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qor_test
