// QOSocket: the socket class that the rest of the framework instantiates (the login handshake creates one
// per connection and hands it to a TCP session). It behaves exactly as OSSocket; same thread and
// ownership rules.
#ifndef QOR_BASE_QBASE_SOCKET_H_
#define QOR_BASE_QBASE_SOCKET_H_

#include <atomic>

#include "qbase_os_socket.h"

namespace QOR {
namespace Base {

class QOSocket : public OSSocket {
  public:
    QOSocket(int sock_type, bool auto_delete) : OSSocket(sock_type, auto_delete), in_handshake_(false) {}
    ~QOSocket() override;

    bool Connect(const char* ip, uint16_t port, const char* bind) override;
    bool Accept(OSSocket* new_sock, int timeout) override;

    // For the socket of a login handshake: lists it among the sockets of handshakes under way. While it
    // is listed, each descriptor that Connect makes for it (one per address tried) is made under the
    // list's lock, so that no fork splits making it from listing it, and the socket is closed in a forked
    // child (handshake_sockets_close_in_child) until HandshakeDone or its deletion.
    void ListForHandshake();
    using OSSocket::socket_create;
    bool socket_create(int family) override;
    // The handshake is over and the socket's session is in the session table, which looks after it in a
    // forked child from now on.
    void HandshakeDone();

  private:
    friend void handshake_sockets_close_in_child();
    std::atomic<bool> in_handshake_;  // listed; changed under the list's lock
};

// fork() handlers of the list of handshake sockets, called by the runtime's handlers: the list's lock is
// held across the fork. In the child the listed sockets' descriptors are closed (the child's copies only:
// no shutdown, no byte sent) and the list emptied, since the threads whose handshakes they served did not
// survive the fork; the objects are left to those threads, which the child never runs.
void handshake_sockets_lock_for_fork();
void handshake_sockets_unlock_after_fork();
void handshake_sockets_close_in_child();

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_SOCKET_H_
