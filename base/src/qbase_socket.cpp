/*
 * Hands connect and accept straight to the OSSocket base and returns its result to the caller.
 */
#include "qbase_socket.h"

namespace QOR {
namespace Base {

QOSocket::~QOSocket() {}

bool QOSocket::Connect(const char* ip, uint16_t port, const char* bind) {
    return OSSocket::Connect(ip, port, bind);
}

bool QOSocket::Accept(OSSocket* new_sock, int timeout) {
    return OSSocket::Accept(new_sock, timeout);
}

}  // namespace Base
}  // namespace QOR
