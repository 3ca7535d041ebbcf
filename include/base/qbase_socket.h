// QOSocket: the socket class that the rest of the framework instantiates (the login handshake creates one
// per connection and hands it to a TCP session). It behaves exactly as OSSocket; same thread and
// ownership rules.
#ifndef QOR_BASE_QBASE_SOCKET_H_
#define QOR_BASE_QBASE_SOCKET_H_

#include "qbase_os_socket.h"

namespace QOR {
namespace Base {

class QOSocket : public OSSocket {
  public:
    QOSocket(int sock_type, bool auto_delete) : OSSocket(sock_type, auto_delete) {}
    ~QOSocket() override;

    bool Connect(const char* ip, uint16_t port, const char* bind) override;
    bool Accept(OSSocket* new_sock, int timeout) override;
};

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SOCKET_H_
