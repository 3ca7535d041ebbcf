// Writing to a child process's standard input from test helpers. Any thread; the caller owns the
// descriptor and keeps others from writing to it meanwhile.
#ifndef QOR_TESTS_SUPPORT_FD_WRITE_H_
#define QOR_TESTS_SUPPORT_FD_WRITE_H_

#include <string>

#include "peer_net.h"

namespace qor_test {

// Writes every byte of data to fd, retrying after signals. False when fd is negative or a write fails
// or accepts nothing.
using qor_peer::write_all;

}  // namespace qor_test

#endif  // QOR_TESTS_SUPPORT_FD_WRITE_H_
